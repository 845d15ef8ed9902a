/*
 * Checks the button bitmaps, the decoder and the picture objects made from them. The resource
 * tests look at the real artwork, while the decoder tests build a tiny file with SmallBmp and
 * damage it one field at a time. The LoadResPicture tests then read the system's objects back,
 * through IPicture and by dispatch, and compare them with what DecodeBmp gives for the same
 * resource.
 */
#include "addin/picture.h"

#include <gtest/gtest.h>

#include <map>

#include "addin/module.h"
#include "resources/bitmaps.h"

namespace nelvik::addin {
namespace {

constexpr uint32_t kMagenta = 0xFF00FF, kWhite = 0xFFFFFF, kBlack = 0x000000;

// Gives 0 when nothing is thrown; an exception of another type passes through and fails the test.
int32_t ErrorOf(auto&& f) {
  try {
    f();
  } catch (const RuntimeError& e) {
    return e.number();
  }
  return 0;
}

TEST(ButtonBitmaps, AreSixteenSquareTwentyFourBitFiles) {
  for (int id : {resources::kButtonPicture, resources::kButtonMask}) {
    std::span<const uint8_t> f = resources::FindBitmap(id);
    // 54 is the 14-byte file header plus the 40-byte info header; stopping here keeps the indexing
    // below inside the file.
    ASSERT_GT(f.size(), 54u) << id;
    EXPECT_EQ(f[0], 'B');
    EXPECT_EQ(f[28], 24) << "bits per pixel of " << id;
    Bitmap b = DecodeBmp(f);
    EXPECT_EQ(b.width, 16);
    EXPECT_EQ(b.height, 16);
  }
  // The last check of GivesSystemBitmapPicturesOfTheResources relies on 102 being absent to get
  // error 326.
  EXPECT_TRUE(resources::FindBitmap(102).empty());
}

// The mask must be white exactly where the picture shows its background, or
// the button shows magenta fringes or loses part of its drawing.
TEST(ButtonBitmaps, MaskIsWhiteExactlyOnTheMagentaBackground) {
  Bitmap pic = DecodeBmp(resources::FindBitmap(resources::kButtonPicture));
  Bitmap mask = DecodeBmp(resources::FindBitmap(resources::kButtonMask));
  ASSERT_EQ(pic.rgb.size(), mask.rgb.size());
  int background = 0;
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) {
      bool magenta = pic.at(x, y) == kMagenta;
      background += magenta;
      EXPECT_EQ(mask.at(x, y), magenta ? kWhite : kBlack) << "at " << x << "," << y;
    }
  // Of 16 * 16 = 256 pixels some must be background and some drawing; a picture without magenta
  // and an all-black mask would pass the loop above.
  EXPECT_GT(background, 0);
  EXPECT_LT(background, 256);
}

// A yellow envelope below, a blue arrow coming down from the top edge into it.
TEST(ButtonBitmaps, PictureShowsABlueArrowDownIntoAYellowEnvelope) {
  Bitmap pic = DecodeBmp(resources::FindBitmap(resources::kButtonPicture));
  // Neither test accepts the magenta background: its blue of 0xFF is too high for yellow, its red
  // of 0xFF too high for blue.
  auto is_yellow = [](uint32_t p) {
    return (p >> 16) > 0xC0 && ((p >> 8) & 0xFF) > 0xC0 && (p & 0xFF) < 0x40;
  };
  auto is_blue = [](uint32_t p) { return (p >> 16) < 0x40 && (p & 0xFF) > 0xC0; };
  int first_yellow_row = -1, last_blue_row = -1;
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t x = 0; x < 16; ++x) {
      // The first yellow row is set once and the last blue row is overwritten at each hit; both
      // stay -1 when the colour is missing.
      if (is_yellow(pic.at(x, y)) && first_yellow_row < 0) first_yellow_row = y;
      if (is_blue(pic.at(x, y))) last_blue_row = y;
    }
  bool blue_on_top_row = false;
  // Row 1, just under the edge, is the one examined, so the yellow must start below it.
  for (int32_t x = 0; x < 16; ++x) blue_on_top_row |= is_blue(pic.at(x, 1));
  EXPECT_TRUE(blue_on_top_row);
  ASSERT_GT(first_yellow_row, 1);
  EXPECT_GT(last_blue_row, first_yellow_row) << "the arrow ends inside the envelope";
  EXPECT_EQ(pic.at(0, 0), kMagenta);
}

