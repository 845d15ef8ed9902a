// The module's own resources on Windows: the version texts the add-in's boxes
// take their title from, and the button bitmaps, which must come back as the
// very files they were compiled from; and each shipped binary's own version
// information, as the file's properties show it.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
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

// The version information of the file at `path`, read by the system as
// Explorer reads it: the fixed part and the texts of the first translation.
struct FileVersion {
  VS_FIXEDFILEINFO fixed{};
  std::map<std::wstring, std::wstring> texts;
};

FileVersion ReadFileVersion(const std::wstring& path) {
  FileVersion out;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  if (size == 0) return out;
  std::vector<uint8_t> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return out;
  void* p = nullptr;
  UINT n = 0;
  if (VerQueryValueW(data.data(), L"\\", &p, &n) && n >= sizeof out.fixed)
    out.fixed = *static_cast<VS_FIXEDFILEINFO*>(p);
  for (const wchar_t* name :
       {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName", L"LegalCopyright",
        L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (VerQueryValueW(data.data(), key.c_str(), &p, &n) && n > 0)
      out.texts[name] = std::wstring(static_cast<const wchar_t*>(p), n - 1);
  }
  return out;
}

TEST(VersionResource, EachShippedBinaryCarriesItsOwnUnderOnePublisher) {
  const std::wstring bin = L"" NELVIK_TEST_BIN L"/";
  const std::wstring version(LibraryVersion().FileVersion.begin(),
                             LibraryVersion().FileVersion.end());
  struct Case {
    const wchar_t* file;
    const wchar_t* internal_name;
    DWORD type;
  };
  std::set<std::wstring> descriptions;
  for (const Case& c :
       {Case{L"Nelvik.dll", L"Nelvik", VFT_DLL}, Case{L"Dorrin.dll", L"Dorrin", VFT_DLL},
        Case{L"nelvik.exe", L"nelvik", VFT_APP}}) {
    SCOPED_TRACE(std::string(c.file, c.file + wcslen(c.file)));
    FileVersion v = ReadFileVersion(bin + c.file);
    EXPECT_EQ(v.fixed.dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(v.fixed.dwFileType, c.type);
    EXPECT_EQ(v.texts[L"OriginalFilename"], c.file);
    EXPECT_EQ(v.texts[L"InternalName"], c.internal_name);
    EXPECT_EQ(v.texts[L"CompanyName"], L"Nelvik developers");
    EXPECT_EQ(v.texts[L"LegalCopyright"], L"Copyright (C) 2026-2027 Nelvik developers");
    EXPECT_EQ(v.texts[L"ProductName"], L"Nelvik");
    EXPECT_EQ(v.texts[L"FileVersion"], version);
    EXPECT_EQ(v.texts[L"ProductVersion"], version);
    descriptions.insert(v.texts[L"FileDescription"]);
  }
  EXPECT_EQ(descriptions.size(), 3u);  // each says what it is
}

}  // namespace
}  // namespace nelvik::resources
