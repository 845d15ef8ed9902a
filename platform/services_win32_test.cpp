// The platform's services on Windows, against the system itself: its temp
// folder and file API, its registry, its loader and its code pages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "platform/cleanup.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/msgbox.h"
#include "platform/registry.h"
#include "platform/system_probe_win32.h"
#include "platform/text.h"

namespace win {
namespace {

// A fresh folder in the system's temp folder, removed with what is in it.
class TempFolder : public ::testing::Test {
 protected:
  // The name joins the run's seed and the test's name, so tests of one run do not share a folder.
  // CreateDirectoryA fails if the folder is already there, so a leftover fails this test before
  // its body runs; TearDown still runs and clears it.
  void SetUp() override {
    char buf[MAX_PATH];
    DWORD n = GetTempPathA(MAX_PATH, buf);
    ASSERT_GT(n, 0u);
    temp_ = std::string(buf, n);
    dir_ = temp_ + "nelvik-files-" +
           std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr)) << dir_;
  }
  void TearDown() override { Remove(dir_); }
  // Works depth first, because Windows removes a folder only once it is empty. Results are
  // ignored: for a path that does not exist the search fails, and so, without harm, does the final
  // removal.
  static void Remove(const std::string& path) {
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((path + "\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::string leaf = fd.cFileName;
        // The search also lists the folder itself and its parent. Following "." would recurse
        // without end, and ".." would climb out and delete the neighbours.
        if (leaf == "." || leaf == "..") continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          Remove(path + "\\" + leaf);
        else
          DeleteFileA((path + "\\" + leaf).c_str());
      } while (FindNextFileA(h, &fd));
      // The search is closed before the folder is removed, since an open search handle can keep
      // the folder in place.
      FindClose(h);
    }
    RemoveDirectoryA(path.c_str());
  }
  // temp_ ends in a backslash, so names are appended to it directly; dir_ does not, so its users
  // add one.
  std::string temp_, dir_;
};

TEST_F(TempFolder, TempPathAndTempFileNamesAreTheSystems) {
  EXPECT_EQ(temp_.back(), '\\');
  EXPECT_EQ(temp_[1], ':');
  char small[3];
  // A buffer of 3 is too small even for "C:\" and its terminator. On success the call counts the
  // characters without the terminator, but here it counts the terminator too: for "C:\T\", 5
  // characters, it answers 6.
  EXPECT_EQ(GetTempPathA(sizeof small, small), temp_.size() + 1);  // the size needed

  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    char name[MAX_PATH];
    // The 0 asks the system to pick a number itself and to create the file. The file's existence
    // is what keeps the next turn from getting the same name.
    ASSERT_NE(GetTempFileNameA(dir_.c_str(), "OLZ", 0, name), 0u);
    std::string s = name;
    EXPECT_EQ(s.rfind(dir_ + "\\OLZ", 0), 0u) << s;
    // ".TMP" on Windows, ".tmp" under Wine: names are one in either case.
    EXPECT_EQ(nelvik::ToLowerAscii(nelvik::FromAnsi(s.substr(s.size() - 4))), u".tmp");
    EXPECT_TRUE(probe::Exists(s)) << s;
    names.insert(s);
  }
  // The set drops duplicates, so a single repeated name would leave fewer than 50.
  EXPECT_EQ(names.size(), 50u);
  char name[MAX_PATH];
  EXPECT_EQ(GetTempFileNameA((dir_ + "\\no\\such").c_str(), "OLZ", 0, name), 0u);
  // Checks only that some error was set, not which one.
  EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

