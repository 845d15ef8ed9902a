// Picture objects on Windows: the system's, over bitmaps of the window system.
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/picture.h"

namespace win {
namespace {

// A top-down, 32 bits per pixel device-independent layout of w by h pixels.
BITMAPINFO TopDown32(LONG w, LONG h) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

// The handle an OLE_HANDLE holds. It carries 32 bits; 64-bit Windows widens
// such a handle with its sign, as LongToHandle does.
HGDIOBJ GdiHandleOf(OLE_HANDLE handle) {
  return reinterpret_cast<HGDIOBJ>(static_cast<INT_PTR>(static_cast<LONG>(handle)));
}

LONG ScreenDpi(int which) {
  HDC screen = ::GetDC(nullptr);
  int dpi = screen ? ::GetDeviceCaps(screen, which) : 0;
  if (screen) ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

// The bitmaps made here. The pictures delete them, so whether one is still
// alive is asked of the system; dead ones are dropped as the list grows.
struct Made {
  std::mutex mutex;
  std::vector<HBITMAP> bitmaps;
  size_t pruned_at = 0;
};
Made& TheMade() {
  static Made* m = new Made;  // outlives pictures released at exit
  return *m;
}
bool IsBitmap(HBITMAP b) {
  return ::GetObjectType(b) == OBJ_BITMAP;
}
// With the lock held.
void Prune(Made& m) {
  std::erase_if(m.bitmaps, [](HBITMAP b) { return !IsBitmap(b); });
  m.pruned_at = m.bitmaps.size();
}
void Remember(HBITMAP bitmap) {
  Made& m = TheMade();
  std::lock_guard lock(m.mutex);
  if (m.bitmaps.size() >= 2 * m.pruned_at + 64) Prune(m);
  // A handle once deleted may come back for a new bitmap: listed once.
  if (std::find(m.bitmaps.begin(), m.bitmaps.end(), bitmap) == m.bitmaps.end())
    m.bitmaps.push_back(bitmap);
}

}  // namespace

size_t LiveBitmapPictures() {
  Made& m = TheMade();
  std::lock_guard lock(m.mutex);
  Prune(m);
  return m.bitmaps.size();
}

LONG ScreenDpiX() {
  return ScreenDpi(LOGPIXELSX);
}
LONG ScreenDpiY() {
  return ScreenDpi(LOGPIXELSY);
}

HRESULT CreateBitmapPicture(const BitmapPixels& pixels, IPictureDisp** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!pixels.MakesABitmap()) return E_INVALIDARG;
  BITMAPINFO info = TopDown32(pixels.width, pixels.height);
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap || !bits) {
    if (bitmap) ::DeleteObject(bitmap);
    return E_OUTOFMEMORY;
  }
  // 0x00RRGGBB is the 32-bit layout's blue, green, red, unused in memory;
  // the fourth byte is the alpha of a bitmap that has one.
  auto* dst = static_cast<uint32_t*>(bits);
  const uint32_t keep = pixels.alpha ? 0xFFFFFFFF : 0xFFFFFF;
  for (size_t i = 0; i < pixels.rgb.size(); ++i) dst[i] = pixels.rgb[i] & keep;
  ::GdiFlush();

  PICTDESC desc{};
  desc.cbSizeofstruct = sizeof desc;
  desc.picType = PICTYPE_BITMAP;
  desc.bmp.hbitmap = bitmap;
  desc.bmp.hpal = nullptr;
  // The picture owns the bitmap from here: it deletes it when it goes.
  HRESULT hr = ::OleCreatePictureIndirect(&desc, IidOf<IPictureDisp>(), /*fOwn=*/1,
                                          reinterpret_cast<void**>(out));
  if (FAILED(hr)) {
    *out = nullptr;
    ::DeleteObject(bitmap);
    return hr;
  }
  Remember(bitmap);
  return hr;
}

HRESULT ReadBitmapPicture(IUnknown* picture, LONG max_side, BitmapPixels* out) {
  if (!out) return E_POINTER;
  OLE_HANDLE handle = 0;
  if (HRESULT hr = BitmapHandleOf(picture, &handle); FAILED(hr)) return hr;
  auto bitmap = static_cast<HBITMAP>(GdiHandleOf(handle));
  BITMAP shape{};
  if (!bitmap || ::GetObjectW(bitmap, sizeof shape, &shape) != sizeof shape || shape.bmWidth <= 0 ||
      shape.bmHeight <= 0 || shape.bmWidth > max_side || shape.bmHeight > max_side)
    return E_INVALIDARG;

  BitmapPixels pixels;
  pixels.width = shape.bmWidth;
  pixels.height = shape.bmHeight;
  pixels.rgb.resize(static_cast<size_t>(pixels.width) * static_cast<size_t>(pixels.height));
  BITMAPINFO info = TopDown32(pixels.width, pixels.height);
  HDC dc = ::CreateCompatibleDC(nullptr);
  if (!dc) return E_OUTOFMEMORY;
  int rows = ::GetDIBits(dc, bitmap, 0, static_cast<UINT>(pixels.height), pixels.rgb.data(), &info,
                         DIB_RGB_COLORS);
  ::DeleteDC(dc);
  if (rows != pixels.height) return E_FAIL;
  // A fourth byte anywhere is an alpha channel, as the system takes it.
  pixels.alpha = std::any_of(pixels.rgb.begin(), pixels.rgb.end(),
                             [](uint32_t px) { return (px >> 24) != 0; });
  *out = std::move(pixels);
  return S_OK;
}

bool BitmapAlive(OLE_HANDLE bitmap) {
  return bitmap && ::GetObjectType(GdiHandleOf(bitmap)) == OBJ_BITMAP;
}

}  // namespace win
