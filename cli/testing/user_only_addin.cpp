// Stands in for Nelvik.dll as its registration goes for a user who is not an
// administrator: a key made below HKEY_CLASSES_ROOT that lands in the
// machine's classes (which such a user may not write) is taken back and the
// registration fails; one that lands in the user's own classes stays.
// Registers one key, NelvikTest.UserOnly, so that a test can see where it went.
#include <olectl.h>
#include <windows.h>

namespace {
constexpr char kKey[] = "NelvikTest.UserOnly";
constexpr char kUserKey[] = "Software\\Classes\\NelvikTest.UserOnly";
}  // namespace

extern "C" {

HRESULT STDAPICALLTYPE DllRegisterServer() {
  HKEY key = nullptr;
  if (::RegCreateKeyExA(HKEY_CLASSES_ROOT, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
    return SELFREG_E_CLASS;
  ::RegSetValueExA(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>("registered"), 11);
  ::RegCloseKey(key);
  HKEY mine = nullptr;
  if (::RegOpenKeyExA(HKEY_CURRENT_USER, kUserKey, 0, KEY_READ, &mine) == ERROR_SUCCESS) {
    ::RegCloseKey(mine);
    return S_OK;
  }
  ::RegDeleteKeyA(HKEY_CLASSES_ROOT, kKey);  // as access denied: nothing stays
  return SELFREG_E_CLASS;
}

HRESULT STDAPICALLTYPE DllUnregisterServer() {
  LONG rc = ::RegDeleteKeyA(HKEY_CLASSES_ROOT, kKey);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? S_OK : SELFREG_E_CLASS;
}

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID, REFIID, void** ppv) {
  if (ppv) *ppv = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  return S_OK;
}

}  // extern "C"
