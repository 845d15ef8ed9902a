#include "platform/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "platform/error.h"
#include "platform/text.h"

namespace win {
namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nelvik-files-XXXXXX";
    // mkdtemp overwrites the six X's in its argument, so the template has to be a writable array.
    dir_ = mkdtemp(tmpl);
    // Unset and empty are both kept as "", and TearDown turns both into unset. The value is copied
    // before setenv, which may invalidate the pointer from getenv.
    old_tmpdir_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    // Recursive, because tests leave files behind; the single quotes keep the path one word for
    // the shell.
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_, old_tmpdir_;
};

TEST(Paths, DrivesMapOntoTheRoot) {
  EXPECT_EQ(ToPosixPath("Z:\\tmp\\a b\\x.doc"), "/tmp/a b/x.doc");
  EXPECT_EQ(ToPosixPath("rel\\x"), "rel/x");
  EXPECT_EQ(ToWindowsPath("/tmp/x/"), "Z:\\tmp\\x\\");
}

// What the user reads: the quoted Windows paths of a message as POSIX paths,
// the rest of it (a registry key, a quote that opens no path) as it was.
TEST(Paths, QuotedPathsInAMessageReadAsPosixPaths) {
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"Temp Folder 'Z:\\tmp\\nelvik-0\\OLZ1A\\' already exists.",
       u"Temp Folder '/tmp/nelvik-0/OLZ1A/' already exists."},
      {u"Cannot delete 'Z:\\a b\\it\u00e9.txt': denied; 'c:\\x'",
       u"Cannot delete '/a b/it\u00e9.txt': denied; '/x'"},
      {u"it's 'Z:\\x'", u"it's '/x'"},
      {u"HKCU\\Software\\Mebrin.Addin 'Tamrel'", u"HKCU\\Software\\Mebrin.Addin 'Tamrel'"},
      {u"'Z:\\a\u0001b' and 'Z:\\unclosed", u"'Z:\\a\u0001b' and 'Z:\\unclosed"},
      {u"", u""},
  };
  for (auto [windows, posix] : cases) EXPECT_EQ(nelvik::PosixPathsIn(windows), posix);
}

// Leaving the scope selects UTF-8, not the page that was set before, so a nested guard would not
// bring back the outer one.
class CodePage {
 public:
  explicit CodePage(const std::string& name) { nelvik::SetAnsiCodePage(name); }
  ~CodePage() { nelvik::SetAnsiCodePage("UTF-8"); }
};

// A POSIX name is said as a Windows path only when the Windows path names
// the same file again; otherwise it is refused, never changed.
TEST(Paths, NamesCrossBothWaysOrAreRefused) {
  struct Case {
    const char* code_page;
    std::string posix;
    std::optional<std::string> windows;  // nullopt: refused
  };
  // In the first CP932 row the bytes e8 a1 a8 become 95 5c. The second byte equals a backslash but
  // is half of a character, so swapping separators byte by byte would split the name.
  const Case cases[] = {
      {"UTF-8", "/tmp/caf\xc3\xa9.txt", "Z:\\tmp\\caf\xc3\xa9.txt"},
      {"UTF-8", "a\\b.txt", std::nullopt},
      {"UTF-8", "in/..\\..\\etc\\passwd", std::nullopt},
      {"UTF-8", "c:secret", std::nullopt},  // would be the root of drive C
      {"UTF-8", "report.txt:stream", std::nullopt},
      {"UTF-8", "line\nbreak.txt", std::nullopt},
      {"UTF-8", "bad\xff.txt", std::nullopt},
      {"UTF-8", "over\xc0\xaflong", std::nullopt},  // "/" spelled in two bytes
      {"CP1252", "/tmp/caf\xc3\xa9.txt", "Z:\\tmp\\caf\xe9.txt"},
      {"CP1252", "\xe6\x97\xa5.txt", std::nullopt},
      {"CP932", "/d/\xe8\xa1\xa8.txt", "Z:\\d\\\x95\x5c.txt"},
      {"CP932", "\xc2\xa5.txt", std::nullopt},  // U+00A5 would come back as "\"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code_page) + " " + c.posix);
    // Made anew for each row and ended with it, since the expected bytes are in that row's code
    // page.
    CodePage cp(c.code_page);
    EXPECT_EQ(WindowsPathOf(c.posix), c.windows);
    if (c.windows) {
      EXPECT_EQ(ToWindowsPath(c.posix), *c.windows);
      EXPECT_EQ(PosixPathOf(*c.windows), c.posix);
    } else {
      // A refusal shows in two ways: WindowsPathOf returns nullopt and ToWindowsPath throws.
      // ADD_FAILURE is reached only when nothing was thrown, and it lets the remaining rows run.
      try {
        ToWindowsPath(c.posix);
        ADD_FAILURE() << "not refused";
      } catch (const nelvik::RuntimeError& e) {
        EXPECT_EQ(e.number(), nelvik::kErrBadFileName);
        EXPECT_NE(nelvik::ToUtf8(e.description()).find("cannot be used"), std::string::npos);
      }
    }
  }
  CodePage cp("CP932");
  EXPECT_EQ(PosixPathOf("Z:\\a\x95"), std::nullopt);  // not text in the code page
  // The explicit length keeps the zero byte inside the string; without it the string would end at
  // "a", a plain name.
  EXPECT_EQ(PosixPathOf(std::string("a\0b", 3)), std::nullopt);
}

