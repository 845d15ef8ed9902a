// For the Windows tests: looks at the system directly, past the platform's
// services, so a test can tell that a call through them reached the system.
#pragma once

#include <cstdint>
#include <string>

namespace win::probe {

// The raw bytes of a value under HKEY_CURRENT_USER; false when it is not there.
bool UserValue(const std::string& key, const std::string& name, uint32_t* type, std::string* data);
bool UserKeyExists(const std::string& key);
// Gives the key under HKEY_CURRENT_USER an access list of its own (not
// inherited) that grants everyone `rights` and nothing else, through
// RegSetKeySecurity. False when the system refuses.
bool GrantOnlyOnUserKey(const std::string& key, uint32_t rights);
// Gives the file or folder `path` the access list `sddl` ("D:P(A;OICI;FA;;;WD)",
// the system's SDDL), through SetNamedSecurityInfoA. False when the system
// refuses.
bool SetAccessList(const std::string& path, const std::string& sddl);
// The system's ANSI code page number.
unsigned SystemCodePage();
// Whether the file or folder exists.
bool Exists(const std::string& path);

}  // namespace win::probe
