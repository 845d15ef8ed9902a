// The job object against the real archiver library, its archives checked by
// Python's zipfile, unzip and 7z.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "archive/czip.h"
#include "archive/testing/checkers.h"
#include "archive/testing/listener.h"
#include "platform/files.h"
#include "platform/testing/temp_folder.h"

namespace nelvik::archive {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveProblems;
using testing::EntryNames;
using testing::ExtractEntry;
using testing::Listener;
using win::ComPtr;
using win::MakeCom;
using win::VARIANT_FALSE;
using win::VARIANT_TRUE;

// Gives each test an empty folder, a new job and a listener connected to it. Progress messages
// collect in progress_, which serves both as something to check and as the explanation when a run
// fails.
class ArchiveE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestFolder("nelvik-archive-e2e-");
    ASSERT_FALSE(dir_.empty());
    job_ = MakeCom<cZip>();
    listener_ = MakeCom<Listener>();
    listener_->on_progress = [this](LONG, const Text& m) {
      progress_ += ToUtf8(m);
      return win::S_OK;
    };
    testing::Attach(*job_, *listener_);
  }
  void TearDown() override {
    std::error_code ec;
    // Steps out of the test folder first, since a run with a BasePath makes that folder current
    // and Windows will not delete a current directory. The error_code overloads keep a failed
    // cleanup from throwing.
    fs::current_path("/", ec);
    fs::remove_all(dir_, ec);
  }

  std::string Write(const std::string& name, const std::string& bytes) {
    fs::path p = Path(dir_ + "/" + name);
    fs::create_directories(p.parent_path());
    // Binary mode keeps "\n" a single byte on Windows, so extracted text can be compared exactly.
    // The temporary stream closes at the end of the statement, before the archiver opens the file.
    std::ofstream(p, std::ios::binary) << bytes;
    return dir_ + "/" + name;
  }
  // The test's paths are UTF-8 (a narrow name is the ANSI code page's to
  // std::filesystem on Windows).
  static fs::path Path(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
  }
  // The job's form of a path the test made in UTF-8.
  static Text Win(const std::string& path) {
#ifdef _WIN32
    return FromUtf8(path);
#else
    return FromUtf8(win::ToWindowsPath(path));
#endif
  }
  void Add(const Text& spec) {
    LONG r;
    // The result is always 0, so it is not checked.
    job_->AddFileSpec(spec, &r);
  }

  std::string dir_;
  ComPtr<cZip> job_;
  ComPtr<Listener> listener_;
  std::string progress_;
};

// The way the zipping pass uses the job: one saved file, bare name.
TEST_F(ArchiveE2ETest, OneFileUnderItsBareName) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  // The escapes are é in UTF-8. A hex escape swallows any hex digits after it, so a name with a
  // letter from a to f right behind one would need a split literal.
  std::string file = Write("work/Quarterly report \xc3\xa9t\xc3\xa9.txt", text);
  std::string zip = dir_ + "/work/Quarterly report \xc3\xa9t\xc3\xa9.zip";
  job_->put_ZipFile(Win(zip));
  // Without folder names the entry loses its "work/" prefix, which the EntryNames check below
  // relies on.
  job_->put_StoreFolderNames(VARIANT_FALSE);
  job_->put_RecurseSubDirs(VARIANT_FALSE);
  job_->ClearFileSpecs();
  Add(Win(file));
  ASSERT_EQ(win::S_OK, job_->Zip());

  // S_OK from Zip does not show that an archive was written, so the file itself is looked for.
  ASSERT_TRUE(fs::exists(Path(zip))) << progress_;
  EXPECT_EQ("", ArchiveProblems(zip));
  EXPECT_EQ(std::vector<std::string>{"Quarterly report \xc3\xa9t\xc3\xa9.txt"}, EntryNames(zip));
  auto out = ExtractEntry(zip, "Quarterly report*");
  EXPECT_EQ(0, out.exit_code);
  EXPECT_EQ(text, out.output);
  EXPECT_NE(std::string::npos, progress_.find("Quarterly report")) << progress_;
}

TEST_F(ArchiveE2ETest, FolderNamesRecursionAndBasePath) {
  Write("src/a.txt", "alpha");
  Write("src/deep/b.txt", "beta");
  std::string zip = dir_ + "/tree.zip";
  job_->put_ZipFile(Win(zip));
  // The spec "src" is relative and is resolved against this folder, which is why the entry names
  // start at "src/".
  job_->put_BasePath(Win(dir_));
  job_->put_StoreFolderNames(VARIANT_TRUE);
  job_->put_RecurseSubDirs(VARIANT_TRUE);
  Add(u"src");
  ASSERT_EQ(0, job_->Run(false)) << progress_;

  EXPECT_EQ("", ArchiveProblems(zip));
  std::vector<std::string> names = EntryNames(zip);
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "src/a.txt"));
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "src/deep/b.txt"));
  EXPECT_EQ("beta", ExtractEntry(zip, "src/deep/b.txt").output);
  // The library's "/" reach the listener as "\".
  EXPECT_NE(std::string::npos, progress_.find("src\\deep\\b.txt")) << progress_;
  EXPECT_EQ(std::string::npos, progress_.find("src/deep")) << progress_;
}

