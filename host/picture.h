// Picture objects, as the platform's picture loader hands them out (a bitmap
// resource loaded as a picture) and as a toolbar button takes them for its
// `Picture` and `Mask`.
#pragma once

#include <cstdint>

#include "platform/com.h"

namespace host {

struct IPictureDisp : win::IDispatch {
  using base_interface = win::IDispatch;
  static constexpr win::IID iid = win::MakeGuid("{1E9EF3CD-424E-4D2B-B6BB-F456396EB0D8}");
  virtual win::HRESULT STDMETHODCALLTYPE get_Width(win::LONG* out) = 0;
  virtual win::HRESULT STDMETHODCALLTYPE get_Height(win::LONG* out) = 0;
  // The pixel at (x, y), y = 0 the top row, as 0x00RRGGBB.
  virtual win::HRESULT STDMETHODCALLTYPE GetPixel(win::LONG x, win::LONG y, uint32_t* rgb) = 0;
};

}  // namespace host
