#include "zipping/archive_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace nelvik::zipping {
namespace {

namespace fs = std::filesystem;

class ArchiveCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nelvik-check-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes an archive of (name, content) entries; a name ending in "/" is a folder.
  Text Make(const std::string& leaf,
            const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string path = dir_ + "/" + leaf;
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_TRUE(z);
    for (const auto& [name, content] : entries) {
      if (name.ends_with("/")) {
        zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
        continue;
      }
      zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
      zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    EXPECT_EQ(zip_close(z), 0);
    return FromAnsi(win::ToWindowsPath(path));
  }
  Text Write(const std::string& leaf, const std::string& bytes) {
    std::ofstream(dir_ + "/" + leaf, std::ios::binary) << bytes;
    return FromAnsi(win::ToWindowsPath(dir_ + "/" + leaf));
  }

  std::string dir_;
};

TEST_F(ArchiveCheckTest, OnlyTheOneExpectedEntryPasses) {
  const std::string data(5000, 'd');
  Text good = Make("good.zip", {{"report.doc", data}});
  EXPECT_TRUE(ArchiveHoldsOnly(good, u"report.doc", data.size()));
  EXPECT_TRUE(
      ArchiveHoldsOnly(Make("u.zip", {{"Übersicht.pdf", data}}), u"Übersicht.pdf", data.size()));

  struct Case {
    const char* why;
    Text path;
    Text name;
    uint64_t size;
  } bad[] = {
      {"other name", good, u"report.xls", data.size()},
      {"name differs in case", good, u"REPORT.doc", data.size()},
      {"other size", good, u"report.doc", data.size() - 1},
      {"folder part kept", Make("dir.zip", {{"1/report.doc", data}}), u"report.doc", data.size()},
      {"two entries", Make("two.zip", {{"report.doc", data}, {"x.txt", "x"}}), u"report.doc",
       data.size()},
      {"a folder entry too", Make("d.zip", {{"sub/", ""}, {"report.doc", data}}), u"report.doc",
       data.size()},
      {"empty archive", Write("empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0')),
       u"report.doc", data.size()},
      {"not a zip", Write("junk.zip", std::string(4000, 'j')), u"report.doc", data.size()},
      {"empty file", Write("zero.zip", ""), u"report.doc", data.size()},
      {"missing", FromAnsi(win::ToWindowsPath(dir_ + "/none.zip")), u"report.doc", data.size()},
  };
  for (const Case& c : bad) EXPECT_FALSE(ArchiveHoldsOnly(c.path, c.name, c.size)) << c.why;
}

TEST_F(ArchiveCheckTest, ATruncatedArchiveFails) {
  const std::string data(100000, 'd');
  Text path = Make("cut.zip", {{"big.bin", data}});
  std::string posix = win::ToPosixPath(ToAnsi(path));
  fs::resize_file(posix, fs::file_size(posix) / 2);
  EXPECT_FALSE(ArchiveHoldsOnly(path, u"big.bin", data.size()));
}

}  // namespace
}  // namespace nelvik::zipping
