#include "platform/registry.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/files.h"

#ifdef _WIN32
#include <io.h>
#include <sys/locking.h>
#include <sys/stat.h>
#else
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace win {
namespace {

// How long a call waits for a store another program holds locked:
// $NELVIK_REGISTRY_WAIT seconds, else 10.
std::chrono::milliseconds BusyWait() {
  if (const char* w = std::getenv("NELVIK_REGISTRY_WAIT"); w && *w) {
    char* end = nullptr;
    double seconds = std::strtod(w, &end);
    if (*end == '\0' && seconds >= 0 && seconds <= 3600)
      return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  }
  return std::chrono::seconds(10);
}

// Says so when the wait for a locked store grows long enough to notice.
constexpr std::chrono::milliseconds kTellAfter{500};

#ifdef _WIN32
}  // namespace
#else
// The SQLite store and the handles over it; on Windows the functions are the
// system's (registry_win32.cpp).

constexpr size_t kMaxKeyNameLength = 255;
// How deep a key may lie below its root, as on Windows.
constexpr int64_t kMaxKeyDepth = 512;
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
  explicit SqliteRegistry(const std::string& path) : path_(path), wait_(BusyWait()) {
    if (int err = MakeFolders(path))
      nelvik::Raise(nelvik::kErrPathFileAccess,
                    nelvik::FromUtf8("Cannot create the folder of the registry " + path + ": " +
                                     std::strerror(err)));
    // Opening reads nothing yet: a locked or damaged file shows at the first
    // call, which answers with its own error.
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_handler(db_, &SqliteRegistry::OnBusy, this);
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
      int64_t depth = -1;  // of `id`, worked out at the first key to make
      for (size_t i = 0; i < names.size(); ++i) {
        std::string_view name = names[i];
        RegKeyId child = 0;
        LONG e = Child(id, name, &child, &ro);
        if (e == ERROR_FILE_NOT_FOUND) {
          bool parent_ro = false;
          KeyExists(id, &parent_ro);
          if (parent_ro) return ERROR_ACCESS_DENIED;
          if (depth < 0 && (e = Depth(id, &depth))) return e;
          if (depth + 1 > kMaxKeyDepth) return ERROR_FILENAME_EXCED_RANGE;
          Statement s(db_, "INSERT INTO reg_keys(parent, name, class) VALUES(?, ?, ?)");
          s.Bind(1, id).BindText(2, name).BindText(3, klass);
          if (LONG e = Done(s.Step())) return e;
          child = sqlite3_last_insert_rowid(db_);
          ro = false;
          *created = true;
          ++depth;
        } else if (e) {
          return e;
        } else {
          *created = false;
          if (depth >= 0) ++depth;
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
    if (LONG e = Ready()) return e;
    return Find(parent, names, key, read_only);
  }

  LONG QueryValue(RegKeyId key, std::string_view name, RegValue* value) override {
    std::lock_guard lock(mutex_);
    if (LONG e = Ready()) return e;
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
    if (rc != SQLITE_DONE) return StoreError(rc);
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
      if (LONG e = Done(u.Step())) return e;
      if (sqlite3_changes(db_) > 0) return ERROR_SUCCESS;
      Statement i(db_, "INSERT INTO reg_values(key, name, type, data) VALUES(?, ?, ?, ?)");
      i.Bind(1, key).BindText(2, name).Bind(3, type).BindBlob(4, data);
      return Done(i.Step());
    });
  }

  LONG DeleteValue(RegKeyId key, std::string_view name) override {
    return Write([&]() -> LONG {
      bool ro;
      if (LONG e = KeyExists(key, &ro)) return e;
      Statement d(db_, "DELETE FROM reg_values WHERE key = ? AND name = ? COLLATE NOCASE");
      d.Bind(1, key).BindText(2, name);
      if (LONG e = Done(d.Step())) return e;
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
      if (rc != SQLITE_DONE) return StoreError(rc);
      if (!tree && ids.size() > 1) return ERROR_ACCESS_DENIED;
      // Children before parents, for the foreign keys.
      for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        bool keep_key = !whole && *it == id;
        Statement dv(db_, "DELETE FROM reg_values WHERE key = ?");
        if (LONG e = Done(dv.Bind(1, *it).Step())) return e;
        if (keep_key) continue;
        Statement dk(db_, "DELETE FROM reg_keys WHERE id = ?");
        if (LONG e = Done(dk.Bind(1, *it).Step())) return e;
      }
      return ERROR_SUCCESS;
    });
  }

  LONG EnumKey(RegKeyId key, DWORD index, std::string* name, std::string* klass) override {
    std::lock_guard lock(mutex_);
    if (LONG e = Ready()) return e;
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
    if (rc != SQLITE_DONE) return StoreError(rc);
    bool ro;
    if (LONG e = KeyExists(key, &ro)) return e;
    return ERROR_NO_MORE_ITEMS;
  }

  LONG EnumValue(RegKeyId key, DWORD index, RegValue* value) override {
    std::lock_guard lock(mutex_);
    if (LONG e = Ready()) return e;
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
      return Done(u.Step());
    });
  }

 private:
  // Runs `body` in one write transaction, committed only when it succeeds.
  template <class Body>
  LONG Write(Body&& body) {
    std::lock_guard lock(mutex_);
    if (LONG e = Ready()) return e;
    if (int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr))
      return StoreError(rc);
    LONG e = body();
    int rc = SQLITE_OK;
    if (e == ERROR_SUCCESS) {
      rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) return ERROR_SUCCESS;
    }
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return e ? e : StoreError(rc);
  }

  // Makes the tables on first use of a new file; a file that has them is
  // only read, so that a store another program is writing can still be read.
  // Called with mutex_ held.
  LONG Ready() {
    if (ready_) return ERROR_SUCCESS;
    // Two programs making a new store at once: one of them can be told
    // "busy" by SQLite without its busy handler being asked (the journal
    // mode is being changed, or the file is being set up). Such a refusal is
    // tried again within the same wait as any lock.
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      LONG e = MakeReady();
      if (e != ERROR_LOCK_VIOLATION || gave_up_at_ ||
          std::chrono::steady_clock::now() - start >= wait_)
        return e;  // not that, or a wait that ran out already
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  LONG MakeReady() {
    if (int rc = sqlite3_exec(db_, "PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;", nullptr,
                              nullptr, nullptr))
      return StoreError(rc);
    int64_t tables = 0, ours = 0;
    {
      // Finished before the schema is written: an open read blocks it.
      Statement s(db_,
                  "SELECT count(*), count(CASE WHEN name IN ('reg_keys', 'reg_values') THEN 1 END)"
                  " FROM sqlite_master WHERE type = 'table'");
      int rc = s.Step();
      if (rc != SQLITE_ROW) return StoreError(rc);
      tables = s.Int(0);
      ours = s.Int(1);
    }
    // Another program's database is left alone.
    if (tables != 0 && (ours != 2 || tables != 2)) return ERROR_BADDB;
    int rc;
    if (tables == 2) {
      // A damaged page may read as a missing key rather than as an error:
      // check the whole file once, before anything is read from it. The
      // store is small; this costs a read of it.
      Statement check(db_, "PRAGMA quick_check(1)");
      int rc = check.Step();
      if (rc != SQLITE_ROW) return StoreError(rc);
      if (check.Str(0) != "ok") return ERROR_REGISTRY_CORRUPT;
    } else {
      rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) return StoreError(rc);
      rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return StoreError(rc);
      }
    }
    ready_ = true;
    return ERROR_SUCCESS;
  }

  // The Windows code for what SQLite reports about the file.
  static LONG StoreError(int rc) {
    switch (rc & 0xFF) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return ERROR_LOCK_VIOLATION;
      case SQLITE_NOTADB:
        return ERROR_NOT_REGISTRY_FILE;
      case SQLITE_CORRUPT:
        return ERROR_REGISTRY_CORRUPT;
      case SQLITE_ERROR:  // tables or columns that are not ours
      case SQLITE_SCHEMA:
        return ERROR_BADDB;
      case SQLITE_FULL:
        return ERROR_DISK_FULL;
      default:
        return ERROR_REGISTRY_IO_FAILED;
    }
  }
  static LONG Done(int rc) { return rc == SQLITE_DONE ? ERROR_SUCCESS : StoreError(rc); }

  static int OnBusy(void* self, int count) {
    return static_cast<SqliteRegistry*>(self)->WaitWhileBusy(count);
  }
  // Another connection holds the lock: wait for it, up to wait_, and say so
  // once the wait is long enough to notice.
  int WaitWhileBusy(int count) {
    using namespace std::chrono;
    auto now = steady_clock::now();
    if (count == 0) {
      busy_since_ = now;
      told_ = false;
    }
    if (gave_up_at_ && now - *gave_up_at_ < wait_) return 0;
    auto waited = now - busy_since_;
    if (waited >= wait_) {
      gave_up_at_ = now;
      return 0;
    }
    if (!told_ && waited >= kTellAfter) {
      std::fprintf(stderr,
                   "registry: the store %s is locked by another program; waiting up to %.0f s "
                   "for it\n",
                   path_.c_str(), duration<double>(wait_).count());
      told_ = true;
    }
    std::this_thread::sleep_for(milliseconds(20));
    return 1;
  }

  LONG KeyExists(RegKeyId key, bool* read_only) {
    Statement s(db_, "SELECT read_only FROM reg_keys WHERE id = ?");
    s.Bind(1, key);
    int rc = s.Step();
    if (rc == SQLITE_ROW) {
      *read_only = s.Int(0) != 0;
      return ERROR_SUCCESS;
    }
    return rc == SQLITE_DONE ? ERROR_KEY_DELETED : StoreError(rc);
  }

  // How many keys lie between `key` and its root (a root: 0). A store
  // written by other hands may hold a loop of parents; the walk up ends.
  LONG Depth(RegKeyId key, int64_t* depth) {
    Statement s(db_,
                "WITH RECURSIVE up(id, n) AS ("
                " SELECT parent, 0 FROM reg_keys WHERE id = ?1"
                " UNION ALL SELECT k.parent, up.n + 1 FROM reg_keys k JOIN up ON k.id = up.id"
                " WHERE up.n <= ?2)"
                " SELECT max(n) FROM up");
    s.Bind(1, key).Bind(2, kMaxKeyDepth);
    if (int rc = s.Step(); rc != SQLITE_ROW) return StoreError(rc);
    *depth = s.Int(0);
    return ERROR_SUCCESS;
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
    return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : StoreError(rc);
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

  std::string path_;
  std::chrono::milliseconds wait_;
  std::chrono::steady_clock::time_point busy_since_;
  // When a wait last ran out: for as long again, calls do not wait, so that
  // one command that finds the store locked waits once, not at every call.
  std::optional<std::chrono::steady_clock::time_point> gave_up_at_;
  bool told_ = false, ready_ = false;
  sqlite3* db_ = nullptr;
  std::mutex mutex_;

 public:
  std::string Location() const override { return path_; }
};

