/*
 * Turns bitmap resources into system picture objects. Bytes found by identifier go through
 * DecodeBmp, which checks the headers before it reads a pixel, and the resulting top-down pixel
 * array goes to MakePicture. The masked variant decodes two resources and merges them into one
 * array with alpha in between. Failures leave as raised errors, so no caller sees a half-built
 * picture.
 */
#include "addin/picture.h"

#include <string>

#include "platform/error.h"
#include "resources/bitmaps.h"

namespace nelvik::addin {
namespace {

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

}  // namespace

Bitmap DecodeBmp(std::span<const uint8_t> file) {
  if (file.size() < kFileHeader + kInfoHeader || file[0] != 'B' || file[1] != 'M') Invalid();
  uint32_t bits_at = U32(file, 10);
  uint32_t info_size = U32(file, 14);
  // The size test above keeps this subtraction from wrapping.
  if (info_size < kInfoHeader || info_size > file.size() - kFileHeader) Invalid();
  int32_t width = static_cast<int32_t>(U32(file, 18));
  int32_t height = static_cast<int32_t>(U32(file, 22));
  uint32_t planes = U16(file, 26), bit_count = U16(file, 28), compression = U32(file, 30);
  if (planes != 1 || bit_count != 24 || compression != 0) Invalid();
  // Bounding the height first makes the negation below safe, since the lowest int32_t has no
  // positive counterpart.
  if (width <= 0 || width > kMaxSide || height == 0 || height < -kMaxSide || height > kMaxSide)
    Invalid();
  bool top_down = height < 0;
  int32_t rows = top_down ? -height : height;
  // Rounds up to a multiple of 4: width 5 gives 15 bytes, stride 16.
  size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
  // The order matters: bits_at must be within the file before it is subtracted from the size.
  if (bits_at < kFileHeader + info_size || bits_at > file.size() ||
      file.size() - bits_at < stride * static_cast<size_t>(rows))
    Invalid();

  Bitmap b;
  b.width = width;
  b.height = rows;
  b.rgb.resize(static_cast<size_t>(width) * rows);
  for (int32_t y = 0; y < rows; ++y) {
    // With 3 bottom-up rows, y = 0 reads stored row 2.
    size_t line = bits_at + stride * static_cast<size_t>(top_down ? y : rows - 1 - y);
    for (int32_t x = 0; x < width; ++x) {
      size_t p = line + static_cast<size_t>(x) * 3;  // stored blue, green, red
      b.rgb[static_cast<size_t>(y) * width + x] =
          (file[p + 2] << 16) | (file[p + 1] << 8) | file[p];
    }
  }
  return b;
}

win::ComPtr<host::IPictureDisp> MakePicture(const Bitmap& bitmap) {
  win::ComPtr<host::IPictureDisp> picture;
  if (win::FAILED(win::CreateBitmapPicture(bitmap, picture.put()))) Invalid();
  return picture;
}

namespace {

Bitmap LoadResBitmap(int id) {
  std::span<const uint8_t> bytes = resources::FindBitmap(id);
  if (bytes.empty())
    Raise(kErrResourceNotFound,
          u"Resource with identifier '" + FromUtf8(std::to_string(id)) + u"' not found");
  return DecodeBmp(bytes);
}

}  // namespace

win::ComPtr<host::IPictureDisp> LoadResPicture(int id) {
  return MakePicture(LoadResBitmap(id));
}

win::ComPtr<host::IPictureDisp> LoadResPictureMasked(int id, int mask_id) {
  Bitmap b = LoadResBitmap(id);
  const Bitmap mask = LoadResBitmap(mask_id);
  if (mask.width != b.width || mask.height != b.height) Invalid();
  // Equal sizes keep the shared index in range. DecodeBmp leaves the top byte zero, so white
  // compares as exactly 0xFFFFFF.
  for (size_t i = 0; i < b.rgb.size(); ++i)
    b.rgb[i] = mask.rgb[i] == 0xFFFFFF ? 0 : 0xFF000000 | b.rgb[i];
  b.alpha = true;
  return MakePicture(b);
}

}  // namespace nelvik::addin
