// The file functions on Windows: the system's own, called with the caller's
// arguments as they are. What the add-in adds to them (whether a file is
// held, who may make names in a folder) is a step of the caller's own.
#include "platform/files_win32.h"

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"

// The system's headers come last: their macros (ERROR_SUCCESS, TRUE, ...)
// would otherwise rewrite the platform's own declarations above.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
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

std::string UserIdText() {
  const char* name = std::getenv("USERNAME");
  return name && *name ? name : "user";
}

namespace {

// Rights on files and folders as the system numbers them (its macros for the
// composite ones are built of names the platform takes away).
constexpr ::DWORD kAddFile = 0x0002;          // FILE_ADD_FILE
constexpr ::DWORD kAddSubdirectory = 0x0004;  // FILE_ADD_SUBDIRECTORY
constexpr ::DWORD kDeleteChild = 0x0040;      // FILE_DELETE_CHILD
constexpr ::DWORD kDelete = 0x00010000;       // DELETE
constexpr ::DWORD kWriteDac = 0x00040000;     // WRITE_DAC
constexpr ::DWORD kWriteOwner = 0x00080000;   // WRITE_OWNER
constexpr ::DWORD kFileGenericRead = 0x00120089;
constexpr ::DWORD kFileGenericWrite = 0x00120116;
constexpr ::DWORD kFileGenericExecute = 0x001200A0;
constexpr ::DWORD kFileAllAccess = 0x001F01FF;

// Accounts that are the system's own: whatever they may do in a folder, no
// other user can make them do it.
constexpr const char* kSystemSids[] = {
    "S-1-5-18",                                                        // SYSTEM
    "S-1-5-32-544",                                                    // Administrators
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
};
constexpr char kCreatorOwner[] = "S-1-3-0";
constexpr char kCreatorGroup[] = "S-1-3-1";
constexpr char kOwnerRights[] = "S-1-3-4";

bool IsSystemSid(const std::string& sid) {
  for (const char* s : kSystemSids)
    if (sid == s) return true;
  return false;
}

std::string SidText(::PSID sid) {
  char* text = nullptr;
  if (!sid || !::ConvertSidToStringSidA(sid, &text)) return {};
  std::string s = text;
  ::LocalFree(text);
  return s;
}

// An account as the user knows it ("BUILTIN\Users", "Everyone"), or its SID.
std::string AccountName(::PSID sid) {
  wchar_t name[256], domain[256];
  ::DWORD name_size = 256, domain_size = 256;
  ::SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use))
    return SidText(sid);
  std::wstring full = domain_size ? std::wstring(domain) + L"\\" + name : std::wstring(name);
  return ToUtf8(Text(full.begin(), full.end()));
}

// The SID of the user this process runs as, as text.
std::optional<std::string> ProcessUserSid() {
  ::HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  ::DWORD size = 0;
  ::GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size ? size : 1);
  bool ok = ::GetTokenInformation(token, ::TokenUser, buffer.data(), size, &size);
  ::DWORD error = ::GetLastError();
  ::CloseHandle(token);
  if (!ok) {
    ::SetLastError(error);
    return std::nullopt;
  }
  return SidText(reinterpret_cast<::TOKEN_USER*>(buffer.data())->User.Sid);
}

// What an entry's rights let someone else do to the names in a folder.
std::string WhatOthersMay(bool take, bool add, bool move, bool remove) {
  std::vector<std::string> may;
  if (take) may.push_back("change its access list or owner");
  if (add) may.push_back("make files and folders in it");
  if (move) may.push_back("delete what others made in it");
  if (remove) may.push_back("delete or rename it");
  std::string text;
  for (const std::string& m : may) text += (text.empty() ? "" : ", ") + m;
  return text;
}

}  // namespace

