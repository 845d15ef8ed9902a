// The Windows file functions the add-in uses: on Windows the system's own,
// called with the caller's arguments as they are; stood in on POSIX, as
// described below.
//
// Paths are Windows paths in the ANSI code page: "\" separates (so does "/"),
// and a drive maps onto the POSIX root the way a compatibility layer does:
// "Z:\tmp\x" is "/tmp/x" (any drive letter maps to "/"). A path without a
// drive is relative to the current directory. Names reach the POSIX file
// system as UTF-8, whatever the code page. Each function sets the thread's
// last error (GetLastError) as its Windows namesake does; a path that cannot
// be said on the other side fails with ERROR_INVALID_NAME, and a name in a
// folder that cannot be said as a Windows name is not listed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "platform/winbase.h"

namespace win {

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;  // a symbolic link
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  void* lpSecurityDescriptor;
  BOOL bInheritHandle;
};

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[MAX_PATH];
  char cAlternateFileName[14];
};

// Writes the temporary folder (the file service's, see UserTempFolder) as a
// Windows path ending in "\" and returns its length; when it does not fit,
// returns the size needed (NUL included) and writes nothing. Returns 0 when
// there is no usable temporary folder.
DWORD GetTempPathA(DWORD buffer_length, char* buffer);
// Creates a fresh empty file "<path>\<first 3 of prefix><hex>.TMP" and writes
// its full name (at most MAX_PATH bytes) to `out`. With unique 0 the number is
// chosen so that the file is new; returns it, or 0 on failure.
UINT GetTempFileNameA(const char* path, const char* prefix, UINT unique, char* out);
// Opens or creates a regular file and returns its handle (INVALID_HANDLE_VALUE on
// failure). Of the share modes only FILE_SHARE_DELETE is modelled: while a
// handle opened without it is open, in this process or another, DeleteFileA
// of that file fails with ERROR_SHARING_VIOLATION, as on Windows. That is how
// a job holds its temporary files for its life, and how a later job tells a
// dead job's leftovers (they can be deleted) from a live one's. No attributes,
// flags or template are honoured.
HANDLE CreateFileA(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD creation, DWORD flags, HANDLE template_file);
// Closes a handle from CreateFileA.
BOOL CloseHandle(HANDLE handle);
// Write and read at the handle's position, as their namesakes do on a
// handle opened without overlapped input and output: *done (which may not
// be null) is the number of bytes moved; a read at the end moves none.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes, DWORD* done, void* overlapped);
BOOL ReadFile(HANDLE file, void* buffer, DWORD bytes, DWORD* done, void* overlapped);
// Wildcards * and ? in the last component, matched without regard to case.
// Each entry is described as itself: a symbolic link has
// FILE_ATTRIBUTE_REPARSE_POINT (and FILE_ATTRIBUTE_DIRECTORY when it leads to
// a folder), as on Windows; times have 100 ns ticks.
HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data);
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);
BOOL FindClose(HANDLE find);
// The stand-in makes the folder private (mode 0700) and reads nothing of
// the security record; on Windows the record is the system's.
BOOL CreateDirectoryA(const char* path, SECURITY_ATTRIBUTES* security);
BOOL RemoveDirectoryA(const char* path);  // empty folders only
BOOL DeleteFileA(const char* path);
DWORD GetFileAttributesA(const char* path);
// Returns the length written (no NUL), or the size needed when it does not fit.
DWORD GetCurrentDirectoryA(DWORD buffer_length, char* buffer);
BOOL SetCurrentDirectoryA(const char* path);

#ifdef _WIN32
// The temporary folder as the system has it (GetTempPathW), whatever the
// ANSI code page can say of it; nullopt when the call fails. What
// GetTempPathA reports is this path in the code page, with '?' for what the
// code page lacks: a caller compares the two to tell that it cannot use it.
std::optional<nelvik::Text> TempPathAsTheSystemHasIt();
#endif

// The form under which the file system tells the Windows path `path` from
// others: on Windows names differ only when they differ in more than letter
// case (the path upper-cased as the system folds names); on POSIX the path
// itself. Two paths name one file when their keys are equal.
std::string FileNameKey(std::string_view path);

// Path mapping used by everything that has to reach a file by a Windows path.
// POSIX paths are UTF-8, as the file system and the terminal hold names;
// Windows paths are in the ANSI code page. Neither direction ever changes
// which file a path names: nullopt when the path cannot be said on the other
// side. A POSIX path cannot when it holds a backslash or a colon (a Windows
// path reads them as a separator and a drive or stream), a control
// character, bytes that are not UTF-8, or a character without an exact form
// in the code page; a Windows path cannot when its bytes are not text in the
// code page or hold a control character.
std::optional<std::string> PosixPathOf(std::string_view windows_path);
std::optional<std::string> WindowsPathOf(std::string_view posix_path);
// The same, raising RuntimeError 52 (bad file name) whose description names
// the path and says why.
std::string ToPosixPath(std::string_view windows_path);
std::string ToWindowsPath(std::string_view posix_path);

