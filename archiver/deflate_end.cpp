#include "archiver/deflate_end.h"

#include <cstring>

namespace nelvik::archiver {
namespace {

constexpr int kMaxBits = 15;
constexpr int kFastBits = 10;  // codes this short are found in one look-up
constexpr int kLitLenSymbols = 288, kDistSymbols = 32;

// Extra bits after length symbols 257..285 and distance symbols 0..29.
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Reads bits least significant first. Past the end it reads zeros, counted,
// so a stream that runs out is found by its position, never by a read
// outside the data.
class Bits {
 public:
  Bits(const uint8_t* data, size_t size) : start_(data), next_(data), end_(data + size) {}

  // At least 56 bits are buffered after this.
  void Fill() {
    if (end_ - next_ >= 8) {
      uint64_t word;
      std::memcpy(&word, next_, 8);  // little-endian targets only
      buffer_ |= word << count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    while (count_ <= 56) {
      if (next_ < end_) {
        buffer_ |= static_cast<uint64_t>(*next_++) << count_;
      } else {
        ++past_end_;
      }
      count_ += 8;
    }
  }
  uint32_t Peek(int n) const { return static_cast<uint32_t>(buffer_ & ((1ull << n) - 1)); }
  void Drop(int n) {
    buffer_ >>= n;
    count_ -= n;
  }
  uint32_t Take(int n) {
    uint32_t v = Peek(n);
    Drop(n);
    return v;
  }
  unsigned buffered() const { return count_; }
  // Bits read so far, from the start of the data.
  uint64_t Position() const {
    return (static_cast<uint64_t>(next_ - start_) + past_end_) * 8 - count_;
  }
  // Goes on reading at a byte of the data (at most its end).
  void SeekByte(uint64_t byte) {
    next_ = start_ + byte;
    buffer_ = 0;
    count_ = 0;
    past_end_ = 0;
  }
  size_t size() const { return static_cast<size_t>(end_ - start_); }
  bool Overrun() const { return Position() > static_cast<uint64_t>(size()) * 8; }

 private:
  const uint8_t *start_, *next_, *end_;
  uint64_t buffer_ = 0;
  unsigned count_ = 0;
  uint64_t past_end_ = 0;  // zero bytes read past the end
};

uint32_t Reverse(uint32_t code, int length) {
  uint32_t r = 0;
  for (int i = 0; i < length; ++i, code >>= 1) r = (r << 1) | (code & 1);
  return r;
}

// A canonical Huffman code as Deflate defines it: a table for codes of up
// to kFastBits, the counts and sorted symbols for longer ones.
class Code {
 public:
  // False for lengths that do not make a prefix code (too many codes of some
  // length). An incomplete code is taken; a code it lacks is found missing
  // when read.
  bool Build(const uint8_t* lengths, int n) {
    std::memset(count_, 0, sizeof count_);
    for (int s = 0; s < n; ++s) ++count_[lengths[s]];
    count_[0] = 0;
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left = (left << 1) - count_[len];
      if (left < 0) return false;
    }
    uint16_t offset[kMaxBits + 2];
    offset[1] = 0;
    for (int len = 1; len <= kMaxBits; ++len) offset[len + 1] = offset[len] + count_[len];
    for (int s = 0; s < n; ++s)
      if (lengths[s]) symbol_[offset[lengths[s]]++] = static_cast<uint16_t>(s);
    std::memset(fast_, 0, sizeof fast_);
    uint32_t code = 0;
    int index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      for (int k = 0; k < count_[len]; ++k, ++code, ++index) {
        if (len > kFastBits) continue;
        uint16_t entry = static_cast<uint16_t>((symbol_[index] << 4) | len);
        for (uint32_t i = Reverse(code, len); i < (1u << kFastBits); i += 1u << len)
          fast_[i] = entry;
      }
      code <<= 1;
    }
    return true;
  }

