// The block deflater on its own: what it writes must inflate, as one stream,
// to what it read, whatever the cuts and the number of threads.
#include "archiver/blockdeflate.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "archiver/crc32.h"
#include "archiver/deflate_end.h"

namespace nelvik::archiver {
namespace {

// Text with long-range repeats (a paragraph reused far apart) and some noise,
// so matches cross block cuts and a wrong dictionary shows.
std::string Sample(size_t size, unsigned seed) {
  static const char* words[] = {"deflate", "block", "mail", "archive", "the", "of", "send", "core"};
  std::mt19937 g(seed);
  std::string paragraph;
  while (paragraph.size() < 3000) paragraph += std::string(words[g() % 8]) + (g() % 9 ? " " : "\n");
  std::string s;
  while (s.size() < size) {
    if (g() % 4 == 0) {
      s += paragraph;
    } else {
      for (int i = 0; i < 200; ++i) s += static_cast<char>(g() % 3 ? 'a' + g() % 26 : g());
    }
  }
  s.resize(size);
  return s;
}

struct Stream {
  std::string packed;
  DeflateResult result;
};

Stream Pack(BlockDeflater& d, DeflateEngine engine, const std::string& data) {
  Stream s;
  size_t at = 0;
  s.result = d.Deflate(
      engine, data.size(),
      [&](Bytes& block, size_t want) {
        size_t n = std::min(want, data.size() - at);
        block.assign(data.begin() + static_cast<ptrdiff_t>(at),
                     data.begin() + static_cast<ptrdiff_t>(at + n));
        at += n;
      },
      [&](const uint8_t* p, size_t n) { s.packed.append(reinterpret_cast<const char*>(p), n); });
  return s;
}

// Inflates a raw Deflate stream; fails the test unless it ends exactly there.
std::string Inflate(const std::string& packed) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the end of the stream";
  inflateEnd(&z);
  return out;
}

uint32_t Crc(const std::string& s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

TEST(BlockDeflater, BlocksJoinIntoOneStreamWhateverTheCutsAndThreads) {
  const size_t small = BlockDeflater::kMinBlock;
  const size_t sizes[] = {0,         1,         small - 1, small,
                          small + 1, 3 * small, 5u << 20,  (12u << 20) + 12345};
  BlockDeflater one(6, 1), three(6, 3), many(6, 6);
  for (DeflateEngine engine : {DeflateEngine::kLevel, DeflateEngine::kFast}) {
    for (size_t size : sizes) {
      for (BlockDeflater* d : {&one, &three, &many}) {
        SCOPED_TRACE("engine " + std::to_string(static_cast<int>(engine)) + ", " +
                     std::to_string(size) + " bytes, " + std::to_string(d->threads()) + " threads");
        std::string data = Sample(size, static_cast<unsigned>(size));
        Stream s = Pack(*d, engine, data);
        EXPECT_TRUE(Inflate(s.packed) == data);
        EXPECT_EQ(s.result.size, size);
        EXPECT_EQ(s.result.packed, s.packed.size());
        EXPECT_EQ(s.result.crc, Crc(data));
      }
    }
  }
}

// The fast engine stores the pieces of a block that look like noise and
// deflates the rest: the stream inflates whole whether it ends in noise or
// in text, the noise costs no more than its own bytes and the text shrinks.
TEST(BlockDeflater, FastBlocksStoreTheirNoiseAndDeflateTheRest) {
  std::mt19937 g(21);
  for (bool ends_in_noise : {true, false}) {
    SCOPED_TRACE(ends_in_noise ? "ends in noise" : "ends in text");
    std::string data, text = Sample(50u << 10, 4);
    size_t noise = 0;
    for (int i = 0; data.size() < (3u << 20); ++i) {
      std::string piece(100u << 10, '\0');
      for (char& c : piece) c = static_cast<char>(g());
      data += piece;
      noise += piece.size();
      if (data.size() < (3u << 20) || !ends_in_noise) data += text;
    }
    BlockDeflater d(6, 4);
    Stream s = Pack(d, DeflateEngine::kFast, data);
    EXPECT_TRUE(Inflate(s.packed) == data);
    EXPECT_LT(s.packed.size(), noise + (data.size() - noise) / 2);
    EXPECT_EQ(s.result.crc, Crc(data));
  }
}

// A stream is cut into whole rounds of one block per thread where the block
// limits allow, so no core idles in a round's last block.
TEST(BlockDeflater, StreamsAreCutIntoWholeRounds) {
  const struct {
    uint64_t size;
    unsigned threads;
    uint64_t blocks;
  } cases[] = {
      {100u << 10, 15, 1},    // below the smallest block
      {2500000, 15, 10},      // as many of the smallest blocks as there are
      {4200000, 15, 15},      // one round
      {100u << 20, 15, 105},  // seven rounds of blocks under the largest
      {100u << 20, 1, 100},   // one thread: the largest blocks
      {1u << 30, 2, 1024},
  };
  for (const auto& c : cases) {
    size_t block = BlockDeflater::BlockSize(c.size, c.threads);
    EXPECT_EQ((c.size + block - 1) / block, c.blocks) << c.size << " bytes, " << c.threads;
  }
}

// The archiver's CRC-32 against zlib's: every length up to a few folds, at
// every alignment, and continued across cuts at odd places.
TEST(Crc32, MatchesZlibAtEveryLengthAlignmentAndCut) {
  std::string s = Sample(3 << 20, 11);
  auto bytes = [&](size_t at) { return reinterpret_cast<const uint8_t*>(s.data()) + at; };
  auto zlib = [&](size_t at, size_t n) {
    return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data() + at), n));
  };
  for (size_t at = 0; at < 16; ++at)
    for (size_t n = 0; n <= 600; ++n)
      ASSERT_EQ(Crc32(0, bytes(at), n), zlib(at, n)) << at << "+" << n;
  for (size_t cut : {size_t{1}, size_t{63}, size_t{4097}, size_t{1} << 20, s.size() - 5}) {
    uint32_t crc = Crc32(Crc32(0, bytes(0), cut), bytes(cut), s.size() - cut);
    EXPECT_EQ(crc, zlib(0, s.size())) << "cut at " << cut;
  }
}

