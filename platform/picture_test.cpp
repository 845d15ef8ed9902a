/*
 * Checks pictures by round trip: pixels go in through CreateBitmapPicture and must come back
 * unchanged through ReadBitmapPicture, with type and size read through IPicture. Further tests
 * feed in malformed pixels, objects that are not pictures and pictures that report false types or
 * handles, and follow a bitmap's lifetime through its references. The Windows-only parts compare
 * the library's constants, identifiers and pixel order with the system's own.
 */
#include "platform/picture.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

namespace win {
namespace {

#ifdef _WIN32
// The library declares these numbers itself, so a difference from the system headers stops the
// build here.
static_assert(kPictureTypeBitmap == PICTYPE_BITMAP && kDispPictureHandle == DISPID_PICT_HANDLE &&
              kDispPictureHPal == DISPID_PICT_HPAL && kDispPictureType == DISPID_PICT_TYPE &&
              kDispPictureWidth == DISPID_PICT_WIDTH && kDispPictureHeight == DISPID_PICT_HEIGHT);
#endif

// Three by two, no two pixels alike, so a picture read sideways, upside down
// or with red and blue swapped shows.
const BitmapPixels kSample{3, 2, {0x102030, 0x405060, 0x708090, 0xA0B0C0, 0xD0E0F0, 0x0000FF}};

#ifdef _WIN32
TEST(BitmapPicture, HasTheSystemsInterfaceIdentifiers) {
  EXPECT_TRUE(SameGuid(IidOf<IPicture>(), IID_IPicture));
  EXPECT_TRUE(SameGuid(IidOf<IPictureDisp>(), IID_IPictureDisp));
}
#endif

TEST(BitmapPicture, GivesBackItsPixelsAndItsSizeInHimetric) {
  BitmapPixels with_fourth_byte = kSample;
  // Setting the top byte shows that creation masks it: the comparison below is with the unmodified
  // sample.
  with_fourth_byte.rgb[0] |= 0xFF000000;  // no bitmap keeps it
  ComPtr<IPictureDisp> disp;
  ASSERT_EQ(CreateBitmapPicture(with_fourth_byte, disp.put()), S_OK);
  ComPtr<IPicture> pic = disp.As<IPicture>();
  ASSERT_TRUE(pic);
  SHORT type = 0;
  OLE_XSIZE_HIMETRIC w = 0;
  OLE_YSIZE_HIMETRIC h = 0;
  ASSERT_EQ(pic->get_Type(&type), S_OK);
  ASSERT_EQ(pic->get_Width(&w), S_OK);
  ASSERT_EQ(pic->get_Height(&h), S_OK);
  EXPECT_EQ(type, kPictureTypeBitmap);
  // The expected size is computed from the current resolution, because on Windows that depends on
  // the screen. At 96 pixels to the inch, three pixels give (7620 + 48) / 96 = 79.
  EXPECT_EQ(w, PixelsToHimetric(3, ScreenDpiX()));
  EXPECT_EQ(h, PixelsToHimetric(2, ScreenDpiY()));
  // 16 * 2540 = 40640, plus 48 for rounding is 40688, and divided by 96 that gives 423.
  EXPECT_EQ(PixelsToHimetric(16, 96), 423);

  BitmapPixels back;
  // The limit of 3 equals the width, so this also shows that the limit itself is allowed.
  ASSERT_EQ(ReadBitmapPicture(disp.get(), 3, &back), S_OK);
  EXPECT_EQ(back.width, 3);
  EXPECT_EQ(back.height, 2);
  EXPECT_EQ(back.rgb, kSample.rgb);
  EXPECT_EQ(ReadBitmapPicture(disp.get(), 2, &back), E_INVALIDARG);  // wider than asked for

#ifdef _WIN32
  // The system draws the bitmap the same way up: GetPixel's top left is the
  // first pixel, in COLORREF's blue-green-red order.
  OLE_HANDLE handle = 0;
  ASSERT_EQ(pic->get_Handle(&handle), S_OK);
  HDC dc = CreateCompatibleDC(nullptr);
  // A bitmap can be read through a device context only while selected into it. The old object is
  // put back before the context is deleted.
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HBITMAP>(static_cast<UINT_PTR>(handle)));
  EXPECT_EQ(::GetPixel(dc, 0, 0), RGB(0x10, 0x20, 0x30));
  EXPECT_EQ(::GetPixel(dc, 2, 0), RGB(0x70, 0x80, 0x90));
  // Column 2 of row 1 is index 1 * 3 + 2 = 5, the last sample value, pure blue.
  EXPECT_EQ(::GetPixel(dc, 2, 1), RGB(0x00, 0x00, 0xFF));
  SelectObject(dc, old);
  DeleteDC(dc);
#endif
}

// Each row of `bad` breaks a condition of MakesABitmap; "too wide" has a matching number of
// values, so only the limit of 16384 on a side can refuse it.
TEST(BitmapPicture, RefusesWhatMakesNoBitmapOrIsNoBitmapPicture) {
  const struct {
    const char* what;
    BitmapPixels pixels;
  } bad[] = {
      {"no pixels", {0, 0, {}}},
      {"negative height", {1, -1, {0}}},
      {"too few values", {2, 2, {0, 0, 0}}},
      {"too many values", {1, 1, {0, 0}}},
      {"too wide", {(1 << 14) + 1, 1, std::vector<uint32_t>((1 << 14) + 1)}},
  };
  for (const auto& b : bad) {
    ComPtr<IPictureDisp> p;
    EXPECT_EQ(CreateBitmapPicture(b.pixels, p.put()), E_INVALIDARG) << b.what;
    // A refusal must also leave the caller's pointer null.
    EXPECT_FALSE(p) << b.what;
  }
  EXPECT_EQ(CreateBitmapPicture(kSample, nullptr), E_POINTER);

  // An object that is not a picture.
  ComPtr<IPictureDisp> real;
  ASSERT_EQ(CreateBitmapPicture(kSample, real.put()), S_OK);
  // Implements IUnknown alone, so asking it for IPicture fails.
  struct NotAPicture : ComObject<IUnknown> {};
  auto other = MakeCom<NotAPicture>();
  BitmapPixels out;
  EXPECT_EQ(ReadBitmapPicture(other.get(), 256, &out), E_NOINTERFACE);
  EXPECT_EQ(ReadBitmapPicture(nullptr, 256, &out), E_NOINTERFACE);
  EXPECT_EQ(ReadBitmapPicture(real.get(), 256, nullptr), E_POINTER);

  // A picture of someone else's, saying what it likes about itself: only a
  // bitmap picture whose handle names a live bitmap is read.
  OLE_HANDLE gone = 0;
  {
    // The picture is released at the end of this block, which leaves `gone` holding the number of
    // a deleted bitmap.
    ComPtr<IPictureDisp> p;
    ASSERT_EQ(CreateBitmapPicture(kSample, p.put()), S_OK);
    ASSERT_EQ(p.As<IPicture>()->get_Handle(&gone), S_OK);
  }
  // The type is checked before the handle is asked for, so the icon gives a type mismatch, while
  // the three false handles pass that check and fail at the lookup.
  const struct {
    const char* what;
    SHORT type;
    OLE_HANDLE handle;
    HRESULT read;
  } claims[] = {
      {"an icon", 3, 0, DISP_E_TYPEMISMATCH},
      {"no handle", kPictureTypeBitmap, 0, E_INVALIDARG},
      {"a deleted bitmap", kPictureTypeBitmap, gone, E_INVALIDARG},
      {"a made-up handle", kPictureTypeBitmap, 0x7FFF0123, E_INVALIDARG},
  };
  for (const auto& c : claims) {
    // Only get_Type and get_Handle give real answers, since reading a picture relies on just those
    // two.
    struct Claimed final : ComObject<IPicture> {
      SHORT type;
      OLE_HANDLE handle;
      Claimed(SHORT t, OLE_HANDLE h) : type(t), handle(h) {}
      HRESULT STDMETHODCALLTYPE get_Handle(OLE_HANDLE* h) override { return *h = handle, S_OK; }
      HRESULT STDMETHODCALLTYPE get_hPal(OLE_HANDLE*) override { return E_NOTIMPL; }
      HRESULT STDMETHODCALLTYPE get_Type(SHORT* t) override { return *t = type, S_OK; }
      HRESULT STDMETHODCALLTYPE get_Width(OLE_XSIZE_HIMETRIC*) override { return E_NOTIMPL; }
      HRESULT STDMETHODCALLTYPE get_Height(OLE_YSIZE_HIMETRIC*) override { return E_NOTIMPL; }
      HRESULT STDMETHODCALLTYPE Render(HDC, LONG, LONG, LONG, LONG, OLE_XPOS_HIMETRIC,
                                       OLE_YPOS_HIMETRIC, OLE_XSIZE_HIMETRIC, OLE_YSIZE_HIMETRIC,
                                       LPCRECT) override {
        return E_NOTIMPL;
      }
      HRESULT STDMETHODCALLTYPE set_hPal(OLE_HANDLE) override { return E_NOTIMPL; }
      HRESULT STDMETHODCALLTYPE get_CurDC(HDC*) override { return E_NOTIMPL; }
      HRESULT STDMETHODCALLTYPE SelectPicture(HDC, HDC*, OLE_HANDLE*) override { return E_NOTIMPL; }
      HRESULT STDMETHODCALLTYPE get_KeepOriginalFormat(BOOL*) override { return E_NOTIMPL; }
      HRESULT STDMETHODCALLTYPE put_KeepOriginalFormat(BOOL) override { return E_NOTIMPL; }
      HRESULT STDMETHODCALLTYPE PictureChanged() override { return E_NOTIMPL; }
      HRESULT STDMETHODCALLTYPE SaveAsFile(IStream*, BOOL, LONG*) override { return E_NOTIMPL; }
      HRESULT STDMETHODCALLTYPE get_Attributes(DWORD*) override { return E_NOTIMPL; }
    };
    auto claimed = MakeCom<Claimed>(c.type, c.handle);
    EXPECT_EQ(ReadBitmapPicture(claimed.get(), 256, &out), c.read) << c.what;
  }
}

// The bitmap lives exactly as long as the picture owning it.
TEST(BitmapPicture, TheBitmapGoesWithTheLastReference) {
  // Counts are compared with this starting value, as other pictures may be alive in the same
  // process.
  const size_t before = LiveBitmapPictures();
  OLE_HANDLE handle = 0;
  {
    ComPtr<IPictureDisp> disp;
    ASSERT_EQ(CreateBitmapPicture(kSample, disp.put()), S_OK);
    ASSERT_EQ(disp.As<IPicture>()->get_Handle(&handle), S_OK);
    ComPtr<IPictureDisp> second = disp;
    // One of two references goes; the bitmap must survive until `second` leaves the block.
    disp.reset();
    EXPECT_TRUE(BitmapAlive(handle));
    EXPECT_EQ(LiveBitmapPictures(), before + 1);
  }
  EXPECT_FALSE(BitmapAlive(handle));
  EXPECT_EQ(LiveBitmapPictures(), before);
  // Zero never names a bitmap.
  EXPECT_FALSE(BitmapAlive(0));
}

}  // namespace
}  // namespace win
