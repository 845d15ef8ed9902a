/*
 * Builds small archives with libzip in a fresh folder and asks ArchiveHoldsCopy whether each holds
 * a given file. Sound archives must pass first, so that a later refusal can be put down to the one
 * thing changed. The changes cover the names, the number of entries, the recorded size and CRC-32,
 * the stored data itself and the end of the file.
 */
#include "zipping/archive_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/testing/temp_folder.h"

namespace nelvik::zipping {
namespace {

namespace fs = std::filesystem;

class ArchiveCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestFolder("nelvik-check-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes an archive of (name, content) entries; a name ending in "/" is a folder.
  Text Make(const std::string& leaf,
            const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string path = dir_ + "/" + leaf;
    int err = 0;
    // ZIP_TRUNCATE discards an archive of the same name, which matters where a test makes
    // hello.zip twice.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_TRUE(z);
    for (const auto& [name, content] : entries) {
      if (name.ends_with("/")) {
        zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
        continue;
      }
      // libzip keeps a pointer to the content and reads it only in zip_close, so `entries` has to
      // stay alive until then. The final 0 leaves the memory with the caller.
      zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
      zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    EXPECT_EQ(zip_close(z), 0);
    return FromAnsi(win::ToWindowsPath(path));
  }
  // The unnamed stream is closed within its statement, so the file is complete when the path is
  // returned.
  Text Write(const std::string& leaf, const std::string& bytes) {
    std::ofstream(dir_ + "/" + leaf, std::ios::binary) << bytes;
    return FromAnsi(win::ToWindowsPath(dir_ + "/" + leaf));
  }

  std::string dir_;
};

TEST_F(ArchiveCheckTest, OnlyTheOneEntryWithTheCopysBytesPasses) {
  const std::string data(5000, 'd');
  std::string other = data;
  other[2500] = 'e';  // same size, one byte changed
  Text copy = Write("report.doc", data);
  Text good = Make("good.zip", {{"report.doc", data}});
  EXPECT_TRUE(ArchiveHoldsCopy(good, u"report.doc", copy));
  // The copy is still report.doc here: only the entry's name is compared with the argument, never
  // the copy's own file name.
  EXPECT_TRUE(ArchiveHoldsCopy(Make("u.zip", {{"Übersicht.pdf", data}}), u"Übersicht.pdf", copy));
  Text empty = Write("empty.txt", "");
  EXPECT_TRUE(ArchiveHoldsCopy(Make("e.zip", {{"empty.txt", ""}}), u"empty.txt", empty));
  // An archive whose own name is not ASCII (in the ANSI code page on Windows).
  Text moved = FromAnsi(win::ToWindowsPath(dir_)) + u"\\\u00dcbersicht.zip";
  // Renaming through ToAnsi gives the file the same narrow name that ArchiveHoldsCopy derives from
  // `moved`.
  ASSERT_EQ(std::rename(win::ToPosixPath(ToAnsi(Make("plain.zip", {{"report.doc", data}}))).c_str(),
                        win::ToPosixPath(ToAnsi(moved)).c_str()),
            0);
  EXPECT_TRUE(ArchiveHoldsCopy(moved, u"report.doc", copy));

  // Each row departs from a passing call in one respect. short.doc has 4999 bytes against 5000,
  // while flip.zip agrees in size and is consistent in itself, so only its CRC-32 gives it away. A
  // folder counts as an entry, making two. The empty archive is a bare 22-byte end record, 4 bytes
  // of signature and 18 zeros.
  struct Case {
    const char* why;
    Text path;
    Text name;
    Text copy;
  } bad[] = {
      {"other name", good, u"report.xls", copy},
      {"name differs in case", good, u"REPORT.doc", copy},
      {"other size", good, u"report.doc", Write("short.doc", data.substr(1))},
      {"one byte differs", Make("flip.zip", {{"report.doc", other}}), u"report.doc", copy},
      {"copy missing", good, u"report.doc", FromAnsi(win::ToWindowsPath(dir_ + "/gone.doc"))},
      {"folder part kept", Make("dir.zip", {{"1/report.doc", data}}), u"report.doc", copy},
      {"two entries", Make("two.zip", {{"report.doc", data}, {"x.txt", "x"}}), u"report.doc", copy},
      {"a folder entry too", Make("d.zip", {{"sub/", ""}, {"report.doc", data}}), u"report.doc",
       copy},
      {"empty archive", Write("empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0')),
       u"report.doc", copy},
      {"not a zip", Write("junk.zip", std::string(4000, 'j')), u"report.doc", copy},
      {"empty file", Write("zero.zip", ""), u"report.doc", copy},
      {"missing", FromAnsi(win::ToWindowsPath(dir_ + "/none.zip")), u"report.doc", copy},
  };
  for (const Case& c : bad) EXPECT_FALSE(ArchiveHoldsCopy(c.path, c.name, c.copy)) << c.why;
}

// The directory can tell the truth about the copy while the data does not:
// only reading the data back shows it.
TEST_F(ArchiveCheckTest, DataThatDisagreesWithItsRecordedCrcFails) {
  const std::string data = "hello, a stored entry";
  Text copy = Write("hello.txt", data);
  for (bool deflated : {false, true}) {
    SCOPED_TRACE(deflated ? "deflated" : "stored");
    Text path = Make("hello.zip", {{"hello.txt", data}});
    std::string posix = win::ToPosixPath(ToAnsi(path));
    // Only the stored case fixes the method; the other keeps whatever libzip chose by default.
    if (!deflated) {
      int err = 0;
      zip_t* z = zip_open(posix.c_str(), 0, &err);
      ASSERT_TRUE(z);
      ASSERT_EQ(zip_set_file_compression(z, 0, ZIP_CM_STORE, 0), 0);
      ASSERT_EQ(zip_close(z), 0);
    }
    // Shows that the archive passes before the damage, so the refusal below comes from the flipped
    // bit.
    ASSERT_TRUE(ArchiveHoldsCopy(path, u"hello.txt", copy));
    // The entry's data follows the 30-byte local header, its name and extra field.
    std::fstream f(posix, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char header[30] = {};
    f.read(reinterpret_cast<char*>(header), 30);
    // Bytes 26-27 and 28-29 hold the lengths of the name and the extra field, low byte first. With
    // the 9 letters of hello.txt and no extra field this gives 30 + 9 + 0 + 2 = 41, the third data
    // byte; when stored, its 'l' turns into 'm'.
    std::streamoff at = 30 + (header[26] | header[27] << 8) + (header[28] | header[29] << 8) + 2;
    char byte = 0;
    f.seekg(at);
    f.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x01);
    // A file stream needs a seek between reading and writing, and the read has moved the position
    // past the byte.
    f.seekp(at);
    f.write(&byte, 1);
    // Closing flushes the changed byte, which the check must find on disk.
    f.close();
    EXPECT_FALSE(ArchiveHoldsCopy(path, u"hello.txt", copy));
  }
}

TEST_F(ArchiveCheckTest, ATruncatedArchiveFails) {
  const std::string data(100000, 'd');
  Text copy = Write("big.bin", data);
  Text path = Make("cut.zip", {{"big.bin", data}});
  std::string posix = win::ToPosixPath(ToAnsi(path));
  // A ZIP file ends with the record that locates its directory, so cutting it in half removes that
  // record and the archive no longer opens.
  fs::resize_file(posix, fs::file_size(posix) / 2);
  EXPECT_FALSE(ArchiveHoldsCopy(path, u"big.bin", copy));
}

}  // namespace
}  // namespace nelvik::zipping
