// The block deflater on its own: what it writes must inflate, as one stream,
// to what it read, whatever the cuts and the number of threads.
#include "archiver/blockdeflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <stdexcept>
#include <string>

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
  const size_t small = BlockDeflater::BlockSize(1u << 20);  // the block of streams of a few MB
  ASSERT_EQ(small, BlockDeflater::kMinBlock);
  const size_t sizes[] = {0,         1,         small - 1, small,
                          small + 1, 3 * small, 5u << 20,  (40u << 20) + 12345};
  BlockDeflater one(6, 1), many(6, 6);
  for (DeflateEngine engine : {DeflateEngine::kZlib, DeflateEngine::kFast}) {
    for (size_t size : sizes) {
      SCOPED_TRACE("engine " + std::to_string(static_cast<int>(engine)) + ", " +
                   std::to_string(size) + " bytes");
      std::string data = Sample(size, static_cast<unsigned>(size));
      Stream a = Pack(one, engine, data), b = Pack(many, engine, data);
      EXPECT_EQ(a.packed, b.packed) << "one thread and many write different bytes";
      EXPECT_TRUE(Inflate(b.packed) == data);
      EXPECT_EQ(b.result.size, size);
      EXPECT_EQ(b.result.packed, b.packed.size());
      EXPECT_EQ(b.result.crc, Crc(data));
    }
  }
}

// Each block starts with the previous block's tail as its dictionary: data
// repeating at a distance shorter than that window costs next to nothing in
// every block, as in one stream.
TEST(BlockDeflater, BlocksSeeThePreviousBlocksTail) {
  std::string chunk = Sample(20u << 10, 3);
  for (char& c : chunk) c = static_cast<char>(c ^ 0x5A);
  std::string data;
  while (data.size() < (4u << 20)) data += chunk;
  BlockDeflater d(6, 4);
  Stream s = Pack(d, DeflateEngine::kZlib, data);
  ASSERT_GT(data.size() / BlockDeflater::BlockSize(data.size()), 8u);
  EXPECT_LT(s.packed.size(), 3 * chunk.size()) << "blocks started without the dictionary";
  EXPECT_TRUE(Inflate(s.packed) == data);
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
                     DeflateEngine::kZlib, data.size(),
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
    Stream s = Pack(d, DeflateEngine::kZlib, data);
    EXPECT_TRUE(Inflate(s.packed) == data);
  }
}

}  // namespace
}  // namespace nelvik::archiver
