// The add-in library's bitmap resources: the .bmp files beside this header,
// compiled into the library at build time (see bitmaps.cmake), so nothing is
// looked up on disk at run time.
#pragma once

#include <cstdint>
#include <span>

namespace nelvik::resources {

inline constexpr int kButtonPicture = 101;  // button_picture_101.bmp
inline constexpr int kButtonMask = 111;     // button_mask_111.bmp

// The whole .bmp file of bitmap resource `id`; empty when there is none.
// The bytes live as long as the library.
std::span<const uint8_t> FindBitmap(int id);

}  // namespace nelvik::resources
