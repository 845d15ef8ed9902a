#include "zipping/leftovers.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>

#include "platform/windows_names.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"

namespace nelvik::zipping {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// The run time here makes no links (and Wine none the program could see as
// such): the cases with links run on POSIX only.
constexpr bool kLinks = false;
#else
constexpr bool kLinks = true;
#endif

class LeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    for (unsigned n = ::GetCurrentProcessId();; ++n) {
      root_ = (fs::temp_directory_path() / ("nelvik-leftovers-" + std::to_string(n))).string();
      if (fs::create_directory(root_)) break;
    }
#else
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                       "/nelvik-leftovers-XXXXXX";
    root_ = mkdtemp(tmpl.data());
#endif
    fs::create_directories(temp());
    fs::create_directories(outside());
    File(outside() + "/keep.txt");
  }
  void TearDown() override {
    fs::remove_all(root_);
  }

  std::string temp() const {
    return root_ + "/tmp";
  }
  std::string outside() const {
    return root_ + "/outside";
  }
  Text TempWin() const {
    return FromAnsi(win::ToWindowsPath(temp() + "/"));
  }

  static void File(const std::string& path, const std::string& bytes = "data") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A marker `name` + ".TMP" as a pass leaves it once it made the folder `name`.
  void Marker(const std::string& name, int age) {
    File(temp() + "/" + name + ".TMP", WorkspaceRecord(name));
    if (age) Age(temp() + "/" + name + ".TMP", age);
  }
  // Sets the entry's own change time (a link's, not its target's) to
  // `seconds` ago.
  static void Age(const std::string& path, int seconds) {
#ifdef _WIN32
    HANDLE h = ::CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES,
                             win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE,
                             nullptr, win::OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, win::INVALID_HANDLE_VALUE) << path;
    ::FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{{ now.dwLowDateTime, now.dwHighDateTime }};
    t.QuadPart -= static_cast<uint64_t>(seconds) * 10000000ull;
    ::FILETIME then{t.LowPart, t.HighPart};
    BOOL set = ::SetFileTime(h, nullptr, nullptr, &then);
    ::CloseHandle(h);
    ASSERT_TRUE(set) << path;
#else
    timespec t[2];
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= seconds;
    t[1] = t[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
#endif
  }
  std::vector<std::string> Left(const std::string& dir) const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it)
      out.push_back(it->path().lexically_relative(dir).generic_string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_;
};