// The system's own functions answer with the system's own codes.
TEST_F(TempFolder, SystemErrorsKeepTheirCodes) {
  std::string sub = dir_ + "\\work", file = sub + "\\a.txt";
  ASSERT_TRUE(CreateDirectoryA(sub.c_str(), nullptr));
  HANDLE made = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(made, INVALID_HANDLE_VALUE);
  // The handle was opened with no sharing, so it has to be closed before the file can be deleted
  // at the end of the test.
  CloseHandle(made);
  // Each call answers true for success, and each is expected to fail. None may change anything on
  // its way, because the later cases rely on the folder and a.txt still being there.
  struct Case {
    const char* what;
    std::function<bool()> call;
    LONG error;
  } cases[] = {
      {"file again",
       [&] {
         HANDLE h = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
         // Should the file be created after all, its handle is closed and the case reports true,
         // which the loop below counts as a failure.
         return h != INVALID_HANDLE_VALUE && CloseHandle(h);
       },
       ERROR_FILE_EXISTS},
      {"folder again", [&] { return CreateDirectoryA(sub.c_str(), nullptr); },
       ERROR_ALREADY_EXISTS},
      {"folder in a missing one",
       [&] { return CreateDirectoryA((dir_ + "\\x\\y").c_str(), nullptr); }, ERROR_PATH_NOT_FOUND},
      {"non-empty folder", [&] { return RemoveDirectoryA(sub.c_str()); }, ERROR_DIR_NOT_EMPTY},
      {"missing file", [&] { return DeleteFileA((sub + "\\b.txt").c_str()); },
       ERROR_FILE_NOT_FOUND},
      {"a folder as a file", [&] { return DeleteFileA(sub.c_str()); }, ERROR_ACCESS_DENIED},
      {"attributes of a missing file",
       [&] { return GetFileAttributesA((sub + "\\b.txt").c_str()) != INVALID_FILE_ATTRIBUTES; },
       ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // Clearing the code first shows that the one compared below was set by this call and not left
    // over from the case before.
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error)) << c.what;
  }

  WIN32_FIND_DATAA fd;
  // The pattern matches without regard to case, while the name comes back as it was stored:
  // "*.TXT" finds "a.txt".
  HANDLE h = FindFirstFileA((sub + "\\*.TXT").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(fd.cFileName, "a.txt");
  EXPECT_FALSE(FindNextFileA(h, &fd));
  // The end of a search is reported as a failure, and this code is what tells it from a real one.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  FindClose(h);
  EXPECT_EQ(GetFileAttributesA(sub.c_str()) & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(DeleteFileA(file.c_str()));
  // A trailing backslash is accepted. This works only after the file inside has been deleted, as
  // the "non-empty folder" case shows.
  EXPECT_TRUE(RemoveDirectoryA((sub + "\\").c_str()));
  EXPECT_FALSE(probe::Exists(sub));
}

// Started by the next test as a process of its own: holds the file that
// NELVIK_HOLD names, says so in "<file>.ready", and waits to be killed.
TEST(HeldFile, DISABLED_HoldUntilKilled) {
  const char* path = std::getenv("NELVIK_HOLD");
  // Stops a run started by hand without the variable, which would otherwise go on with a null
  // path.
  ASSERT_NE(path, nullptr);
  int fd = _open(path, _O_RDONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(nelvik::HoldWhileOpen(fd));
  // Written only after the lock is held, so whoever sees this file may rely on the lock. The
  // unnamed stream is closed at the end of the statement, while fd stays open for as long as the
  // process lives.
  std::ofstream(std::string(path) + ".ready") << "held";
  for (;;) ::Sleep(1000);
}

// A killed pass's leftover is swept, a live one's is not: the system drops a
// process's locks when it ends, however it ends. (That a file of another
// user's is never taken cannot be shown here: Wine reports every file as the
// caller's and keeps no owner set on one.)
TEST_F(TempFolder, AFileIsAbandonedOnlyOnceTheProcessHoldingItIsGone) {
  std::string path = dir_ + "\\ARCHIVE.zip.a1b2c3d4";
  std::ofstream(path) << "partial";
  using std::chrono::seconds;
  // The stream above closed with its statement, so nothing holds the file, and a required age of 0
  // seconds lets a file just written count as abandoned.
  EXPECT_TRUE(nelvik::Abandoned(ToPosixPath(path), seconds(0))) << "ours, old, not held";
  EXPECT_TRUE(nelvik::Abandoned(ToPosixPath(path), seconds(-1))) << "no grace at all";

  char exe[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameA(nullptr, exe, MAX_PATH), 0u);
  // The test program starts itself again with a filter that picks out only the holder. The quotes
  // keep a path with spaces in one piece, and the command is a std::string because CreateProcessA
  // takes a writable buffer.
  std::string command = std::string("\"") + exe +
                        "\" --gtest_also_run_disabled_tests "
                        "--gtest_filter=HeldFile.DISABLED_HoldUntilKilled";
  ::SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  ::HANDLE nul =
      ::CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
  ::STARTUPINFOA si{};
  // The child's input and output go to NUL, so its test report does not mix with this one. That
  // needs both an inheritable handle and TRUE for inheriting handles in the call below.
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = nul;
  ::PROCESS_INFORMATION pi{};
  // The child gets a copy of this process's environment when it is created, so the variable is set
  // just before and cleared just after.
  ASSERT_TRUE(::SetEnvironmentVariableA("NELVIK_HOLD", path.c_str()));
  BOOL started = ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  nullptr, &si, &pi);
  ::SetEnvironmentVariableA("NELVIK_HOLD", nullptr);
  ::CloseHandle(nul);
  // Asserted only after the variable and the NUL handle have been cleaned up, since a failed
  // assertion returns from the test at once.
  ASSERT_TRUE(started) << GetLastError();
  // Waits for the holder's ready file for at most 400 turns of 50 ms, about 20 seconds, and stops
  // as soon as it appears.
  for (int i = 0;
       i < 400 && ::GetFileAttributesA((path + ".ready").c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
    ::Sleep(50);
  bool ready = ::GetFileAttributesA((path + ".ready").c_str()) != INVALID_FILE_ATTRIBUTES;
  // Has to be an EXPECT: an ASSERT would return here and leave the child sleeping for ever, as it
  // ends only by being killed below.
  EXPECT_TRUE(ready) << "the holder did not start";
  if (ready) {
    EXPECT_FALSE(nelvik::Abandoned(ToPosixPath(path), seconds(0))) << "its holder lives";
  }
  ::TerminateProcess(pi.hProcess, 1);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  // Only meaningful after the wait above: TerminateProcess returns before the process is surely
  // gone, and its lock lasts until then.
  EXPECT_TRUE(nelvik::Abandoned(ToPosixPath(path), seconds(0))) << "its holder was killed";
}

// A handle opened without FILE_SHARE_DELETE holds its file: deleting it
// fails while the handle is open, and a later run can tell it from a file
// whose owner is gone.
TEST_F(TempFolder, AnOpenHandleHoldsItsFileAgainstDeletion) {
  std::string path = dir_ + "\\held.tmp";
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The file exists and is also held without sharing. For CREATE_NEW the existing name decides, so
  // the code is ERROR_FILE_EXISTS and not a sharing violation.
  EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  // The required age is 0 here and again after CloseHandle, so the open handle alone makes the
  // difference between the two answers.
  EXPECT_FALSE(nelvik::Abandoned(ToPosixPath(path), std::chrono::seconds(0)));
  EXPECT_FALSE(DeleteFileA(path.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_TRUE(nelvik::Abandoned(ToPosixPath(path), std::chrono::seconds(0)));
  EXPECT_FALSE(nelvik::Abandoned(ToPosixPath(path), std::chrono::seconds(3600)));  // too new

  // Shared for deleting: not held.
  h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                  nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(DeleteFileA(path.c_str())) << GetLastError();
  // Deleting a file that is still open may take effect only when its last handle closes, so the
  // handle goes before the check that the file is gone.
  CloseHandle(h);
  EXPECT_FALSE(probe::Exists(path));
}

// A key of its own under HKCU, removed before and after.
class UserRegistry : public ::testing::Test {
 protected:
  // The result is ignored, because the key is normally missing at this point.
  void SetUp() override { RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str()); }
  void TearDown() override {
    // Comes first so that the cleanup reaches the system's registry even if a test stopped early
    // with its own service set. Such a service is a local of the test body and no longer exists by
    // now.
    SetRegistryService(nullptr);
    unique_hkey k;
    // A test that stopped halfway can leave "Locked" read-only, which would stand in the way of
    // deleting the tree, so the mark is cleared first. Where there is no such key the call just
    // fails.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, root_.c_str(), 0, KEY_READ, k.put()) == ERROR_SUCCESS)
      SetRegKeyReadOnly(k.get(), "Locked", false);
    RegDeleteTreeA(HKEY_CURRENT_USER, root_.c_str());
  }
  // Makes the missing keys along the path too, so Create("A\\B") also makes A. An empty sub stands
  // for the root key itself. A failure is recorded but does not stop the test, which then goes on
  // with whatever handle came back.
  unique_hkey Create(const std::string& sub, DWORD* disposition = nullptr) {
    unique_hkey k;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (root_ + "\\" + sub).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, k.put(), disposition),
              ERROR_SUCCESS);
    return k;
  }
  const std::string root_ = "Software\\Nelvik Tests\\Platform";
};

TEST_F(UserRegistry, ValuesLandInTheSystemRegistryWithTheirTypeAndBytes) {
  DWORD disposition = 0;
  unique_hkey k = Create("A\\B", &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  // Key names are matched without regard to case, so this opens the key made above and does not
  // make a second one.
  Create("a\\b", &disposition);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));

  // The byte strings are built with explicit lengths because they contain zeros: "zip\0" with
  // length 4 keeps its terminator, where a plain literal would stop at 3. The last case, with the
  // empty name, is the key's default value.
  struct Case {
    const char* name;
    DWORD type;
    std::string bytes;
  } cases[] = {
      {"Text", REG_SZ, std::string("zip\0", 4)},
      {"Switch", REG_DWORD, std::string("\x01\x00\x00\x00", 4)},
      {"Blob", REG_BINARY, std::string("\x00\xff\x00", 3)},
      {"Empty", REG_BINARY, ""},
      {"", REG_SZ, std::string("default\0", 8)},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(
        RegSetValueExA(k.get(), c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.bytes.data()),
                       static_cast<DWORD>(c.bytes.size())),
        ERROR_SUCCESS)
        << c.name;
    uint32_t type = 0;
    std::string data;
    // Each value is read back through the probe as well as through RegQueryValueExA below, so the
    // check does not rest on the functions under test alone.
    ASSERT_TRUE(probe::UserValue(root_ + "\\A\\B", c.name, &type, &data)) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(data, c.bytes) << c.name;

    DWORD t = 0, size = 0;
    // With null for the data, the call only reports the type and the size.
    EXPECT_EQ(RegQueryValueExA(k.get(), c.name, nullptr, &t, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, c.bytes.size()) << c.name;
    // Only a value longer than one byte is too big for the size of 1 claimed below, so "Empty" is
    // left out. The failing call replaces that 1 with the size needed, which is 4 for "Text".
    if (size > 1) {
      BYTE buf[2];
      DWORD small = 1;
      EXPECT_EQ(RegQueryValueExA(k.get(), c.name, nullptr, &t, buf, &small), ERROR_MORE_DATA);
      EXPECT_EQ(small, c.bytes.size()) << c.name;
    }
  }

  std::set<std::string> seen;
  char name[256];
  for (DWORD i = 0;; ++i) {
    // Set afresh on each turn, because the call overwrites n with the length of the name it found.
    // Without this, a longer name after a short one would not fit.
    DWORD n = sizeof name, type = 0, size = 0;
    LONG e = RegEnumValueA(k.get(), i, name, &n, nullptr, &type, nullptr, &size);
    if (e == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(e, ERROR_SUCCESS);
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(RegDeleteValueA(k.get(), "Blob"), ERROR_SUCCESS);
  // Asks in another case than the value was deleted in. Value names ignore case, so a surviving
  // "Blob" would be found here.
  EXPECT_EQ(RegQueryValueExA(k.get(), "blob", nullptr, nullptr, nullptr, nullptr),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(UserRegistry, KeysEnumerateDeleteAndAnswerWithTheSystemsCodes) {
  unique_hkey top = Create("");
  Create("One");
  // Makes "Two" on the way to "Deep". The enumeration below lists direct children only, so "Deep"
  // is not among the expected names.
  Create("Two\\Deep");
  std::set<std::string> names;
  char name[256];
  for (DWORD i = 0;; ++i) {
    DWORD n = sizeof name;
    LONG e = RegEnumKeyExA(top.get(), i, name, &n, nullptr, nullptr, nullptr, nullptr);
    if (e == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(e, ERROR_SUCCESS);
    // The length that comes back leaves out the terminator, although the size passed in counts it.
    EXPECT_EQ(n, std::string(name).size());
    names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"One", "Two"}));

  unique_hkey missing;
  EXPECT_EQ(RegOpenKeyExA(top.get(), "Three", 0, KEY_READ, missing.put()), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyA(top.get(), "Two"), ERROR_ACCESS_DENIED);  // has a subkey
  unique_hkey one;
  ASSERT_EQ(RegOpenKeyExA(top.get(), "One", 0, KEY_READ, one.put()), ERROR_SUCCESS);
  // The user may write to this key, but rights belong to the handle, and this one was opened with
  // KEY_READ only.
  EXPECT_EQ(RegSetValueExA(one.get(), "x", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2),
            ERROR_ACCESS_DENIED);  // a read handle
  EXPECT_EQ(RegDeleteKeyA(top.get(), "One"), ERROR_SUCCESS);
  // The handle is still open although its key is gone. The system answers with a code of its own
  // for that, not with the one for a missing value.
  EXPECT_EQ(RegQueryValueExA(one.get(), "x", nullptr, nullptr, nullptr, nullptr),
            ERROR_KEY_DELETED);
  // Removes "Two" together with "Deep", where RegDeleteKeyA refused above.
  EXPECT_EQ(RegDeleteTreeA(top.get(), "Two"), ERROR_SUCCESS);
  EXPECT_FALSE(probe::UserKeyExists(root_ + "\\Two"));
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(uintptr_t{0x4321})), ERROR_INVALID_HANDLE);
}

TEST_F(UserRegistry, AReadOnlyKeyIsTheSystemsAccessControl) {
  unique_hkey top = Create("");
  unique_hkey locked = Create("Locked");
  Create("Locked\\Child");
  const BYTE v[] = "1";
  // Written before the key is marked, so that there is a value to read back once it is read-only.
  // The size 2 is the digit and its terminator.
  ASSERT_EQ(RegSetValueExA(locked.get(), "Tamrel", 0, REG_SZ, v, 2), ERROR_SUCCESS);
  ASSERT_EQ(SetRegKeyReadOnly(top.get(), "Locked", true), ERROR_SUCCESS);
  bool read_only = false;
  EXPECT_EQ(GetRegKeyReadOnly(top.get(), "Locked", &read_only), ERROR_SUCCESS);
  EXPECT_TRUE(read_only);

  unique_hkey k;
  EXPECT_EQ(RegOpenKeyExA(top.get(), "Locked", 0, KEY_WRITE, k.put()), ERROR_ACCESS_DENIED);
  // Creating a key that exists opens it, so the same access check applies and the mark cannot be
  // got round this way.
  EXPECT_EQ(RegCreateKeyExA(top.get(), "Locked", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, k.put(),
                            nullptr),
            ERROR_ACCESS_DENIED);
  // (Making a subkey in it is refused by Windows, which checks the parent's
  // KEY_CREATE_SUB_KEY; Wine 8 does not check it, and the calls are the
  // system's.)
  // The mark is the key's own: a subkey stays writable.
  EXPECT_EQ(RegOpenKeyExA(top.get(), "Locked\\Child", 0, KEY_WRITE, k.put()), ERROR_SUCCESS);
  // KEY_READ is what the mark leaves to everyone, so the key still opens and its value can still
  // be read.
  ASSERT_EQ(RegOpenKeyExA(top.get(), "Locked", 0, KEY_READ, k.put()), ERROR_SUCCESS);
  char buf[8];
  DWORD size = sizeof buf;
  EXPECT_EQ(
      RegQueryValueExA(k.get(), "Tamrel", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
      ERROR_SUCCESS);
  // The handle opened before the mark was set is the system's business: the
  // rights were checked when it was opened.
  ASSERT_EQ(SetRegKeyReadOnly(top.get(), "Locked", false), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExA(top.get(), "Locked", 0, KEY_WRITE, k.put()), ERROR_SUCCESS);
}

TEST_F(UserRegistry, AFaultInjectedIntoTheServiceLeavesTheSystemRegistryAlone) {
  // Overrides SetValue alone. Everything else goes on to the service it wraps, so keys are really
  // created while writing a value fails.
  struct Broken : RegistryServiceWrapper {
    using RegistryServiceWrapper::RegistryServiceWrapper;
    LONG SetValue(RegKeyId, std::string_view, DWORD, std::string_view) override {
      return ERROR_REGISTRY_IO_FAILED;
    }
  } broken(DefaultRegistryService());
  SetRegistryService(&broken);
  unique_hkey k = Create("Faulty");
  EXPECT_EQ(RegSetValueExA(k.get(), "v", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2),
            ERROR_REGISTRY_IO_FAILED);
  // Has to happen before the test returns, as broken is a local and the platform keeps only a
  // pointer to it.
  SetRegistryService(nullptr);
  EXPECT_TRUE(probe::UserKeyExists(root_ + "\\Faulty"));  // what it forwarded happened
  uint32_t type;
  std::string data;
  EXPECT_FALSE(probe::UserValue(root_ + "\\Faulty", "v", &type, &data));
}

TEST(Loader, LoadsTheSystemsLibrariesAndSaysWhatIsMissing) {
  unique_module kernel(LoadLibraryA("kernel32.dll"));
  ASSERT_TRUE(kernel);
  EXPECT_NE(GetProcAddress(kernel.get(), "GetTickCount"), nullptr);
  EXPECT_EQ(GetProcAddress(kernel.get(), "NoSuchEntryPoint"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // Put in lower case first, because the case of the system's path is not fixed. The 12 below is
  // the length of "kernel32.dll".
  std::string file =
      nelvik::ToUtf8(nelvik::ToLowerAscii(nelvik::FromUtf8(ModuleFileName(kernel.get()))));
  EXPECT_EQ(file.substr(file.size() - 12), "kernel32.dll") << file;

  // By its path, in either form.
  for (const std::string& p :
       {ModuleFileName(kernel.get()), ToPosixPath(ModuleFileName(kernel.get()))}) {
    unique_module by_path(LoadLibraryA(p.c_str()));
    // A library already loaded is not loaded a second time: the system counts one more use and
    // gives the same handle, which is what is compared here.
    EXPECT_EQ(by_path.get(), kernel.get()) << p;
  }
  EXPECT_EQ(LoadLibraryA("NoSuchLibrary.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

  // An override gives a library a name of our choosing.
  std::string path = ModuleFileName(kernel.get());
  SetLibraryOverride("Stand-in.dll", path);
  // The made-up name leads to kernel32's own path, so the module already loaded comes back.
  unique_module same(LoadLibraryA("Stand-in.dll"));
  SetLibraryOverride("Stand-in.dll", "");
  ASSERT_TRUE(same);
  EXPECT_EQ(same.get(), kernel.get());
  // The platform is linked into this program.
  std::string me = ModulePathOf(reinterpret_cast<const void*>(&LoadLibraryA));
  ASSERT_GT(me.size(), 4u);
  // The address of a function linked into the program belongs to the program's own module, so its
  // path ends in the 17 characters of "platform_test.exe".
  EXPECT_EQ(me.substr(me.size() - 17), "platform_test.exe") << me;
}

TEST(MessageBoxes, ARecordingPresenterTakesTheBoxesInsteadOfTheSystem) {
  // Making the object is all it takes to receive the boxes. The call below then answers IDOK at
  // once, and nobody has to press a button.
  RecordingMessageBoxes boxes;
  EXPECT_EQ(MessageBoxA(nullptr, "Zipping failed", "Nelvik", MB_OK | MB_ICONSTOP), IDOK);
  ASSERT_EQ(boxes.boxes.size(), 1u);
  EXPECT_EQ(boxes.boxes[0].text, u"Zipping failed");
  EXPECT_EQ(boxes.boxes[0].type, MB_OK | MB_ICONSTOP);
}

TEST(CodePage, TheDefaultIsTheSystemsAndAnotherCanBeChosen) {
  // The page is named by "CP" and its number, so 1252 would be "CP1252".
  EXPECT_EQ(nelvik::AnsiCodePage(), "CP" + std::to_string(probe::SystemCodePage()));
  // Kept so that it can be put back below, since the chosen page stays in force after this test.
  std::string before = nelvik::AnsiCodePage();
  nelvik::SetAnsiCodePage("UTF-8");
  for (nelvik::Text t :
       {nelvik::Text(u"\u65e5\u672c\u8a9e.txt"), nelvik::Text(u"emoji \U0001F600.png")})
    EXPECT_EQ(nelvik::FromAnsi(nelvik::ToAnsi(t)), t);
  nelvik::SetAnsiCodePage("CP1251");
  // In CP1251 the Cyrillic letter U+0416 is the single byte C6, while U+00E4 has no place there
  // and becomes a question mark.
  EXPECT_EQ(nelvik::ToAnsi(u"\u0416\u00e4"), "\xc6?");
  nelvik::SetAnsiCodePage(before);
  EXPECT_THROW(nelvik::SetAnsiCodePage("CP99999"), nelvik::RuntimeError);
}

}  // namespace
}  // namespace win
