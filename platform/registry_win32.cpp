// The registry functions on Windows: the system's own, called with the
// caller's arguments as they are, through the service a test may put in
// front of them (registry.h). Access is the system's: a key opened with
// KEY_ALL_ACCESS by a user its access list does not grant every right fails
// with ERROR_ACCESS_DENIED, and a value read into a buffer too small for it
// fails with ERROR_MORE_DATA, as the system says.
//
// Read-only (SetRegKeyReadOnly) is the system's own access control: a
// read-only key's DACL grants everyone only KEY_READ, for that key alone
// (its owner keeps the right to change the DACL back); clearing it grants
// everyone every right on it.
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "platform/registry.h"

// The system's headers come last: their macros (ERROR_SUCCESS, TRUE, ...)
// would otherwise rewrite the platform's own declarations above.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include "platform/windows_names.h"
// clang-format on

namespace win {
namespace {

// The Native casts below reinterpret handles, and pointers to handles, in place. If the two HKEY
// types differed in size, a call that stores a new key through Native(HKEY*) would write past the
// caller's variable or fill only part of it.
static_assert(sizeof(HKEY) == sizeof(::HKEY));

::HKEY Native(HKEY key) {
  // The handle's bits go through unchanged, so a predefined root such as HKEY_CURRENT_USER reaches
  // the system only because the platform gives it the same value.
  return reinterpret_cast<::HKEY>(key);
}
::HKEY* Native(HKEY* key) {
  return reinterpret_cast<::HKEY*>(key);
}
::DWORD* Native(DWORD* d) {
  // The system writes straight into the caller's variable, with no copy back afterwards. A null
  // pointer stays null, so optional sizes and types stay optional.
  return reinterpret_cast<::DWORD*>(d);
}
::LPSECURITY_ATTRIBUTES Native(const SECURITY_ATTRIBUTES* s) {
  // The system's functions take this pointer as non-const, hence the const_cast. The structure is
  // read in place, so its layout has to match the system's.
  return reinterpret_cast<::LPSECURITY_ATTRIBUTES>(const_cast<SECURITY_ATTRIBUTES*>(s));
}
const wchar_t* Wide(const char16_t* s) {
  // wchar_t is 16 bits wide on Windows, so UTF-16 text can be handed over without conversion.
  return reinterpret_cast<const wchar_t*>(s);
}

// The leading :: on each call matters: inside this namespace the plain name would find the wrapper
// further down, which asks the current service, which is this class again, and the call would
// never end.
class SystemRegistry final : public RegistryService {
 public:
  LONG CreateKey(HKEY key, const char* subkey, DWORD reserved, const char* klass, DWORD options,
                 REGSAM sam, const SECURITY_ATTRIBUTES* security, HKEY* result,
                 DWORD* disposition) override {
    return ::RegCreateKeyExA(Native(key), subkey, reserved, const_cast<char*>(klass), options, sam,
                             Native(security), Native(result), Native(disposition));
  }
  LONG OpenKey(HKEY key, const char* subkey, DWORD options, REGSAM sam, HKEY* result) override {
    return ::RegOpenKeyExA(Native(key), subkey, options, sam, Native(result));
  }
  LONG QueryValue(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                  DWORD* data_size) override {
    return ::RegQueryValueExA(Native(key), name, Native(reserved), Native(type), data,
                              Native(data_size));
  }
  LONG QueryValueW(HKEY key, const char16_t* name, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* data_size) override {
    return ::RegQueryValueExW(Native(key), Wide(name), Native(reserved), Native(type), data,
                              Native(data_size));
  }
  LONG SetValue(HKEY key, std::string_view name, DWORD type, std::string_view data) override {
    // A string_view need not end in a zero, but the system reads the name up to one, so a
    // terminated copy is made. The data needs no copy, as its length is passed along with it.
    std::string n(name);
    return ::RegSetValueExA(Native(key), n.c_str(), 0, type,
                            reinterpret_cast<const ::BYTE*>(data.data()),
                            static_cast<::DWORD>(data.size()));
  }
  LONG SetValueW(HKEY key, std::u16string_view name, DWORD type, std::string_view data) override {
    std::u16string n(name);
    return ::RegSetValueExW(Native(key), Wide(n.c_str()), 0, type,
                            reinterpret_cast<const ::BYTE*>(data.data()),
                            static_cast<::DWORD>(data.size()));
  }
  LONG DeleteValue(HKEY key, const char* name) override {
    return ::RegDeleteValueA(Native(key), name);
  }
  LONG DeleteKey(HKEY key, const char* subkey) override {
    return ::RegDeleteKeyA(Native(key), subkey);
  }
  LONG DeleteTree(HKEY key, const char* subkey) override {
    return ::RegDeleteTreeA(Native(key), subkey);
  }
  LONG EnumKey(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved, char* klass,
               DWORD* klass_size, void* last_write_time) override {
    // The caller's untyped pointer has to be null or point to a FILETIME, since nothing here can
    // check it.
    return ::RegEnumKeyExA(Native(key), index, name, Native(name_size), Native(reserved), klass,
                           Native(klass_size), static_cast<::FILETIME*>(last_write_time));
  }
  LONG EnumValue(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                 DWORD* type, BYTE* data, DWORD* data_size) override {
    return ::RegEnumValueA(Native(key), index, name, Native(name_size), Native(reserved),
                           Native(type), data, Native(data_size));
  }
  LONG CloseKey(HKEY key) override { return ::RegCloseKey(Native(key)); }
};

// Guards the pointer g_service alone, not the calls made through it.
std::mutex g_mutex;
// Null means that no service is set and the system's own registry answers. The pointer is
// borrowed: nothing here deletes it.
RegistryService* g_service = nullptr;

}  // namespace

// For messages about the store: on Windows it is the system's registry.
std::string DefaultRegistryPath() {
  return "of the system";
}

// The language makes the first call's initialisation thread-safe, so this takes no lock of its
// own. That lets CurrentRegistryService call it while holding g_mutex, which cannot be locked
// twice by one thread.
RegistryService& DefaultRegistryService() {
  static SystemRegistry* service = new SystemRegistry;  // outlives static destruction
  return *service;
}

// The lock is released on return, before the caller uses the reference. A service therefore has to
// outlive any call still running through it, even after another one has been set.
RegistryService& CurrentRegistryService() {
  std::lock_guard lock(g_mutex);
  return g_service ? *g_service : DefaultRegistryService();
}

// Hands back the service that was set before, or null if there was none, so that a caller can put
// it back later. Passing null returns to the system's registry.
RegistryService* SetRegistryService(RegistryService* service) {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_service, service);
}

LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD reserved, const char* klass, DWORD options,
                     REGSAM sam, const SECURITY_ATTRIBUTES* security, PHKEY result,
                     DWORD* disposition) {
  // The service is looked up anew for every call, so a key opened through one service is used and
  // closed through whichever is set at that later moment.
  return CurrentRegistryService().CreateKey(key, subkey, reserved, klass, options, sam, security,
                                            result, disposition);
}

LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, REGSAM sam, PHKEY result) {
  return CurrentRegistryService().OpenKey(key, subkey, options, sam, result);
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* data_size) {
  return CurrentRegistryService().QueryValue(key, name, reserved, type, data, data_size);
}

LONG RegQueryValueExW(HKEY key, const char16_t* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* data_size) {
  return CurrentRegistryService().QueryValueW(key, name, reserved, type, data, data_size);
}

LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD data_size) {
  // The service's SetValue has no reserved argument, so a non-zero one must be refused here or it
  // would be lost. Null data is accepted only with size 0, which stores an empty value; with any
  // other size the view would read from a null pointer.
  if (reserved != 0 || (!data && data_size != 0)) return ERROR_INVALID_PARAMETER;
  // A null name becomes the empty one, which is the key's default value. The size counts a
  // string's terminator if the caller included it: "x" with size 2 is stored as two bytes.
  return CurrentRegistryService().SetValue(
      key, name ? name : "", type,
      std::string_view(reinterpret_cast<const char*>(data), data ? data_size : 0));
}

