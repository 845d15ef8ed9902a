#include "archiver/packer.h"

#include <zlib.h>
#ifndef _WIN32
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "archiver/sysio.h"

namespace nelvik::archiver {
namespace {

constexpr size_t kBlock = 1u << 20;           // streaming read/write unit
constexpr size_t kSample = 4u << 10;          // one compressibility sample
constexpr int kSamples = 64;                  // small and many: mixed documents are patchy
constexpr double kStoreBelow = 0.003;         // estimated share saved
constexpr double kMarginalBelow = 0.08;       // below: the fast deflater, by default
constexpr uint64_t kSampledFrom = 64u << 10;  // smaller files are simply compressed
constexpr size_t kBinaryProbe = 64u << 10;

// Reads up to `size` bytes at `offset`; short only at the end of the file.
size_t ReadAt(int fd, uint64_t offset, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    int64_t n = sys::ReadAt(fd, out + done, size - done, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PackError{errno};
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool LooksBinary(int fd) {
  std::vector<uint8_t> probe(kBinaryProbe);
  size_t n = ReadAt(fd, 0, probe.data(), probe.size());
  return std::memchr(probe.data(), 0, n) != nullptr;
}

#ifdef _WIN32
// libdeflate and ISA-L are not packaged for the cross target: zlib deflates
// in one pass, and at level 1 where the fast deflater would.
size_t DeflateBound(libdeflate_compressor*, size_t n) {
  return n + n / 1000 + 64;
}

size_t DeflateWhole(int level, const uint8_t* in, size_t n, uint8_t* out, size_t avail) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  z.next_in = const_cast<uint8_t*>(in);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out;
  z.avail_out = static_cast<uInt>(avail);
  int r = deflate(&z, Z_FINISH);
  size_t packed = z.total_out;
  deflateEnd(&z);
  return r == Z_STREAM_END ? packed : 0;
}
#else
libdeflate_compressor* NewCompressor(int level) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  if (!c) throw std::bad_alloc();
  return c;
}

size_t DeflateBound(libdeflate_compressor* c, size_t n) {
  return libdeflate_deflate_compress_bound(c, n);
}
#endif

}  // namespace

uint32_t Crc32(uint32_t crc, const uint8_t* data, size_t size) {
#ifdef _WIN32
  return static_cast<uint32_t>(crc32_z(crc, data, size));
#else
  return libdeflate_crc32(crc, data, size);
#endif
}

// ---- SpillFile -------------------------------------------------------------

SpillFile::~SpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

void SpillFile::Open() {
  fd_ = sys::OpenScratch(folder_);
  if (fd_ < 0) throw PackError{errno};
}

uint64_t SpillFile::End() {
  return end_;
}

void SpillFile::Append(const uint8_t* data, size_t size) {
  if (fd_ < 0) Open();
  size_t done = 0;
  while (done < size) {
    int64_t n = sys::WriteAt(fd_, data + done, size - done, end_ + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PackError{errno};
    }
    done += static_cast<size_t>(n);
  }
  end_ += size;
}

void SpillFile::TruncateTo(uint64_t offset) {
  if (fd_ >= 0 && offset < end_ && sys::Truncate(fd_, offset) == 0) end_ = offset;
}

int64_t SpillFile::ReadAt(uint64_t offset, uint8_t* out, size_t size) {
  if (fd_ < 0) return size == 0 ? 0 : -1;
  try {
    return static_cast<int64_t>(archiver::ReadAt(fd_, offset, out, size));
  } catch (const PackError&) {
    return -1;
  }
}

// ---- LineEndConverter ------------------------------------------------------

void LineEndConverter::Convert(const uint8_t* in, size_t size, std::vector<uint8_t>& out) {
  out.reserve(out.size() + size + size / 8 + 1);
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = in[i];
    if (mode_ == LineEnds::kCrLfToLf) {
      if (pending_cr_) {
        pending_cr_ = false;
        if (b != '\n') out.push_back('\r');
      }
      if (b == '\r')
        pending_cr_ = true;
      else
        out.push_back(b);
    } else if (mode_ == LineEnds::kLfToCrLf) {
      // A LF already preceded by CR is left alone, so CR LF files stay as they are.
      if (b == '\n' && !last_cr_) out.push_back('\r');
      out.push_back(b);
      last_cr_ = b == '\r';
    } else {
      out.push_back(b);
    }
  }
}

void LineEndConverter::Finish(std::vector<uint8_t>& out) {
  if (pending_cr_) out.push_back('\r');
  pending_cr_ = false;
}

// ---- Packer ----------------------------------------------------------------

Packer::Packer(int level, bool adaptive) : level_(level), adaptive_(adaptive) {
#ifndef _WIN32
  if (level_ > 0) {
    compressor_ = NewCompressor(level_);
  }
#endif
}