// Whole streams of every kind of block (stored, fixed and dynamic codes,
// several blocks, every padding of the last byte) are opened at their end and
// joined: the joined stream inflates to all of them in order.
TEST(DeflateEnd, StreamsOfEveryKindOpenAndJoinIntoOne) {
  auto zlib = [](const std::string& in, int level, int strategy, bool flush_halfway) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    auto* p = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    size_t half = flush_halfway ? in.size() / 2 : 0;
    z.next_in = p;
    z.avail_in = static_cast<uInt>(half);
    if (half) {
      EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
    }
    z.avail_in = static_cast<uInt>(in.size() - half);
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
  };
  auto libdeflate = [](const std::string& in, int level) {
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    std::string out(libdeflate_deflate_compress_bound(c, in.size()), '\0');
    out.resize(libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size()));
    libdeflate_free_compressor(c);
    return out;
  };
  struct Kind {
    const char* name;
    std::function<std::string(const std::string&)> pack;
  } kinds[] = {
      {"stored", [&](const std::string& in) { return zlib(in, 0, Z_DEFAULT_STRATEGY, false); }},
      {"fixed codes", [&](const std::string& in) { return zlib(in, 6, Z_FIXED, false); }},
      {"dynamic codes, two blocks",
       [&](const std::string& in) { return zlib(in, 6, Z_DEFAULT_STRATEGY, true); }},
      {"libdeflate 1", [&](const std::string& in) { return libdeflate(in, 1); }},
      {"libdeflate 7", [&](const std::string& in) { return libdeflate(in, 7); }},
      {"libdeflate 12", [&](const std::string& in) { return libdeflate(in, 12); }},
  };
  std::mt19937 g(5);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    std::string joined, expected;
    // Lengths 0..40 give every padding; noise, runs and text, and one long
    // piece of several libdeflate blocks.
    for (size_t n = 0; n <= 41; ++n) {
      size_t size = n == 41 ? (700u << 10) : n * 37;
      std::string in = Sample(size, static_cast<unsigned>(n));
      if (n % 3 == 1) {
        for (char& c : in) c = static_cast<char>(g());
      }
      if (n % 3 == 2) in.assign(size, 'x');
      std::string packed = k.pack(in);
      DeflateEnd end;
      ASSERT_TRUE(
          FindDeflateEnd(reinterpret_cast<const uint8_t*>(packed.data()), packed.size(), &end))
          << size << " bytes";
      EXPECT_EQ((end.end + 7) / 8, packed.size());
      if (n < 41) {
        size_t length = packed.size();
        packed.resize(length + kOpenedGrowth);
        ASSERT_TRUE(OpenDeflateEnd(reinterpret_cast<uint8_t*>(packed.data()), &length));
        packed.resize(length);
      }
      joined += packed;
      expected += in;
    }
    EXPECT_TRUE(Inflate(joined) == expected);
  }
}