// Stands in for a store that could not be opened: every call fails with
// ERROR_REGISTRY_IO_FAILED.
class UnreachableRegistry : public RegistryService {
 public:
  explicit UnreachableRegistry(std::string path) : path_(std::move(path)) {}
  LONG CreateKey(RegKeyId, std::string_view, std::string_view, RegKeyId*, bool*, bool*) override {
    return kFail;
  }
  LONG OpenKey(RegKeyId, std::string_view, RegKeyId*, bool*) override { return kFail; }
  LONG QueryValue(RegKeyId, std::string_view, RegValue*) override { return kFail; }
  LONG SetValue(RegKeyId, std::string_view, DWORD, std::string_view) override { return kFail; }
  LONG DeleteValue(RegKeyId, std::string_view) override { return kFail; }
  LONG DeleteKey(RegKeyId, std::string_view, bool) override { return kFail; }
  LONG EnumKey(RegKeyId, DWORD, std::string*, std::string*) override { return kFail; }
  LONG EnumValue(RegKeyId, DWORD, RegValue*) override { return kFail; }
  LONG SetReadOnly(RegKeyId, bool) override { return kFail; }
  std::string Location() const override { return path_; }

 private:
  static constexpr LONG kFail = ERROR_REGISTRY_IO_FAILED;
  std::string path_;
};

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
      return new UnreachableRegistry(DefaultRegistryPath());
    }
  }();
  return *service;
}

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

