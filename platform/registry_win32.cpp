// The registry service on Windows: the system's registry.
//
// The service names keys by number; here a number stands for a root and a
// path below it, and each call opens the key for just the rights it needs and
// closes it again, so no system handle outlives a call. A key that was known
// and can no longer be opened has been deleted (ERROR_KEY_DELETED).
//
// Read-only is the system's own access control: a read-only key's DACL grants
// everyone only KEY_READ, for that key alone (its owner keeps the right to
// change the DACL back); clearing it grants everyone every right on it.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry.h"

// The system's headers come last: their macros (ERROR_SUCCESS, TRUE, ...)
// would otherwise rewrite the platform's own declarations above.
// clang-format off
#include <windows.h>
#include <aclapi.h>
// clang-format on

namespace win {
namespace {

struct KeyName {
  ::HKEY root;
  std::string path;  // below root, no leading or trailing "\"; "" is the root
};

// The system's roots (the header's macros would name ours inside namespace win).
::HKEY const kClassesRoot = reinterpret_cast<::HKEY>(static_cast<uintptr_t>(0x80000000));
::HKEY const kCurrentUser = reinterpret_cast<::HKEY>(static_cast<uintptr_t>(0x80000001));

// For telling paths apart; a key differing only in case beyond ASCII merely
// gets a second number.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Join(const std::string& base, std::string_view path) {
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  if (path.empty()) return base;
  if (base.empty()) return std::string(path);
  return base + "\\" + std::string(path);
}

class ScopedKey {
 public:
  ScopedKey() = default;
  ~ScopedKey() {
    if (h_) ::RegCloseKey(h_);
  }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  ::HKEY* put() { return &h_; }
  ::HKEY get() const { return h_; }

 private:
  ::HKEY h_ = nullptr;
};

class Win32Registry : public RegistryService {
 public:
  Win32Registry() {
    keys_.push_back({kClassesRoot, ""});
    keys_.push_back({kCurrentUser, ""});
  }

  LONG CreateKey(RegKeyId parent, std::string_view path, std::string_view klass, RegKeyId* key,
                 bool* created, bool* read_only) override {
    KeyName p;
    if (!Name(parent, &p)) return ERROR_KEY_DELETED;
    std::string full = Join(p.path, path);
    if (LONG e = MayCreate(p.root, full)) return e;
    std::string k(klass);
    ScopedKey h;
    ::DWORD disposition = 0;
    // Read rights only: a key the user may not write is still opened, and
    // the caller decides from *read_only.
    LONG e = ::RegCreateKeyExA(p.root, full.c_str(), 0, k.empty() ? nullptr : k.data(), 0, KEY_READ,
                               nullptr, h.put(), &disposition);
    if (e != ERROR_SUCCESS) return e;
    *created = disposition == REG_CREATED_NEW_KEY;
    *read_only = !Writable(p.root, full);
    *key = IdOf({p.root, full});
    return ERROR_SUCCESS;
  }

  LONG OpenKey(RegKeyId parent, std::string_view path, RegKeyId* key, bool* read_only) override {
    KeyName p;
    if (!Name(parent, &p)) return ERROR_KEY_DELETED;
    std::string full = Join(p.path, path);
    ScopedKey h;
    if (LONG e = ::RegOpenKeyExA(p.root, full.c_str(), 0, KEY_READ, h.put())) return e;
    *read_only = !Writable(p.root, full);
    *key = IdOf({p.root, full});
    return ERROR_SUCCESS;
  }

  LONG QueryValue(RegKeyId key, std::string_view name, RegValue* value) override {
    ScopedKey h;
    if (LONG e = Open(key, KEY_QUERY_VALUE, &h)) return e;
    std::string n(name);
    std::vector<BYTE> data(256);
    for (;;) {
      ::DWORD type = 0, size = static_cast<::DWORD>(data.size());
      LONG e = ::RegQueryValueExA(h.get(), n.c_str(), nullptr, &type, data.data(), &size);
      if (e == ERROR_MORE_DATA) {
        data.resize(size);
        continue;
      }
      if (e != ERROR_SUCCESS) return e;
      value->name = n;
      value->type = type;
      value->data.assign(reinterpret_cast<const char*>(data.data()), size);
      return ERROR_SUCCESS;
    }
  }

