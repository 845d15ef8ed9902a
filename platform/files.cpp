#include "platform/files.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include <time.h>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#endif

namespace win {
namespace {

#ifndef _WIN32

class PosixFileService : public FileService {
 public:
  std::string TempFolder() override {
    const char* t = std::getenv("TMPDIR");
    std::string dir = (t && *t) ? t : "/tmp";
    if (dir.back() != '/') dir += '/';
    return dir;
  }
  int CreateNewFile(const std::string& path) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }
  int MakeDirectory(const std::string& path) override {
    return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno;
  }
  int RemoveDirectory(const std::string& path) override {
    return ::rmdir(path.c_str()) == 0 ? 0 : errno;
  }
  int RemoveFile(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EACCES;  // as Windows does
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
  }
  DWORD Attributes(const std::string& path, int* err) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      *err = errno;
      return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(st, path);
  }
  int ChangeDirectory(const std::string& path) override {
    return ::chdir(path.c_str()) == 0 ? 0 : errno;
  }
  std::string CurrentDirectory() override {
    std::vector<char> buf(4096);
    while (!::getcwd(buf.data(), buf.size())) {
      if (errno != ERANGE) return {};
      buf.resize(buf.size() * 2);
    }
    return buf.data();
  }

  static DWORD AttributesOf(const struct stat& st, const std::string& path) {
    DWORD a = 0;
    if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
    size_t slash = path.find_last_of('/');
    std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!leaf.empty() && leaf[0] == '.' && leaf != "." && leaf != "..") a |= FILE_ATTRIBUTE_HIDDEN;
    if (a == 0) a = FILE_ATTRIBUTE_ARCHIVE;
    return a;
  }
};

#endif  // !_WIN32

FileService* g_service = nullptr;

#ifndef _WIN32
struct FindState {
  std::vector<WIN32_FIND_DATAA> entries;
  size_t next = 0;
};

void Fill(WIN32_FIND_DATAA* d, const std::string& leaf, const struct stat& st,
          const std::string& full) {
  std::memset(d, 0, sizeof *d);
  d->dwFileAttributes = PosixFileService::AttributesOf(st, full);
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(size);
  // 100 ns ticks since 1601.
  uint64_t t = (static_cast<uint64_t>(st.st_mtime) + 11644473600ull) * 10000000ull;
  d->ftLastWriteTime = {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  d->ftCreationTime = d->ftLastAccessTime = d->ftLastWriteTime;
  std::snprintf(d->cFileName, sizeof d->cFileName, "%s", leaf.c_str());
}

#endif  // !_WIN32

BOOL Result(int err) {
  SetLastError(ErrorFromErrno(err));
  return err == 0 ? TRUE : FALSE;
}

}  // namespace

#ifndef _WIN32
FileService& DefaultFileService() {
  static PosixFileService service;
  return service;
}
#endif
FileService& CurrentFileService() {
  return g_service ? *g_service : DefaultFileService();
}
FileService* SetFileService(FileService* service) {
  FileService* old = g_service;
  g_service = service;
  return old ? old : &DefaultFileService();
}

#ifndef _WIN32
// On Windows the mapping and the find functions are the system's
// (files_win32.cpp).
std::string ToPosixPath(std::string_view p) {
  std::string s(p);
  for (auto& c : s)
    if (c == '\\') c = '/';
  if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]))) {
    s = s.substr(2);
    if (s.empty() || s[0] != '/') s = "/" + s;
  }
  return s;
}

std::string ToWindowsPath(std::string_view p) {
  std::string s(p);
  for (auto& c : s)
    if (c == '/') c = '\\';
  if (!s.empty() && s[0] == '\\') s = "Z:" + s;
  return s;
}

#endif  // !_WIN32