#endif  // !_WIN32

bool IsRegistryStoreError(LONG code) {
  switch (code) {
    case ERROR_LOCK_VIOLATION:
    case ERROR_DISK_FULL:
    case ERROR_BADDB:
    case ERROR_REGISTRY_CORRUPT:
    case ERROR_REGISTRY_IO_FAILED:
    case ERROR_NOT_REGISTRY_FILE:
      return true;
    default:
      return false;
  }
}

std::string DescribeRegistryStoreError(LONG code) {
  const char* what;
  switch (code) {
    case ERROR_LOCK_VIOLATION:
      what = "is locked by another program";
      break;
    case ERROR_DISK_FULL:
      what = "cannot be written: the disk is full";
      break;
    case ERROR_BADDB:
      what = "is a database of another kind, not a registry";
      break;
    case ERROR_REGISTRY_CORRUPT:
      what = "is damaged";
      break;
    case ERROR_NOT_REGISTRY_FILE:
      what = "is not a registry database";
      break;
    case ERROR_REGISTRY_IO_FAILED:
      what = "cannot be read or written";
      break;
    default:
      return {};
  }
  std::string where = CurrentRegistryService().Location();
  if (where.empty()) where = DefaultRegistryPath();
  return "the registry store " + where + " " + what + " (error " + std::to_string(code) + ")";
}

