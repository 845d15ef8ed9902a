// The Windows registry functions the add-in uses: on Windows the system's
// own, called with the caller's arguments as they are (its access rights,
// its buffer sizes, its codes); stood in on POSIX by an embedded store, as
// described here.
//
// One SQLite database per user holds both roots (HKEY_CURRENT_USER and
// HKEY_CLASSES_ROOT; on these machines registration is per user). The
// database is $NELVIK_REGISTRY, else ${XDG_CONFIG_HOME:-~/.config}/nelvik/
// registry.db. Several processes may use it at once; each write is one
// transaction, so a crash leaves either the old or the new state.
//
// The functions keep the Windows signatures and meanings: they return an
// ERROR_* code (never GetLastError, never an exception). Key and value names
// are ANSI, matched without regard to letter case and kept as first written;
// a key keeps its class; a value keeps its type and its exact bytes (a text
// is stored with whatever terminator the writer counted in its size).
//
// Access rights are stood in by a per-key read-only mark (SetRegKeyReadOnly):
// opening or creating a marked key with any write right fails with
// ERROR_ACCESS_DENIED. A handle is checked against the rights it was opened
// with: writing through a KEY_READ handle fails with ERROR_ACCESS_DENIED.
//
// Handles are per process and may be used from any thread; the store is
// reached through the process's current RegistryService.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/winbase.h"

namespace win {

using BYTE = uint8_t;
using REGSAM = DWORD;
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
struct SECURITY_ATTRIBUTES;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001});

inline constexpr LONG ERROR_BAD_PATHNAME = 161;
inline constexpr LONG ERROR_NO_MORE_ITEMS = 259;
inline constexpr LONG ERROR_BADDB = 1009;
inline constexpr LONG ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr LONG ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr LONG ERROR_NOT_REGISTRY_FILE = 1017;
inline constexpr LONG ERROR_KEY_DELETED = 1018;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
// The registry view of the other bitness on 64-bit Windows, which keeps the
// classes of 32-bit and 64-bit programs apart: the 32-bit one from a 64-bit
// program, the 64-bit one from a 32-bit program. Where there is one view
// (32-bit Windows, the stand-in) the flag changes nothing.
#ifdef _WIN64
inline constexpr REGSAM kOtherBitnessView = KEY_WOW64_32KEY;
#else
inline constexpr REGSAM kOtherBitnessView = KEY_WOW64_64KEY;
#endif
inline constexpr REGSAM DELETE = 0x00010000;
inline constexpr REGSAM READ_CONTROL = 0x00020000;
inline constexpr REGSAM WRITE_DAC = 0x00040000;
inline constexpr REGSAM WRITE_OWNER = 0x00080000;
inline constexpr REGSAM KEY_READ =
    READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
inline constexpr REGSAM KEY_WRITE = READ_CONTROL | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;
// The rights a read-only key refuses.
inline constexpr REGSAM kRegWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Creates the key (and any missing keys on its path) or opens it when it is
// there; a new key gets `klass` (null: no class), an existing one keeps its
// own. subkey "" opens `key` itself. Creating under a read-only key fails
// with ERROR_ACCESS_DENIED, and so does asking write rights of a read-only key.
// A key is at most 512 levels below its root: making one deeper fails with
// ERROR_FILENAME_EXCED_RANGE and makes nothing (a deeper key that is already
// there opens).
LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD reserved, const char* klass, DWORD options,
                     REGSAM sam, const SECURITY_ATTRIBUTES* security, PHKEY result,
                     DWORD* disposition);
// ERROR_FILE_NOT_FOUND when a key on the path is missing.
LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, REGSAM sam, PHKEY result);
// name null or "": the key's default value. data null: only type and size.
// When the data does not fit *data_size, returns ERROR_MORE_DATA with the size
// needed in *data_size and leaves the buffer alone.
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* data_size);
// Stores exactly data_size bytes with `type` (any type number).
LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD data_size);
LONG RegDeleteValueA(HKEY key, const char* name);
// Deletes a key without subkeys (one with subkeys: ERROR_ACCESS_DENIED).
LONG RegDeleteKeyA(HKEY key, const char* subkey);
// Deletes `subkey` with everything below it; subkey null: everything below
// `key` but the key itself. A read-only key anywhere in the tree refuses the
// whole deletion.
LONG RegDeleteTreeA(HKEY key, const char* subkey);
// Subkeys in name order. *name_size: buffer size in, length without NUL out.
// ERROR_NO_MORE_ITEMS past the last; ERROR_MORE_DATA when a buffer is small.
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                   char* klass, DWORD* klass_size, void* last_write_time);
// Values in the order they were first written.
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                   DWORD* type, BYTE* data, DWORD* data_size);
// Predefined roots are not closed. An unknown handle: ERROR_INVALID_HANDLE.
LONG RegCloseKey(HKEY key);