DWORD GetTempPathA(DWORD buffer_length, char* buffer) {
  std::string t = ToWindowsPath(CurrentFileService().TempFolder());
  if (t.empty() || t.back() != '\\') t += '\\';
  if (!buffer || t.size() + 1 > buffer_length) {
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(t.size() + 1);
  }
  std::memcpy(buffer, t.c_str(), t.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(t.size());
}

UINT GetTempFileNameA(const char* path, const char* prefix, UINT unique, char* out) {
  if (!path || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string dir = path;
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  std::string pre = prefix ? std::string(prefix).substr(0, 3) : std::string();
  auto name_for = [&](UINT n) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%X", n & 0xFFFF);
    return dir + pre + hex + ".TMP";
  };
  if (unique != 0) {
    std::string name = name_for(unique);
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    std::memcpy(out, name.c_str(), name.size() + 1);  // not created, as on Windows
    SetLastError(ERROR_SUCCESS);
    return unique & 0xFFFF;
  }
  // Start from a clock- and process-derived number and walk the 65535 names.
  static std::atomic<UINT> bump{0};
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  UINT start = static_cast<UINT>(ts.tv_nsec / 1000 + ::getpid() * 7919 + bump++) % 0xFFFF + 1;
  for (UINT i = 0; i < 0xFFFF; ++i) {
    UINT n = (start + i - 1) % 0xFFFF + 1;
    std::string name = name_for(n);
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    int err = CurrentFileService().CreateNewFile(ToPosixPath(name));
    if (err == 0) {
      std::memcpy(out, name.c_str(), name.size() + 1);
      SetLastError(ERROR_SUCCESS);
      return n;
    }
    if (err != EEXIST) {
      SetLastError(ErrorFromErrno(err));
      return 0;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

#ifndef _WIN32
HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) {
  if (!pattern || !data || !*pattern) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string posix = ToPosixPath(pattern);
  size_t slash = posix.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : posix.substr(0, slash + 1);
  std::string leaf = slash == std::string::npos ? posix : posix.substr(slash + 1);
  auto* state = new FindState;
  if (leaf.find_first_of("*?") == std::string::npos) {
    // No wildcard: the entry itself (a trailing separator finds nothing).
    int err = 0;
    if (!leaf.empty() && CurrentFileService().Attributes(posix, &err) != INVALID_FILE_ATTRIBUTES) {
      struct stat st;
      if (::stat(posix.c_str(), &st) == 0) {
        state->entries.emplace_back();
        Fill(&state->entries.back(), leaf, st, posix);
      }
    } else if (err == 0) {
      err = ENOENT;
    }
    if (state->entries.empty()) {
      delete state;
      SetLastError(ErrorFromErrno(err ? err : ENOENT));
      return INVALID_HANDLE_VALUE;
    }
  } else if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (fnmatch(leaf.c_str(), e->d_name, FNM_CASEFOLD) != 0) continue;
      std::string full = dir + e->d_name;
      struct stat st;
      if (::stat(full.c_str(), &st) != 0) continue;
      state->entries.emplace_back();
      Fill(&state->entries.back(), e->d_name, st, full);
    }
    ::closedir(d);
  }
  if (state->entries.empty()) {
    delete state;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *data = state->entries[state->next++];
  SetLastError(ERROR_SUCCESS);
  return state;
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
  if (!find || find == INVALID_HANDLE_VALUE || !data) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto* state = static_cast<FindState*>(find);
  if (state->next >= state->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *data = state->entries[state->next++];
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  if (!find || find == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete static_cast<FindState*>(find);
  return TRUE;
}

#endif  // !_WIN32

BOOL CreateDirectoryA(const char* path, SECURITY_ATTRIBUTES*) {
  if (!path) return Result(EINVAL);
  std::string p = ToPosixPath(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return Result(CurrentFileService().MakeDirectory(p));
}

BOOL RemoveDirectoryA(const char* path) {
  if (!path) return Result(EINVAL);
  std::string p = ToPosixPath(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return Result(CurrentFileService().RemoveDirectory(p));
}

BOOL DeleteFileA(const char* path) {
  if (!path) return Result(EINVAL);
  return Result(CurrentFileService().RemoveFile(ToPosixPath(path)));
}

DWORD GetFileAttributesA(const char* path) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  int err = 0;
  DWORD a = CurrentFileService().Attributes(ToPosixPath(path), &err);
  SetLastError(a == INVALID_FILE_ATTRIBUTES ? ErrorFromErrno(err) : ERROR_SUCCESS);
  return a;
}

DWORD GetCurrentDirectoryA(DWORD buffer_length, char* buffer) {
  std::string cwd = ToWindowsPath(CurrentFileService().CurrentDirectory());
  if (!buffer || cwd.size() + 1 > buffer_length) return static_cast<DWORD>(cwd.size() + 1);
  std::memcpy(buffer, cwd.c_str(), cwd.size() + 1);
  return static_cast<DWORD>(cwd.size());
}

BOOL SetCurrentDirectoryA(const char* path) {
  if (!path) return Result(EINVAL);
  return Result(CurrentFileService().ChangeDirectory(ToPosixPath(path)));
}

}  // namespace win

namespace nelvik {

std::string UserConfigFolder() {
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    base = x;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home && *home ? home : ".") + "/.config";
  }
  if (base.back() != '/') base += '/';
  return base + "nelvik/";
}

}  // namespace nelvik