// 3 x 2 pixels: 9 bytes a row, padded to 12.
std::vector<uint8_t> SmallBmp(int32_t height_field) {
  // Two rows of 12 bytes follow the 54 header bytes, 78 in all. Fields not set below stay zero,
  // among them the compression.
  std::vector<uint8_t> f(54 + 24, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  f[0] = 'B';
  f[1] = 'M';
  put32(2, static_cast<uint32_t>(f.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, 3);
  // A height of -2 is stored as 0xFFFFFFFE, which DecodeBmp casts back to -2.
  put32(22, static_cast<uint32_t>(height_field));
  f[26] = 1;
  f[28] = 24;
  const uint32_t stored[2][3] = {{0x112233, 0x445566, 0x778899}, {0xAABBCC, 0xDDEEFF, 0x010203}};
  for (int row = 0; row < 2; ++row)
    for (int x = 0; x < 3; ++x) {
      // Row 1, x 2 lands at 54 + 12 + 6 = 72.
      size_t p = 54 + row * 12 + x * 3;
      f[p] = stored[row][x] & 0xFF;
      f[p + 1] = (stored[row][x] >> 8) & 0xFF;
      f[p + 2] = stored[row][x] >> 16;
    }
  // Byte 63 is where the second row would start if the padding were ignored, so a wrong stride
  // shows up as a wrong pixel.
  f[54 + 9] = 0xEE;  // padding bytes are not pixels
  return f;
}

TEST(DecodeBmp, ReadsPaddedRowsInEitherOrder) {
  Bitmap up = DecodeBmp(SmallBmp(2));  // bottom-up: the first stored row is the bottom one
  ASSERT_EQ(up.width, 3);
  ASSERT_EQ(up.height, 2);
  EXPECT_EQ(up.at(0, 1), 0x112233u);
  EXPECT_EQ(up.at(2, 1), 0x778899u);
  EXPECT_EQ(up.at(0, 0), 0xAABBCCu);
  EXPECT_EQ(up.at(2, 0), 0x010203u);
  // The pixel bytes are the same as before; the sign of the height alone turns the picture over.
  Bitmap down = DecodeBmp(SmallBmp(-2));
  EXPECT_EQ(down.at(0, 0), 0x112233u);
  EXPECT_EQ(down.at(2, 1), 0x010203u);
}

TEST(DecodeBmp, RejectsWhatItCannotReadWithoutReadingPastTheEnd) {
  // Each changed file starts out valid, so the one edit is what gets it refused.
  auto with = [](auto change) {
    std::vector<uint8_t> f = SmallBmp(2);
    change(f);
    return f;
  };
  // The edits set single bytes of little-endian fields. f[11] = 0x10 makes the pixel offset 54 +
  // 4096 = 4150 in a 78-byte file, f[15] = 0x10 makes the info header 4136 bytes, and f[25] = 0x80
  // makes the height 0x80000000. Dropping one byte leaves 23 of the 24 pixel bytes.
  const std::map<std::string, std::vector<uint8_t>> bad = {
      {"empty", {}},
      {"not BM", with([](auto& f) { f[0] = 'X'; })},
      {"truncated pixels", with([](auto& f) { f.resize(f.size() - 1); })},
      {"8 bits per pixel", with([](auto& f) { f[28] = 8; })},
      {"compressed", with([](auto& f) { f[30] = 1; })},
      {"pixels offset past the end", with([](auto& f) { f[11] = 0x10; })},
      {"info header larger than the file", with([](auto& f) { f[15] = 0x10; })},
      {"zero width", with([](auto& f) { f[18] = 0; })},
      {"huge width", with([](auto& f) { f[21] = 0x40; })},
      {"most negative height", with([](auto& f) { f[22] = f[23] = f[24] = 0, f[25] = 0x80; })},
  };
  for (const auto& [what, file] : bad)
    EXPECT_EQ(ErrorOf([&] { DecodeBmp(file); }), kErrInvalidPicture) << what;
}

// The button's pictures are the system's bitmap pictures, showing the
// resources pixel for pixel, with their size in HIMETRIC as pictures give it.
TEST(LoadResPicture, GivesSystemBitmapPicturesOfTheResources) {
  const win::LONG himetric_w = win::PixelsToHimetric(16, win::ScreenDpiX());
  const win::LONG himetric_h = win::PixelsToHimetric(16, win::ScreenDpiY());
  // At 96 dots per inch this is 16 * 2540 / 96 = 423; the margin admits roughly 66 to 182 dots per
  // inch.
  EXPECT_NEAR(himetric_w, 423, 200);  // 16 pixels at ordinary screen resolutions
  for (int id : {resources::kButtonPicture, resources::kButtonMask}) {
    win::ComPtr<host::IPictureDisp> disp = LoadResPicture(id);
    auto pic = disp.As<host::IPicture>();
    ASSERT_TRUE(pic) << id;
    short type = 0;
    win::LONG w = 0, h = 0;
    ASSERT_EQ(pic->get_Type(&type), win::S_OK);
    ASSERT_EQ(pic->get_Width(&w), win::S_OK);
    ASSERT_EQ(pic->get_Height(&h), win::S_OK);
    EXPECT_EQ(type, win::kPictureTypeBitmap);
    EXPECT_EQ(w, himetric_w);
    EXPECT_EQ(h, himetric_h);

    win::BitmapPixels shown;
    ASSERT_EQ(win::ReadBitmapPicture(disp.get(), 256, &shown), win::S_OK) << id;
    // The expected pixels come from DecodeBmp as well, so this checks the trip through the
    // system's object; the SmallBmp tests check the decoding itself.
    Bitmap expected = DecodeBmp(resources::FindBitmap(id));
    EXPECT_EQ(shown.width, 16);
    EXPECT_EQ(shown.height, 16);
    EXPECT_EQ(shown.rgb, expected.rgb) << id;

    // By name, as late-bound callers ask.
    EXPECT_EQ(GetProperty(disp.get(), u"type").ToI4(), win::kPictureTypeBitmap);
    EXPECT_EQ(GetProperty(disp.get(), u"Width").ToI4(), himetric_w);
  }
  EXPECT_EQ(ErrorOf([] { LoadResPicture(102); }), kErrResourceNotFound);
}

// Callers that know a picture's members by their published identifiers get
// the same answers as through IPicture.
TEST(LoadResPicture, AnswersByThePublishedDispatchIdentifiers) {
  win::ComPtr<host::IPictureDisp> disp = LoadResPicture(resources::kButtonPicture);
  auto pic = disp.As<host::IPicture>();
  ASSERT_TRUE(pic);
  win::OLE_HANDLE handle = 0;
  win::LONG w = 0, h = 0;
  ASSERT_EQ(pic->get_Handle(&handle), win::S_OK);
  ASSERT_EQ(pic->get_Width(&w), win::S_OK);
  ASSERT_EQ(pic->get_Height(&h), win::S_OK);
  // Handle, width and height were read through IPicture above, so the loop compares two routes to
  // the same values.
  const struct {
    const char16_t* name;
    win::DISPID id;
    int32_t value;
  } published[] = {{u"Handle", 0, static_cast<int32_t>(handle)},
                   {u"Type", 3, 1},
                   {u"Width", 4, w},
                   {u"Height", 5, h}};
  for (const auto& p : published) {
    win::LPOLESTR names[] = {const_cast<win::LPOLESTR>(win::AsOle(p.name))};
    // Starts at -1, which matches no entry; starting at 0 would let an unwritten result pass for
    // Handle.
    win::DISPID id = -1;
    ASSERT_EQ(disp->GetIDsOfNames(win::kNullIid, names, 1, win::LOCALE_USER_DEFAULT, &id),
              win::S_OK);
    EXPECT_EQ(id, p.id) << ToUtf8(p.name);
    win::DISPPARAMS none{};
    win::Variant result;
    // Invokes with the published number, not the id just looked up, as a caller that skips the
    // name lookup would.
    ASSERT_EQ(disp->Invoke(p.id, win::kNullIid, win::LOCALE_USER_DEFAULT, win::DISPATCH_PROPERTYGET,
                           &none, result.put(), nullptr, nullptr),
              win::S_OK);
    EXPECT_EQ(result.ToI4(), p.value) << p.id;
  }
  EXPECT_NE(handle, 0u);
}

// Each picture owns its bitmap: the bitmap goes with the picture, however
// many are made, and the pictures are not the library's objects.
TEST(LoadResPicture, PicturesDeleteTheirBitmapsAndHoldNothingOfTheLibrary) {
  // Compared with a starting count, not zero, so objects alive from elsewhere do not matter.
  long before = LiveObjects();
  for (int i = 0; i < 100; ++i) {
    for (int id : {resources::kButtonPicture, resources::kButtonMask}) {
      win::OLE_HANDLE handle = 0;
      {
        // The inner scope releases the picture before the last check, while the handle's number
        // outlives it.
        win::ComPtr<host::IPictureDisp> disp = LoadResPicture(id);
        ASSERT_EQ(disp.As<host::IPicture>()->get_Handle(&handle), win::S_OK);
        // Shows the handle was live first, so that its being gone afterwards means the bitmap was
        // deleted.
        ASSERT_TRUE(win::BitmapAlive(handle)) << i;
        EXPECT_EQ(LiveObjects(), before);
      }
      ASSERT_FALSE(win::BitmapAlive(handle)) << "picture " << i << " of resource " << id;
    }
  }
}

}  // namespace
}  // namespace nelvik::addin
