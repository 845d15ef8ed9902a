// Picture objects made from the library's bitmap resources, the way the
// add-in hands them to a toolbar button's `Picture` and `Mask`.
#pragma once

#include <cstdint>
#include <span>

#include "host/picture.h"
#include "platform/com.h"

namespace nelvik::addin {

inline constexpr int32_t kErrResourceNotFound = 326;  // Resource with identifier not found
inline constexpr int32_t kErrInvalidPicture = 481;    // Invalid picture

// A decoded bitmap: pixels row by row from the top, each 0x00RRGGBB.
using Bitmap = win::BitmapPixels;

// Decodes a whole .bmp file: BITMAPFILEHEADER, then a BITMAPINFOHEADER (or a
// later, larger info header), uncompressed 24 bits per pixel, rows bottom-up
// (or top-down for a negative height), each padded to 4 bytes. Anything else,
// or a file too short for what its headers claim, raises error 481; nothing
// is read outside `file`.
Bitmap DecodeBmp(std::span<const uint8_t> file);

// A new system picture object (a bitmap picture owning its bitmap) showing
// `bitmap`. The object is the system's, so holding it keeps nothing of this
// library loaded. Raises error 481 when the system makes no picture of it.
win::ComPtr<host::IPictureDisp> MakePicture(const Bitmap& bitmap);

// LoadResPicture for bitmaps: bitmap resource `id` of this library as a new
// picture object. Raises error 326 when there is no such resource, 481 when
// it is not a bitmap this decoder reads.
win::ComPtr<host::IPictureDisp> LoadResPicture(int id);

// Bitmap resource `id` with the pixels that bitmap resource `mask_id` shows
// white made transparent, the others opaque: a picture with an alpha
// channel, for a surface that draws no mask of its own. Raises as
// LoadResPicture, and 481 when the two differ in size.
win::ComPtr<host::IPictureDisp> LoadResPictureMasked(int id, int mask_id);

}  // namespace nelvik::addin