  // The next symbol, or -1 for a code the table lacks. Needs kMaxBits bits
  // buffered.
  int Read(Bits& in) const {
    uint16_t entry = fast_[in.Peek(kFastBits)];
    if (entry) {
      in.Drop(entry & 15);
      return entry >> 4;
    }
    uint32_t bits = in.Peek(kMaxBits);
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      code |= static_cast<int>((bits >> (len - 1)) & 1);
      int count = count_[len];
      if (code - first < count) {
        in.Drop(len);
        return symbol_[index + code - first];
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return -1;
  }

 private:
  uint16_t fast_[1u << kFastBits];
  uint16_t count_[kMaxBits + 1];
  uint16_t symbol_[kLitLenSymbols];
};

// Skips the symbols of one Huffman-coded block, to its end-of-block code.
bool SkipSymbols(Bits& in, const Code& litlen, const Code& dist) {
  for (;;) {
    // 56 bits hold a length, its extra bits, a distance and its extra bits.
    in.Fill();
    if (in.Overrun()) return false;
    int s = litlen.Read(in);
    if (s < 256) {
      if (s < 0) return false;
      continue;
    }
    if (s == 256) return true;
    s -= 257;
    if (s >= 29) return false;
    in.Drop(kLengthExtra[s]);
    int d = dist.Read(in);
    if (d < 0 || d >= 30) return false;
    in.Drop(kDistExtra[d]);
  }
}

bool ReadDynamicCodes(Bits& in, Code& litlen, Code& dist) {
  in.Fill();
  int nlen = static_cast<int>(in.Take(5)) + 257;
  int ndist = static_cast<int>(in.Take(5)) + 1;
  int ncode = static_cast<int>(in.Take(4)) + 4;
  if (nlen > 286 || ndist > 30) return false;
  static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
  uint8_t lengths[kLitLenSymbols + kDistSymbols] = {};
  for (int i = 0; i < ncode; ++i) {
    if (in.buffered() < 3) in.Fill();
    lengths[kOrder[i]] = static_cast<uint8_t>(in.Take(3));
  }
  Code lencode;
  if (!lencode.Build(lengths, 19)) return false;
  std::memset(lengths, 0, 19);
  for (int i = 0; i < nlen + ndist;) {
    in.Fill();
    int s = lencode.Read(in);
    if (s < 0) return false;
    if (s < 16) {
      lengths[i++] = static_cast<uint8_t>(s);
      continue;
    }
    uint8_t value = 0;
    int repeat;
    if (s == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + static_cast<int>(in.Take(2));
    } else if (s == 17) {
      repeat = 3 + static_cast<int>(in.Take(3));
    } else {
      repeat = 11 + static_cast<int>(in.Take(7));
    }
    if (i + repeat > nlen + ndist) return false;
    while (repeat--) lengths[i++] = value;
  }
  if (lengths[256] == 0) return false;  // no end-of-block code
  return litlen.Build(lengths, nlen) && dist.Build(lengths + nlen, ndist);
}

const Code& FixedLitLen() {
  static const Code code = [] {
    uint8_t lengths[kLitLenSymbols];
    for (int s = 0; s < kLitLenSymbols; ++s)
      lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    Code c;
    c.Build(lengths, kLitLenSymbols);
    return c;
  }();
  return code;
}

const Code& FixedDist() {
  static const Code code = [] {
    uint8_t lengths[30];
    std::memset(lengths, 5, sizeof lengths);
    Code c;
    c.Build(lengths, 30);
    return c;
  }();
  return code;
}

}  // namespace

bool FindDeflateEnd(const uint8_t* data, size_t size, DeflateEnd* end) {
  Bits in(data, size);
  Code litlen, dist;
  for (;;) {
    const uint64_t header = in.Position();
    in.Fill();
    const bool final = in.Take(1) != 0;
    const uint32_t type = in.Take(2);
    if (type == 0) {
      const uint64_t byte = (in.Position() + 7) / 8;
      if (byte + 4 > size) return false;
      const uint32_t len = data[byte] | (data[byte + 1] << 8);
      const uint32_t nlen = data[byte + 2] | (data[byte + 3] << 8);
      if ((len ^ 0xFFFF) != nlen || byte + 4 + len > size) return false;
      in.SeekByte(byte + 4 + len);
    } else if (type == 1) {
      if (!SkipSymbols(in, FixedLitLen(), FixedDist())) return false;
    } else if (type == 2) {
      if (!ReadDynamicCodes(in, litlen, dist) || !SkipSymbols(in, litlen, dist)) return false;
    } else {
      return false;
    }
    if (in.Overrun()) return false;
    if (!final) continue;
    const uint64_t at = in.Position();
    // The stream ends in the last byte, and what pads that byte is zero.
    if ((at + 7) / 8 != size || (at % 8 && data[size - 1] >> (at % 8))) return false;
    end->final_header = header;
    end->end = at;
    return true;
  }
}

bool OpenDeflateEnd(uint8_t* data, size_t* size) {
  DeflateEnd end;
  if (!FindDeflateEnd(data, *size, &end)) return false;
  data[end.final_header / 8] &= static_cast<uint8_t>(~(1u << (end.final_header % 8)));
  // An empty stored block: three zero bits (not final, stored), zeros to the
  // byte, then its length 0 and that length's complement. The padding
  // already there holds the three bits when it is three or more.
  const uint64_t padding = static_cast<uint64_t>(*size) * 8 - end.end;
  size_t n = *size;
  if (padding < 3) data[n++] = 0;
  static constexpr uint8_t kEmptyStored[4] = {0x00, 0x00, 0xFF, 0xFF};
  std::memcpy(data + n, kEmptyStored, sizeof kEmptyStored);
  *size = n + sizeof kEmptyStored;
  return true;
}

}  // namespace nelvik::archiver