FolderRights FolderRightsFromSecurity(const void* descriptor, std::string_view user_sid) {
  auto* sd = const_cast<void*>(descriptor);
  FolderRights r;
  ::PSID owner = nullptr;
  ::BOOL defaulted = 0;
  if (!::GetSecurityDescriptorOwner(sd, &owner, &defaulted)) owner = nullptr;
  std::string owner_sid = SidText(owner);
  r.mine = owner && owner_sid == user_sid;
  r.system = owner && IsSystemSid(owner_sid);
  r.owner = owner ? AccountName(owner) : "no one";

  ::BOOL present = 0;
  ::PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) present = 0;
  if (!present || !dacl) {  // no access list at all: every right for everyone
    r.others_add = r.others_move = r.others_remove = true;
    r.mode = "it has no access list: everyone may do anything with it";
    return r;
  }
  ::GENERIC_MAPPING file_rights = {kFileGenericRead, kFileGenericWrite, kFileGenericExecute,
                                   kFileAllAccess};
  for (::DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ::ACE_HEADER*>(ace);
    // An entry only for what is made in the folder grants nothing on it.
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    ::DWORD mask = 0;
    ::PSID sid = nullptr;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {  // (a condition may hold: taken as granted)
        auto* a = static_cast<::ACCESS_ALLOWED_ACE*>(ace);
        mask = a->Mask;
        sid = &a->SidStart;
        break;
      }
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
        auto* a = static_cast<::ACCESS_ALLOWED_OBJECT_ACE*>(ace);
        auto* at = reinterpret_cast<unsigned char*>(&a->ObjectType);
        if (a->Flags & ACE_OBJECT_TYPE_PRESENT) at += sizeof(::GUID);
        if (a->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) at += sizeof(::GUID);
        mask = a->Mask;
        sid = at;
        break;
      }
      default:
        // A denial only takes rights away, from whoever it names: for other
        // users, who are not known here, none is counted on. Audit and label
        // entries grant nothing.
        continue;
    }
    std::string who = SidText(sid);
    // The creator-owner's entries apply to what a user makes, as that user's.
    if (who == kCreatorOwner || who == kCreatorGroup) continue;
    if (who == kOwnerRights ? r.mine || r.system : who == user_sid || IsSystemSid(who)) continue;
    ::MapGenericMask(&mask, &file_rights);
    bool take = mask & (kWriteDac | kWriteOwner);
    bool add = take || (mask & (kAddFile | kAddSubdirectory));
    bool move = take || (mask & kDeleteChild);
    bool remove = take || (mask & kDelete);
    if (!add && !move && !remove) continue;
    r.others_add |= add;
    r.others_move |= move;
    r.others_remove |= remove;
    r.mode += (r.mode.empty() ? "" : "; ") +
              (who == kOwnerRights ? "its owner" : AccountName(sid)) + " may " +
              WhatOthersMay(take, add, move, remove);
  }
  return r;
}

bool DescribeFolderRights(std::string_view path, bool as_itself, FolderRights* rights) {
  std::string p(path);
  while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  win::DWORD a = win::GetFileAttributesA(p.c_str());
  if (a == win::INVALID_FILE_ATTRIBUTES) return false;
  bool link = a & win::FILE_ATTRIBUTE_REPARSE_POINT;
  *rights = FolderRights{};
  if (as_itself && link) {  // a link is no folder of the user's, whoever made it
    rights->owner = "the link's";
    ::SetLastError(win::ERROR_SUCCESS);
    return true;
  }
  std::optional<std::string> user = ProcessUserSid();
  if (!user) return false;
  ::PSECURITY_DESCRIPTOR sd = nullptr;
  ::DWORD e = ::GetNamedSecurityInfoA(p.c_str(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, nullptr, nullptr, &sd);
  if (e != win::ERROR_SUCCESS) {
    ::SetLastError(e);
    return false;
  }
  *rights = FolderRightsFromSecurity(sd, *user);
  ::LocalFree(sd);
  rights->folder = a & win::FILE_ATTRIBUTE_DIRECTORY;
  ::SetLastError(win::ERROR_SUCCESS);
  return true;
}

bool CreatePrivateFolder(std::string_view path) {
  std::optional<std::string> user = ProcessUserSid();
  if (!user) return false;
  // Owned by the user; the user alone granted every right, on it and on what
  // is made in it; protected, so nothing of the folder it is in applies.
  std::string sddl = "O:" + *user + "D:P(A;OICI;FA;;;" + *user + ")";
  ::PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
    return false;
  ::SECURITY_ATTRIBUTES security = {sizeof security, sd, 0};
  bool made = ::CreateDirectoryA(std::string(path).c_str(), &security);
  ::DWORD e = ::GetLastError();
  ::LocalFree(sd);
  ::SetLastError(e);
  return made;
}

// %APPDATA%\nelvik\, "/" form.
std::string UserConfigFolder() {
  const char* app = std::getenv("APPDATA");
  std::string base = win::ToPosixPath(app && *app ? app : ".");
  if (base.back() != '/') base += '/';
  return base + "nelvik/";
}

}  // namespace nelvik
