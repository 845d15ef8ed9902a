/*
 * Answers questions about the registry, the code page and files by calling the Windows API through
 * its global names. Registry keys are opened and closed within each call, so no state is kept
 * between calls.
 */
#include "platform/system_probe_win32.h"

#include <windows.h>

#include <vector>

namespace win::probe {

bool UserValue(const std::string& key, const std::string& name, uint32_t* type, std::string* data) {
  ::HKEY h = nullptr;
  if (::RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE, &h) != ERROR_SUCCESS)
    return false;
  ::DWORD t = 0, size = 0;
  LONG e = ::RegQueryValueExA(h, name.c_str(), nullptr, &t, nullptr, &size);
  // The extra byte keeps data() from being null for a zero-length value, since a null buffer would
  // make the second call another size query.
  std::vector<BYTE> bytes(size + 1);
  if (e == ERROR_SUCCESS) e = ::RegQueryValueExA(h, name.c_str(), nullptr, &t, bytes.data(), &size);
  ::RegCloseKey(h);
  if (e != ERROR_SUCCESS) return false;
  *type = t;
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

unsigned SystemCodePage() {
  return ::GetACP();
}

bool Exists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace win::probe
