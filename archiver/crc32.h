#pragma once

#include <cstddef>
#include <cstdint>

namespace nelvik::archiver {

// The CRC-32 of ZIP entries (the polynomial of zlib's crc32), continued from
// `crc` (0 to start), from the fastest implementation the build links: on a
// stored photo it is most of the archiver's own work.
uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size);

}  // namespace nelvik::archiver