#ifndef _WIN32
// The file system behind the stand-ins above, on POSIX paths. Tests swap it
// for a fault-injecting wrapper that forwards what it does not break. (On
// Windows nothing stands behind the functions but the system.)
class FileService {
 public:
  virtual ~FileService() = default;
  // POSIX, ends with "/"; empty when there is no usable one.
  virtual std::string TempFolder() = 0;
  // Creates `path` exclusively; errno-style result (0 on success).
  virtual int CreateNewFile(const std::string& path) = 0;
  // open(2) with `flags` (O_CLOEXEC added); on success *fd holds the descriptor.
  virtual int OpenFile(const std::string& path, int flags, int* fd) = 0;
  virtual int MakeDirectory(const std::string& path) = 0;
  virtual int RemoveDirectory(const std::string& path) = 0;
  // Fails with ETXTBSY while a live process holds the file (HoldWhileOpen).
  virtual int RemoveFile(const std::string& path) = 0;
  // Attributes as FILE_ATTRIBUTE_*, or INVALID_FILE_ATTRIBUTES with *err set.
  virtual DWORD Attributes(const std::string& path, int* err) = 0;
  virtual int ChangeDirectory(const std::string& path) = 0;
  virtual std::string CurrentDirectory() = 0;
};

// Forwards everything to another service; derive and override what to break.
class FileServiceWrapper : public FileService {
 public:
  explicit FileServiceWrapper(FileService& target) : target_(target) {}
  std::string TempFolder() override { return target_.TempFolder(); }
  int CreateNewFile(const std::string& p) override { return target_.CreateNewFile(p); }
  int OpenFile(const std::string& p, int flags, int* fd) override {
    return target_.OpenFile(p, flags, fd);
  }
  int MakeDirectory(const std::string& p) override { return target_.MakeDirectory(p); }
  int RemoveDirectory(const std::string& p) override { return target_.RemoveDirectory(p); }
  int RemoveFile(const std::string& p) override { return target_.RemoveFile(p); }
  DWORD Attributes(const std::string& p, int* err) override { return target_.Attributes(p, err); }
  int ChangeDirectory(const std::string& p) override { return target_.ChangeDirectory(p); }
  std::string CurrentDirectory() override { return target_.CurrentDirectory(); }

 protected:
  FileService& target_;
};

FileService& DefaultFileService();
FileService& CurrentFileService();
// Installs `service` (null: the default) and returns the one it replaces.
FileService* SetFileService(FileService* service);
#endif  // !_WIN32

}  // namespace win

namespace nelvik {

// The per-user folder of this system's own stores (POSIX, ends with "/"):
// ${XDG_CONFIG_HOME:-~/.config}/nelvik/.
std::string UserConfigFolder();

// The temporary folder (POSIX, ends with "/"), the default file service's:
// $TMPDIR when set, as the user chose it; else the user's own
// ${XDG_CACHE_HOME:-~/.cache}/nelvik/tmp/, made with mode 0700 when missing.
// Not the shared /tmp, where another user could take the names a pass needs,
// and not a memory-backed folder: attachment copies can be large. Raises
// RuntimeError 75, saying why, when that folder cannot be made, is not a
// folder, belongs to another user or can be written by others.
std::string UserTempFolder();

// Who has a say over the names in a folder: what a program must know before
// it makes names there that another user could guess and take first.
struct FolderRights {
  bool folder = false;       // a folder (with as_itself: not a link to one)
  bool mine = false;         // it belongs to the user this process runs as
  bool system = false;       // ... or to the system's administrator (root; on
                             // Windows SYSTEM, Administrators, TrustedInstaller)
  bool others_add = false;   // users other than its owner may make names in it
  bool others_move = false;  // ... and may remove or rename what they did not make
                             // (no sticky bit; on Windows the right to delete
                             // children, or to change the access list or owner)
  bool others_remove = false;  // others may remove or rename the folder itself
                               // (Windows: DELETE; on POSIX that is the parent's say)
  std::string owner;           // who owns it, for messages: "uid 1001", "HOST\\bob"
  std::string mode;            // its access, for messages: "mode 1777"; on Windows
                               // what the access list grants others
};

// Describes the entry at the Windows path `path` (a trailing "\" is allowed);
// with `as_itself` a link is described as a link, else as what it leads to.
// False, with the thread's last error set, when there is no such entry or
// it cannot be looked at. On Windows from the folder's owner and access list
// (GetNamedSecurityInfoA): users other than this process's user, SYSTEM and
// Administrators count as others, and each entry of the list as Windows
// applies it to the folder itself (one for what is made in it only, and the
// creator-owner's, grant nothing on it).
bool DescribeFolderRights(std::string_view path, bool as_itself, FolderRights* rights);

// Makes the folder at the Windows path `path` for this process's user alone,
// as CreateDirectoryA otherwise does (false, the last error set, when it
// cannot): on POSIX with mode 0700; on Windows owned by the user, with an
// access list granting the user alone every right, on what is made in it
// too, and nothing taken from the folder it is in.
bool CreatePrivateFolder(std::string_view path);

// This process's user as a file name may hold it: the uid ("1000"); the
// user name on Windows.
std::string UserIdText();

// A POSIX path as the system's Windows path text (ToWindowsPath, then from
// the code page): what a program hands the system for a path the user gave.
Text WindowsPathText(std::string_view posix_path);

// A message of the system's as a POSIX user reads it: each Windows path in it
// that is quoted ('Z:\tmp\x', as the add-in quotes the files it names)
// becomes the POSIX path it names ('/tmp/x'); one that no POSIX path says
// stays as it is, and so does everything else.
Text PosixPathsIn(const Text& message);

// `p` as the system's other path texts are: UTF-8 on POSIX, the ANSI code
// page on Windows. There std::filesystem reads a narrow text in the ANSI code
// page but string() writes UTF-8, so no path text may come back through
// string(): a folder named "Zé" would come back as another name.
// generic: with "/" between names.
std::string PathText(const std::filesystem::path& p, bool generic = false);

}  // namespace nelvik
