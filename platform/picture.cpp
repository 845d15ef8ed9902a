// Picture objects where the system has none: a bitmap handle is a number
// naming pixels this library keeps, the way the window system keeps a
// bitmap's bits behind its handle.
#include "platform/picture.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/winbase.h"

namespace win {
namespace {

// With 96 pixels to the inch, a picture 96 pixels wide measures 2540 HIMETRIC units.
constexpr LONG kDpi = 96;

// The mutex guards both the map and the counter. Pixels are const and shared, so a reader that
// already holds them is not disturbed when their number is deleted.
struct Bitmaps {
  std::mutex mutex;
  std::map<OLE_HANDLE, std::shared_ptr<const BitmapPixels>> live;
  OLE_HANDLE next = 0x0500;  // 0 names no bitmap
};
Bitmaps& TheBitmaps() {
  static Bitmaps* b = new Bitmaps;  // outlives every picture, even static ones
  return *b;
}

OLE_HANDLE AddBitmap(BitmapPixels pixels) {
  Bitmaps& b = TheBitmaps();
  std::lock_guard lock(b.mutex);
  // Numbers come round again after 2^32 bitmaps: never 0, never one in use.
  while (b.next == 0 || b.live.contains(b.next)) ++b.next;
  OLE_HANDLE h = b.next++;
  b.live.emplace(h, std::make_shared<const BitmapPixels>(std::move(pixels)));
  return h;
}
// Erasing a number that is not in the map does nothing. Pixels a reader got from FindBitmap stay
// until that reader lets go.
void DeleteBitmap(OLE_HANDLE h) {
  Bitmaps& b = TheBitmaps();
  std::lock_guard lock(b.mutex);
  b.live.erase(h);
}
// Returns a share in the pixels rather than a reference into the map, so the caller can go on
// reading after the lock is released. Null when the number names no live bitmap, 0 included.
std::shared_ptr<const BitmapPixels> FindBitmap(OLE_HANDLE h) {
  Bitmaps& b = TheBitmaps();
  std::lock_guard lock(b.mutex);
  auto it = b.live.find(h);
  return it == b.live.end() ? nullptr : it->second;
}

// Both arguments must deduce the same T, which is why callers spell out constants as UINT{0} or
// HDC{}.
template <class T>
HRESULT Put(T* out, T value) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

// A bitmap picture owning its handle.
class Picture final : public ComObject<IPictureDisp, IPicture> {
 public:
  // Takes the size in pixels but keeps it in HIMETRIC: 32 pixels at 96 to the inch give (32 * 2540
  // + 48) / 96 = 847. The exact pixel size stays with the stored bitmap.
  Picture(OLE_HANDLE bitmap, LONG width, LONG height)
      : bitmap_(bitmap),
        width_(PixelsToHimetric(width, ScreenDpiX())),
        height_(PixelsToHimetric(height, ScreenDpiY())) {}
  ~Picture() override { DeleteBitmap(bitmap_); }