namespace {

std::string SeriesLockPath() {
#ifdef _WIN32
  return nelvik::UserConfigFolder() + "registry.lock";
#else
  return DefaultRegistryPath() + ".lock";
#endif
}

// Takes the lock on the open file `fd` if no one holds it: true, or false
// with errno EWOULDBLOCK while another holds it (or why not).
bool TryLock(int fd) {
#ifdef _WIN32
  if (::_lseek(fd, 0, SEEK_SET) != 0) return false;
  if (::_locking(fd, _LK_NBLCK, 1) == 0) return true;
  if (errno == EACCES || errno == EDEADLOCK) errno = EWOULDBLOCK;
  return false;
#else
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
#endif
}

}  // namespace

RegistrySeriesLock::RegistrySeriesLock() {
  using namespace std::chrono;
  std::string path = SeriesLockPath();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
#ifdef _WIN32
  fd_ = ::_open(path.c_str(), _O_RDWR | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
#endif
  if (fd_ < 0) {
    problem_ = "cannot open the lock file " + path + ": " + std::strerror(errno);
    return;
  }
  auto start = steady_clock::now();
  milliseconds wait = BusyWait();
  bool told = false;
  while (!TryLock(fd_)) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      problem_ = "cannot lock " + path + ": " + std::strerror(errno);
      return;
    }
    auto waited = steady_clock::now() - start;
    if (waited >= wait) {
      problem_ = "another program has held " + path + " for " +
                 std::to_string(duration_cast<seconds>(waited).count()) +
                 " s (an install or uninstall that is still running?)";
      return;
    }
    if (!told && waited >= kTellAfter) {
      std::fprintf(stderr,
                   "registry: another program is changing the add-in's registration (it holds "
                   "%s); waiting up to %.0f s for it\n",
                   path.c_str(), duration<double>(wait).count());
      told = true;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
}

RegistrySeriesLock::~RegistrySeriesLock() {
  // Closing the file lets the lock go.
#ifdef _WIN32
  if (fd_ >= 0) ::_close(fd_);
#else
  if (fd_ >= 0) ::close(fd_);
#endif
}

}  // namespace win