TEST_F(TempDir, TempPathAndTempFileNames) {
  char buf[MAX_PATH];
  // On success the result is the length without the closing zero, so buf and n give the whole
  // path.
  DWORD n = GetTempPathA(MAX_PATH, buf);
  std::string t(buf, n);
  EXPECT_EQ(t, ToWindowsPath(dir_) + "\\");
  EXPECT_EQ(GetTempPathA(3, buf), n + 1);  // too small: the size needed

  std::set<std::string> names;
  // A unique number of 0 asks the call to choose the name and create the file. The set drops
  // duplicates, so 50 entries at the end mean that no name came twice.
  for (int i = 0; i < 50; ++i) {
    char name[MAX_PATH];
    ASSERT_NE(GetTempFileNameA(t.c_str(), "OLZ", 0, name), 0u);
    std::string s = name;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(s.rfind(t + "OLZ", 0), 0u) << s;
    EXPECT_EQ(s.substr(s.size() - 4), ".TMP");
    EXPECT_EQ(access(ToPosixPath(s).c_str(), F_OK), 0);
    names.insert(s);
  }
  EXPECT_EQ(names.size(), 50u);
  char name[MAX_PATH];
  EXPECT_EQ(GetTempFileNameA("Z:\\no\\such\\folder\\", "OLZ", 0, name), 0u);
}

