// COM texts (BSTR): a pointer to 16-bit characters, NUL-terminated, with the
// length in bytes stored in the 4 bytes before the first character. A null
// BSTR is an empty text. On Windows the system's own; on POSIX
// self-contained (standard headers only) so that the records holding a BSTR
// can be compiled for a 32-bit layout check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// (after windows.h, which it needs)
#include <oleauto.h>

namespace win {

using ::BSTR;
using ::OLECHAR;
using ::SysAllocString;
using ::SysAllocStringLen;
using ::SysFreeString;
using ::SysStringByteLen;
using ::SysStringLen;

// The system's OLECHAR is wchar_t: 16 bits, the same code units as char16_t.
inline const char16_t* AsChars(const OLECHAR* s) {
  return reinterpret_cast<const char16_t*>(s);
}
inline const OLECHAR* AsOle(const char16_t* s) {
  return reinterpret_cast<const OLECHAR*>(s);
}

}  // namespace win

#else

namespace win {

using OLECHAR = char16_t;
using BSTR = OLECHAR*;

inline const char16_t* AsChars(const OLECHAR* s) {
  return s;
}
inline const OLECHAR* AsOle(const char16_t* s) {
  return s;
}

// A new BSTR holding `text` up to its NUL (null: null). Null when memory runs out.
BSTR SysAllocString(const OLECHAR* text);
// A new BSTR of `length` characters copied from `text` (null: left as NULs).
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
// Frees a BSTR made by the functions above; null is allowed.
void SysFreeString(BSTR text);
// Characters / bytes, without the NUL; 0 for null.
uint32_t SysStringLen(BSTR text);
uint32_t SysStringByteLen(BSTR text);

}  // namespace win

#endif

namespace win {

// The BSTR's whole text (it may hold NULs).
inline std::u16string_view BstrView(BSTR text) {
  return {text ? AsChars(text) : u"", SysStringLen(text)};
}

// Owns one BSTR; frees it on reset and destruction.
class unique_bstr {
 public:
  unique_bstr() = default;
  // A copy of `text`.
  explicit unique_bstr(std::u16string_view text)
      : b_(SysAllocStringLen(AsOle(text.data()), static_cast<uint32_t>(text.size()))) {}
  unique_bstr(unique_bstr&& o) noexcept : b_(o.release()) {}
  unique_bstr& operator=(unique_bstr&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~unique_bstr() { reset(); }
  // Takes over a BSTR the caller owns.
  static unique_bstr Attach(BSTR b) {
    unique_bstr u;
    u.b_ = b;
    return u;
  }
  BSTR get() const { return b_; }
  // For out parameters: frees what is held and returns the slot.
  BSTR* put() {
    reset();
    return &b_;
  }
  BSTR release() {
    BSTR b = b_;
    b_ = nullptr;
    return b;
  }
  void reset(BSTR b = nullptr) {
    SysFreeString(b_);
    b_ = b;
  }

 private:
  BSTR b_ = nullptr;
};

}  // namespace win
