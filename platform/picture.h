// OLE picture objects: the system's IPicture and IPictureDisp, made from
// pixels and read back as pixels.
//
// On Windows these are the system's own: a picture is made with
// OleCreatePictureIndirect over a new bitmap it owns, and read through
// IPicture::get_Handle and GetDIBits. Elsewhere the interfaces are declared
// here with the same identifiers, vtable order and dispatch identifiers, and
// this library stands in for the system: a bitmap handle names pixels it
// keeps until the picture owning the handle goes.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/com.h"

namespace win {

#ifdef _WIN32
using ::HDC;
using ::IPicture;
using ::IPictureDisp;
using ::IStream;
using ::LPCRECT;
using ::OLE_HANDLE;
using ::OLE_XPOS_HIMETRIC;
using ::OLE_XSIZE_HIMETRIC;
using ::OLE_YPOS_HIMETRIC;
using ::OLE_YSIZE_HIMETRIC;
#else
using OLE_HANDLE = UINT;
using OLE_XPOS_HIMETRIC = LONG;
using OLE_YPOS_HIMETRIC = LONG;
using OLE_XSIZE_HIMETRIC = LONG;
using OLE_YSIZE_HIMETRIC = LONG;
using HDC = void*;
struct RECT {
  LONG left, top, right, bottom;
};
using LPCRECT = const RECT*;
struct IStream;

struct IPicture : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Handle(OLE_HANDLE* handle) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_hPal(OLE_HANDLE* palette) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Type(SHORT* type) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Width(OLE_XSIZE_HIMETRIC* width) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Height(OLE_YSIZE_HIMETRIC* height) = 0;
  virtual HRESULT STDMETHODCALLTYPE Render(HDC dc, LONG x, LONG y, LONG cx, LONG cy,
                                           OLE_XPOS_HIMETRIC x_src, OLE_YPOS_HIMETRIC y_src,
                                           OLE_XSIZE_HIMETRIC cx_src, OLE_YSIZE_HIMETRIC cy_src,
                                           LPCRECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE set_hPal(OLE_HANDLE palette) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurDC(HDC* dc) = 0;
  virtual HRESULT STDMETHODCALLTYPE SelectPicture(HDC dc_in, HDC* dc_out, OLE_HANDLE* bitmap) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_KeepOriginalFormat(BOOL* keep) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_KeepOriginalFormat(BOOL keep) = 0;
  virtual HRESULT STDMETHODCALLTYPE PictureChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveAsFile(IStream* stream, BOOL save_copy, LONG* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Attributes(DWORD* attributes) = 0;
};

// A pure dispatch interface: its members are reached by the identifiers
// below only.
struct IPictureDisp : IDispatch {};
#endif

template <>
struct InterfaceInfo<IPicture> {
  static constexpr IID iid = MakeGuid("{7BF80980-BF32-101A-8BBB-00AA00300CAB}");
  using base = IUnknown;
};
template <>
struct InterfaceInfo<IPictureDisp> {
  static constexpr IID iid = MakeGuid("{7BF80981-BF32-101A-8BBB-00AA00300CAB}");
  using base = IDispatch;
};

// The picture's type (IPicture::get_Type, the dispatch member Type).
inline constexpr SHORT kPictureTypeBitmap = 1;  // PICTYPE_BITMAP
// The published dispatch identifiers of a picture's members.
inline constexpr DISPID kDispPictureHandle = 0;  // DISPID_PICT_HANDLE
inline constexpr DISPID kDispPictureHPal = 2;    // DISPID_PICT_HPAL
inline constexpr DISPID kDispPictureType = 3;    // DISPID_PICT_TYPE
inline constexpr DISPID kDispPictureWidth = 4;   // DISPID_PICT_WIDTH
inline constexpr DISPID kDispPictureHeight = 5;  // DISPID_PICT_HEIGHT

// A picture's size is in HIMETRIC units (0.01 mm): 2540 to the inch.
inline constexpr LONG kHimetricPerInch = 2540;
// Pixels to HIMETRIC at `dpi` pixels to the inch, rounded to the nearest.
constexpr LONG PixelsToHimetric(LONG pixels, LONG dpi) {
  return static_cast<LONG>((int64_t{pixels} * kHimetricPerInch + dpi / 2) / dpi);
}
// The screen's pixels to the inch, along x and y (96 where there is no screen).
LONG ScreenDpiX();
LONG ScreenDpiY();

// A bitmap's pixels, row by row from the top, each 0x00RRGGBB; with `alpha`,
// 0xAARRGGBB with the colour already multiplied by the alpha (a transparent
// pixel is 0), as a 32-bit bitmap with an alpha channel holds it.
struct BitmapPixels {
  LONG width = 0;
  LONG height = 0;
  std::vector<uint32_t> rgb;
  bool alpha = false;
  uint32_t at(LONG x, LONG y) const { return rgb[static_cast<size_t>(y) * width + x]; }
  // What a bitmap can be made of: at most kMaxSide on a side, and as many
  // values as width times height.
  static constexpr LONG kMaxSide = 1 << 14;
  bool MakesABitmap() const {
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
           rgb.size() == static_cast<size_t>(width) * static_cast<size_t>(height);
  }
};

// A new bitmap picture showing `pixels`, owning its bitmap: the bitmap goes
// with the picture's last reference. E_INVALIDARG for pixels that do not make
// a bitmap (BitmapPixels::MakesABitmap).
HRESULT CreateBitmapPicture(const BitmapPixels& pixels, IPictureDisp** out);

// The pixels of a bitmap picture, read through its IPicture: E_NOINTERFACE
// when `picture` is not a picture object, DISP_E_TYPEMISMATCH when it is not a
// bitmap, E_INVALIDARG when it holds no bitmap or one larger than `max_side`
// on a side (found before any pixel is read).
HRESULT ReadBitmapPicture(IUnknown* picture, LONG max_side, BitmapPixels* out);

// The handle of the bitmap behind a bitmap picture, through its IPicture, as
// ReadBitmapPicture finds it: E_NOINTERFACE when `picture` is not a picture
// object, DISP_E_TYPEMISMATCH when it is not a bitmap.
inline HRESULT BitmapHandleOf(IUnknown* picture, OLE_HANDLE* out) {
  ComPtr<IPicture> p = QueryAs<IPicture>(picture);
  if (!p) return E_NOINTERFACE;
  SHORT type = 0;
  if (HRESULT hr = p->get_Type(&type); FAILED(hr)) return hr;
  if (type != kPictureTypeBitmap) return DISP_E_TYPEMISMATCH;
  return p->get_Handle(out);
}

// Whether `bitmap` names a bitmap that has not been deleted: a picture that
// owns its bitmap deletes it with its last reference.
bool BitmapAlive(OLE_HANDLE bitmap);
// How many bitmaps CreateBitmapPicture made in this process (in this module on
// Windows, where each binary has its own copy of this library) are still
// alive: what a picture kept too long, or never released, shows in.
size_t LiveBitmapPictures();

}  // namespace win