// What is not one whole stream is refused, and no damage makes the walk read
// outside the data.
TEST(DeflateEnd, RefusesAllButOneWholeStream) {
  std::string text = Sample(100u << 10, 8);
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  std::string good(libdeflate_deflate_compress_bound(c, text.size()), '\0');
  good.resize(libdeflate_deflate_compress(c, text.data(), text.size(), good.data(), good.size()));
  libdeflate_free_compressor(c);
  DeflateEnd end;
  auto finds = [&](const std::string& s) {
    return FindDeflateEnd(reinterpret_cast<const uint8_t*>(s.data()), s.size(), &end);
  };
  ASSERT_TRUE(finds(good));
  EXPECT_FALSE(finds(""));
  EXPECT_FALSE(finds(good.substr(0, good.size() - 1))) << "cut short";
  EXPECT_FALSE(finds(good + '\0')) << "a byte after its end";
  EXPECT_FALSE(finds("\x07")) << "block type 3";
  EXPECT_FALSE(finds(std::string("\x01\x05\x00\xfa\xff", 5) + "abcd")) << "stored, cut short";
  std::string padded = good;
  if (end.end % 8) {
    padded.back() = static_cast<char>(padded.back() | 0x80);
    EXPECT_FALSE(finds(padded)) << "padding that is not zero";
  }
  std::mt19937 g(11);
  for (int i = 0; i < 2000; ++i) {
    std::string bad = good.substr(0, 1 + g() % good.size());
    for (int k = 0; k < 3; ++k) bad[g() % bad.size()] ^= static_cast<char>(1 << (g() % 8));
    finds(bad);  // whatever it says, it reads only the data (checked by the sanitizers)
  }
}

// A failure reading or writing ends the stream with that failure, and the
// deflater is fit for the next stream.
TEST(BlockDeflater, AFailureStopsTheStreamAndTheNextOneIsWhole) {
  std::string data = Sample(8u << 20, 9);
  BlockDeflater d(6, 4);
  struct Case {
    const char* name;
    bool fail_read;
  } cases[] = {{"read", true}, {"write", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t at = 0, writes = 0;
    EXPECT_THROW(d.Deflate(
                     DeflateEngine::kLevel, data.size(),
                     [&](Bytes& block, size_t want) {
                       if (c.fail_read && at > data.size() / 2) throw std::runtime_error("read");
                       size_t n = std::min(want, data.size() - at);
                       block.assign(data.data() + at, data.data() + at + n);
                       at += n;
                     },
                     [&](const uint8_t*, size_t) {
                       if (!c.fail_read && ++writes == 5) throw std::runtime_error("write");
                     }),
                 std::runtime_error);
    Stream s = Pack(d, DeflateEngine::kLevel, data);
    EXPECT_TRUE(Inflate(s.packed) == data);
  }
}

}  // namespace
}  // namespace nelvik::archiver