  LONG SetValue(RegKeyId key, std::string_view name, DWORD type, std::string_view data) override {
    ScopedKey h;
    if (LONG e = Open(key, KEY_SET_VALUE, &h)) return e;
    std::string n(name);
    return ::RegSetValueExA(h.get(), n.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                            static_cast<::DWORD>(data.size()));
  }

  LONG DeleteValue(RegKeyId key, std::string_view name) override {
    ScopedKey h;
    if (LONG e = Open(key, KEY_SET_VALUE, &h)) return e;
    std::string n(name);
    return ::RegDeleteValueA(h.get(), n.c_str());
  }

  LONG DeleteKey(RegKeyId parent, std::string_view path, bool tree) override {
    ScopedKey h;
    if (LONG e = Open(parent, KEY_READ | KEY_SET_VALUE | DELETE, &h, KEY_READ)) return e;
    std::string sub(path);
    while (!sub.empty() && sub.back() == '\\') sub.pop_back();
    if (!tree) return ::RegDeleteKeyA(h.get(), sub.c_str());
    return ::RegDeleteTreeA(h.get(), sub.empty() ? nullptr : sub.c_str());
  }

  LONG EnumKey(RegKeyId key, DWORD index, std::string* name, std::string* klass) override {
    ScopedKey h;
    if (LONG e = Open(key, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &h)) return e;
    ::DWORD max_name = 0, max_class = 0;
    if (LONG e = ::RegQueryInfoKeyA(h.get(), nullptr, nullptr, nullptr, nullptr, &max_name,
                                    &max_class, nullptr, nullptr, nullptr, nullptr, nullptr))
      return e;
    std::vector<char> n(max_name + 2), c(max_class + 2);
    ::DWORD n_size = static_cast<::DWORD>(n.size()), c_size = static_cast<::DWORD>(c.size());
    if (LONG e =
            ::RegEnumKeyExA(h.get(), index, n.data(), &n_size, nullptr, c.data(), &c_size, nullptr))
      return e;
    name->assign(n.data(), n_size);
    klass->assign(c.data(), c_size);
    return ERROR_SUCCESS;
  }

  LONG EnumValue(RegKeyId key, DWORD index, RegValue* value) override {
    ScopedKey h;
    if (LONG e = Open(key, KEY_QUERY_VALUE, &h)) return e;
    ::DWORD max_name = 0, max_data = 0;
    if (LONG e = ::RegQueryInfoKeyA(h.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, &max_name, &max_data, nullptr, nullptr))
      return e;
    // The sizes are the stored (UTF-16) ones; a text in the code page can be
    // longer still, so the buffers grow while the system asks for more.
    std::vector<char> n(max_name + 2);
    std::vector<BYTE> data(max_data + 1);
    ::DWORD n_size = 0, type = 0, size = 0;
    for (;;) {
      n_size = static_cast<::DWORD>(n.size());
      size = static_cast<::DWORD>(data.size());
      LONG e =
          ::RegEnumValueA(h.get(), index, n.data(), &n_size, nullptr, &type, data.data(), &size);
      if (e == ERROR_SUCCESS) break;
      if (e != ERROR_MORE_DATA || n.size() > (1u << 20)) return e;
      n.resize(n.size() * 2);
      data.resize(std::max<size_t>(data.size() * 2, size));
    }
    value->name.assign(n.data(), n_size);
    value->type = type;
    value->data.assign(reinterpret_cast<const char*>(data.data()), size);
    return ERROR_SUCCESS;
  }

