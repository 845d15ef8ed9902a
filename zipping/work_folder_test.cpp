#include "zipping/work_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/error.h"
#include "platform/files.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#else
#include "platform/system_probe_win32.h"
#endif

namespace nelvik::zipping {
namespace {

namespace fs = std::filesystem;

class WorkFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path base = fs::temp_directory_path();
    for (unsigned n = 0;; ++n) {
      root_ = base / ("nelvik-workfolder-" + std::to_string(n));
      if (fs::create_directory(root_)) break;
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static Text Win(const fs::path& p) { return FromAnsi(win::ToWindowsPath(PathText(p)) + "\\"); }
  // The folder WorkFolderIn gives for `temp`, or its refusal's description.
  static std::string Outcome(const fs::path& temp) {
    try {
      Text got = WorkFolderIn(Win(temp));
      return "folder " + ToUtf8(got);
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.number(), kErrPathFileAccess);
      return "refused: " + ToUtf8(e.description());
    }
  }

  // A fresh folder for one case of a table.
  fs::path NewTemp() {
    fs::path temp = root_ / std::to_string(cases_++);
    fs::create_directory(temp);
    return temp;
  }

  fs::path root_;
  int cases_ = 0;
};

#ifdef _WIN32

TEST_F(WorkFolderTest, TheUsersTemporaryFolderIsUsedAsItIs) {
  EXPECT_EQ(Outcome(root_), "folder " + ToUtf8(Win(root_)));
}

// A TMP pointed at a folder whose access list lets others write and delete in
// it (as a C:\Temp where Everyone has every right) is refused: another user
// could take the pass's names first, or move its folder away. (Which access
// lists lead to a private folder inside is the decision's own test, on
// descriptors made there: Wine keeps an access list only as the Unix mode it
// stands for, where a right to write is a right to delete too.)
TEST_F(WorkFolderTest, AFolderOthersMayWriteAndDeleteInIsRefused) {
  fs::path shared = NewTemp();
  std::string path = win::ToWindowsPath(PathText(shared));
  ASSERT_TRUE(win::probe::SetAccessList(path, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)"));
  std::string got = Outcome(shared);
  EXPECT_NE(got.find("refused: The temporary folder '" + path +
                     "\\' can be written by other "
                     "users (Everyone may "),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("delete what others made in it"), std::string::npos) << got;
  EXPECT_NE(got.find("), who could move away a folder of yours in it; take from other users the "
                     "right to delete in it, or set TMP to a folder of your own"),
            std::string::npos)
      << got;
  EXPECT_FALSE(fs::exists(shared / ("nelvik-" + UserIdText())));
}

#else

std::string OwnName() {
  return "nelvik-" + std::to_string(::geteuid());
}

// What the temporary folder is like decides where the pass works: in it,
// in the user's own folder inside it, or nowhere (a refusal that says why).
TEST_F(WorkFolderTest, OnlyAFolderNoOneElseCanMakeNamesInIsUsed) {
  enum Kind { kNone, kPrivate, kOpen, kLink, kFile };
  struct Case {
    const char* why;
    mode_t mode;
    Kind own;
    const char* expect;  // "temp", "own", or what the refusal says
  } cases[] = {
      {"the user's alone", 0700, kNone, "temp"},
      {"others may read", 0755, kNone, "temp"},
      {"shared with the sticky bit, as /tmp", 01777, kNone, "own"},
      {"... the user's folder there from before", 01777, kPrivate, "own"},
      {"shared without the sticky bit", 0777, kNone, "without the sticky bit"},
      {"a group may write", 0775, kNone, "(mode 0775, without the sticky bit)"},
      {"a link in place of the user's folder", 01777, kLink, "is not a folder (a link, or a file)"},
      {"a file in its place", 01777, kFile, "is not a folder (a link, or a file)"},
      {"the user's folder open to others", 01777, kOpen,
       "can be written by other users (mode 0777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::path temp = NewTemp();
    fs::path own = temp / OwnName();
    switch (c.own) {
      case kNone:
        break;
      case kPrivate:
      case kOpen:
        fs::create_directory(own);
        ASSERT_EQ(0, ::chmod(own.c_str(), c.own == kPrivate ? 0700 : 0777));
        break;
      case kLink:
        fs::create_directory(root_ / "mine");
        ::chmod((root_ / "mine").c_str(), 0700);
        fs::create_directory_symlink(root_ / "mine", own);
        break;
      case kFile:
        std::ofstream(own) << "x";
        break;
    }
    ASSERT_EQ(0, ::chmod(temp.c_str(), c.mode));
    std::string got = Outcome(temp);
    std::string expect = c.expect;
    if (expect == "temp") {
      EXPECT_EQ(got, "folder " + ToUtf8(Win(temp)));
      EXPECT_FALSE(fs::exists(own));
    } else if (expect == "own") {
      EXPECT_EQ(got, "folder " + ToUtf8(Win(own)));
      struct stat st;
      ASSERT_EQ(0, ::lstat(own.c_str(), &st));
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      EXPECT_NE(got.find("refused: The temporary folder '"), std::string::npos) << got;
      EXPECT_NE(got.find(expect), std::string::npos) << got;
      EXPECT_NE(got.find("TMPDIR"), std::string::npos) << got;
    }
  }
  // A link to the temporary folder is where the user chose to work.
  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "chosen");
  EXPECT_EQ(Outcome(root_ / "chosen"), "folder " + ToUtf8(Win(root_ / "chosen")));
  EXPECT_NE(Outcome(root_ / "missing").find("cannot be used: not found"), std::string::npos);
}

// Another user's folders, given away with chown: the owner of a folder can
// always make names in it and move what is in it.
TEST_F(WorkFolderTest, FoldersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  constexpr uid_t kOther = 54321;
  struct Case {
    const char* why;
    mode_t mode;
    bool temp_theirs, own_theirs;
    const char* says;
  } cases[] = {
      {"a folder of theirs", 0755, true, false, "belongs to another user (uid 54321)"},
      {"a shared folder they made", 01777, true, false, "belongs to another user (uid 54321)"},
      {"the user's folder name taken first", 01777, false, true,
       "belongs to another user (uid 54321), not to you"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    fs::path temp = NewTemp();
    fs::path own = temp / OwnName();
    if (c.own_theirs) {
      fs::create_directory(own);
      ::chmod(own.c_str(), 0700);
      ASSERT_EQ(0, ::chown(own.c_str(), kOther, kOther));
    }
    ASSERT_EQ(0, ::chmod(temp.c_str(), c.mode));
    if (c.temp_theirs) {
      ASSERT_EQ(0, ::chown(temp.c_str(), kOther, kOther));
    }
    std::string got = Outcome(temp);
    EXPECT_NE(got.find(c.says), std::string::npos) << got;
  }
}

#endif

}  // namespace
}  // namespace nelvik::zipping