Packer::~Packer() {
#ifndef _WIN32
  libdeflate_free_compressor(compressor_);
#endif
}

// What Huffman coding alone would save on a sample: 1 - H/8 for its byte
// entropy H, with the small-sample bias taken out (Miller-Madow), so random
// bytes come out at about zero. Deflate saves at least about this much, and
// nothing on data where it is near zero.
static double EntropySaving(const uint8_t* data, size_t n) {
  uint32_t counts[4][256] = {};  // four tables: no store-to-load stalls on runs
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++counts[0][data[i]];
    ++counts[1][data[i + 1]];
    ++counts[2][data[i + 2]];
    ++counts[3][data[i + 3]];
  }
  for (; i < n; ++i) ++counts[0][data[i]];
  // H = log2(n) - sum(c log2 c) / n, with c log2 c from a table.
  static const std::vector<double> c_log_c = [] {
    std::vector<double> t(kSample + 1, 0.0);
    for (size_t c = 1; c <= kSample; ++c)
      t[c] = static_cast<double>(c) * std::log2(static_cast<double>(c));
    return t;
  }();
  double sum = 0;
  int used = 0;
  for (int b = 0; b < 256; ++b) {
    uint32_t c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
    if (!c) continue;
    ++used;
    sum += c <= kSample ? c_log_c[c] : c * std::log2(static_cast<double>(c));
  }
  double h = std::log2(static_cast<double>(n)) - sum / static_cast<double>(n);
  h += (used - 1) / (2.0 * static_cast<double>(n) * std::log(2.0));
  return std::max(0.0, 1.0 - h / 8.0);
}

Packer::Judgement Packer::Judge(int fd, uint64_t size) {
  if (level_ == 0 || size < kSampledFrom) return Judgement::kCompress;
  // Many samples spread from start to end, since mixed documents are patchy;
  // the best one does not count, so one directory or header (an archive's
  // table of contents at its end) cannot make a whole photo "compressible".
  std::vector<uint8_t> in(kSample);
  double total = 0, best = 0;
  for (int i = 0; i < kSamples; ++i) {
    uint64_t offset = (size - kSample) * static_cast<uint64_t>(i) / (kSamples - 1);
    size_t n = ReadAt(fd, offset, in.data(), in.size());
    double saving = EntropySaving(in.data(), n);
    total += saving;
    best = std::max(best, saving);
  }
  double estimate = (total - best) / (kSamples - 1);
  if (estimate < kStoreBelow) return Judgement::kStore;
  if (estimate < kMarginalBelow) return Judgement::kMarginal;
  return Judgement::kCompress;
}

PackedEntry Packer::Pack(int fd, uint64_t size, LineEnds line_ends, bool in_memory,
                         SpillFile& spill, bool* converted) {
  if (line_ends != LineEnds::kKeep && LooksBinary(fd)) line_ends = LineEnds::kKeep;
  if (converted) *converted = line_ends != LineEnds::kKeep;
  Judgement j = level_ == 0 ? Judgement::kStore : Judge(fd, size);
  if (j == Judgement::kStore) {
    if (line_ends != LineEnds::kKeep) return StoreConverted(fd, line_ends, in_memory, spill);
    PackedEntry e;
    e.size = e.packed_size = size;
    return e;
  }
  if (j == Judgement::kMarginal && adaptive_)
    return PackStreaming(fd, line_ends, Engine::kIsal, in_memory && size <= kWholeFileLimit, spill);
  if (size <= kWholeFileLimit) return PackWhole(fd, size, line_ends, in_memory, spill);
  return PackStreaming(fd, line_ends, Engine::kZlib, false, spill);
}

PackedEntry Packer::PackWhole(int fd, uint64_t size, LineEnds line_ends, bool in_memory,
                              SpillFile& spill) {
  std::vector<uint8_t> data(size);
  data.resize(ReadAt(fd, 0, data.data(), data.size()));
  if (line_ends != LineEnds::kKeep) {
    std::vector<uint8_t> converted;
    LineEndConverter conv(line_ends);
    conv.Convert(data.data(), data.size(), converted);
    conv.Finish(converted);
    data.swap(converted);
  }
  PackedEntry e;
  e.size = data.size();
  e.crc = Crc32(0, data.data(), data.size());
  std::vector<uint8_t> out(DeflateBound(compressor_, data.size()));
#ifdef _WIN32
  size_t packed = DeflateWhole(level_, data.data(), data.size(), out.data(), out.size());
#else
  size_t packed =
      libdeflate_deflate_compress(compressor_, data.data(), data.size(), out.data(), out.size());
#endif
  std::vector<uint8_t>* keep = &out;
  if (packed == 0 || packed >= data.size()) {
    // Deflate would not shrink it: store what was read.
    if (line_ends == LineEnds::kKeep) {
      e.packed_size = e.size;
      return e;  // the container copies the input file itself
    }
    keep = &data;
    packed = data.size();
  } else {
    e.deflated = true;
  }
  e.packed_size = packed;
  if (in_memory) {
    e.from = PackedEntry::From::kMemory;
    e.memory.assign(keep->begin(), keep->begin() + static_cast<ptrdiff_t>(packed));
  } else {
    e.from = PackedEntry::From::kSpill;
    e.spill_offset = spill.End();
    spill.Append(keep->data(), packed);
  }
  return e;
}

