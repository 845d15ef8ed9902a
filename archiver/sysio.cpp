#ifdef _WIN32
#define _CRT_RAND_S  // rand_s: the system's random numbers
#endif
#include "archiver/sysio.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
// clang-format off
#include <windows.h>
// clang-format on
#else
#include <sys/random.h>
#endif

namespace nelvik::archiver::sys {

#ifdef _WIN32
namespace {

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return EIO;
  }
}

int64_t Fail(DWORD error) {
  errno = ErrnoOf(error);
  return -1;
}

}  // namespace

// ReadFile and WriteFile at an offset: the system serialises calls on a
// synchronous handle, so two threads can share one. Unlike pread and pwrite
// they move the file pointer, which is put back, so that sequential writes
// around a positional one go on where they were. (Threads sharing a
// descriptor use only positional calls on it, so they need no more.)
static int64_t TransferAt(int fd, void* buffer, size_t size, uint64_t offset, bool write) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
  LARGE_INTEGER zero{}, was{};
  if (!::SetFilePointerEx(h, zero, &was, FILE_CURRENT)) return Fail(::GetLastError());
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  BOOL ok = write ? ::WriteFile(h, buffer, want, &n, &at) : ::ReadFile(h, buffer, want, &n, &at);
  DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
  ::SetFilePointerEx(h, was, nullptr, FILE_BEGIN);
  if (!ok) return !write && error == ERROR_HANDLE_EOF ? 0 : Fail(error);
  return n;
}

int64_t ReadAt(int fd, void* out, size_t size, uint64_t offset) {
  return TransferAt(fd, out, size, offset, false);
}

int64_t WriteAt(int fd, const void* data, size_t size, uint64_t offset) {
  return TransferAt(fd, const_cast<void*>(data), size, offset, true);
}

int Truncate(int fd, uint64_t size) {
  errno_t e = _chsize_s(fd, static_cast<__int64>(size));
  if (e == 0) return 0;
  errno = e;
  return -1;
}

int OpenScratch(const std::string& folder) {
  char temp[MAX_PATH + 1];
  DWORD n = ::GetTempPathA(sizeof temp, temp);
  std::string folders[] = {folder, n > 0 && n < sizeof temp ? std::string(temp, n) : folder};
  DWORD error = ERROR_PATH_NOT_FOUND;
  for (const std::string& f : folders) {
    char name[MAX_PATH + 1];
    if (!::GetTempFileNameA(f.c_str(), "drn", 0, name)) {
      error = ::GetLastError();
      continue;
    }
    // Reopened to be deleted when closed, whatever ends the process.
    HANDLE h = ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      error = ::GetLastError();
      ::DeleteFileA(name);
      continue;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd >= 0) return fd;
    ::CloseHandle(h);
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  return static_cast<int>(Fail(error));
}

int Replace(const std::string& from, const std::string& to) {
  if (::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  return static_cast<int>(Fail(::GetLastError()));
}

bool Random(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  for (size_t i = 0; i < size; ++i) {
    unsigned int r = 0;
    if (rand_s(&r) != 0) return false;
    p[i] = static_cast<unsigned char>(r);
  }
  return true;
}

uint32_t ProcessId() {
  return ::GetCurrentProcessId();
}

// st_ino is always 0 on Windows: the volume serial number and the file index.
FileId IdOf(const std::string& path, const struct stat&) {
  FileId id;
  HANDLE h = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  if (h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &info)) {
    id.volume = info.dwVolumeSerialNumber;
    id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  } else {
    // Unknown: unlike any other file.
    static std::atomic<uint64_t> unknown{0};
    id.volume = ~uint64_t{0};
    id.index = ++unknown;
  }
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  return id;
}

#else

int64_t ReadAt(int fd, void* out, size_t size, uint64_t offset) {
  return ::pread(fd, out, size, static_cast<off_t>(offset));
}

int64_t WriteAt(int fd, const void* data, size_t size, uint64_t offset) {
  return ::pwrite(fd, data, size, static_cast<off_t>(offset));
}

int Truncate(int fd, uint64_t size) {
  return ::ftruncate(fd, static_cast<off_t>(size));
}

int OpenScratch(const std::string& folder) {
  std::string folders[2] = {folder, ""};
  const char* tmp = std::getenv("TMPDIR");
  folders[1] = tmp && *tmp ? tmp : "/tmp";
  for (const auto& f : folders) {
#ifdef O_TMPFILE
    int fd = ::open(f.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string name = f + "/.dorrin-spill-XXXXXX";
    int fd2 = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd2 >= 0) {
      ::unlink(name.c_str());
      return fd2;
    }
  }
  return -1;
}

int Replace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}

bool Random(void* out, size_t size) {
  return getrandom(out, size, 0) == static_cast<ssize_t>(size);
}

uint32_t ProcessId() {
  return static_cast<uint32_t>(::getpid());
}

FileId IdOf(const std::string&, const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

#endif

}  // namespace nelvik::archiver::sys
