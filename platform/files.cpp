/*
 * Runs Windows-style ANSI file calls on a POSIX system and finds the user's temporary and
 * configuration folders. A call turns its Windows path into a UTF-8 POSIX path, hands the work to
 * the current file service or straight to the system, and turns the errno that comes back into a
 * Windows last-error code. Open files and searches travel as heap objects behind a HANDLE, so a
 * handle must go back to the close call that matches the call that made it. The service pointer is
 * shared by the whole process and can be swapped. Two kinds of failure reporting live side by
 * side: the Windows-style calls return a code and set the last error, while the path and folder
 * helpers that promise a usable result raise a RuntimeError.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/cleanup.h"
#include "platform/error.h"

#ifndef _WIN32
#include <dirent.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>
#endif

// The stand-ins for the system's file functions over POSIX; on Windows the
// functions are the system's own (files_win32.cpp).
#ifndef _WIN32

namespace win {
namespace {


// Works on POSIX paths only; the callers convert before they get here. The methods that return int
// give 0 for success and an errno value otherwise, which Result and ErrorFromErrno translate
// later.
class PosixFileService : public FileService {
 public:
  std::string TempFolder() override {
    std::string folder;
    // UserTempFolder raises when no usable folder exists, and GetTempPathA must not let that out.
    // The error is dropped, the string stays empty, and GetTempPathA reads empty as
    // ERROR_PATH_NOT_FOUND.
    nelvik::IgnoreErrors([&] { folder = nelvik::UserTempFolder(); });
    return folder;
  }
  int CreateNewFile(const std::string& path) override {
    // O_EXCL makes the existence check and the creation one step. GetTempFileNameA depends on the
    // EEXIST this gives for a taken name to move on to its next candidate.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }
  int OpenFile(const std::string& path, int flags, int* fd) override {
    *fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    return *fd < 0 ? errno : 0;
  }
  int MakeDirectory(const std::string& path) override {
    return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno;
  }
  int RemoveDirectory(const std::string& path) override {
    return ::rmdir(path.c_str()) == 0 ? 0 : errno;
  }
  int RemoveFile(const std::string& path) override {
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link to a folder is unlinked as a link and
    // not refused as a directory.
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EACCES;  // as Windows does
    // An open file can be unlinked under POSIX, but Windows refuses when the opener did not share
    // deletion. The lock that CreateFileA takes through HoldWhileOpen stands for that refusal, and
    // ETXTBSY reports it. Only regular files are asked, since CreateFileA opens nothing else.
    if (S_ISREG(st.st_mode) && Held(path)) return ETXTBSY;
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
    // getcwd fails with ERANGE while the buffer is too small, so it doubles from 4096 bytes until
    // the path fits. Another failure gives an empty string.
    while (!::getcwd(buf.data(), buf.size())) {
      if (errno != ERANGE) return {};
      buf.resize(buf.size() * 2);
    }
    return buf.data();
  }

  // True while some open descriptor holds the file's shared lock.
  static bool Held(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting if the entry has become a FIFO since the caller
    // looked, and O_NOFOLLOW keeps it from testing a link's target.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;  // cannot be held by anyone we could ask
    // An exclusive lock cannot be had while another open descriptor holds a shared one, so
    // EWOULDBLOCK means held. Other lock failures count as not held. If the lock is granted, the
    // close below gives it up again.
    bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
  }

  // The write bit looked at is the owner's alone, and a leading dot stands for hidden. ARCHIVE is
  // set only when nothing else is: a file ".rc" with mode 0600 gives HIDDEN, "a.txt" with 0600
  // gives ARCHIVE, and "a.txt" with 0400 gives READONLY.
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

// Null means the default service. The pointer is borrowed: nothing here deletes it, so a
// replacement must outlive its use.
FileService* g_service = nullptr;

// What a HANDLE from CreateFileA points to. CloseHandle closes the descriptor and deletes the
// object.
struct FileHandle {
  int fd;
};

// What a HANDLE from FindFirstFileA points to: the full list of matches, gathered at the start,
// and the index of the one to give out next. Files made or removed later do not change a running
// search.
struct FindState {
  std::vector<WIN32_FIND_DATAA> entries;
  size_t next = 0;
};

// Describes the entry `full` itself: a symbolic link is reported as a
// reparse point (with the directory attribute when it leads to a folder), as
// Windows reports its links, and is never looked through otherwise. Returns
// false when the entry is gone.
bool Fill(WIN32_FIND_DATAA* d, const std::string& leaf, const std::string& full) {
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0) return false;
  // Fields not set below, such as the sizes of a symbolic link, are left at zero.
  std::memset(d, 0, sizeof *d);
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    // stat follows the link where lstat did not. A link that leads nowhere fails here and is
    // reported as a plain reparse point.
    bool folder = ::stat(full.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    d->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT | (folder ? FILE_ATTRIBUTE_DIRECTORY : 0);
  } else {
    d->dwFileAttributes = PosixFileService::AttributesOf(st, full);
    uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    // The 64-bit size is split into two 32-bit halves: 5 GiB is 0x140000000, so the high half is 1
    // and the low half 0x40000000.
    d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    d->nFileSizeLow = static_cast<DWORD>(size);
  }
  // 100 ns ticks since 1601.
  uint64_t t = (static_cast<uint64_t>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
               static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
  // The low half comes first. A file time of 0 in Unix terms gives 116444736000000000 ticks, the
  // start of 1970 counted from 1601.
  d->ftLastWriteTime = {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  // The modification time serves for all three, so the creation and access times given here carry
  // no information of their own.
  d->ftCreationTime = d->ftLastAccessTime = d->ftLastWriteTime;
  std::snprintf(d->cFileName, sizeof d->cFileName, "%s", leaf.c_str());
  return true;
}

// Sets the last error on success too, so a stale code from an earlier call does not survive.
BOOL Result(int err) {
  SetLastError(ErrorFromErrno(err));
  return err == 0 ? TRUE : FALSE;
}

// A null path, or one the POSIX side cannot say.
BOOL InvalidName(const char* path) {
  SetLastError(path ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
  return FALSE;
}

}  // namespace

FileService& DefaultFileService() {
  static PosixFileService service;
  return service;
}
FileService& CurrentFileService() {
  return g_service ? *g_service : DefaultFileService();
}
// Passing null brings back the default. The result is never null, so a caller can keep it and pass
// it in again to restore the earlier service.
FileService* SetFileService(FileService* service) {
  FileService* old = g_service;
  g_service = service;
  return old ? old : &DefaultFileService();
}

namespace {

bool IsDrive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0]));
}

// Catches a zero byte as well, which would otherwise cut the path short once it is passed on as a
// C string.
bool HasControl(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

// Why a POSIX path cannot be said as a Windows path; empty when it can, with
// the Windows path in `out`.
std::string WindowsPathProblem(std::string_view p, std::string& out) {
  if (p.find('\\') != std::string_view::npos)
    return "it holds a backslash, which a Windows path reads as a folder separator";
  if (p.find(':') != std::string_view::npos)
    return "it holds a colon, which a Windows path reads as a drive or a stream";
  if (HasControl(p)) return "it holds a control character";
  std::optional<nelvik::Text> text = nelvik::FromUtf8Exact(p);
  if (!text) return "it is not UTF-8 text";
  std::optional<std::string> ansi = nelvik::ToAnsiExact(*text);
  if (!ansi) return "the ANSI code page " + nelvik::AnsiCodePage() + " cannot spell all of it";
  out = std::move(*ansi);
  // Replacing byte by byte after the conversion works because '/' is 0x2F, which is below the
  // range of second bytes in double-byte code pages such as 932.
  for (auto& c : out)
    if (c == '/') c = '\\';
  // An absolute path gets a drive, a relative one does not: "/tmp/a" becomes "Z:\tmp\a", and "a/b"
  // becomes "a\b".
  if (!out.empty() && out[0] == '\\') out = "Z:" + out;
  return {};
}

std::string PosixPathProblem(std::string_view p, std::string& out) {
  // Decoding comes before the backslashes are replaced. In a double-byte code page 0x5C can be the
  // second half of a character, while in UTF-8 that byte is always a real backslash.
  std::optional<nelvik::Text> text = nelvik::FromAnsiExact(p);
  if (!text) return "it is not text in the ANSI code page " + nelvik::AnsiCodePage();
  out = nelvik::ToUtf8(*text);
  if (HasControl(out)) return "it holds a control character";
  for (auto& c : out)
    if (c == '\\') c = '/';
  // The drive letter is dropped whichever it is, and the rest is read from the root: "Z:\tmp\a"
  // gives "/tmp/a", "C:x" gives "/x" and "C:" gives "/".
  if (IsDrive(out)) {
    out.erase(0, 2);
    if (out.empty() || out[0] != '/') out = "/" + out;
  }
  return {};
}

// A path for a message: UTF-8 shown as it is, anything else as \xNN.
std::string Shown(std::string_view bytes, bool utf8) {
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    // The lead byte tells how long the sequence should be; 0 marks a byte that cannot start one.
    // For 0xC3, shifting right by 5 gives 6, so two bytes are expected.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // The sequence is kept only if it is complete and decodes. Otherwise one byte is shown as hex
    // and the scan goes on at the next, so a stray 0xC3 before "a" shows as \xC3a.
    if (utf8 && len > 1 && i + len <= bytes.size() && nelvik::FromUtf8Exact(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
      continue;
    }
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
    ++i;
  }
  return out;
}

[[noreturn]] void RaiseBadName(const std::string& shown, const std::string& why) {
  nelvik::Raise(nelvik::kErrBadFileName,
                nelvik::FromUtf8("The path '" + shown + "' cannot be used: " + why));
}

}  // namespace

// The form that does not raise, for the Windows-style calls, which report a bad path through the
// last error. ToPosixPath raises with the reason instead.
std::optional<std::string> PosixPathOf(std::string_view windows_path) {
  std::string out;
  if (!PosixPathProblem(windows_path, out).empty()) return std::nullopt;
  return out;
}

std::optional<std::string> WindowsPathOf(std::string_view posix_path) {
  std::string out;
  if (!WindowsPathProblem(posix_path, out).empty()) return std::nullopt;
  return out;
}

std::string ToPosixPath(std::string_view windows_path) {
  std::string out;
  std::string why = PosixPathProblem(windows_path, out);
  if (!why.empty()) {
    // The path may have failed because it does not decode at all. Then its raw bytes are shown
    // with hex escapes; if it does decode, it is shown as readable text.
    std::optional<nelvik::Text> text = nelvik::FromAnsiExact(windows_path);
    RaiseBadName(text ? Shown(nelvik::ToUtf8(*text), true) : Shown(windows_path, false), why);
  }
  return out;
}

std::string ToWindowsPath(std::string_view posix_path) {
  std::string out;
  std::string why = WindowsPathProblem(posix_path, out);
  if (!why.empty()) RaiseBadName(Shown(posix_path, true), why);
  return out;
}

DWORD GetTempPathA(DWORD buffer_length, char* buffer) {
  std::string folder = CurrentFileService().TempFolder();
  std::optional<std::string> windows = WindowsPathOf(folder);
  if (folder.empty() || !windows) {
    SetLastError(folder.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
    return 0;
  }
  std::string t = *windows;
  if (t.empty() || t.back() != '\\') t += '\\';
  // When the buffer is null or too small the result counts the terminator; on success it does not.
  // For "Z:\tmp\" a 7-byte buffer gives 8 and an 8-byte one gives 7, so a result larger than the
  // buffer means nothing was copied.
  if (!buffer || t.size() + 1 > buffer_length) {
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(t.size() + 1);
  }
  std::memcpy(buffer, t.c_str(), t.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(t.size());
}

// The output buffer must hold MAX_PATH bytes, since its size is not passed. A unique number of
// zero asks for a free name and creates the file; another value only builds the name.
UINT GetTempFileNameA(const char* path, const char* prefix, UINT unique, char* out) {
  if (!path || !out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string dir = path;
  // By character, not byte: in code page 932 a name's last byte may be 0x5C.
  nelvik::Text folder = nelvik::FromAnsi(dir);
  if (!folder.empty() && folder.back() != u'\\' && folder.back() != u'/') dir += '\\';
  std::string pre = prefix ? std::string(prefix).substr(0, 3) : std::string();
  auto name_for = [&](UINT n) {
    char hex[8];
    // The mask keeps the number to four hex digits, which fit the buffer with their terminator.
    // Prefix "abc" and number 0x1F give "abc1F.TMP".
    std::snprintf(hex, sizeof hex, "%X", n & 0xFFFF);
    return dir + pre + hex + ".TMP";
  };
  if (unique != 0) {
    std::string name = name_for(unique);
    // MAX_PATH counts the terminator, so a name of exactly that length is already too long.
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
  // Gives a start from 1 to 65535. Zero is left out because a return of 0 means failure. The
  // counter keeps two calls in the same microsecond from starting at the same number.
  UINT start = static_cast<UINT>(ts.tv_nsec / 1000 + ::getpid() * 7919 + bump++) % 0xFFFF + 1;
  for (UINT i = 0; i < 0xFFFF; ++i) {
    // Wraps from the top back to 1: with a start of 65535, the first try is 65535 and the second
    // is (65535 + 1 - 1) % 65535 + 1 = 1.
    UINT n = (start + i - 1) % 0xFFFF + 1;
    std::string name = name_for(n);
    if (name.size() >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    std::optional<std::string> posix = PosixPathOf(name);
    if (!posix) {
      SetLastError(ERROR_INVALID_NAME);
      return 0;
    }
    // Creating the file is what claims the name, so two processes that try the same number cannot
    // both get it.
    int err = CurrentFileService().CreateNewFile(*posix);
    if (err == 0) {
      std::memcpy(out, name.c_str(), name.size() + 1);
      SetLastError(ERROR_SUCCESS);
      return n;
    }
    // Only a taken name is worth another try. An error such as a missing folder would come back
    // for all the other numbers too.
    if (err != EEXIST) {
      SetLastError(ErrorFromErrno(err));
      return 0;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}

HANDLE CreateFileA(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES*,
                   DWORD creation, DWORD, HANDLE) {
  if (!path || !*path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // Access with neither the generic read nor the generic write bit opens the file for reading.
  int flags = (access & GENERIC_WRITE) ? ((access & GENERIC_READ) ? O_RDWR : O_WRONLY) : O_RDONLY;
  switch (creation) {
    case CREATE_NEW:
      flags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      flags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      flags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      flags |= O_TRUNC;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  std::optional<std::string> posix = PosixPathOf(path);
  if (!posix) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  int fd = -1;
  // Not blocking on a FIFO while opening; only regular files are opened.
  if (int err = CurrentFileService().OpenFile(*posix, flags | O_NONBLOCK, &fd)) {
    // A file that is there already is "file exists" to CreateFileA, as on
    // Windows (and "already exists" to CreateDirectoryA).
    SetLastError(err == EEXIST ? ERROR_FILE_EXISTS : ErrorFromErrno(err));
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  // The check is made on the open descriptor and not on the path, so it judges the very file that
  // was opened. Folders, FIFOs and devices are turned away as access denied.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A caller that does not share deletion gets the file held for as long as it is open, and
  // DeleteFileA then finds it in use. If the hold cannot be had, the open fails as a whole.
  if (!(share & FILE_SHARE_DELETE) && !nelvik::HoldWhileOpen(fd)) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    SetLastError(ErrorFromErrno(err));
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(ERROR_SUCCESS);
  return new FileHandle{fd};
}

// The handle is cast without a type check, so it must come from CreateFileA and be closed once.
// Search handles belong to FindClose.
BOOL CloseHandle(HANDLE handle) {
  if (!handle || handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto* h = static_cast<FileHandle*>(handle);
  ::close(h->fd);
  delete h;
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes, DWORD* done, void* overlapped) {
  // A null buffer is accepted when no bytes are asked for. Overlapped operation is not supported
  // and counts as an invalid parameter.
  if (!file || file == INVALID_HANDLE_VALUE || !done || overlapped || (!buffer && bytes)) {
    SetLastError(file && file != INVALID_HANDLE_VALUE ? ERROR_INVALID_PARAMETER
                                                      : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int fd = static_cast<FileHandle*>(file)->fd;
  const char* at = static_cast<const char*>(buffer);
  *done = 0;
  // write may take only part of the data, so the loop goes on from what is already written. On
  // failure the count still tells how much reached the file.
  while (*done < bytes) {
    ssize_t n = ::write(fd, at + *done, bytes - *done);
    if (n < 0 && errno == EINTR) continue;
    // A write that moves nothing forward is reported as a full disk, which also keeps the loop
    // from spinning.
    if (n <= 0) return Result(n < 0 ? errno : ENOSPC);
    *done += static_cast<DWORD>(n);
  }
  return Result(0);
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytes, DWORD* done, void* overlapped) {
  if (!file || file == INVALID_HANDLE_VALUE || !done || overlapped || (!buffer && bytes)) {
    SetLastError(file && file != INVALID_HANDLE_VALUE ? ERROR_INVALID_PARAMETER
                                                      : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int fd = static_cast<FileHandle*>(file)->fd;
  *done = 0;
  // Loops only to repeat an interrupted read. One successful read ends the call, so fewer bytes
  // than asked for is normal, and the end of the file is TRUE with a count of 0.
  for (;;) {
    ssize_t n = ::read(fd, buffer, bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Result(errno);
    *done = static_cast<DWORD>(n);
    return Result(0);
  }
}

// Matches are collected before the first is returned. A wildcard search reads the folder with
// opendir and does not go through the file service, so replacing the service does not change what
// it lists.
HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data) {
  if (!pattern || !data || !*pattern) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::optional<std::string> converted = PosixPathOf(pattern);
  if (!converted) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  const std::string& posix = *converted;
  size_t slash = posix.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : posix.substr(0, slash + 1);
  std::string leaf = slash == std::string::npos ? posix : posix.substr(slash + 1);
  auto* state = new FindState;
  if (leaf.find_first_of("*?") == std::string::npos) {
    // No wildcard: the entry itself (a trailing separator finds nothing).
    // A link that leads nowhere is still found, as itself.
    int err = 0;
    std::optional<std::string> name = WindowsPathOf(leaf);
    if (!name) {
      err = ENOENT;
    } else if (!leaf.empty() &&
               (CurrentFileService().Attributes(posix, &err) != INVALID_FILE_ATTRIBUTES ||
                err == ENOENT)) {
      // The slot is added first so that Fill can write in place, and is taken off again if the
      // entry has vanished in the meantime.
      state->entries.emplace_back();
      if (!Fill(&state->entries.back(), *name, posix)) state->entries.pop_back();
    }
    if (err == 0) err = ENOENT;
    if (state->entries.empty()) {
      delete state;
      SetLastError(ErrorFromErrno(err ? err : ENOENT));
      return INVALID_HANDLE_VALUE;
    }
  } else if (DIR* d = ::opendir(dir.c_str())) {
    // Only * and ? are wildcards to Windows: "[" is a letter of the name.
    std::string glob;
    // A lone "[" would open a character set in fnmatch, so it is put in a set of its own: "a[1]*"
    // becomes "a[[]1]*" and matches "a[1].txt".
    for (char c : leaf) glob += c == '[' ? std::string("[[]") : std::string(1, c);
    while (dirent* e = ::readdir(d)) {
      // Case is ignored, as in Windows names, and a backslash is not an escape. Without
      // FNM_PERIOD, "*" also matches names that begin with a dot, including "." and "..".
      if (fnmatch(glob.c_str(), e->d_name, FNM_CASEFOLD | FNM_NOESCAPE) != 0) continue;
      // A name no Windows path can say is not there for the Windows API.
      std::optional<std::string> name = WindowsPathOf(e->d_name);
      if (!name) continue;
      state->entries.emplace_back();
      if (!Fill(&state->entries.back(), *name, dir + e->d_name)) state->entries.pop_back();
    }
    ::closedir(d);
  }
  // A folder that could not be opened ends here too and is reported like a search without matches.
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
    // The normal end of a search. Callers tell it from a failure by this code.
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

BOOL CreateDirectoryA(const char* path, SECURITY_ATTRIBUTES*) {
  // A null path skips the conversion, and InvalidName then looks at the same pointer to choose
  // between the two error codes.
  std::optional<std::string> p = path ? PosixPathOf(path) : std::nullopt;
  if (!p) return InvalidName(path);
  while (p->size() > 1 && p->back() == '/') p->pop_back();
  return Result(CurrentFileService().MakeDirectory(*p));
}

BOOL RemoveDirectoryA(const char* path) {
  std::optional<std::string> p = path ? PosixPathOf(path) : std::nullopt;
  if (!p) return InvalidName(path);
  while (p->size() > 1 && p->back() == '/') p->pop_back();
  return Result(CurrentFileService().RemoveDirectory(*p));
}

BOOL DeleteFileA(const char* path) {
  std::optional<std::string> p = path ? PosixPathOf(path) : std::nullopt;
  if (!p) return InvalidName(path);
  return Result(CurrentFileService().RemoveFile(*p));
}

DWORD GetFileAttributesA(const char* path) {
  std::optional<std::string> p = path ? PosixPathOf(path) : std::nullopt;
  if (!p) {
    InvalidName(path);
    return INVALID_FILE_ATTRIBUTES;
  }
  int err = 0;
  DWORD a = CurrentFileService().Attributes(*p, &err);
  // Attributes writes the error only when it fails, so it is read only in that case.
  SetLastError(a == INVALID_FILE_ATTRIBUTES ? ErrorFromErrno(err) : ERROR_SUCCESS);
  return a;
}

DWORD GetCurrentDirectoryA(DWORD buffer_length, char* buffer) {
  std::optional<std::string> windows = WindowsPathOf(CurrentFileService().CurrentDirectory());
  if (!windows) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  const std::string& cwd = *windows;
  // Follows the rule of GetTempPathA: the size needed with the terminator if the path does not
  // fit, the length without it if it does.
  if (!buffer || cwd.size() + 1 > buffer_length) return static_cast<DWORD>(cwd.size() + 1);
  std::memcpy(buffer, cwd.c_str(), cwd.size() + 1);
  return static_cast<DWORD>(cwd.size());
}

// The path is its own key here, so names that differ only in case stay different files.
std::string FileNameKey(std::string_view path) {
  return std::string(path);
}

BOOL SetCurrentDirectoryA(const char* path) {
  std::optional<std::string> p = path ? PosixPathOf(path) : std::nullopt;
  if (!p) return InvalidName(path);
  return Result(CurrentFileService().ChangeDirectory(*p));
}

}  // namespace win
#endif  // !_WIN32

namespace nelvik {

#ifndef _WIN32
namespace {

// HOME wins if it is set and not empty; otherwise the password entry of the effective user is
// asked. Empty means neither gave a folder.
std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

[[noreturn]] void RaiseTempFolder(const std::string& folder, const std::string& why) {
  Raise(kErrPathFileAccess, FromUtf8("The temporary folder '" + folder + "' " + why));
}

}  // namespace

std::string UserTempFolder() {
  if (const char* t = std::getenv("TMPDIR"); t && *t) {
    std::string dir = t;
    // TMPDIR is taken as given apart from the closing slash; the making and checking of folders
    // below is for the default folder only.
    if (dir.back() != '/') dir += '/';
    return dir;
  }
  // The cache folder rather than /var/tmp (shared with every user) or the
  // runtime folder (memory-backed and small): it is on disk, in the user's
  // home, and meant for files that may be lost.
  std::string base;
  // A relative XDG_CACHE_HOME is passed over, as it would change its meaning with the current
  // folder.
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && x[0] == '/') {
    base = x;
  } else {
    std::string home = HomeFolder();
    if (home.empty())
      Raise(kErrPathFileAccess,
            u"There is no temporary folder: set TMPDIR, or HOME for ~/.cache/nelvik/tmp/");
    base = home + "/.cache";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string folder = base + "/nelvik/tmp/";
  // Each missing folder on the way is made private, as the cache folder is meant to be.
  for (size_t at = 1; at < folder.size(); ++at) {
    if (folder[at] != '/') continue;
    std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      RaiseTempFolder(folder,
                      "cannot be made: " + std::string(std::strerror(errno)) + " (" + part + ")");
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0)
    RaiseTempFolder(folder, "cannot be used: " + std::string(std::strerror(errno)));
  // The loop above accepts EEXIST, which a plain file of the same name gives as well.
  if (!S_ISDIR(st.st_mode)) RaiseTempFolder(folder, "is not a folder");
  std::string fix = "; remove it, or set TMPDIR to a folder of your own";
  if (st.st_uid != ::geteuid())
    RaiseTempFolder(folder, "belongs to another user (uid " + std::to_string(st.st_uid) +
                                "), not to you (uid " + std::to_string(::geteuid()) + ")" + fix);
  // The mode passed to mkdir does not touch a folder that was already there, so its rights are
  // checked here. Write permission for the group or for others is refused: 0755 passes, 0775 does
  // not.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    RaiseTempFolder(folder, "can be written by other users (mode " + std::string(mode) +
                                "); make it your own with chmod 700, or set TMPDIR");
  }
  return folder;
}

#endif  // !_WIN32

#ifndef _WIN32
bool DescribeFolderRights(std::string_view path, bool as_itself, FolderRights* rights) {
  std::optional<std::string> posix = win::PosixPathOf(path);
  if (!posix) {
    win::SetLastError(win::ERROR_INVALID_NAME);
    return false;
  }
  while (posix->size() > 1 && posix->back() == '/') posix->pop_back();
  struct stat st;
  // Trailing slashes are gone by now, since one would make lstat follow a link and describe its
  // target.
  if ((as_itself ? ::lstat(posix->c_str(), &st) : ::stat(posix->c_str(), &st)) != 0) {
    win::SetLastError(win::ErrorFromErrno(errno));
    return false;
  }
  *rights = FolderRights{};
  rights->folder = S_ISDIR(st.st_mode);
  rights->mine = st.st_uid == ::geteuid();
  rights->system = st.st_uid == 0;
  rights->others_add = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // With the sticky bit set, others can add entries but not rename or remove those of someone
  // else: mode 1777 gives others_add without others_move, while 0777 gives both.
  rights->others_move = rights->others_add && !(st.st_mode & S_ISVTX);
  rights->owner = "uid " + std::to_string(st.st_uid);
  char mode[16];
  std::snprintf(mode, sizeof mode, "mode %04o", static_cast<unsigned>(st.st_mode & 07777));
  rights->mode = mode;
  win::SetLastError(win::ERROR_SUCCESS);
  return true;
}

std::string UserIdText() {
  return std::to_string(::geteuid());
}

// The file service makes every folder with mode 0700.
bool CreatePrivateFolder(std::string_view path) {
  return win::CreateDirectoryA(std::string(path).c_str(), nullptr);
}
#endif  // Windows: files_win32.cpp

// Raises error 52 when the path has no Windows spelling, since it goes through ToWindowsPath.
Text WindowsPathText(std::string_view posix_path) {
  return FromAnsi(win::ToWindowsPath(posix_path));
}

// Rewrites quoted Windows paths in a message and leaves the rest alone: "File 'Z:\tmp\a' is
// missing" becomes "File '/tmp/a' is missing".
Text PosixPathsIn(const Text& message) {
  Text out;
  size_t done = 0;
  for (size_t open = message.find(u'\''); open != Text::npos;
       open = message.find(u'\'', open + 1)) {
    // A drive letter, a colon and a backslash open a path; the next quote ends it.
    if (open + 3 >= message.size() || message[open + 2] != u':' || message[open + 3] != u'\\')
      continue;
    char16_t drive = message[open + 1];
    if (!((drive >= u'A' && drive <= u'Z') || (drive >= u'a' && drive <= u'z'))) continue;
    size_t close = message.find(u'\'', open + 1);
    if (close == Text::npos) break;
    std::optional<std::string> ansi = ToAnsiExact(message.substr(open + 1, close - open - 1));
    std::optional<std::string> posix = ansi ? win::PosixPathOf(*ansi) : std::nullopt;
    // A path that cannot be converted stays as it was. Nothing has been copied yet, so its text
    // goes out with the next piece.
    if (!posix) continue;
    // Copies the text up to and including the opening quote, then the new path. The closing quote
    // is left for the next piece, which starts at it.
    out += message.substr(done, open + 1 - done) + FromUtf8(*posix);
    done = close;
    // The search resumes after the closing quote, so that quote is not taken for an opening one.
    open = close;
  }
  return out + message.substr(done);
}

#ifndef _WIN32
// Only builds the name, ending in a slash, and makes no folder. Without XDG_CONFIG_HOME and HOME
// it falls back to the current folder: "./.config/nelvik/".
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

#endif  // !_WIN32

std::string PathText(const std::filesystem::path& p, bool generic) {
#ifdef _WIN32
  // Goes through the wide form so that ToAnsi makes the conversion, the same one the other ANSI
  // paths use. The generic form has forward slashes.
  std::wstring wide = generic ? p.generic_wstring() : p.native();
  return ToAnsi(Text(wide.begin(), wide.end()));
#else
  return generic ? p.generic_string() : p.string();
#endif
}

}  // namespace nelvik
