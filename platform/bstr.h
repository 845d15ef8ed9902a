// COM texts (BSTR): a pointer to 16-bit characters, NUL-terminated, with the
// length in bytes stored in the 4 bytes before the first character. A null
// BSTR is an empty text. Self-contained (standard headers only) so that the
// records holding a BSTR can be compiled for a 32-bit layout check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace win {

using OLECHAR = char16_t;
using BSTR = OLECHAR*;

// A new BSTR holding `text` up to its NUL (null: null). Null when memory runs out.
BSTR SysAllocString(const OLECHAR* text);
// A new BSTR of `length` characters copied from `text` (null: left as NULs).
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);
// Frees a BSTR made by the functions above; null is allowed.
void SysFreeString(BSTR text);
// Characters / bytes, without the NUL; 0 for null.
uint32_t SysStringLen(BSTR text);
uint32_t SysStringByteLen(BSTR text);

// The BSTR's whole text (it may hold NULs).
inline std::u16string_view BstrView(BSTR text) {
  return {text ? text : u"", SysStringLen(text)};
}

// Owns one BSTR; frees it on reset and destruction.
class unique_bstr {
 public:
  unique_bstr() = default;
  // A copy of `text`.
  explicit unique_bstr(std::u16string_view text)
      : b_(SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()))) {}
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
