/*
 * Drives the Reg* calls end to end against a SQLite store in a file. The fixture opens the store
 * and installs it as the current service, so each call in a test reaches that store, and the tests
 * judge it by return codes and out parameters. Put and Get open their own handle per call, which
 * leaves nothing but the store to carry a value from one to the other. Two tests fork children
 * that open the same file through their own connection, to check locking and survival of a kill.
 * The path test uses no store and only changes environment variables.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace win {
namespace {

namespace fs = std::filesystem;

// A fresh store in a temporary folder, installed as the current one.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/nelvik-reg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/sub/registry.db";  // the folder is made on open
    store_ = OpenSqliteRegistry(path_);
    // The service is installed as a plain pointer. The fixture keeps the ownership in store_ and
    // remembers the former service to put it back.
    previous_ = SetRegistryService(store_.get());
  }
  void TearDown() override {
    // The order matters: the store is uninstalled before it is destroyed, so the current service
    // never points at a dead object, and it is destroyed before its folder is removed.
    SetRegistryService(previous_);
    store_.reset();
    fs::remove_all(dir_);
  }

  // Creates `path` below HKCU and writes one value.
  static void Put(const char* path, const char* name, DWORD type, const std::string& data) {
    // A failed ASSERT in here records the failure but returns only from Put, and the calling test
    // carries on.
    unique_hkey k;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              k.put(), nullptr),
              ERROR_SUCCESS);
    // Exactly data.size() bytes are passed. A text that should be stored with its terminator must
    // bring it along, as in std::string("abc\0", 4).
    ASSERT_EQ(RegSetValueExA(k.get(), name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
  }
  // Returns the first code that is not ERROR_SUCCESS; `data` is left alone if the key or the value
  // can't be found.
  static LONG Get(const char* path, const char* name, DWORD* type, std::string* data) {
    unique_hkey k;
    if (LONG e = RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, k.put())) return e;
    // The first query passes no buffer and only learns the size; the second passes that size as
    // the capacity. For "abc\0" the first sets size to 4 and the second fills 4 bytes.
    DWORD size = 0;
    if (LONG e = RegQueryValueExA(k.get(), name, nullptr, type, nullptr, &size)) return e;
    data->assign(size, '\0');
    return RegQueryValueExA(k.get(), name, nullptr, type, reinterpret_cast<BYTE*>(data->data()),
                            &size);
  }

  std::string dir_, path_;
  std::unique_ptr<RegistryService> store_;
  RegistryService* previous_ = nullptr;
};

TEST_F(RegistryTest, KeysAreFoundWithoutRegardToCaseAndKeepTheirNameAndClass) {
  unique_hkey k;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Acme\\Mebrin.Addin", 0, "1", 0,
                            KEY_ALL_ACCESS, nullptr, k.put(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // Same key in other case, with a trailing backslash and another class: it must be found, not
  // made again.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\acme\\MEBRIN.ADDIN\\", 0, "other", 0,
                            KEY_ALL_ACCESS, nullptr, k.put(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

  unique_hkey parent;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "software\\ACME", 0, KEY_READ, parent.put()), 0);
  char name[64], klass[8];
  // The sizes go in as capacities and come out as lengths without the terminator: 64 goes in for
  // the name and 12 comes back.
  DWORD name_size = sizeof name, klass_size = sizeof klass;
  ASSERT_EQ(RegEnumKeyExA(parent.get(), 0, name, &name_size, nullptr, klass, &klass_size, nullptr),
            ERROR_SUCCESS);
  EXPECT_STREQ(name, "Mebrin.Addin");
  EXPECT_EQ(name_size, 12u);
  EXPECT_STREQ(klass, "1");  // the second create did not change it
  // The call above left 12 here, which has no room for a 12-character name and its terminator, so
  // the capacity is set again before each enumeration.
  name_size = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(parent.get(), 1, name, &name_size, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);

  // The two roots are separate trees in the one store.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "Software", 0, KEY_READ, k.put()),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, ValuesKeepTheirTypeAndExactBytes) {
  // "Text" and "Unterminated" differ only in the final zero byte, so they show that a terminator
  // is neither added nor dropped. The entry with the empty name is the key's default value.
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
  } cases[] = {
      {"Text", REG_SZ, std::string("abc\0", 4)},
      {"Unterminated", REG_SZ, "abc"},
      {"Empty", REG_SZ, ""},
      {"Number", REG_DWORD, "\xFF\xFF\xFF\xFF"},
      {"Binary", REG_BINARY, std::string("\0\x01\0\xFE", 4)},
      {"Odd type", 0x1234, "x"},
      {"", REG_SZ, std::string("default\0", 8)},
  };
  // All values are written before any is read, so the array order is also the creation order that
  // the enumeration below relies on.
  for (const auto& c : cases) Put("Software\\T", c.name, c.type, c.data);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD type = 0;
    std::string data;
    ASSERT_EQ(Get("Software\\T", c.name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);
  }
  // Rewriting under another case replaces the value, keeps its name and its
  // place in the enumeration.
  Put("Software\\T", "TEXT", REG_DWORD, std::string("\x01\0\0\0", 4));
  unique_hkey k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\T", 0, KEY_READ, k.put()), 0);
  char name[32];
  DWORD name_size = sizeof name, type = 0;
  // Index 0 still answers with the first spelling "Text" but now has the type written under
  // "TEXT". No data buffer is passed, as only name and type matter here.
  ASSERT_EQ(RegEnumValueA(k.get(), 0, name, &name_size, nullptr, &type, nullptr, nullptr), 0);
  EXPECT_STREQ(name, "Text");
  EXPECT_EQ(type, REG_DWORD);
  for (DWORD i = 1; i < std::size(cases); ++i) {
    name_size = sizeof name;
    ASSERT_EQ(RegEnumValueA(k.get(), i, name, &name_size, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_STREQ(name, cases[i].name);
  }
  name_size = sizeof name;
  // The array has seven cases, so index 7 must be past the end; an eighth value would mean that
  // "TEXT" had been added beside "Text".
  EXPECT_EQ(RegEnumValueA(k.get(), std::size(cases), name, &name_size, nullptr, nullptr, nullptr,
                          nullptr),
            ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryTest, ReturnCodes) {
  Put("Software\\T", "Long", REG_SZ, std::string("0123456789\0", 11));
  unique_hkey k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\T", 0, KEY_ALL_ACCESS, k.put()), 0);

  // Too small a buffer: 234, the size needed, and the buffer untouched.
  BYTE buf[8];
  // A known pattern makes a partial write visible.
  std::memset(buf, 0xAA, sizeof buf);
  DWORD type = 0, size = sizeof buf;
  EXPECT_EQ(RegQueryValueExA(k.get(), "long", nullptr, &type, buf, &size), ERROR_MORE_DATA);
  // Ten digits and the terminator.
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(buf[0], 0xAA);

  // The calls run while the array is being filled, in the order listed; the loop below only
  // compares. Several of them write to k, which is why it is opened again afterwards.
  struct Case {
    const char* what;
    LONG got;
    LONG want;
  } cases[] = {
      {"missing key", RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\None", 0, KEY_READ, k.put()),
       ERROR_FILE_NOT_FOUND},
      {"missing path", RegOpenKeyExA(HKEY_CURRENT_USER, "No\\Such\\Key", 0, KEY_READ, k.put()),
       ERROR_FILE_NOT_FOUND},
      {"empty name in path",
       RegCreateKeyExA(HKEY_CURRENT_USER, "\\Software", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                       k.put(), nullptr),
       ERROR_BAD_PATHNAME},
      {"unknown handle", RegCloseKey(reinterpret_cast<HKEY>(uintptr_t{0x42})),
       ERROR_INVALID_HANDLE},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\T", 0, KEY_ALL_ACCESS, k.put()), 0);
  size = 4;
  EXPECT_EQ(RegQueryValueExA(k.get(), "Nothing", nullptr, &type, buf, &size), ERROR_FILE_NOT_FOUND);
  // release() takes the handle away from k, so that the test alone closes it and can then use the
  // stale handle on purpose.
  HKEY raw = k.release();
  EXPECT_EQ(RegCloseKey(raw), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(raw, "Long", nullptr, &type, nullptr, &size), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(raw), ERROR_INVALID_HANDLE);

  // A read handle refuses writes.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\T", 0, KEY_READ, k.put()), 0);
  // The key itself is writable, as the earlier KEY_ALL_ACCESS open showed. The refusal comes from
  // the rights this handle was opened with.
  EXPECT_EQ(RegSetValueExA(k.get(), "Long", 0, REG_SZ, buf, 1), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueA(k.get(), "Long"), ERROR_ACCESS_DENIED);
}

// Keys lie at most 512 levels below their root, whether made in one call or
// level by level from a handle; a refused call makes nothing.
TEST_F(RegistryTest, KeysDeeperThan512LevelsAreRefused) {
  // Joins n copies of the name with backslashes: levels(3, "a") gives "a\a\a", three levels deep.
  auto levels = [](int n, const char* name) {
    std::string path = name;
    for (int i = 1; i < n; ++i) path += std::string("\\") + name;
    return path;
  };
  unique_hkey k;
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, levels(513, "a").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, k.put(), nullptr),
            ERROR_FILENAME_EXCED_RANGE);
  // Not even the first of the 513 levels may remain from the refused call.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "a", 0, KEY_READ, k.put()), ERROR_FILE_NOT_FOUND);

  unique_hkey mid, deepest;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, levels(500, "b").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, mid.put(), nullptr),
            ERROR_SUCCESS);
  // Depth counts from the root, not from the handle: 500 + 13 = 513 is refused although the path
  // itself is short, while 500 + 12 = 512 below is accepted.
  EXPECT_EQ(RegCreateKeyExA(mid.get(), levels(13, "c").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, k.put(), nullptr),
            ERROR_FILENAME_EXCED_RANGE);
  EXPECT_EQ(RegOpenKeyExA(mid.get(), "c", 0, KEY_READ, k.put()), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegCreateKeyExA(mid.get(), levels(12, "c").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, deepest.put(), nullptr),
            ERROR_SUCCESS);
  // At the limit an existing key still opens through a create call.
  DWORD disposition = 0;
  EXPECT_EQ(RegCreateKeyExA(mid.get(), levels(12, "c").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, k.put(), &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  // `deepest` lies at level 512, so even a single name below it is one too many.
  EXPECT_EQ(
      RegCreateKeyExA(deepest.get(), "d", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, k.put(), nullptr),
      ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(RegistryTest, AReadOnlyKeyRefusesWriteAccessButCanBeRead) {
  Put("Software\\Locked", "V", REG_DWORD, std::string("\x07\0\0\0", 4));
  ASSERT_EQ(SetRegKeyReadOnly(HKEY_CURRENT_USER, "Software\\Locked", true), ERROR_SUCCESS);
  unique_hkey k;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Locked", 0, KEY_ALL_ACCESS, k.put()),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Locked", 0, "1", 0, KEY_ALL_ACCESS,
                            nullptr, k.put(), nullptr),
            ERROR_ACCESS_DENIED);
  // KEY_READ is all that is asked for the child, but making it would change the locked parent, so
  // it is refused all the same.
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Locked\\Child", 0, "1", 0, KEY_READ,
                            nullptr, k.put(), nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Locked"), ERROR_ACCESS_DENIED);
  // Software itself is not locked; one read-only key further down is enough to refuse the whole
  // tree. The read below shows that the locked key kept its value.
  EXPECT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "Software"), ERROR_ACCESS_DENIED);

  DWORD type = 0;
  std::string data;
  EXPECT_EQ(Get("Software\\Locked", "V", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, std::string("\x07\0\0\0", 4));

  ASSERT_EQ(SetRegKeyReadOnly(HKEY_CURRENT_USER, "Software\\Locked", false), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Locked", 0, KEY_ALL_ACCESS, k.put()), 0);
}

TEST_F(RegistryTest, DeletingKeys) {
  Put("Software\\A\\B\\C", "V", REG_SZ, "x");
  Put("Software\\A", "V", REG_SZ, "x");
  // Opened before the deletion, to see later what a handle reports once its key is gone.
  unique_hkey held;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\A\\B\\C", 0, KEY_READ, held.put()), 0);

  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\A\\B"), ERROR_ACCESS_DENIED);  // has C
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\A\\X"), ERROR_FILE_NOT_FOUND);
  // Without a subkey: everything below the key, the key and its values stay.
  unique_hkey a;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\A", 0, KEY_ALL_ACCESS, a.put()), 0);
  // Removes B together with C below it, while A and its value stay.
  ASSERT_EQ(RegDeleteTreeA(a.get(), "B"), ERROR_SUCCESS);
  DWORD type;
  std::string data;
  EXPECT_EQ(Get("Software\\A\\B", "V", &type, &data), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Get("Software\\A", "V", &type, &data), ERROR_SUCCESS);
  // A handle on a deleted key says so.
  DWORD size = 0;
  // The handle gets ERROR_KEY_DELETED, whereas looking up a deleted key by path gives
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegQueryValueExA(held.get(), "V", nullptr, &type, nullptr, &size), ERROR_KEY_DELETED);

  // With B gone, A has no subkeys left, so the plain delete works; a value on the key does not
  // stop it.
  ASSERT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "software\\a"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\A", 0, KEY_READ, a.put()),
            ERROR_FILE_NOT_FOUND);
}

// Two processes writing at once both succeed: the store waits for its lock
// instead of failing.
TEST_F(RegistryTest, TwoProcessesWriteAtOnce) {
  constexpr int kWrites = 150;
  auto writer = [&](const char* prefix) {
    // Each child opens its own connection, because a SQLite connection must not be carried across
    // a fork. Installing it changes the current service in the child only.
    auto mine = OpenSqliteRegistry(path_);
    SetRegistryService(mine.get());
    for (int i = 0; i < kWrites; ++i) {
      unique_hkey k;
      // Each process spreads its 150 values over seven keys of its own, such as a0 to a6. What
      // they share is the path above, which both may try to create at the same moment.
      std::string key = std::string("Software\\Busy\\") + prefix + std::to_string(i % 7);
      if (RegCreateKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          k.put(), nullptr) != 0)
        return 1;
      std::string name = prefix + std::to_string(i);
      if (RegSetValueExA(k.get(), name.c_str(), 0, REG_BINARY,
                         reinterpret_cast<const BYTE*>(name.data()), name.size()) != 0)
        return 1;
    }
    return 0;
  };
  std::vector<pid_t> children;
  for (const char* prefix : {"a", "b"}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status and leaves with _exit, so it never runs the rest
    // of the test or the exit handlers inherited from the parent.
    if (pid == 0) ::_exit(writer(prefix));
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Reads through the parent's connection, opened before the fork, so it must see what the other
  // processes committed. Each value holds its own name, which would expose a mix-up.
  for (const char* prefix : {"a", "b"})
    for (int i = 0; i < kWrites; ++i) {
      std::string key = std::string("Software\\Busy\\") + prefix + std::to_string(i % 7);
      std::string name = prefix + std::to_string(i), data;
      DWORD type;
      ASSERT_EQ(Get(key.c_str(), name.c_str(), &type, &data), ERROR_SUCCESS) << name;
      EXPECT_EQ(data, name);
    }
}

// A process killed in the middle of its writes leaves a store that opens
// and holds one whole value, the old or a new one.
TEST_F(RegistryTest, AKilledWriterLeavesAWholeValue) {
  constexpr size_t kSize = 256 * 1024;  // spans many pages
  Put("Software\\Crash", "V", REG_BINARY, std::string(kSize, 'A'));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto mine = OpenSqliteRegistry(path_);
    SetRegistryService(mine.get());
    unique_hkey k;
    RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Crash", 0, KEY_ALL_ACCESS, k.put());
    for (int i = 0;; ++i) {
      // One letter from B to U fills the whole value, never the A written at first, so a mix of
      // two writes shows up as two different bytes.
      std::string data(kSize, static_cast<char>('B' + i % 20));
      RegSetValueExA(k.get(), "V", 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                     kSize);
      // Three levels are made in one call, so that a kill during it could expose a path left half
      // made.
      std::string path = "Software\\Crash\\K" + std::to_string(i) + "\\L\\M";
      unique_hkey made;
      RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      made.put(), nullptr);
      // Signals once, after the fourth round, when K0 to K3 have been attempted. The loop then
      // goes on until the process is killed.
      if (i == 3) (void)!::write(ready[1], "x", 1);
    }
  }
  ::close(ready[1]);
  char c;
  // Waits for that signal. The parent has closed its own write end, so if the child died early,
  // read would return 0 instead of blocking forever.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // Gives the child time to get into further rounds, so the kill lands at an arbitrary point of
  // its work.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child must have died from the signal; a normal exit would mean that no write was
  // interrupted.
  ASSERT_TRUE(WIFSIGNALED(status));

  // A new connection, as the next process would open it.
  store_ = OpenSqliteRegistry(path_);
  SetRegistryService(store_.get());
  // A plain SQLite connection checks the file itself, independently of the registry service. On a
  // sound database integrity_check yields a single row reading "ok".
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  // The statement goes first, since sqlite3_close refuses to close a connection that still has one
  // open.
  sqlite3_finalize(st);
  sqlite3_close(db);

  DWORD type = 0;
  std::string data;
  ASSERT_EQ(Get("Software\\Crash", "V", &type, &data), ERROR_SUCCESS);
  ASSERT_EQ(data.size(), kSize);
  EXPECT_EQ(data.find_first_not_of(data[0]), std::string::npos) << "a value half old, half new";
  // Each made key came whole with its path: every K has its L\M.
  unique_hkey crash;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Crash", 0, KEY_READ, crash.put()), 0);
  char name[32];
  DWORD name_size = sizeof name;
  DWORD i = 0;
  for (; RegEnumKeyExA(crash.get(), i, name, &name_size, nullptr, nullptr, nullptr, nullptr) == 0;
       ++i, name_size = sizeof name) {
    unique_hkey m;
    EXPECT_EQ(
        RegOpenKeyExA(crash.get(), (std::string(name) + "\\L\\M").c_str(), 0, KEY_READ, m.put()),
        ERROR_SUCCESS)
        << name;
  }
  // K0 to K3 came before the signal, so at least four must be found; how many more depends on when
  // the kill struck.
  EXPECT_GE(i, 4u);
}

TEST(RegistryPath, FollowsTheEnvironment) {
  const char* saved = std::getenv("NELVIK_REGISTRY");
  // Copied because the setenv and unsetenv calls below can invalidate the pointer from getenv.
  // `saved` itself is later only tested for null, which tells an unset variable from an empty one.
  std::string keep = saved ? saved : "";
  ::setenv("NELVIK_REGISTRY", "/x/r.db", 1);
  // NELVIK_REGISTRY is taken as the complete file path and nothing is appended. Once it is unset,
  // the path is built below XDG_CONFIG_HOME.
  EXPECT_EQ(DefaultRegistryPath(), "/x/r.db");
  ::unsetenv("NELVIK_REGISTRY");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string keep_xdg = xdg ? xdg : "";
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(DefaultRegistryPath(), "/cfg/nelvik/registry.db");
  if (xdg)
    ::setenv("XDG_CONFIG_HOME", keep_xdg.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  // Already unset above, so it needs restoring only if it was set before the test.
  if (saved) ::setenv("NELVIK_REGISTRY", keep.c_str(), 1);
}

}  // namespace
}  // namespace win