TEST_F(ArchiveE2ETest, EncryptedWithTheListenersPassword) {
  std::string file = Write("secret.txt", "the quiet secret\n");
  std::string zip = dir_ + "/secret.zip";
  // The flag is left untouched, which means the request is not declined.
  listener_->on_password = [](Text* p, VARIANT_BOOL*) {
    *p = u"  open sesame  ";
    return win::S_OK;
  };
  job_->put_ZipFile(Win(zip));
  job_->put_Encrypt(VARIANT_TRUE);
  Add(Win(file));
  ASSERT_EQ(0, job_->Run(false)) << progress_;

  // The library may ask more than once in one run, so only a minimum is checked.
  EXPECT_GE(listener_->passwords, 1);
  EXPECT_EQ("", ArchiveProblems(zip, "open sesame"));  // trimmed on the way
  EXPECT_EQ("the quiet secret\n", ExtractEntry(zip, "secret.txt", "open sesame").output);
  // Shows that the password matters: a plain entry could be extracted whatever password was given.
  EXPECT_NE(0, ExtractEntry(zip, "secret.txt", "wrong").exit_code);
}

TEST_F(ArchiveE2ETest, EncryptionWithoutAPasswordWritesNothing) {
  std::string file = Write("secret.txt", "x");
  std::string zip = dir_ + "/secret.zip";
  job_->put_ZipFile(Win(zip));
  job_->put_Encrypt(VARIANT_TRUE);
  Add(Win(file));
  // Only blanks, so nothing is left after trimming and the run counts as having no password.
  listener_->on_password = [](Text* p, VARIANT_BOOL*) {
    *p = u"   ";
    return win::S_OK;
  };
  EXPECT_NE(0, job_->Run(false));
  EXPECT_FALSE(fs::exists(Path(zip)));
  // A blank answer ends the run; the listener is not asked a second time.
  EXPECT_EQ(1, listener_->passwords);
}

TEST_F(ArchiveE2ETest, DeleteRemovesTheListedEntry) {
  std::string a = Write("a.txt", "aaa"), b = Write("b.txt", "bbb");
  std::string zip = dir_ + "/two.zip";
  job_->put_ZipFile(Win(zip));
  Add(Win(a));
  Add(Win(b));
  ASSERT_EQ(win::S_OK, job_->Zip());
  ASSERT_EQ((std::vector<std::string>{"a.txt", "b.txt"}), EntryNames(zip));

  // For Delete the specs name entries inside the archive, not files on disk, so the paths used for
  // zipping have to go first.
  job_->ClearFileSpecs();
  Add(u"a.txt");
  ASSERT_EQ(0, job_->Run(true)) << progress_;
  EXPECT_EQ(0, job_->options().record.fDeleteEntries);
  EXPECT_EQ("", ArchiveProblems(zip));
  EXPECT_EQ(std::vector<std::string>{"b.txt"}, EntryNames(zip));

  // The same object zips again afterwards, with nothing left over from Delete.
  job_->ClearFileSpecs();
  Add(Win(a));
  // Lets the run add to the existing archive. b.txt stays in front and a.txt lands behind it, the
  // reverse of the first run's order.
  job_->put_AllowAppend(VARIANT_TRUE);
  ASSERT_EQ(0, job_->Run(false)) << progress_;
  EXPECT_EQ((std::vector<std::string>{"b.txt", "a.txt"}), EntryNames(zip));
}

TEST_F(ArchiveE2ETest, MissingFileLeavesNoArchive) {
  std::string zip = dir_ + "/none.zip";
  job_->put_ZipFile(Win(zip));
  Add(Win(dir_ + "/does-not-exist.txt"));
  EXPECT_EQ(win::S_OK, job_->Zip());    // Zip reports nothing ...
  EXPECT_FALSE(fs::exists(Path(zip)));  // ... the caller looks at the file
  // The specs survive a run, so the same job can be repeated; Run hands back the code that Zip
  // dropped.
  EXPECT_EQ(ZE_MISSING, job_->Run(false));
}

}  // namespace
}  // namespace nelvik::archive
