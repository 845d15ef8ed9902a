#include "platform/registry.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"

#ifndef _WIN32
#include <sqlite3.h>
#include <sys/stat.h>
#endif

namespace win {
namespace {

#ifndef _WIN32
// The SQLite store; on Windows the default service is the system's registry
// (registry_win32.cpp).

constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;

// Splits a subkey path into its names. A trailing "\" is allowed; an empty
// name elsewhere (a leading "\" or "\\") is not.
LONG SplitPath(std::string_view path, std::vector<std::string_view>* names) {
  names->clear();
  if (path.empty()) return ERROR_SUCCESS;
  if (path.back() == '\\') path.remove_suffix(1);
  while (true) {
    size_t cut = path.find('\\');
    std::string_view name = path.substr(0, cut);
    if (name.empty()) return ERROR_BAD_PATHNAME;
    if (name.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    names->push_back(name);
    if (cut == std::string_view::npos) return ERROR_SUCCESS;
    path.remove_prefix(cut + 1);
  }
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  Statement& Bind(int i, int64_t v) {
    if (ok()) rc_ = sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& BindText(int i, std::string_view v) {
    if (ok())
      rc_ = sqlite3_bind_text(stmt_, i, v.data() ? v.data() : "", static_cast<int>(v.size()),
                              SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindBlob(int i, std::string_view v) {
    // A zero-length blob, not NULL, for empty data.
    if (ok())
      rc_ = sqlite3_bind_blob(stmt_, i, v.data() ? v.data() : "", static_cast<int>(v.size()),
                              SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() {
    if (!ok()) return rc_;
    return sqlite3_step(stmt_);
  }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  std::string Str(int col) {
    const void* p = sqlite3_column_blob(stmt_, col);
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS reg_keys (
  id INTEGER PRIMARY KEY,
  parent INTEGER REFERENCES reg_keys(id),
  name TEXT NOT NULL,
  class TEXT NOT NULL DEFAULT '',
  read_only INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS reg_keys_by_name ON reg_keys(parent, name COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS reg_values (
  seq INTEGER PRIMARY KEY,
  key INTEGER NOT NULL REFERENCES reg_keys(id),
  name TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS reg_values_by_name ON reg_values(key, name COLLATE NOCASE);
INSERT OR IGNORE INTO reg_keys(id, parent, name) VALUES
  (1, NULL, 'HKEY_CLASSES_ROOT'), (2, NULL, 'HKEY_CURRENT_USER');
)sql";

int MakeFolders(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string dir = path.substr(0, i);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

class SqliteRegistry : public RegistryService {
 public:
  explicit SqliteRegistry(const std::string& path) {
    if (int err = MakeFolders(path))
      nelvik::Raise(nelvik::kErrPathFileAccess,
                    nelvik::FromUtf8("Cannot create the folder of the registry " + path + ": " +
                                     std::strerror(err)));
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(db_, 10000);
      rc = sqlite3_exec(db_,
                        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                        "PRAGMA foreign_keys=ON;",
                        nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
      rc = sqlite3_exec(db_, rc == SQLITE_OK ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) ==
                   SQLITE_OK
               ? rc
               : SQLITE_ERROR;
    }
    if (rc != SQLITE_OK) {
      std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      nelvik::Raise(nelvik::kErrPathFileAccess,
                    nelvik::FromUtf8("Cannot open the registry " + path + ": " + why));
    }
  }
  ~SqliteRegistry() override { sqlite3_close(db_); }

  LONG CreateKey(RegKeyId parent, std::string_view path, std::string_view klass, RegKeyId* key,
                 bool* created, bool* read_only) override {
    std::vector<std::string_view> names;
    if (LONG e = SplitPath(path, &names)) return e;
    return Write([&]() -> LONG {
      bool ro = false;
      if (LONG e = KeyExists(parent, &ro)) return e;
      *created = false;
      RegKeyId id = parent;
      for (auto name : names) {
        RegKeyId child;
        LONG e = Child(id, name, &child, &ro);
        if (e == ERROR_FILE_NOT_FOUND) {
          bool parent_ro = false;
          KeyExists(id, &parent_ro);
          if (parent_ro) return ERROR_ACCESS_DENIED;
          Statement s(db_, "INSERT INTO reg_keys(parent, name, class) VALUES(?, ?, ?)");
          s.Bind(1, id).BindText(2, name).BindText(3, klass);
          if (s.Step() != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
          child = sqlite3_last_insert_rowid(db_);
          ro = false;
          *created = true;
        } else if (e) {
          return e;
        } else {
          *created = false;
        }
        id = child;
      }
      *key = id;
      *read_only = ro;
      return ERROR_SUCCESS;
    });
  }

  LONG OpenKey(RegKeyId parent, std::string_view path, RegKeyId* key, bool* read_only) override {
    std::vector<std::string_view> names;
    if (LONG e = SplitPath(path, &names)) return e;
    std::lock_guard lock(mutex_);
    return Find(parent, names, key, read_only);
  }

  LONG QueryValue(RegKeyId key, std::string_view name, RegValue* value) override {
    std::lock_guard lock(mutex_);
    Statement s(
        db_, "SELECT name, type, data FROM reg_values WHERE key = ? AND name = ? COLLATE NOCASE");
    s.Bind(1, key).BindText(2, name);
    return ReadValueRow(s, key, value, ERROR_FILE_NOT_FOUND);
  }

  // One "name, type, data" row into *value; without a row, `none` when the
  // key exists, else the key's own error.
  LONG ReadValueRow(Statement& s, RegKeyId key, RegValue* value, LONG none) {
    int rc = s.Step();
    if (rc == SQLITE_ROW) {
      value->name = s.Str(0);
      value->type = static_cast<DWORD>(s.Int(1));
      value->data = s.Str(2);
      return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
    bool ro;
    if (LONG e = KeyExists(key, &ro)) return e;
    return none;
  }

  LONG SetValue(RegKeyId key, std::string_view name, DWORD type, std::string_view data) override {
    if (name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
    return Write([&]() -> LONG {
      bool ro;
      if (LONG e = KeyExists(key, &ro)) return e;
      // An existing value keeps the case of its name and its place in the
      // enumeration order.
      Statement u(
          db_,
          "UPDATE reg_values SET type = ?, data = ? WHERE key = ? AND name = ? COLLATE NOCASE");
      u.Bind(1, type).BindBlob(2, data).Bind(3, key).BindText(4, name);
      if (u.Step() != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
      if (sqlite3_changes(db_) > 0) return ERROR_SUCCESS;
      Statement i(db_, "INSERT INTO reg_values(key, name, type, data) VALUES(?, ?, ?, ?)");
      i.Bind(1, key).BindText(2, name).Bind(3, type).BindBlob(4, data);
      return i.Step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
    });
  }

  LONG DeleteValue(RegKeyId key, std::string_view name) override {
    return Write([&]() -> LONG {
      bool ro;
      if (LONG e = KeyExists(key, &ro)) return e;
      Statement d(db_, "DELETE FROM reg_values WHERE key = ? AND name = ? COLLATE NOCASE");
      d.Bind(1, key).BindText(2, name);
      if (d.Step() != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
      return sqlite3_changes(db_) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
  }

  LONG DeleteKey(RegKeyId parent, std::string_view path, bool tree) override {
    std::vector<std::string_view> names;
    if (LONG e = SplitPath(path, &names)) return e;
    return Write([&]() -> LONG {
      RegKeyId id;
      bool ro;
      if (LONG e = Find(parent, names, &id, &ro)) return e;
      bool whole = !(tree && names.empty());
      if (whole && (id == kRegClassesRootId || id == kRegCurrentUserId)) return ERROR_ACCESS_DENIED;
      // The keys to go: the key's whole tree, less the key itself when only
      // its contents are asked for.
      Statement t(db_,
                  "WITH RECURSIVE t(id, ro) AS ("
                  " SELECT id, read_only FROM reg_keys WHERE id = ?1"
                  " UNION ALL SELECT k.id, k.read_only FROM reg_keys k JOIN t ON k.parent = t.id)"
                  " SELECT id, ro FROM t");
      t.Bind(1, id);
      std::vector<RegKeyId> ids;
      int rc;
      while ((rc = t.Step()) == SQLITE_ROW) {
        if (t.Int(1) != 0 && (whole || t.Int(0) != id)) return ERROR_ACCESS_DENIED;
        ids.push_back(t.Int(0));
      }
      if (rc != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
      if (!tree && ids.size() > 1) return ERROR_ACCESS_DENIED;
      // Children before parents, for the foreign keys.
      for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        bool keep_key = !whole && *it == id;
        Statement dv(db_, "DELETE FROM reg_values WHERE key = ?");
        if (dv.Bind(1, *it).Step() != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
        if (keep_key) continue;
        Statement dk(db_, "DELETE FROM reg_keys WHERE id = ?");
        if (dk.Bind(1, *it).Step() != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
      }
      return ERROR_SUCCESS;
    });
  }

  LONG EnumKey(RegKeyId key, DWORD index, std::string* name, std::string* klass) override {
    std::lock_guard lock(mutex_);
    Statement s(db_,
                "SELECT name, class FROM reg_keys WHERE parent = ? "
                "ORDER BY name COLLATE NOCASE LIMIT 1 OFFSET ?");
    s.Bind(1, key).Bind(2, index);
    int rc = s.Step();
    if (rc == SQLITE_ROW) {
      *name = s.Str(0);
      *klass = s.Str(1);
      return ERROR_SUCCESS;
    }
    if (rc != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
    bool ro;
    if (LONG e = KeyExists(key, &ro)) return e;
    return ERROR_NO_MORE_ITEMS;
  }

  LONG EnumValue(RegKeyId key, DWORD index, RegValue* value) override {
    std::lock_guard lock(mutex_);
    Statement s(db_,
                "SELECT name, type, data FROM reg_values WHERE key = ? "
                "ORDER BY seq LIMIT 1 OFFSET ?");
    s.Bind(1, key).Bind(2, index);
    return ReadValueRow(s, key, value, ERROR_NO_MORE_ITEMS);
  }

  LONG SetReadOnly(RegKeyId key, bool read_only) override {
    return Write([&]() -> LONG {
      bool ro;
      if (LONG e = KeyExists(key, &ro)) return e;
      Statement u(db_, "UPDATE reg_keys SET read_only = ? WHERE id = ?");
      u.Bind(1, read_only ? 1 : 0).Bind(2, key);
      return u.Step() == SQLITE_DONE ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
    });
  }

 private:
  // Runs `body` in one write transaction, committed only when it succeeds.
  template <class Body>
  LONG Write(Body&& body) {
    std::lock_guard lock(mutex_);
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      return ERROR_REGISTRY_IO_FAILED;
    LONG e = body();
    if (e == ERROR_SUCCESS && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK)
      return ERROR_SUCCESS;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return e ? e : ERROR_REGISTRY_IO_FAILED;
  }

  LONG KeyExists(RegKeyId key, bool* read_only) {
    Statement s(db_, "SELECT read_only FROM reg_keys WHERE id = ?");
    s.Bind(1, key);
    int rc = s.Step();
    if (rc == SQLITE_ROW) {
      *read_only = s.Int(0) != 0;
      return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_KEY_DELETED : ERROR_REGISTRY_IO_FAILED;
  }

  LONG Child(RegKeyId parent, std::string_view name, RegKeyId* child, bool* read_only) {
    Statement s(db_,
                "SELECT id, read_only FROM reg_keys WHERE parent = ? AND name = ? COLLATE NOCASE");
    s.Bind(1, parent).BindText(2, name);
    int rc = s.Step();
    if (rc == SQLITE_ROW) {
      *child = s.Int(0);
      *read_only = s.Int(1) != 0;
      return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : ERROR_REGISTRY_IO_FAILED;
  }

  LONG Find(RegKeyId parent, const std::vector<std::string_view>& names, RegKeyId* key,
            bool* read_only) {
    bool ro = false;
    if (LONG e = KeyExists(parent, &ro)) return e;
    RegKeyId id = parent;
    for (auto name : names)
      if (LONG e = Child(id, name, &id, &ro)) return e;
    *key = id;
    *read_only = ro;
    return ERROR_SUCCESS;
  }

  sqlite3* db_ = nullptr;
  std::mutex mutex_;
};

// Stands in for a store that could not be opened.
class UnreachableRegistry : public RegistryService {
 public:
  LONG CreateKey(RegKeyId, std::string_view, std::string_view, RegKeyId*, bool*, bool*) override {
    return ERROR_REGISTRY_IO_FAILED;
  }
  LONG OpenKey(RegKeyId, std::string_view, RegKeyId*, bool*) override {
    return ERROR_REGISTRY_IO_FAILED;
  }
  LONG QueryValue(RegKeyId, std::string_view, RegValue*) override {
    return ERROR_REGISTRY_IO_FAILED;
  }
  LONG SetValue(RegKeyId, std::string_view, DWORD, std::string_view) override {
    return ERROR_REGISTRY_IO_FAILED;
  }
  LONG DeleteValue(RegKeyId, std::string_view) override { return ERROR_REGISTRY_IO_FAILED; }
  LONG DeleteKey(RegKeyId, std::string_view, bool) override { return ERROR_REGISTRY_IO_FAILED; }
  LONG EnumKey(RegKeyId, DWORD, std::string*, std::string*) override {
    return ERROR_REGISTRY_IO_FAILED;
  }
  LONG EnumValue(RegKeyId, DWORD, RegValue*) override { return ERROR_REGISTRY_IO_FAILED; }
  LONG SetReadOnly(RegKeyId, bool) override { return ERROR_REGISTRY_IO_FAILED; }
};

#endif  // !_WIN32

// ---- Handles ----------------------------------------------------------------

struct OpenKeyEntry {
  RegistryService* service;
  RegKeyId id;
  REGSAM access;
};

std::mutex g_handles_mutex;
std::unordered_map<uintptr_t, OpenKeyEntry> g_handles;
uintptr_t g_next_handle = 0x1000;
RegistryService* g_service = nullptr;

bool IsRoot(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER;
}

// Resolves a handle; the predefined roots go to the current service with
// every right.
bool Lookup(HKEY key, OpenKeyEntry* entry) {
  if (key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER) {
    *entry = {&CurrentRegistryService(),
              key == HKEY_CLASSES_ROOT ? kRegClassesRootId : kRegCurrentUserId, KEY_ALL_ACCESS};
    return true;
  }
  std::lock_guard lock(g_handles_mutex);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(key));
  if (it == g_handles.end()) return false;
  *entry = it->second;
  return true;
}

HKEY NewHandle(const OpenKeyEntry& entry) {
  std::lock_guard lock(g_handles_mutex);
  uintptr_t h = g_next_handle;
  g_next_handle += 4;
  g_handles.emplace(h, entry);
  return reinterpret_cast<HKEY>(h);
}

// Copies `text` and its NUL into a caller's buffer of *size characters;
// *size becomes the length without the NUL. ERROR_MORE_DATA when it does not fit.
LONG CopyName(const std::string& text, char* buffer, DWORD* size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  if (!buffer || text.size() + 1 > *size) {
    if (buffer) *size = static_cast<DWORD>(text.size() + 1);
    return buffer ? ERROR_MORE_DATA : ERROR_INVALID_PARAMETER;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  *size = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

// Copies value data the way RegQueryValueExA does.
LONG CopyData(const std::string& data, BYTE* buffer, DWORD* size) {
  if (!size) return buffer ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  DWORD have = *size;
  *size = static_cast<DWORD>(data.size());
  if (!buffer) return ERROR_SUCCESS;
  if (data.size() > have) return ERROR_MORE_DATA;
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  return ERROR_SUCCESS;
}

std::string_view NameOf(const char* name) {
  return name ? std::string_view(name) : std::string_view();
}

}  // namespace

#ifndef _WIN32
std::unique_ptr<RegistryService> OpenSqliteRegistry(const std::string& path) {
  return std::make_unique<SqliteRegistry>(path);
}

std::string DefaultRegistryPath() {
  if (const char* p = std::getenv("NELVIK_REGISTRY"); p && *p) return p;
  return nelvik::UserConfigFolder() + "registry.db";
}

RegistryService& DefaultRegistryService() {
  static RegistryService* service = []() -> RegistryService* {
    try {
      return OpenSqliteRegistry(DefaultRegistryPath()).release();
    } catch (...) {
      return new UnreachableRegistry;
    }
  }();
  return *service;
}
#endif  // !_WIN32

RegistryService& CurrentRegistryService() {
  std::lock_guard lock(g_handles_mutex);
  return g_service ? *g_service : DefaultRegistryService();
}

RegistryService* SetRegistryService(RegistryService* service) {
  std::lock_guard lock(g_handles_mutex);
  return std::exchange(g_service, service);
}

LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD reserved, const char* klass, DWORD options,
                     REGSAM sam, const SECURITY_ATTRIBUTES*, PHKEY result, DWORD* disposition) {
  if (!subkey || !result || reserved != 0 || (options & ~DWORD{0x7}) != 0)
    return ERROR_INVALID_PARAMETER;
  OpenKeyEntry parent;
  if (!Lookup(key, &parent)) return ERROR_INVALID_HANDLE;
  RegKeyId id;
  bool created = false, read_only = false;
  // Asking for write rights is refused before anything is created.
  RegKeyId existing;
  bool existing_ro = false;
  if (parent.service->OpenKey(parent.id, subkey, &existing, &existing_ro) == ERROR_SUCCESS &&
      existing_ro && (sam & kRegWriteRights))
    return ERROR_ACCESS_DENIED;
  if (LONG e =
          parent.service->CreateKey(parent.id, subkey, NameOf(klass), &id, &created, &read_only))
    return e;
  if (read_only && (sam & kRegWriteRights)) return ERROR_ACCESS_DENIED;
  *result = NewHandle({parent.service, id, sam});
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, REGSAM sam, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  OpenKeyEntry parent;
  if (!Lookup(key, &parent)) return ERROR_INVALID_HANDLE;
  RegKeyId id;
  bool read_only = false;
  if (LONG e = parent.service->OpenKey(parent.id, NameOf(subkey), &id, &read_only)) return e;
  if (read_only && (sam & kRegWriteRights)) return ERROR_ACCESS_DENIED;
  *result = NewHandle({parent.service, id, sam});
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* data_size) {
  if (reserved || (data && !data_size)) return ERROR_INVALID_PARAMETER;
  OpenKeyEntry k;
  if (!Lookup(key, &k)) return ERROR_INVALID_HANDLE;
  if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  RegValue v;
  if (LONG e = k.service->QueryValue(k.id, NameOf(name), &v)) return e;
  if (type) *type = v.type;
  return CopyData(v.data, data, data_size);
}

LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD data_size) {
  if (reserved != 0 || (!data && data_size != 0)) return ERROR_INVALID_PARAMETER;
  OpenKeyEntry k;
  if (!Lookup(key, &k)) return ERROR_INVALID_HANDLE;
  if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  return k.service->SetValue(k.id, NameOf(name), type,
                             std::string_view(reinterpret_cast<const char*>(data), data_size));
}

LONG RegDeleteValueA(HKEY key, const char* name) {
  OpenKeyEntry k;
  if (!Lookup(key, &k)) return ERROR_INVALID_HANDLE;
  if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  return k.service->DeleteValue(k.id, NameOf(name));
}

LONG RegDeleteKeyA(HKEY key, const char* subkey) {
  if (!subkey) return ERROR_INVALID_PARAMETER;
  OpenKeyEntry k;
  if (!Lookup(key, &k)) return ERROR_INVALID_HANDLE;
  return k.service->DeleteKey(k.id, subkey, false);
}

LONG RegDeleteTreeA(HKEY key, const char* subkey) {
  OpenKeyEntry k;
  if (!Lookup(key, &k)) return ERROR_INVALID_HANDLE;
  if (!subkey && !(k.access & (KEY_SET_VALUE | DELETE))) return ERROR_ACCESS_DENIED;
  return k.service->DeleteKey(k.id, NameOf(subkey), true);
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                   char* klass, DWORD* klass_size, void*) {
  if (reserved || !name || !name_size || (klass && !klass_size)) return ERROR_INVALID_PARAMETER;
  OpenKeyEntry k;
  if (!Lookup(key, &k)) return ERROR_INVALID_HANDLE;
  if (!(k.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  std::string n, c;
  if (LONG e = k.service->EnumKey(k.id, index, &n, &c)) return e;
  if (LONG e = CopyName(n, name, name_size)) return e;
  return klass ? CopyName(c, klass, klass_size) : ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                   DWORD* type, BYTE* data, DWORD* data_size) {
  if (reserved || !name || !name_size || (data && !data_size)) return ERROR_INVALID_PARAMETER;
  OpenKeyEntry k;
  if (!Lookup(key, &k)) return ERROR_INVALID_HANDLE;
  if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  RegValue v;
  if (LONG e = k.service->EnumValue(k.id, index, &v)) return e;
  if (LONG e = CopyName(v.name, name, name_size)) return e;
  if (type) *type = v.type;
  return CopyData(v.data, data, data_size);
}

LONG RegCloseKey(HKEY key) {
  if (IsRoot(key)) return ERROR_SUCCESS;
  std::lock_guard lock(g_handles_mutex);
  return g_handles.erase(reinterpret_cast<uintptr_t>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG SetRegKeyReadOnly(HKEY key, const char* subkey, bool read_only) {
  OpenKeyEntry k;
  if (!Lookup(key, &k)) return ERROR_INVALID_HANDLE;
  RegKeyId id;
  bool ro;
  if (LONG e = k.service->OpenKey(k.id, NameOf(subkey), &id, &ro)) return e;
  if (id == kRegClassesRootId || id == kRegCurrentUserId) return ERROR_ACCESS_DENIED;
  return k.service->SetReadOnly(id, read_only);
}

LONG GetRegKeyReadOnly(HKEY key, const char* subkey, bool* read_only) {
  if (!read_only) return ERROR_INVALID_PARAMETER;
  OpenKeyEntry k;
  if (!Lookup(key, &k)) return ERROR_INVALID_HANDLE;
  RegKeyId id;
  return k.service->OpenKey(k.id, NameOf(subkey), &id, read_only);
}

}  // namespace win
