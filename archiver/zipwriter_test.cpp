// The writer's last step: what it renames over, looked at where it renames.
#include "archiver/zipwriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace nelvik::archiver {
namespace {

namespace fs = std::filesystem;

class ZipWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nelvik-zipwriter-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  size_t Files() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  fs::path dir_;
};

// Whatever is at the final name when the writer commits, not when it began,
// decides: something put there meanwhile that is not a regular file stays,
// the commit fails and the writer's file goes.
TEST_F(ZipWriterTest, CommitReplacesOnlyARegularFileOrNothing) {
  struct Case {
    const char* name;
    void (*put)(const fs::path&);  // what appears at the final name while writing
    bool committed;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, true},
      {"regular file",
       [](const fs::path& p) {
         std::ofstream(p) << "old";
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
       },
       true},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(0, ::mkfifo(p.c_str(), 0600)); }, false},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"symbolic link", [](const fs::path& p) { fs::create_symlink("elsewhere", p); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path final = dir_ / (std::string(c.name) + ".zip");
    {
      ZipWriter writer(final.string());
      writer.AddFolder(EntryMeta{"d/", 0, 040755});
      c.put(final);
      struct stat before {};
      bool existed = ::lstat(final.c_str(), &before) == 0;
      if (c.committed) {
        writer.Commit();
        struct stat after {};
        ASSERT_EQ(0, ::lstat(final.c_str(), &after));
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_GT(fs::file_size(final), 22u);  // the archive, not the old bytes
        if (existed) {
          EXPECT_EQ(before.st_mode, after.st_mode);  // a private file stays private
        }
      } else {
        EXPECT_THROW(writer.Commit(), NotAFileError);
        struct stat after {};
        ASSERT_EQ(0, ::lstat(final.c_str(), &after));
        ASSERT_TRUE(existed);
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(before.st_mode, after.st_mode);
      }
    }
    fs::remove_all(final);
    EXPECT_EQ(0u, Files()) << "the writer's file is left";
  }
}

}  // namespace
}  // namespace nelvik::archiver
