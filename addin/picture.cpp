#include "addin/picture.h"

#include <string>

#include "addin/module.h"
#include "platform/error.h"
#include "resources/bitmaps.h"

namespace nelvik::addin {
namespace {

using win::DISPID;
using win::HRESULT;
using win::LONG;

uint32_t U16(std::span<const uint8_t> b, size_t at) {
  return b[at] | (b[at + 1] << 8);
}
uint32_t U32(std::span<const uint8_t> b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

[[noreturn]] void Invalid() {
  Raise(kErrInvalidPicture, u"Invalid picture");
}

constexpr size_t kFileHeader = 14;
constexpr size_t kInfoHeader = 40;
constexpr int32_t kMaxSide = 1 << 14;  // far beyond any toolbar picture; keeps sizes small

// A picture object's published dispatch identifiers (the system's
// DISPID_PICT_HANDLE, _TYPE, _WIDTH and _HEIGHT).
constexpr DISPID kDispHandle = 0;
constexpr DISPID kDispType = 3;
constexpr DISPID kDispWidth = 4;
constexpr DISPID kDispHeight = 5;
#ifdef _WIN32
static_assert(kDispHandle == DISPID_PICT_HANDLE && kDispType == DISPID_PICT_TYPE &&
              kDispWidth == DISPID_PICT_WIDTH && kDispHeight == DISPID_PICT_HEIGHT);
#endif

class Picture final : public win::ComObject<host::IPictureDisp> {
 public:
  explicit Picture(Bitmap b) : bitmap_(std::move(b)) {}

  HRESULT STDMETHODCALLTYPE get_Width(LONG* out) override {
    if (!out) return win::E_POINTER;
    *out = bitmap_.width;
    return win::S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Height(LONG* out) override {
    if (!out) return win::E_POINTER;
    *out = bitmap_.height;
    return win::S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPixel(LONG x, LONG y, uint32_t* rgb) override {
    if (!rgb) return win::E_POINTER;
    if (x < 0 || y < 0 || x >= bitmap_.width || y >= bitmap_.height) return win::E_INVALIDARG;
    *rgb = bitmap_.at(x, y);
    return win::S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(win::UINT* n) override {
    if (!n) return win::E_POINTER;
    *n = 0;
    return win::S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(win::UINT, win::LCID, win::ITypeInfo**) override {
    return win::E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(win::REFIID riid, win::LPOLESTR* names, win::UINT count,
                                          win::LCID, DISPID* ids) override {
    static const win::DispMember members[] = {{u"Handle", kDispHandle},
                                              {u"Type", kDispType},
                                              {u"Width", kDispWidth},
                                              {u"Height", kDispHeight}};
    return win::LookupDispIds(members, riid, names, count, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, win::REFIID riid, win::LCID, win::WORD flags,
                                   win::DISPPARAMS* params, win::VARIANT* result,
                                   win::EXCEPINFO* excepinfo, win::UINT*) override {
    if (HRESULT hr = win::CheckInvoke(riid, flags, params); win::FAILED(hr)) return hr;
    return win::InvokeBoundary(excepinfo, [&]() -> HRESULT {
      if (!(flags & win::DISPATCH_PROPERTYGET)) return win::DISP_E_MEMBERNOTFOUND;
      win::RequireArgs(params, 0);
      win::Variant v;
      switch (id) {
        // No window-system handle stands behind these pictures; 0 says so.
        case kDispHandle:
          v = win::Variant(int32_t{0});
          break;
        case kDispType:
          v = win::Variant(int32_t{1});
          break;  // a bitmap
        case kDispWidth:
          v = win::Variant(bitmap_.width);
          break;
        case kDispHeight:
          v = win::Variant(bitmap_.height);
          break;
        default:
          return win::DISP_E_MEMBERNOTFOUND;
      }
      win::SetResult(result, std::move(v));
      return win::S_OK;
    });
  }

 private:
  Bitmap bitmap_;
  LiveObject live_;
};

}  // namespace

Bitmap DecodeBmp(std::span<const uint8_t> file) {
  if (file.size() < kFileHeader + kInfoHeader || file[0] != 'B' || file[1] != 'M') Invalid();
  uint32_t bits_at = U32(file, 10);
  uint32_t info_size = U32(file, 14);
  if (info_size < kInfoHeader || info_size > file.size() - kFileHeader) Invalid();
  int32_t width = static_cast<int32_t>(U32(file, 18));
  int32_t height = static_cast<int32_t>(U32(file, 22));
  uint32_t planes = U16(file, 26), bit_count = U16(file, 28), compression = U32(file, 30);
  if (planes != 1 || bit_count != 24 || compression != 0) Invalid();
  if (width <= 0 || width > kMaxSide || height == 0 || height < -kMaxSide || height > kMaxSide)
    Invalid();
  bool top_down = height < 0;
  int32_t rows = top_down ? -height : height;
  size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
  if (bits_at < kFileHeader + info_size || bits_at > file.size() ||
      file.size() - bits_at < stride * static_cast<size_t>(rows))
    Invalid();

  Bitmap b;
  b.width = width;
  b.height = rows;
  b.pixels.resize(static_cast<size_t>(width) * rows);
  for (int32_t y = 0; y < rows; ++y) {
    size_t line = bits_at + stride * static_cast<size_t>(top_down ? y : rows - 1 - y);
    for (int32_t x = 0; x < width; ++x) {
      size_t p = line + static_cast<size_t>(x) * 3;  // stored blue, green, red
      b.pixels[static_cast<size_t>(y) * width + x] =
          (file[p + 2] << 16) | (file[p + 1] << 8) | file[p];
    }
  }
  return b;
}

win::ComPtr<host::IPictureDisp> MakePicture(Bitmap bitmap) {
  return win::MakeCom<Picture>(std::move(bitmap));
}

win::ComPtr<host::IPictureDisp> LoadResPicture(int id) {
  std::span<const uint8_t> bytes = resources::FindBitmap(id);
  if (bytes.empty())
    Raise(kErrResourceNotFound,
          u"Resource with identifier '" + FromUtf8(std::to_string(id)) + u"' not found");
  return MakePicture(DecodeBmp(bytes));
}

}  // namespace nelvik::addin