#ifdef _WIN32
// The wide forms, for texts the ANSI code page may not hold (paths): the
// value name in UTF-16, the data as the system stores it (a REG_SZ text in
// UTF-16 with its terminator counted).
LONG RegQueryValueExW(HKEY key, const char16_t* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* data_size);
LONG RegSetValueExW(HKEY key, const char16_t* name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD data_size);
#endif

// Not Windows: the stand-in for access rights. Marks (or clears) the key
// `subkey` below `key` as read-only for the user (on Windows its access list
// then grants everyone KEY_READ alone; cleared, every right).
LONG SetRegKeyReadOnly(HKEY key, const char* subkey, bool read_only);
// Not Windows: whether the key is marked read-only.
LONG GetRegKeyReadOnly(HKEY key, const char* subkey, bool* read_only);

// Owns one open key; closes it on reset and destruction.
class unique_hkey {
 public:
  unique_hkey() = default;
  explicit unique_hkey(HKEY key) : key_(key) {}
  unique_hkey(unique_hkey&& o) noexcept : key_(std::exchange(o.key_, nullptr)) {}
  unique_hkey& operator=(unique_hkey&& o) noexcept {
    reset(std::exchange(o.key_, nullptr));
    return *this;
  }
  ~unique_hkey() { reset(); }
  HKEY get() const { return key_; }
  explicit operator bool() const { return key_ != nullptr; }
  HKEY release() { return std::exchange(key_, nullptr); }
  void reset(HKEY key = nullptr) {
    if (HKEY old = std::exchange(key_, key)) RegCloseKey(old);
  }
  // For out parameters: closes what is held and returns the slot.
  HKEY* put() {
    reset();
    return &key_;
  }

 private:
  HKEY key_ = nullptr;
};

// ---- What stands behind the functions above ------------------------------

#ifdef _WIN32
// On Windows the system's registry, through a service a test may put in front
// of it to break one call (a wrapper over DefaultRegistryService() that
// forwards the rest). Keys are the system's handles; every method is the
// system call of the same name with its arguments as given.
using RegKeyId = HKEY;

class RegistryService {
 public:
  virtual ~RegistryService() = default;
  virtual LONG CreateKey(HKEY key, const char* subkey, DWORD reserved, const char* klass,
                         DWORD options, REGSAM sam, const SECURITY_ATTRIBUTES* security,
                         HKEY* result, DWORD* disposition) = 0;
  virtual LONG OpenKey(HKEY key, const char* subkey, DWORD options, REGSAM sam, HKEY* result) = 0;
  virtual LONG QueryValue(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                          DWORD* data_size) = 0;
  virtual LONG QueryValueW(HKEY key, const char16_t* name, DWORD* reserved, DWORD* type,
                           BYTE* data, DWORD* data_size) = 0;
  // The name is the ANSI name (null: ""); the data its bytes.
  virtual LONG SetValue(RegKeyId key, std::string_view name, DWORD type, std::string_view data) = 0;
  virtual LONG SetValueW(RegKeyId key, std::u16string_view name, DWORD type,
                         std::string_view data) = 0;
  virtual LONG DeleteValue(HKEY key, const char* name) = 0;
  virtual LONG DeleteKey(HKEY key, const char* subkey) = 0;
  virtual LONG DeleteTree(HKEY key, const char* subkey) = 0;
  virtual LONG EnumKey(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                       char* klass, DWORD* klass_size, void* last_write_time) = 0;
  virtual LONG EnumValue(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                         DWORD* type, BYTE* data, DWORD* data_size) = 0;
  virtual LONG CloseKey(HKEY key) = 0;
  // Where the store lives, for messages ("" for the system's registry).
  virtual std::string Location() const { return {}; }
};

