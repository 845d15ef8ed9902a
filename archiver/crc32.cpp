#include "archiver/crc32.h"

#include <algorithm>

#if defined(NELVIK_HAVE_ISAL_CRC)
#include <isa-l/crc.h>  // folds with carry-less multiplies, several times libdeflate's
#elif __has_include(<libdeflate.h>)
#include <libdeflate.h>
#define NELVIK_CRC_LIBDEFLATE 1
#else
#include <zlib.h>
#endif

namespace nelvik::archiver {

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size) {
#if defined(NELVIK_HAVE_ISAL_CRC)
  return crc32_gzip_refl(crc, data, size);
#elif defined(NELVIK_CRC_LIBDEFLATE)
  return libdeflate_crc32(crc, data, size);
#else
  while (size > 0) {
    auto n = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, data, n));
    data += n;
    size -= n;
  }
  return crc;
#endif
}

}  // namespace nelvik::archiver