TEST_F(TempDir, DirectoriesFindAndDelete) {
  std::string w = ToWindowsPath(dir_) + "\\work";
  ASSERT_TRUE(CreateDirectoryA(w.c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryA(w.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  WIN32_FIND_DATAA fd;
  // Without a wildcard the pattern names the folder itself, so the entry found is the folder's own
  // and not its contents.
  HANDLE h = FindFirstFileA(w.c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_STREQ(fd.cFileName, "work");
  FindClose(h);
  EXPECT_EQ(FindFirstFileA((w + "\\").c_str(), &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(FindFirstFileA((w + "x").c_str(), &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  std::string f = w + "\\a.txt";
  ASSERT_EQ(CurrentFileService().CreateNewFile(ToPosixPath(f)), 0);
  EXPECT_FALSE(RemoveDirectoryA(w.c_str()));  // not empty
  // The upper-case pattern matches "a.txt", while cFileName keeps the spelling on disk.
  h = FindFirstFileA((w + "\\*.TXT").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(fd.cFileName, "a.txt");
  EXPECT_FALSE(FindNextFileA(h, &fd));
  FindClose(h);
  EXPECT_TRUE(DeleteFileA(f.c_str()));
  EXPECT_FALSE(DeleteFileA(f.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Removal accepts the trailing separator that made FindFirstFileA find nothing, and works now
  // because a.txt is gone.
  EXPECT_TRUE(RemoveDirectoryA((w + "\\").c_str()));
}

// Links are described as themselves, as Windows describes its links: a
// caller that walks a folder can tell them apart and never look through.
TEST_F(TempDir, LinksAreFoundAsReparsePoints) {
  std::string w = ToWindowsPath(dir_);
  ASSERT_TRUE(CreateDirectoryA((w + "\\target").c_str(), nullptr));
  ASSERT_EQ(symlink((dir_ + "/target").c_str(), (dir_ + "/to-folder").c_str()), 0);
  // The target "none" is never created, so this entry can be found only by looking at the link
  // itself.
  ASSERT_EQ(symlink((dir_ + "/none").c_str(), (dir_ + "/dangling").c_str()), 0);
  struct Case {
    const char* name;
    DWORD attributes;
  } cases[] = {
      {"target", FILE_ATTRIBUTE_DIRECTORY},
      {"to-folder", FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY},
      {"dangling", FILE_ATTRIBUTE_REPARSE_POINT},
  };
  std::set<std::string> listed;
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((w + "\\*").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // FindFirstFileA has already filled fd with the first entry, so it is stored before the next one
  // is asked for.
  do listed.insert(fd.cFileName);
  while (FindNextFileA(h, &fd));
  FindClose(h);
  for (const Case& c : cases) {
    EXPECT_TRUE(listed.count(c.name)) << c.name;
    HANDLE one = FindFirstFileA((w + "\\" + c.name).c_str(), &fd);
    if (one == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << c.name << " not found by its name";
      // Going on would compare attributes that an earlier lookup left in fd; an ASSERT would end
      // the test before the other cases.
      continue;
    }
    FindClose(one);
    // The mask leaves just the two bits under test: "to-folder" must have both, "dangling" only
    // the reparse point.
    EXPECT_EQ(fd.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY),
              c.attributes)
        << c.name;
  }
  // Deleting a link removes the link, not what it leads to.
  EXPECT_TRUE(DeleteFileA((w + "\\to-folder").c_str()));
  EXPECT_NE(GetFileAttributesA((w + "\\target").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(TempDir, TheApiSeesNamesInTheCodePageAndNotWhatNoWindowsPathSays) {
  CodePage cp("CP932");
  // Only the first name has a CP932 form that leads back to it. The others hold a separator, a
  // character outside the page and a byte that is not UTF-8.
  for (const char* name : {"\xe8\xa1\xa8.txt", "a\\b.txt", "caf\xc3\xa9.txt", "x\xff.txt"})
    ASSERT_EQ(CurrentFileService().CreateNewFile(dir_ + "/" + name), 0) << name;
  std::string w = ToWindowsPath(dir_);
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA((w + "\\*").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::set<std::string> seen{fd.cFileName};
  while (FindNextFileA(h, &fd)) seen.insert(fd.cFileName);
  FindClose(h);
  EXPECT_EQ(seen, (std::set<std::string>{".", "..", "\x95\x5c.txt"}));
  ASSERT_EQ(CurrentFileService().CreateNewFile(dir_ + "/r[1].txt"), 0);
  // As a glob set, "[1]" would match the single character "1" and miss this file. The capital R
  // also shows that case is ignored.
  h = FindFirstFileA((w + "\\R[1]*").c_str(), &fd);  // "[" is no wildcard to Windows
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(fd.cFileName, "r[1].txt");
  FindClose(h);

  // The name in the code page reaches the file as its UTF-8 form.
  std::string hyo = w + "\\\x95\x5c.txt";
  EXPECT_NE(GetFileAttributesA(hyo.c_str()), INVALID_FILE_ATTRIBUTES);
  // This also frees the name, which is used again below for a folder.
  EXPECT_TRUE(DeleteFileA(hyo.c_str()));
  EXPECT_NE(access((dir_ + "/a\\b.txt").c_str(), F_OK), -1);  // never read as a\b
  // Half a character cannot be converted, so the error is an invalid name and not a missing file.
  EXPECT_FALSE(DeleteFileA((w + "\\\x95").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));

  // A folder whose name ends in that byte still gets its separator.
  ASSERT_TRUE(CreateDirectoryA(hyo.c_str(), nullptr));
  char name[MAX_PATH];
  ASSERT_NE(GetTempFileNameA(hyo.c_str(), "OLZ", 0, name), 0u);
  EXPECT_EQ(std::string(name).rfind(hyo + "\\OLZ", 0), 0u) << name;
  EXPECT_EQ(access(ToPosixPath(name).c_str(), F_OK), 0);
}

// The temporary folder without $TMPDIR: the user's own, under the cache folder.
class UserTemp : public TempDir {
 protected:
  void SetUp() override {
    // The base goes first: it makes dir_, and it saves and sets TMPDIR. In the other order TMPDIR
    // would be set again and the cache folder would not be tested.
    TempDir::SetUp();
    unsetenv("TMPDIR");
    old_cache_ = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
    setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
    temp_ = dir_ + "/cache/nelvik/tmp/";
  }
  void TearDown() override {
    if (old_cache_.empty())
      unsetenv("XDG_CACHE_HOME");
    else
      setenv("XDG_CACHE_HOME", old_cache_.c_str(), 1);
    // The base goes last, since it removes the folder that holds the cache.
    TempDir::TearDown();
  }
  // The temporary folder's refusal, or "" when it is taken.
  std::string Refusal() {
    try {
      EXPECT_EQ(nelvik::UserTempFolder(), temp_);
      return "";
    } catch (const nelvik::RuntimeError& e) {
      char buf[MAX_PATH];
      // The same refusal has to reach Windows-style callers as a result of 0, not as an exception.
      EXPECT_EQ(GetTempPathA(MAX_PATH, buf), 0u);
      return nelvik::ToUtf8(e.description());
    }
  }
  std::string old_cache_, temp_;
};

TEST_F(UserTemp, IsMadePrivateAndRefusedWhenItIsNotTheUsers) {
  EXPECT_EQ(Refusal(), "");
  struct stat st;
  ASSERT_EQ(stat(temp_.c_str(), &st), 0);
  // The mask takes in the setuid, setgid and sticky bits, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  char buf[MAX_PATH];
  EXPECT_EQ(std::string(buf, GetTempPathA(MAX_PATH, buf)), ToWindowsPath(temp_));

  ASSERT_EQ(chmod(temp_.c_str(), 0777), 0);
  EXPECT_NE(Refusal().find("can be written by other users (mode 0777)"), std::string::npos);
  // With the mode put back the folder is accepted again, so a refusal is not remembered between
  // calls.
  ASSERT_EQ(chmod(temp_.c_str(), 0700), 0);
  EXPECT_EQ(Refusal(), "");

  // Another user's folder (run as root, the folder is given to uid 65534).
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  // The mode is still 0700, so the owner is the only thing left to refuse.
  ASSERT_EQ(chown(temp_.c_str(), 65534, 65534), 0);
  EXPECT_NE(Refusal().find("belongs to another user (uid 65534)"), std::string::npos);
}

TEST_F(UserTemp, ANonFolderIsRefused) {
  // temp_ ends in "/", which is cut off so that touch makes a plain file where the folder belongs.
  ASSERT_EQ(system(("mkdir -p '" + dir_ + "/cache/nelvik' && touch '" +
                    temp_.substr(0, temp_.size() - 1) + "'")
                       .c_str()),
            0);
  EXPECT_NE(Refusal().find("cannot be used"), std::string::npos);
}

// The Windows way a job holds its files: a handle opened without
// FILE_SHARE_DELETE keeps every process from deleting the file, and the hold
// ends with the handle or with the process that had it, however it ended.
TEST_F(TempDir, AHeldFileCannotBeDeletedUntilItsHolderIsGone) {
  std::string file = ToWindowsPath(dir_ + "/OLZ1.TMP");
  // Sharing for reading only leaves out deletion, and the hold counts even against the process
  // that owns the handle.
  HANDLE own = CreateFileA(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_NEW, 0, nullptr);
  ASSERT_NE(own, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileA(file.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(CloseHandle(own));

  // The child reports through this pipe once it has tried to open the file. Without it the parent
  // could try the deletion before the hold exists.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  // The child must not leave this block, or it would run the rest of the test and the fixture's
  // clean-up as well.
  if (holder == 0) {
    HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    // 1 when the file was opened and 0 when not, so the parent can tell a failed open from a hold.
    char byte = h != INVALID_HANDLE_VALUE;
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    for (;;) pause();
  }
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  ASSERT_TRUE(held);
  EXPECT_FALSE(DeleteFileA(file.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // SIGKILL cannot be caught, so no code of the child runs to release the hold.
  kill(holder, SIGKILL);
  // kill only sends the signal; waiting makes sure the child has ended before the deletion is
  // tried.
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(DeleteFileA(file.c_str()));

  // Shared for deletion: no hold. Folders and FIFOs are not opened.
  HANDLE shared =
      CreateFileA(file.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(shared, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(DeleteFileA(file.c_str()));
  EXPECT_TRUE(CloseHandle(shared));
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  // The empty name stands for dir_ itself. A plain blocking open of the FIFO for reading would
  // wait for a writer, so the refusal has to come without such a wait.
  for (const char* name : {"/fifo", ""}) {
    std::string p = ToWindowsPath(dir_ + name);
    EXPECT_EQ(CreateFileA(p.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE)
        << p;
  }
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
}  // namespace win