// Forwards everything to another service; derive and override what to break.
class RegistryServiceWrapper : public RegistryService {
 public:
  explicit RegistryServiceWrapper(RegistryService& target) : target_(target) {}
  LONG CreateKey(HKEY key, const char* subkey, DWORD reserved, const char* klass, DWORD options,
                 REGSAM sam, const SECURITY_ATTRIBUTES* security, HKEY* result,
                 DWORD* disposition) override {
    return target_.CreateKey(key, subkey, reserved, klass, options, sam, security, result,
                             disposition);
  }
  LONG OpenKey(HKEY key, const char* subkey, DWORD options, REGSAM sam, HKEY* result) override {
    return target_.OpenKey(key, subkey, options, sam, result);
  }
  LONG QueryValue(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                  DWORD* data_size) override {
    return target_.QueryValue(key, name, reserved, type, data, data_size);
  }
  LONG QueryValueW(HKEY key, const char16_t* name, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* data_size) override {
    return target_.QueryValueW(key, name, reserved, type, data, data_size);
  }
  LONG SetValue(RegKeyId key, std::string_view name, DWORD type, std::string_view data) override {
    return target_.SetValue(key, name, type, data);
  }
  LONG SetValueW(RegKeyId key, std::u16string_view name, DWORD type,
                 std::string_view data) override {
    return target_.SetValueW(key, name, type, data);
  }
  LONG DeleteValue(HKEY key, const char* name) override { return target_.DeleteValue(key, name); }
  LONG DeleteKey(HKEY key, const char* subkey) override { return target_.DeleteKey(key, subkey); }
  LONG DeleteTree(HKEY key, const char* subkey) override {
    return target_.DeleteTree(key, subkey);
  }
  LONG EnumKey(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved, char* klass,
               DWORD* klass_size, void* last_write_time) override {
    return target_.EnumKey(key, index, name, name_size, reserved, klass, klass_size,
                           last_write_time);
  }
  LONG EnumValue(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                 DWORD* type, BYTE* data, DWORD* data_size) override {
    return target_.EnumValue(key, index, name, name_size, reserved, type, data, data_size);
  }
  LONG CloseKey(HKEY key) override { return target_.CloseKey(key); }
  std::string Location() const override { return target_.Location(); }

 protected:
  RegistryService& target_;
};
#else
// Keys are named by a number the store hands out; the roots are fixed.
using RegKeyId = int64_t;
inline constexpr RegKeyId kRegClassesRootId = 1;
inline constexpr RegKeyId kRegCurrentUserId = 2;

struct RegValue {
  std::string name;
  DWORD type = REG_NONE;
  std::string data;
};

// Every call returns an ERROR_* code: ERROR_FILE_NOT_FOUND for a missing key
// or value (and only then), ERROR_KEY_DELETED for a key id that no longer
// exists. A store that is itself at fault answers with its own code (see
// IsRegistryStoreError): ERROR_LOCK_VIOLATION when another program holds it
// locked past the wait, ERROR_NOT_REGISTRY_FILE for a file that is not a
// database, ERROR_REGISTRY_CORRUPT for a damaged one, ERROR_BADDB for a
// database laid out otherwise, ERROR_DISK_FULL, and ERROR_REGISTRY_IO_FAILED
// when it cannot be reached. `path` is a subkey path below `parent` ("" is
// `parent` itself).
class RegistryService {
 public:
  virtual ~RegistryService() = default;
  // Creates what is missing; *created tells whether the last key is new.
  virtual LONG CreateKey(RegKeyId parent, std::string_view path, std::string_view klass,
                         RegKeyId* key, bool* created, bool* read_only) = 0;
  virtual LONG OpenKey(RegKeyId parent, std::string_view path, RegKeyId* key, bool* read_only) = 0;
  virtual LONG QueryValue(RegKeyId key, std::string_view name, RegValue* value) = 0;
  virtual LONG SetValue(RegKeyId key, std::string_view name, DWORD type, std::string_view data) = 0;
  virtual LONG DeleteValue(RegKeyId key, std::string_view name) = 0;
  // tree false: the key must have no subkeys. tree true with an empty path:
  // the contents of `parent` only.
  virtual LONG DeleteKey(RegKeyId parent, std::string_view path, bool tree) = 0;
  virtual LONG EnumKey(RegKeyId key, DWORD index, std::string* name, std::string* klass) = 0;
  virtual LONG EnumValue(RegKeyId key, DWORD index, RegValue* value) = 0;
  virtual LONG SetReadOnly(RegKeyId key, bool read_only) = 0;
  // Where the store lives, for messages ("" when it has no file).
  virtual std::string Location() const { return {}; }
};