// Deflates block by block with bounded memory, into memory or the spill file.
PackedEntry Packer::PackStreaming(int fd, LineEnds line_ends, Engine engine, bool in_memory,
                                  SpillFile& spill) {
  z_stream z{};
#ifdef _WIN32
  int zlib_level = engine == Engine::kZlib ? level_ : 1;
  engine = Engine::kZlib;
#else
  int zlib_level = level_;
  std::unique_ptr<isal_zstream> isal;
#endif
  if (engine == Engine::kZlib) {
    if (deflateInit2(&z, zlib_level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
  } else {
#ifndef _WIN32
    isal = std::make_unique<isal_zstream>();
    isal_deflate_init(isal.get());
    if (isal_level_buf_.empty()) isal_level_buf_.resize(ISAL_DEF_LVL1_DEFAULT);
    isal->level = 1;
    isal->level_buf = isal_level_buf_.data();
    isal->level_buf_size = static_cast<uint32_t>(isal_level_buf_.size());
    isal->flush = NO_FLUSH;
#endif
  }
  struct End {
    z_stream* z;
    bool on;
    ~End() {
      if (on) deflateEnd(z);
    }
  } end{&z, engine == Engine::kZlib};

  PackedEntry e;
  e.from = in_memory ? PackedEntry::From::kMemory : PackedEntry::From::kSpill;
  e.deflated = true;
  e.spill_offset = spill.End();
  LineEndConverter conv(line_ends);
  std::vector<uint8_t> in(kBlock), converted, out(kBlock);
  uint64_t offset = 0;
  bool last = false;
  auto emit = [&](size_t produced) {
    if (in_memory)
      e.memory.insert(e.memory.end(), out.begin(), out.begin() + static_cast<ptrdiff_t>(produced));
    else
      spill.Append(out.data(), produced);
    e.packed_size += produced;
  };
  while (!last) {
    size_t n = ReadAt(fd, offset, in.data(), in.size());
    offset += n;
    last = n < in.size();
    uint8_t* block = in.data();
    size_t block_size = n;
    if (line_ends != LineEnds::kKeep) {
      converted.clear();
      conv.Convert(in.data(), n, converted);
      if (last) conv.Finish(converted);
      block = converted.data();
      block_size = converted.size();
    }
    e.crc = Crc32(e.crc, block, block_size);
    e.size += block_size;
    if (engine == Engine::kZlib) {
      z.next_in = block;
      z.avail_in = static_cast<uInt>(block_size);
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        emit(out.size() - z.avail_out);
      } while (z.avail_out == 0);
    } else {
#ifndef _WIN32
      isal->next_in = block;
      isal->avail_in = static_cast<uint32_t>(block_size);
      isal->end_of_stream = last ? 1 : 0;
      do {
        isal->next_out = out.data();
        isal->avail_out = static_cast<uint32_t>(out.size());
        if (isal_deflate(isal.get()) != COMP_OK) throw std::bad_alloc();
        emit(out.size() - isal->avail_out);
      } while (isal->avail_out == 0);
#endif
    }
  }
  if (line_ends == LineEnds::kKeep && e.packed_size >= e.size) {
    if (!in_memory) spill.TruncateTo(e.spill_offset);
    PackedEntry stored;
    stored.size = stored.packed_size = e.size;
    return stored;
  }
  return e;
}

PackedEntry Packer::StoreConverted(int fd, LineEnds line_ends, bool in_memory, SpillFile& spill) {
  PackedEntry e;
  e.from = in_memory ? PackedEntry::From::kMemory : PackedEntry::From::kSpill;
  e.spill_offset = spill.End();
  LineEndConverter conv(line_ends);
  std::vector<uint8_t> in(kBlock), converted;
  uint64_t offset = 0;
  bool last = false;
  while (!last) {
    size_t n = ReadAt(fd, offset, in.data(), in.size());
    offset += n;
    last = n < in.size();
    std::vector<uint8_t>& target = in_memory ? e.memory : converted;
    if (!in_memory) converted.clear();
    conv.Convert(in.data(), n, target);
    if (last) conv.Finish(target);
    if (!in_memory) {
      spill.Append(converted.data(), converted.size());
      e.size += converted.size();
    }
  }
  if (in_memory) e.size = e.memory.size();
  e.packed_size = e.size;
  return e;
}

}  // namespace nelvik::archiver
