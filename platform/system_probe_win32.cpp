/*
 * Queries and changes the registry and file system through direct Win32 calls, so the results
 * don't depend on the platform layer. Each function stands alone, keeps no state between calls,
 * and reports failure as a plain false without the system's error code. Handles and
 * system-allocated memory are released before the result is returned.
 */
#include "platform/system_probe_win32.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <vector>

namespace win::probe {

bool UserValue(const std::string& key, const std::string& name, uint32_t* type, std::string* data) {
  ::HKEY h = nullptr;
  if (::RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS)
    return false;
  ::DWORD t = 0, size = 0;
  LONG e = ::RegQueryValueExA(h, name.c_str(), nullptr, &t, nullptr, &size);
  // The first query only measures. The extra byte keeps the buffer non-empty for a zero-length
  // value.
  std::vector<BYTE> bytes(size + 1);
  if (e == ERROR_SUCCESS) e = ::RegQueryValueExA(h, name.c_str(), nullptr, &t, bytes.data(), &size);
  ::RegCloseKey(h);
  if (e != ERROR_SUCCESS) return false;
  *type = t;
  // Uses the size from the second query, so the spare byte is left out; a terminator stored with a
  // string stays in.
  data->assign(reinterpret_cast<const char*>(bytes.data()), size);
  return true;
}

bool UserKeyExists(const std::string& key) {
  ::HKEY h = nullptr;
  if (::RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
    return false;
  ::RegCloseKey(h);
  return true;
}

bool GrantOnlyOnUserKey(const std::string& key, uint32_t rights) {
  ::HKEY h = nullptr;
  if (::RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, WRITE_DAC | READ_CONTROL, &h) !=
      ERROR_SUCCESS)
    return false;
  BYTE sid[SECURITY_MAX_SID_SIZE];
  ::DWORD sid_size = sizeof sid;
  // Ample for one entry: 8 bytes of ACL header, 8 of entry header and mask, 12 for the Everyone
  // SID.
  std::vector<BYTE> acl_bytes(1024);
  auto* acl = reinterpret_cast<::PACL>(acl_bytes.data());
  SECURITY_DESCRIPTOR sd;
  // The descriptor only points at the ACL, so the buffer must outlive RegSetKeySecurity.
  // SE_DACL_PROTECTED keeps the parent key's inheritable entries out.
  bool ok = ::CreateWellKnownSid(WinWorldSid, nullptr, sid, &sid_size) &&
            ::InitializeAcl(acl, static_cast<::DWORD>(acl_bytes.size()), ACL_REVISION) &&
            ::AddAccessAllowedAce(acl, ACL_REVISION, rights, sid) &&
            ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) &&
            ::SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) &&
            ::SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED) &&
            ::RegSetKeySecurity(h, DACL_SECURITY_INFORMATION, &sd) == ERROR_SUCCESS;
  ::RegCloseKey(h);
  return ok;
}

bool SetAccessList(const std::string& path, const std::string& sddl) {
  ::PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr))
    return false;
  ::BOOL present = FALSE, defaulted = FALSE;
  ::PACL dacl = nullptr;
  // Blocks inheritance even when the SDDL lacks the "P" flag.
  SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  // The call takes a non-const string, hence the copy. `dacl` points into `sd`, which is therefore
  // freed only afterwards.
  std::string name = path;
  bool ok = ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
            ::SetNamedSecurityInfoA(name.data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl,
                                    nullptr) == ERROR_SUCCESS;
  ::LocalFree(sd);
  return ok;
}

unsigned SystemCodePage() {
  return ::GetACP();
}

bool Exists(const std::string& path) {
  // Any failed lookup counts as absent, including one refused for lack of access.
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace win::probe