// Forwards everything to another service; derive and override what to break.
class RegistryServiceWrapper : public RegistryService {
 public:
  explicit RegistryServiceWrapper(RegistryService& target) : target_(target) {}
  LONG CreateKey(RegKeyId parent, std::string_view path, std::string_view klass, RegKeyId* key,
                 bool* created, bool* read_only) override {
    return target_.CreateKey(parent, path, klass, key, created, read_only);
  }
  LONG OpenKey(RegKeyId parent, std::string_view path, RegKeyId* key, bool* read_only) override {
    return target_.OpenKey(parent, path, key, read_only);
  }
  LONG QueryValue(RegKeyId key, std::string_view name, RegValue* value) override {
    return target_.QueryValue(key, name, value);
  }
  LONG SetValue(RegKeyId key, std::string_view name, DWORD type, std::string_view data) override {
    return target_.SetValue(key, name, type, data);
  }
  LONG DeleteValue(RegKeyId key, std::string_view name) override {
    return target_.DeleteValue(key, name);
  }
  LONG DeleteKey(RegKeyId parent, std::string_view path, bool tree) override {
    return target_.DeleteKey(parent, path, tree);
  }
  LONG EnumKey(RegKeyId key, DWORD index, std::string* name, std::string* klass) override {
    return target_.EnumKey(key, index, name, klass);
  }
  LONG EnumValue(RegKeyId key, DWORD index, RegValue* value) override {
    return target_.EnumValue(key, index, value);
  }
  LONG SetReadOnly(RegKeyId key, bool read_only) override {
    return target_.SetReadOnly(key, read_only);
  }
  std::string Location() const override { return target_.Location(); }

 protected:
  RegistryService& target_;
};

#endif  // _WIN32

#ifndef _WIN32
// Opens (creating when missing, with its folder) the SQLite store at `path`.
// Throws nelvik::RuntimeError 75 when the file cannot be opened at all; a
// file that opens but is locked or damaged answers each call with its code.
// A call waits for a store another program holds locked for
// $NELVIK_REGISTRY_WAIT seconds (default 10), and after half a second says
// on standard error that it is waiting.
std::unique_ptr<RegistryService> OpenSqliteRegistry(const std::string& path);
#endif
// Where the default store lives: $NELVIK_REGISTRY, else
// ${XDG_CONFIG_HOME:-$HOME/.config}/nelvik/registry.db.
std::string DefaultRegistryPath();
// The default store, opened at first use. When it cannot be opened, every
// call through it returns ERROR_REGISTRY_IO_FAILED.
RegistryService& DefaultRegistryService();
RegistryService& CurrentRegistryService();
// Installs `service` (null: the default) and returns the one it replaces
// (null when that was the default, which is opened only at first use).
// Handles opened before keep the service they were opened through.
RegistryService* SetRegistryService(RegistryService* service);

// Not Windows: whether `code` says the store itself is at fault (locked,
// damaged, unreachable) rather than the key or value asked for.
bool IsRegistryStoreError(LONG code);
// Not Windows: what such an error means, naming the current store's file,
// e.g. "the registry store /home/u/.config/nelvik/registry.db is locked by
// another program (error 33)"; "" for any other code.
std::string DescribeRegistryStoreError(LONG code);

// Not Windows: keeps one program's series of changes to the default store
// (installing or uninstalling the add-in) from interleaving with another
// program's series: each runs as if it were alone, so that running one
// twice at the same time is as safe as running it twice in a row. Held from
// construction to destruction (a lock on a file beside the store, made when
// missing: <store>.lock; on Windows registry.lock in the user's nelvik
// folder). Another holder is waited for as long as a call waits for a locked
// store ($NELVIK_REGISTRY_WAIT), said on standard error after half a second.
// Single calls take no part: they are atomic by themselves.
class RegistrySeriesLock {
 public:
  RegistrySeriesLock();
  ~RegistrySeriesLock();
  RegistrySeriesLock(const RegistrySeriesLock&) = delete;
  RegistrySeriesLock& operator=(const RegistrySeriesLock&) = delete;
  bool held() const { return fd_ >= 0 && problem_.empty(); }
  // Why the lock is not held, naming its file; "" when it is.
  const std::string& problem() const { return problem_; }

 private:
  int fd_ = -1;
  std::string problem_;
};

}  // namespace win
