// The settings record that outside callers hand to SetRegistryValues, as the
// add-in's type library declares it. On a 32-bit build its layout is the
// interface's (checked below): 8 bytes, the switch at 0, two bytes of
// padding, the ignore text at 4. On 64 bits, as the library compiled for
// 64-bit Windows lays it out: 16 bytes, the text at 8, 8-byte aligned.
// Self-contained: standard headers only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bstr.h"

namespace nelvik::settings {

struct Tamrel_Settings {
  int16_t ZipMailItems;        // the switch: 0 off, anything else on
  win::BSTR IgnoreExtensions;  // owned by the caller; null is an empty text
};

// The record's type identifier in the type library.
inline constexpr char kTamrelSettingsGuid[] = "{67F48D90-D26D-44A6-9D85-36308E3D8D4F}";

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(Tamrel_Settings) == 8);
static_assert(alignof(Tamrel_Settings) == 4);
static_assert(offsetof(Tamrel_Settings, ZipMailItems) == 0);
static_assert(offsetof(Tamrel_Settings, IgnoreExtensions) == 4);
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(Tamrel_Settings) == 16);
static_assert(alignof(Tamrel_Settings) == 8);
static_assert(offsetof(Tamrel_Settings, ZipMailItems) == 0);
static_assert(offsetof(Tamrel_Settings, IgnoreExtensions) == 8);
#endif

}  // namespace nelvik::settings