LONG RegSetValueExW(HKEY key, const char16_t* name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD data_size) {
  // As in RegSetValueExA. The size is in bytes even for wide text: u"ab" with its terminator is
  // three units, so 6.
  if (reserved != 0 || (!data && data_size != 0)) return ERROR_INVALID_PARAMETER;
  return CurrentRegistryService().SetValueW(
      key, name ? name : u"", type,
      std::string_view(reinterpret_cast<const char*>(data), data ? data_size : 0));
}

LONG RegDeleteValueA(HKEY key, const char* name) {
  return CurrentRegistryService().DeleteValue(key, name);
}

LONG RegDeleteKeyA(HKEY key, const char* subkey) {
  return CurrentRegistryService().DeleteKey(key, subkey);
}

LONG RegDeleteTreeA(HKEY key, const char* subkey) {
  return CurrentRegistryService().DeleteTree(key, subkey);
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                   char* klass, DWORD* klass_size, void* last_write_time) {
  return CurrentRegistryService().EnumKey(key, index, name, name_size, reserved, klass, klass_size,
                                          last_write_time);
}

LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                   DWORD* type, BYTE* data, DWORD* data_size) {
  return CurrentRegistryService().EnumValue(key, index, name, name_size, reserved, type, data,
                                            data_size);
}

LONG RegCloseKey(HKEY key) {
  return CurrentRegistryService().CloseKey(key);
}

// Goes straight to the system, not through the current service, so a service set by a test does
// not see it. The new list replaces the old one whole and is marked protected, which keeps the
// parent's entries from flowing in; clearing writes another such list and does not bring back the
// earlier one.
LONG SetRegKeyReadOnly(HKEY key, const char* subkey, bool read_only) {
  if ((key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT) && (!subkey || !*subkey))
    return ERROR_ACCESS_DENIED;  // never a root's own access list
  unique_hkey k;
  // Asks only for the rights needed to change the access list. Asking for KEY_WRITE would fail on
  // a key already marked read-only, and the mark could then not be cleared.
  if (LONG e = ::RegOpenKeyExA(Native(key), subkey, 0, WRITE_DAC | READ_CONTROL, Native(k.put())))
    return e;
  // Everyone: KEY_READ, or every right again.
  EXPLICIT_ACCESS_A access{};
  // The access entry keeps only a pointer to this name, so the array has to live until
  // SetEntriesInAclA has run. It is an array and not a literal because the parameter is non-const.
  char everyone[] = "EVERYONE";
  ::BuildExplicitAccessWithNameA(&access, everyone, read_only ? KEY_READ : KEY_ALL_ACCESS,
                                 SET_ACCESS, NO_INHERITANCE);
  ::PACL acl = nullptr;
  // With null as the old list, the result holds this one entry and nothing is merged in. On
  // failure no list was allocated, so there is nothing to free.
  if (::DWORD e = ::SetEntriesInAclA(1, &access, nullptr, &acl)) return static_cast<LONG>(e);
  ::DWORD e = ::SetSecurityInfo(Native(k.get()), SE_REGISTRY_KEY,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, acl, nullptr);
  ::LocalFree(acl);
  // The list has been freed by now whether or not setting it worked, and the outcome of
  // SetSecurityInfo is what the caller gets.
  return static_cast<LONG>(e);
}

// Finds the answer by trying to open the key for writing, not by reading its access list. It
// therefore tells what the calling user may do, whoever set the list and however it is worded.
LONG GetRegKeyReadOnly(HKEY key, const char* subkey, bool* read_only) {
  if (!read_only) return ERROR_INVALID_PARAMETER;
  unique_hkey k;
  // This open comes first so that a missing or unreadable key is returned as an error, with
  // *read_only left untouched, and is not mistaken for a writable one.
  if (LONG e = ::RegOpenKeyExA(Native(key), subkey, 0, KEY_READ, Native(k.put()))) return e;
  unique_hkey w;
  *read_only = ::RegOpenKeyExA(Native(key), subkey, 0, KEY_SET_VALUE | KEY_CREATE_SUB_KEY,
                               Native(w.put())) == ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

}  // namespace win