  LONG SetReadOnly(RegKeyId key, bool read_only) override {
    ScopedKey h;
    if (LONG e = Open(key, WRITE_DAC | READ_CONTROL, &h)) return e;
    // Everyone: KEY_READ, or every right again.
    EXPLICIT_ACCESS_A access{};
    char everyone[] = "EVERYONE";
    ::BuildExplicitAccessWithNameA(&access, everyone, read_only ? KEY_READ : KEY_ALL_ACCESS,
                                   SET_ACCESS, NO_INHERITANCE);
    ::PACL acl = nullptr;
    if (::DWORD e = ::SetEntriesInAclA(1, &access, nullptr, &acl)) return static_cast<LONG>(e);
    ::DWORD e = ::SetSecurityInfo(h.get(), SE_REGISTRY_KEY,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, acl, nullptr);
    ::LocalFree(acl);
    return static_cast<LONG>(e);
  }

 private:
  bool Name(RegKeyId id, KeyName* name) {
    std::lock_guard lock(mutex_);
    if (id < 1 || static_cast<size_t>(id) > keys_.size()) return false;
    *name = keys_[static_cast<size_t>(id) - 1];
    return true;
  }

  RegKeyId IdOf(const KeyName& name) {
    if (name.path.empty()) return name.root == kClassesRoot ? kRegClassesRootId : kRegCurrentUserId;
    std::lock_guard lock(mutex_);
    auto slot = std::make_pair(name.root, Lower(name.path));
    auto it = ids_.find(slot);
    if (it != ids_.end()) return it->second;
    keys_.push_back(name);
    RegKeyId id = static_cast<RegKeyId>(keys_.size());
    ids_.emplace(slot, id);
    return id;
  }

  // Opens a known key with `access`, or with `fallback` when that is refused.
  LONG Open(RegKeyId id, ::REGSAM access, ScopedKey* h, ::REGSAM fallback = 0) {
    KeyName n;
    if (!Name(id, &n)) return ERROR_KEY_DELETED;
    LONG e = ::RegOpenKeyExA(n.root, n.path.c_str(), 0, access, h->put());
    if (e == ERROR_ACCESS_DENIED && fallback)
      e = ::RegOpenKeyExA(n.root, n.path.c_str(), 0, fallback, h->put());
    return e == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : e;
  }

  // A missing key is made in the nearest key on its path that exists, which
  // must let the user create subkeys. Windows checks this itself; Wine
  // does not, so it is checked here for both.
  static LONG MayCreate(::HKEY root, const std::string& full) {
    ScopedKey there;
    if (::RegOpenKeyExA(root, full.c_str(), 0, KEY_READ, there.put()) == ERROR_SUCCESS)
      return ERROR_SUCCESS;  // opened, not created
    std::string parent = full;
    for (;;) {
      size_t cut = parent.rfind('\\');
      parent.resize(cut == std::string::npos ? 0 : cut);
      ScopedKey p;
      LONG e = ::RegOpenKeyExA(root, parent.c_str(), 0, KEY_READ, p.put());
      if (e == ERROR_SUCCESS) {
        ScopedKey w;
        return ::RegOpenKeyExA(root, parent.c_str(), 0, KEY_CREATE_SUB_KEY, w.put()) ==
                       ERROR_ACCESS_DENIED
                   ? ERROR_ACCESS_DENIED
                   : ERROR_SUCCESS;
      }
      if (e != ERROR_FILE_NOT_FOUND || parent.empty()) return ERROR_SUCCESS;  // creating says
    }
  }

  static bool Writable(::HKEY root, const std::string& path) {
    ScopedKey h;
    return ::RegOpenKeyExA(root, path.c_str(), 0, KEY_SET_VALUE | KEY_CREATE_SUB_KEY, h.put()) ==
           ERROR_SUCCESS;
  }

  std::mutex mutex_;
  std::vector<KeyName> keys_;  // id - 1 -> name
  std::map<std::pair<::HKEY, std::string>, RegKeyId> ids_;
};

}  // namespace

// For messages about the store: on Windows it is the system's registry.
std::string DefaultRegistryPath() {
  return "of the system";
}

RegistryService& DefaultRegistryService() {
  static Win32Registry* service = new Win32Registry;  // outlives static destruction
  return *service;
}

}  // namespace win
