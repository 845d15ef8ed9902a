// The file functions on Windows: the system's own, called with the caller's
// arguments as they are. What the add-in adds to them (whether a file is
// held, who may make names in a folder) is a step of the caller's own.
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/files.h"

// The system's headers come last: their macros (ERROR_SUCCESS, TRUE, ...)
// would otherwise rewrite the platform's own declarations above.
// clang-format off
#include <windows.h>
#include "platform/windows_names.h"
// clang-format on

namespace win {

// The records are the system's: passed through as they are.
static_assert(sizeof(SECURITY_ATTRIBUTES) == sizeof(::SECURITY_ATTRIBUTES));
static_assert(offsetof(SECURITY_ATTRIBUTES, bInheritHandle) ==
              offsetof(::SECURITY_ATTRIBUTES, bInheritHandle));
static_assert(sizeof(WIN32_FIND_DATAA) == sizeof(::WIN32_FIND_DATAA));
static_assert(sizeof(DWORD) == sizeof(::DWORD) && sizeof(UINT) == sizeof(::UINT));

namespace {
::SECURITY_ATTRIBUTES* Native(SECURITY_ATTRIBUTES* s) {
  return reinterpret_cast<::SECURITY_ATTRIBUTES*>(s);
}
::DWORD* Native(DWORD* d) {
  return reinterpret_cast<::DWORD*>(d);
}
}  // namespace

DWORD GetTempPathA(DWORD buffer_length, char* buffer) {
  return ::GetTempPathA(buffer_length, buffer);
}

UINT GetTempFileNameA(const char* path, const char* prefix, UINT unique, char* out) {
  return ::GetTempFileNameA(path, prefix, unique, out);
}

HANDLE CreateFileA(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD creation, DWORD flags, HANDLE template_file) {
  return ::CreateFileA(path, access, share, Native(security), creation, flags, template_file);
}

BOOL CloseHandle(HANDLE handle) {
  return ::CloseHandle(handle);
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes, DWORD* done, void* overlapped) {
  return ::WriteFile(file, buffer, bytes, Native(done), static_cast<::OVERLAPPED*>(overlapped));
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytes, DWORD* done, void* overlapped) {
  return ::ReadFile(file, buffer, bytes, Native(done), static_cast<::OVERLAPPED*>(overlapped));
}

HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) {
  return ::FindFirstFileA(pattern, reinterpret_cast<::WIN32_FIND_DATAA*>(data));
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
  return ::FindNextFileA(find, reinterpret_cast<::WIN32_FIND_DATAA*>(data));
}

BOOL FindClose(HANDLE find) {
  return ::FindClose(find);
}

BOOL CreateDirectoryA(const char* path, SECURITY_ATTRIBUTES* security) {
  return ::CreateDirectoryA(path, Native(security));
}

BOOL RemoveDirectoryA(const char* path) {
  return ::RemoveDirectoryA(path);
}

BOOL DeleteFileA(const char* path) {
  return ::DeleteFileA(path);
}

DWORD GetFileAttributesA(const char* path) {
  return ::GetFileAttributesA(path);
}

DWORD GetCurrentDirectoryA(DWORD buffer_length, char* buffer) {
  return ::GetCurrentDirectoryA(buffer_length, buffer);
}

BOOL SetCurrentDirectoryA(const char* path) {
  return ::SetCurrentDirectoryA(path);
}

// The file API takes "/" as well as "\", so the "POSIX" form on Windows is
// the same path, in the same code page, with "/" between names
// ("C:/Users/x/"), which code shared with POSIX splits and joins as it does
// there. Only a control character makes a path unsayable.
namespace {
bool HasControl(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

std::optional<std::string> WithSeparator(std::string_view p, char from, char to) {
  if (HasControl(p)) return std::nullopt;
  std::string s(p);
  for (auto& c : s)
    if (c == from) c = to;
  return s;
}

[[noreturn]] void RaiseControl(std::string_view p) {
  nelvik::Raise(nelvik::kErrBadFileName, u"The path '" + nelvik::FromAnsi(p) +
                                             u"' cannot be used: it holds a control character");
}
}  // namespace

std::optional<std::string> PosixPathOf(std::string_view p) {
  return WithSeparator(p, '\\', '/');
}
std::optional<std::string> WindowsPathOf(std::string_view p) {
  return WithSeparator(p, '/', '\\');
}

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

std::string FileNameKey(std::string_view path) {
  nelvik::Text wide = nelvik::FromAnsi(path);
  if (wide.empty()) return {};
  std::wstring source(wide.begin(), wide.end()), folded(wide.size(), L'\0');
  // Letter by letter, locale-free, as the file system compares names. (From
  // kernel32: a library importing user32 makes every process that loads it
  // start the window system, 20 ms under Wine.)
  if (::LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, source.data(),
                     static_cast<int>(source.size()), folded.data(),
                     static_cast<int>(folded.size())) != static_cast<int>(folded.size()))
    folded = source;
  return nelvik::ToUtf8(nelvik::Text(folded.begin(), folded.end()));
}

std::optional<nelvik::Text> TempPathAsTheSystemHasIt() {
  std::wstring wide(MAX_PATH + 1, L'\0');
  ::DWORD n = ::GetTempPathW(static_cast<::DWORD>(wide.size()), wide.data());
  if (n >= wide.size()) {
    wide.assign(n + 1, L'\0');
    n = ::GetTempPathW(static_cast<::DWORD>(wide.size()), wide.data());
  }
  if (n == 0 || n >= wide.size()) return std::nullopt;
  return nelvik::Text(wide.begin(), wide.begin() + n);
}

}  // namespace win

namespace nelvik {

// The system's temporary folder (the user's own on Windows), "/" form.
std::string UserTempFolder() {
  std::string dir(win::MAX_PATH + 1, '\0');
  ::DWORD n = ::GetTempPathA(static_cast<::DWORD>(dir.size()), dir.data());
  if (n >= dir.size()) {
    dir.assign(n + 1, '\0');
    n = ::GetTempPathA(static_cast<::DWORD>(dir.size()), dir.data());
  }
  if (n == 0 || n >= dir.size()) Raise(kErrPathFileAccess, u"There is no temporary folder");
  dir.resize(n);
  dir = win::ToPosixPath(dir);
  if (dir.back() != '/') dir += '/';
  return dir;
}

// %APPDATA%\nelvik\, "/" form.
std::string UserConfigFolder() {
  const char* app = std::getenv("APPDATA");
  std::string base = win::ToPosixPath(app && *app ? app : ".");
  if (base.back() != '/') base += '/';
  return base + "nelvik/";
}

}  // namespace nelvik
