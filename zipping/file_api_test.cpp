#include "zipping/file_api.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "platform/error.h"
#include "platform/files.h"

namespace nelvik::zipping {
namespace {

namespace fs = std::filesystem;

// The variable that names the system's temporary folder.
#ifdef _WIN32
constexpr const char* kTempVariable = "TMP";
void SetTemp(const std::string& value) {
  _putenv_s(kTempVariable, value.c_str());
}
#else
constexpr const char* kTempVariable = "TMPDIR";
void SetTemp(const std::string& value) {
  if (value.empty())
    unsetenv(kTempVariable);
  else
    setenv(kTempVariable, value.c_str(), 1);
}
#endif

// Points the temporary folder at a fresh folder for each test.
class FileApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path dir =
        fs::temp_directory_path() / ("nelvik-fileapi-" + std::to_string(std::random_device{}()));
    ASSERT_TRUE(fs::create_directory(dir));
    dir_ = dir.string();
    const char* old = std::getenv(kTempVariable);
    old_tmpdir_ = old ? old : "";
    SetTemp(dir_);
  }
  void TearDown() override {
    SetTemp(old_tmpdir_);
    fs::remove_all(dir_);
  }
  // The test folder as the system names it: "Z:\tmp\nelvik-fileapi-...\".
  Text WinDir() const { return FromAnsi(win::ToWindowsPath(dir_) + "\\"); }

  std::string dir_, old_tmpdir_;
};

TEST_F(FileApiTest, TempFolderPathIsTheTemporaryFolderWithItsBackslash) {
  EXPECT_EQ(FileAPI::TempFolderPath(), WinDir());

#ifndef _WIN32
  // A folder whose path does not fit the 260-character buffer is an error,
  // not a path cut short. (Windows itself falls back to a shorter folder
  // when its variable is that long, so only the stand-in can name one.)
  struct LongTemp : win::FileServiceWrapper {
    using FileServiceWrapper::FileServiceWrapper;
    std::string TempFolder() override { return "/" + std::string(300, 'x') + "/"; }
  } long_temp(win::DefaultFileService());
  win::SetFileService(&long_temp);
  struct Restore {
    ~Restore() { win::SetFileService(nullptr); }
  } restore;
  try {
    FileAPI::TempFolderPath();
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), kErrPathFileAccess);
  }
#endif
}

TEST_F(FileApiTest, NewTempFileMakesAFreshOlzFileWithAnExtension) {
  Text folder = WinDir();
  Text a = FileAPI::NewTempFile(folder);
  Text b = FileAPI::NewTempFile(folder);
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  for (const Text& t : {a, b}) {
    EXPECT_EQ(t.rfind(folder + u"OLZ", 0), 0u) << ToUtf8(t);
    Text leaf = t.substr(folder.size());
    EXPECT_NE(leaf.find(u'.'), Text::npos) << ToUtf8(t);
    std::string posix = win::ToPosixPath(ToAnsi(t));
    EXPECT_TRUE(fs::is_regular_file(posix));
    EXPECT_EQ(fs::file_size(posix), 0u);
  }
  EXPECT_EQ(FileAPI::NewTempFile(folder + u"missing\\"), u"");
}

TEST_F(FileApiTest, FolderExistsOnlyForDirectories) {
  fs::create_directory(dir_ + "/sub");
  std::FILE* f = std::fopen((dir_ + "/file.txt").c_str(), "w");
  ASSERT_TRUE(f);
  std::fclose(f);
  Text d = WinDir();
  struct Case {
    Text path;
    bool exists;
  } cases[] = {
      {d + u"sub", true},
      {d + u"sub\\", true},
      {u"  " + d + u"sub\\  ", true},  // blanks trimmed before the "\" is dropped
      {d + u"file.txt", false},
      {d + u"missing", false},
      {u"", false},
      {u"   ", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FileAPI::FolderExists(c.path), win::ToVariantBool(c.exists)) << ToUtf8(c.path);
}

TEST(StripTrailingBackslash, TrimsThenDropsOneBackslash) {
  struct Case {
    Text in, out;
  } cases[] = {
      {u"Z:\\tmp\\a\\", u"Z:\\tmp\\a"},
      {u"Z:\\tmp\\a", u"Z:\\tmp\\a"},
      {u"  a\\  ", u"a"},
      {u"a\\\\", u"a\\"},
      {u"a\\ \\", u"a\\ "},
      {u"\\", u""},
      {u"", u""},
      {u"\ta\\\t", u"\ta\\\t"},  // blanks only, not tabs
  };
  for (const Case& c : cases)
    EXPECT_EQ(FileAPI::StripTrailingBackslash(c.in), c.out) << ToUtf8(c.in);
}

TEST_F(FileApiTest, CreateFolderAppendsOneBackslashToTheCallersText) {
  Text w = WinDir() + u"work";
  FileAPI::CreateFolder(w);
  EXPECT_EQ(w, WinDir() + u"work\\");
  EXPECT_TRUE(fs::is_directory(dir_ + "/work"));

  Text again = w;
  FileAPI::CreateFolder(again);  // exists already: nothing reported, text unchanged
  EXPECT_EQ(again, w);

  Text nested = WinDir() + u"no\\such\\";
  FileAPI::CreateFolder(nested);  // cannot be made: nothing reported either
  EXPECT_EQ(nested, WinDir() + u"no\\such\\");
  EXPECT_FALSE(fs::exists(dir_ + "/no"));
}

}  // namespace
}  // namespace nelvik::zipping
