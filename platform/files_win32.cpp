// The file service on Windows: the system's own file API.
//
// The service keeps its errno-style results on both platforms, so a test's
// fault-injecting wrapper reads the same everywhere; the Windows error codes
// are translated here and back by ErrorFromErrno in the functions' layer.
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/cleanup.h"
#include "platform/error.h"
#include "platform/files.h"

// The system's headers come last: their macros (ERROR_SUCCESS, TRUE, ...)
// would otherwise rewrite the platform's own declarations above.
// clang-format off
#include <windows.h>
#undef RemoveDirectory  // the service's method, not the A/W switch
// clang-format on

namespace win {
namespace {

int ErrnoFromError(::DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
      return ENOENT;
    case ERROR_PATH_NOT_FOUND:
      return ENOTDIR;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return ENAMETOOLONG;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

int LastErrno() {
  return ErrnoFromError(::GetLastError());
}

// True while some open handle holds the file (nelvik::HoldWhileOpen locks the
// byte probed here, far past any data, shared).
bool Held(const std::string& path) {
  ::HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;  // cannot be held by anyone we could ask
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFEu;
  at.OffsetHigh = 0x7FFFFFFFu;
  bool held = !::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
  ::CloseHandle(h);
  return held;
}

bool HasControl(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

class Win32FileService : public FileService {
 public:
  std::string TempFolder() override {
    // The whole path, however long: GetTempPathA above says when it does
    // not fit the caller's buffer.
    std::string dir(MAX_PATH + 1, '\0');
    ::DWORD n = ::GetTempPathA(static_cast<::DWORD>(dir.size()), dir.data());
    if (n >= dir.size()) {
      dir.assign(n + 1, '\0');
      n = ::GetTempPathA(static_cast<::DWORD>(dir.size()), dir.data());
    }
    dir.resize(n < dir.size() ? n : 0);
    if (dir.empty()) dir = "C:\\";
    dir = ToPosixPath(dir);
    if (dir.back() != '/') dir += '/';
    return dir;
  }
  int OpenFile(const std::string& path, int flags, int* fd) override {
    // Shared for deleting, as the stand-in: the file counts as held only by
    // the lock CreateFileA takes (nelvik::HoldWhileOpen).
    ::DWORD access = (flags & O_ACCMODE) == O_RDONLY   ? GENERIC_READ
                     : (flags & O_ACCMODE) == O_WRONLY ? GENERIC_WRITE
                                                       : GENERIC_READ | GENERIC_WRITE;
    ::DWORD creation = (flags & O_CREAT)   ? ((flags & O_EXCL)    ? CREATE_NEW
                                              : (flags & O_TRUNC) ? CREATE_ALWAYS
                                                                  : OPEN_ALWAYS)
                       : (flags & O_TRUNC) ? TRUNCATE_EXISTING
                                           : OPEN_EXISTING;
    ::HANDLE h =
        ::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, creation, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastErrno();
    *fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), (flags & O_ACCMODE) | _O_BINARY);
    if (*fd < 0) {
      ::CloseHandle(h);
      return EMFILE;
    }
    return 0;
  }
  int CreateNewFile(const std::string& path) override {
    ::HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastErrno();
    ::CloseHandle(h);
    return 0;
  }
  int MakeDirectory(const std::string& path) override {
    return ::CreateDirectoryA(path.c_str(), nullptr) ? 0 : LastErrno();
  }
  int RemoveDirectory(const std::string& path) override {
    return ::RemoveDirectoryA(path.c_str()) ? 0 : LastErrno();
  }
  int RemoveFile(const std::string& path) override {
    if (Held(path)) return ETXTBSY;
    return ::DeleteFileA(path.c_str()) ? 0 : LastErrno();
  }
  DWORD Attributes(const std::string& path, int* err) override {
    ::DWORD a = ::GetFileAttributesA(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) *err = LastErrno();
    return a;
  }
  int ChangeDirectory(const std::string& path) override {
    return ::SetCurrentDirectoryA(path.c_str()) ? 0 : LastErrno();
  }
  std::string CurrentDirectory() override {
    ::DWORD n = ::GetCurrentDirectoryA(0, nullptr);
    if (n == 0) return {};
    std::string cwd(n, '\0');
    n = ::GetCurrentDirectoryA(n, cwd.data());
    cwd.resize(n);
    return ToPosixPath(cwd);
  }
};

}  // namespace

FileService& DefaultFileService() {
  static Win32FileService service;
  return service;
}

// The file API takes "/" as well as "\", so the "POSIX" form on Windows is
// the same path, in the same code page, with "/" between names
// ("C:/Users/x/"), which code shared with POSIX splits and joins as it does
// there. Only a control character makes a path unsayable.
namespace {
std::optional<std::string> WithSeparator(std::string_view p, char from, char to) {
  if (HasControl(p)) return std::nullopt;
  std::string s(p);
  for (auto& c : s)
    if (c == from) c = to;
  return s;
}
}  // namespace

std::optional<std::string> PosixPathOf(std::string_view p) {
  return WithSeparator(p, '\\', '/');
}
std::optional<std::string> WindowsPathOf(std::string_view p) {
  return WithSeparator(p, '/', '\\');
}

namespace {
[[noreturn]] void RaiseControl(std::string_view p) {
  nelvik::Raise(nelvik::kErrBadFileName, u"The path '" + nelvik::FromAnsi(p) +
                                             u"' cannot be used: it holds a control character");
}
}  // namespace

std::string ToPosixPath(std::string_view p) {
  std::optional<std::string> s = PosixPathOf(p);
  if (!s) RaiseControl(p);
  return *s;
}

std::string ToWindowsPath(std::string_view p) {
  std::optional<std::string> s = WindowsPathOf(p);
  if (!s) RaiseControl(p);
  return *s;
}

static_assert(sizeof(WIN32_FIND_DATAA) == sizeof(::WIN32_FIND_DATAA));

HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) {
  // A trailing separator finds nothing, on Windows as in the stand-in.
  return ::FindFirstFileA(pattern, reinterpret_cast<::WIN32_FIND_DATAA*>(data));
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
  return ::FindNextFileA(find, reinterpret_cast<::WIN32_FIND_DATAA*>(data));
}

BOOL FindClose(HANDLE find) {
  return ::FindClose(find);
}

}  // namespace win

namespace nelvik {

// The system's temporary folder (the user's own on Windows), "/" form.
std::string UserTempFolder() {
  std::string folder = win::DefaultFileService().TempFolder();
  if (folder.empty()) Raise(kErrPathFileAccess, u"There is no temporary folder");
  return folder;
}

// %APPDATA%\nelvik\, "/" form.
std::string UserConfigFolder() {
  const char* app = std::getenv("APPDATA");
  std::string base = win::ToPosixPath(app && *app ? app : ".");
  if (base.back() != '/') base += '/';
  return base + "nelvik/";
}

}  // namespace nelvik