// A temporary folder holding a dead pass's workspace beside everything that
// only looks like one: only the dead pass's files go. A folder is a pass's
// own only when its marker says so: a pass writes that once it has made it.
TEST_F(LeftoversTest, OnlyWhatADeadPassLeftIsRemoved) {
  const std::string t = temp() + "/";
  const int old = 120;
  // Dead passes: marker, workspace with a copy and an archive; a marker alone.
  File(t + "OLZ1/1/a.txt");
  File(t + "OLZ1/a.zip");
  Marker("OLZ1", old);
  Marker("OLZ5", old);
  // A dead pass's workspace with links out of it: the links go, not what they reach.
  fs::create_directories(t + "OLZ8/1");
  if (kLinks) {
    fs::create_directory_symlink(outside(), t + "OLZ8/1/dir");
    fs::create_symlink(outside() + "/keep.txt", t + "OLZ8/file");
  }
  Marker("OLZ8", old);
  // A live pass holds its marker.
  File(t + "OLZ2/1/a.txt");
  Marker("OLZ2", old);
  win::HANDLE held =
      win::CreateFileA(ToAnsi(TempWin() + u"OLZ2.TMP").c_str(), win::GENERIC_READ,
                       win::FILE_SHARE_READ, nullptr, win::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, win::INVALID_HANDLE_VALUE);
  // A pass that has only just made its workspace.
  fs::create_directory(t + "OLZ3");
  Marker("OLZ3", 0);
  // A folder without a marker. Folders beside old markers that do not say
  // they are their pass's: one that was there when the pass came (the pass
  // ended at it and kept its empty marker), newer or older than the marker;
  // markers that name another folder or say more.
  File(t + "OLZ4/1/a.txt");
  File(t + "OLZ1A2B/theirs.txt");
  File(t + "OLZ1A2B.TMP", "");
  Age(t + "OLZ1A2B.TMP", old);
  File(t + "OLZ9/1/kept.txt");
  File(t + "OLZ9.TMP", "");
  Age(t + "OLZ9.TMP", old);
  Age(t + "OLZ9", old + 60);
  // An empty marker alone: its pass died before making its folder, so the
  // marker goes; one that says something else stays. An empty marker beside
  // an empty folder: its pass died before writing the record, and both go.
  File(t + "OLZC.TMP", "");
  Age(t + "OLZC.TMP", old);
  fs::create_directory(t + "OLZ1C");
  File(t + "OLZ1C.TMP", "");
  Age(t + "OLZ1C.TMP", old);
  File(t + "OLZ1B.TMP", "not a record");
  Age(t + "OLZ1B.TMP", old);
  File(t + "OLZD/theirs.txt");
  File(t + "OLZD.TMP", WorkspaceRecord("OLZE"));
  Age(t + "OLZD.TMP", old);
  File(t + "OLZF/theirs.txt");
  File(t + "OLZF.TMP", WorkspaceRecord("OLZF") + "x");
  Age(t + "OLZF.TMP", old);
  // Links in place of a marker or a workspace.
  if (kLinks) {
    File(outside() + "/record", WorkspaceRecord("OLZ6"));
    fs::create_symlink(outside() + "/record", t + "OLZ6.TMP");
    Age(t + "OLZ6.TMP", old);
    File(t + "OLZ6/a.txt");
    fs::create_directory_symlink(outside(), t + "OLZ7");
    Marker("OLZ7", old);
  }
  // Names no pass gives.
  for (std::string name : {"OLZ12345", "olza", "OLZG", "XOLZ1"}) {
    File(t + name + ".TMP", WorkspaceRecord(name));
    Age(t + name + ".TMP", old);
  }
  File(t + "OLZE.tmp", WorkspaceRecord("OLZE"));
  Age(t + "OLZE.tmp", old);
  File(t + "OLZA.TMP.bak", WorkspaceRecord("OLZA"));
  Age(t + "OLZA.TMP.bak", old);
  fs::create_directory(t + "OLZB.TMP");
  Age(t + "OLZB.TMP", old);

  RemoveLeftoverWorkspaces(TempWin(), kLeftoverGrace);
  win::CloseHandle(held);

  std::vector<std::string> left{
      "OLZ12345.TMP",
      "OLZ1A2B",
      "OLZ1A2B.TMP",
      "OLZ1A2B/theirs.txt",
      "OLZ1B.TMP",
      "OLZ2",
      "OLZ2.TMP",
      "OLZ2/1",
      "OLZ2/1/a.txt",
      "OLZ3",
      "OLZ3.TMP",
      "OLZ4",
      "OLZ4/1",
      "OLZ4/1/a.txt",
      "OLZ9",
      "OLZ9.TMP",
      "OLZ9/1",
      "OLZ9/1/kept.txt",
      "OLZA.TMP.bak",
      "OLZB.TMP",
      "OLZD",
      "OLZD.TMP",
      "OLZD/theirs.txt",
      "OLZF",
      "OLZF.TMP",
      "OLZF/theirs.txt",
      "OLZG.TMP",
      "XOLZ1.TMP",
  };
#ifndef _WIN32
  // Names the stand-in never gives; on Windows they are the same names in
  // another case (Wine itself writes "OLZe.tmp"), so those markers go.
  left.insert(left.end(), {"OLZE.tmp", "olza.TMP"});
#endif
  if (kLinks) left.insert(left.end(), {"OLZ6", "OLZ6.TMP", "OLZ6/a.txt", "OLZ7"});
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Left(temp()), left);
  std::vector<std::string> outside_left{"keep.txt"};
  if (kLinks) outside_left.push_back("record");
  EXPECT_EQ(Left(outside()), outside_left);
}

TEST_F(LeftoversTest, RemovingATreeNeverLeavesIt) {
  const std::string w = temp() + "/OLZ1";
  File(w + "/1/2/3/deep.txt");
  if (kLinks) fs::create_directory_symlink(outside(), w + "/1/out");
  EXPECT_TRUE(RemoveFolderTree(FromAnsi(win::ToWindowsPath(w + "/"))));
  EXPECT_FALSE(fs::exists(w));
  EXPECT_EQ(Left(outside()), std::vector<std::string>{"keep.txt"});
  if (!kLinks) return;
  // A link named as the folder itself is not taken for it.
  fs::create_directory_symlink(outside(), w);
  EXPECT_FALSE(RemoveFolderTree(FromAnsi(win::ToWindowsPath(w))));
  EXPECT_TRUE(fs::is_symlink(w));
  EXPECT_EQ(Left(outside()), std::vector<std::string>{"keep.txt"});
}

}  // namespace
}  // namespace nelvik::zipping
