// The end of a raw Deflate stream, found without inflating it, so that a
// stream a whole-buffer deflater wrote (its last block marked final, padded
// to a byte) can be continued by the next one.
//
// The deflater of one block has no way to leave its stream open; instead
// its blocks are walked (headers, Huffman tables and every symbol, no output
// made) to the header of the final block, whose final bit is cleared, and an
// empty stored block is put after it, as a sync flush would, so the next
// stream starts on a byte. The walk checks what it reads: anything but one
// whole stream that ends in its last byte with zero padding is refused.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nelvik::archiver {

struct DeflateEnd {
  uint64_t final_header = 0;  // bit offset of the final block's first bit
  uint64_t end = 0;           // bit offset just past the final block
};

// Walks the raw Deflate stream data[0, size). False unless it is one well
// formed stream ending in its last byte, the bits after it zero.
bool FindDeflateEnd(const uint8_t* data, size_t size, DeflateEnd* end);

// Makes the whole stream in data[0, *size) one that goes on: its final block
// no longer final, then an empty stored block. `data` has room for
// kOpenedGrowth more bytes. False (data unchanged) when FindDeflateEnd is.
constexpr size_t kOpenedGrowth = 5;
bool OpenDeflateEnd(uint8_t* data, size_t* size);

}  // namespace nelvik::archiver
