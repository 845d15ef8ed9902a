/*
 * Keeps each BSTR in one malloc block: a 4-byte byte count, the characters, then a NUL. Callers
 * hold a pointer to the first character, so measuring and freeing step back over the count.
 */
#include "platform/bstr.h"

#ifndef _WIN32

#include <cstdlib>
#include <cstring>

namespace win {
namespace {

constexpr size_t kPrefix = sizeof(uint32_t);

uint32_t& ByteLength(BSTR text) {
  return *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(text) - kPrefix);
}

}  // namespace

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length) {
  // Keeps prefix, characters and NUL within 32 bits: the longest accepted length is (4294967295 -
  // 4 - 2) / 2 = 2147483644 characters.
  if (length > (UINT32_MAX - kPrefix - sizeof(OLECHAR)) / sizeof(OLECHAR)) return nullptr;
  size_t bytes = size_t{length} * sizeof(OLECHAR);
  char* block = static_cast<char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  BSTR b = reinterpret_cast<BSTR>(block + kPrefix);
  ByteLength(b) = static_cast<uint32_t>(bytes);
  if (text)
    std::memcpy(b, text, bytes);
  else
    std::memset(b, 0, bytes);
  b[length] = u'\0';
  return b;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<uint32_t>(std::char_traits<OLECHAR>::length(text)));
}

void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<char*>(text) - kPrefix);
}

uint32_t SysStringByteLen(BSTR text) {
  return text ? ByteLength(text) : 0;
}
uint32_t SysStringLen(BSTR text) {
  return SysStringByteLen(text) / sizeof(OLECHAR);
}

}  // namespace win

#endif