  // IPicture
  HRESULT STDMETHODCALLTYPE get_Handle(OLE_HANDLE* h) override { return Put(h, bitmap_); }
  HRESULT STDMETHODCALLTYPE get_hPal(OLE_HANDLE* p) override { return Put(p, palette_); }
  HRESULT STDMETHODCALLTYPE get_Type(SHORT* t) override { return Put(t, kPictureTypeBitmap); }
  HRESULT STDMETHODCALLTYPE get_Width(OLE_XSIZE_HIMETRIC* w) override { return Put(w, width_); }
  HRESULT STDMETHODCALLTYPE get_Height(OLE_YSIZE_HIMETRIC* h) override { return Put(h, height_); }
  // There is no device to draw on.
  HRESULT STDMETHODCALLTYPE Render(HDC, LONG, LONG, LONG, LONG, OLE_XPOS_HIMETRIC,
                                   OLE_YPOS_HIMETRIC, OLE_XSIZE_HIMETRIC, OLE_YSIZE_HIMETRIC,
                                   LPCRECT) override {
    return E_NOTIMPL;
  }
  // The palette is only stored and handed back; it does not change the pixels.
  HRESULT STDMETHODCALLTYPE set_hPal(OLE_HANDLE p) override {
    palette_ = p;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CurDC(HDC* dc) override { return Put(dc, HDC{}); }
  HRESULT STDMETHODCALLTYPE SelectPicture(HDC, HDC*, OLE_HANDLE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_KeepOriginalFormat(BOOL* keep) override {
    return Put(keep, keep_original_);
  }
  HRESULT STDMETHODCALLTYPE put_KeepOriginalFormat(BOOL keep) override {
    keep_original_ = keep;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PictureChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SaveAsFile(IStream*, BOOL, LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Attributes(DWORD* a) override { return Put(a, DWORD{0}); }

  // IPictureDisp
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { return Put(n, UINT{0}); }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override {
    // These names must stay in step with the cases in Invoke: a name listed here without a case
    // there would resolve and then fail with DISP_E_MEMBERNOTFOUND.
    static const DispMember members[] = {{u"Handle", kDispPictureHandle},
                                         {u"hPal", kDispPictureHPal},
                                         {u"Type", kDispPictureType},
                                         {u"Width", kDispPictureWidth},
                                         {u"Height", kDispPictureHeight}};
    return LookupDispIds(members, riid, names, count, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* excepinfo, UINT*) override {
    if (HRESULT hr = CheckInvoke(riid, flags, params); FAILED(hr)) return hr;
    return InvokeBoundary(excepinfo, [&]() -> HRESULT {
      // The flags are a bit mask, so a call marked as both method and property get passes. Without
      // the get bit no member is found, so hPal can be changed through set_hPal but not through
      // dispatch.
      if (!(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
      RequireArgs(params, 0);
      Variant v;
      switch (id) {
        case kDispPictureHandle:
          // The handle is unsigned and goes out as a signed number with the same 32 bits:
          // 0x80000000 reads as -2147483648.
          v = Variant(static_cast<int32_t>(bitmap_));
          break;
        case kDispPictureHPal:
          v = Variant(static_cast<int32_t>(palette_));
          break;
        case kDispPictureType:
          v = Variant(int16_t{kPictureTypeBitmap});
          break;
        case kDispPictureWidth:
          v = Variant(width_);
          break;
        case kDispPictureHeight:
          v = Variant(height_);
          break;
        default:
          return DISP_E_MEMBERNOTFOUND;
      }
      SetResult(result, std::move(v));
      return S_OK;
    });
  }

 private:
  OLE_HANDLE bitmap_;
  OLE_HANDLE palette_ = 0;
  LONG width_, height_;
  BOOL keep_original_ = TRUE;
};

}  // namespace

LONG ScreenDpiX() {
  return kDpi;
}
LONG ScreenDpiY() {
  return kDpi;
}

// On success the caller receives the one reference made here. *out is cleared before the pixels
// are checked, so a failed check leaves it null.
HRESULT CreateBitmapPicture(const BitmapPixels& pixels, IPictureDisp** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!pixels.MakesABitmap()) return E_INVALIDARG;
  BitmapPixels copy = pixels;
  // For example, 0xFF102030 is stored as 0x00102030; the caller's pixels stay as they were because
  // the copy is masked.
  if (!copy.alpha)
    for (uint32_t& p : copy.rgb) p &= 0xFFFFFF;  // a bitmap without alpha holds no fourth byte
  OLE_HANDLE h = AddBitmap(std::move(copy));
  // Until a Picture exists nothing owns the new number. If making one throws, the bitmap must be
  // deleted here, or it would stay in the map and be counted as live.
  try {
    ComPtr<IPictureDisp> picture(new Picture(h, pixels.width, pixels.height));
    *out = picture.Detach();
  } catch (...) {
    DeleteBitmap(h);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// *out is written only on success, so a failed read leaves the caller's pixels alone.
HRESULT ReadBitmapPicture(IUnknown* picture, LONG max_side, BitmapPixels* out) {
  if (!out) return E_POINTER;
  OLE_HANDLE h = 0;
  if (HRESULT hr = BitmapHandleOf(picture, &h); FAILED(hr)) return hr;
  // As GetDIBits reads a handle's bits: whatever object stands behind it.
  std::shared_ptr<const BitmapPixels> bits = FindBitmap(h);
  // A side equal to max_side is still accepted. The test comes before the copy, so an oversized
  // bitmap costs no allocation.
  if (!bits || bits->width > max_side || bits->height > max_side) return E_INVALIDARG;
  *out = *bits;
  return S_OK;
}

bool BitmapAlive(OLE_HANDLE bitmap) {
  return FindBitmap(bitmap) != nullptr;
}

// The count rises in AddBitmap and falls when a picture's destructor calls DeleteBitmap.
size_t LiveBitmapPictures() {
  Bitmaps& b = TheBitmaps();
  std::lock_guard lock(b.mutex);
  return b.live.size();
}

}  // namespace win
