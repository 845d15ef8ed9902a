#include "archiver/crc32.h"

#if defined(NELVIK_HAVE_ISAL_CRC)
#include <isa-l/crc.h>  // folds with carry-less multiplies, several times libdeflate's
#else
#include <libdeflate.h>
#endif

namespace nelvik::archiver {

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size) {
#if defined(NELVIK_HAVE_ISAL_CRC)
  return crc32_gzip_refl(crc, data, size);
#else
  return libdeflate_crc32(crc, data, size);
#endif
}

}  // namespace nelvik::archiver
