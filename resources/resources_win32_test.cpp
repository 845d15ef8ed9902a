// The module's own resources on Windows: the version texts the add-in's boxes
// take their title from, and the button bitmaps, which must come back as the
// very files they were compiled from.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "resources/bitmaps.h"
#include "resources/version.h"

namespace nelvik::resources {
namespace {

TEST(VersionResource, GivesTheTextsOfTheVersionInformation) {
  VersionInfo v{};
  ReadVersionResource(v);
  EXPECT_EQ(v.ProductName, u"Nelvik");
  EXPECT_EQ(v.OriginalFilename, u"Nelvik.dll");
  EXPECT_EQ(v.CompanyName, u"Nelvik developers");
  EXPECT_EQ(v.FileDescription, u"Nelvik mail add-in: zips outgoing attachments");
  const Text version = LibraryVersion().FileVersion;
  EXPECT_EQ(v.FileVersion, version);
  EXPECT_EQ(v.ProductVersion, version);
  EXPECT_EQ(LibraryVersion().ProductName, v.ProductName);
}

TEST(BitmapResources, AreTheCommittedFilesByteForByte) {
  for (auto [id, file] : {std::pair{kButtonPicture, "button_picture_101.bmp"},
                          std::pair{kButtonMask, "button_mask_111.bmp"}}) {
    std::ifstream in(std::string(NELVIK_TEST_SOURCE "/resources/") + file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    std::vector<uint8_t> want((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    std::span<const uint8_t> got = FindBitmap(id);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), want) << file;
    // Asked again, the same bytes in the same place.
    EXPECT_EQ(FindBitmap(id).data(), got.data());
  }
  EXPECT_TRUE(FindBitmap(102).empty());
}

}  // namespace
}  // namespace nelvik::resources
