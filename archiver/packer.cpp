#include "archiver/packer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "archiver/sysio.h"

namespace nelvik::archiver {
namespace {

constexpr size_t kSample = 4u << 10;          // one compressibility sample
constexpr int kSamples = 64;                  // small and many: mixed documents are patchy
constexpr int kFirstEvery = 4;                // the samples looked at first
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

}  // namespace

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

void LineEndConverter::Convert(const uint8_t* in, size_t size, Bytes& out) {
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

void LineEndConverter::Finish(Bytes& out) {
  if (pending_cr_) out.push_back('\r');
  pending_cr_ = false;
}

// ---- Packer ----------------------------------------------------------------

Packer::Packer(int level, bool adaptive, unsigned threads)
    : level_(level), adaptive_(adaptive), deflater_(std::max(level, 1), threads) {}

Packer::~Packer() = default;

class Packer::Reader {
 public:
  Reader(int fd, uint64_t size, LineEnds line_ends, const Packer& packer)
      : fd_(fd), size_(size), line_ends_(line_ends), conv_(line_ends), packer_(packer) {}

  // Replaces `out` with the next block of about `want` bytes; empty at the end.
  void Next(Bytes& out, size_t want) {
    out.clear();
    while (out.empty() && offset_ < size_) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(want, size_ - offset_));
      Bytes& target = line_ends_ == LineEnds::kKeep ? out : raw_;
      target.resize(n);
      if (ReadAt(fd_, offset_, target.data(), n) != n) throw PackError{EIO};  // it got shorter
      uint64_t before = offset_;
      offset_ += n;
      if (line_ends_ != LineEnds::kKeep) {
        conv_.Convert(raw_.data(), n, out);
        if (offset_ == size_) conv_.Finish(out);
      }
      uint64_t every = packer_.progress_every_;
      if (packer_.progress_ && every && offset_ / every != before / every) packer_.progress_();
    }
  }

 private:
  int fd_;
  uint64_t size_, offset_ = 0;
  LineEnds line_ends_;
  LineEndConverter conv_;
  const Packer& packer_;
  Bytes raw_;
};

namespace {

// Collects an entry's packed bytes: in memory while they fit, then in the
// spill file (what was in memory moves there first, so the entry stays whole).
class EntrySink {
 public:
  EntrySink(PackedEntry& e, bool in_memory, SpillFile& spill) : e_(e), spill_(spill) {
    e_.from = in_memory ? PackedEntry::From::kMemory : PackedEntry::From::kSpill;
    e_.spill_offset = spill.End();
  }
  void operator()(const uint8_t* data, size_t size) {
    if (e_.from == PackedEntry::From::kMemory) {
      if (e_.memory.size() + size <= Packer::kHeldLimit) {
        e_.memory.insert(e_.memory.end(), data, data + size);
        return;
      }
      spill_.Append(e_.memory.data(), e_.memory.size());
      std::vector<uint8_t>().swap(e_.memory);
      e_.from = PackedEntry::From::kSpill;
    }
    spill_.Append(data, size);
  }

 private:
  PackedEntry& e_;
  SpillFile& spill_;
};

}  // namespace

Packer::Judgement Packer::Judge(int fd, uint64_t size) {
  if (level_ == 0 || size < kSampledFrom) return Judgement::kCompress;
  // Many samples spread from start to end, since mixed documents are patchy;
  // the best one does not count, so one directory or header (an archive's
  // table of contents at its end) cannot make a whole photo "compressible".
  std::vector<uint8_t> in(kSample);
  std::vector<double> saving(kSamples, -1.0);
  auto take = [&](int i) {
    uint64_t offset = (size - kSample) * static_cast<uint64_t>(i) / (kSamples - 1);
    size_t n = ReadAt(fd, offset, in.data(), in.size());
    saving[i] = EntropySaving(in.data(), n);
    return saving[i];
  };
  // Every fourth first, and the last: when each of those is noise, so is
  // the file (photos, video, archives), and it is stored without the rest.
  // What they can miss lies between two of them, within 1/16 of the file.
  double most = 0;
  for (int i = 0; i < kSamples; i += kFirstEvery) most = std::max(most, take(i));
  most = std::max(most, take(kSamples - 1));
  if (most < kStoreBelow) return Judgement::kStore;
  double total = 0, best = 0;
  for (int i = 0; i < kSamples; ++i) {
    double s = saving[i] >= 0 ? saving[i] : take(i);
    total += s;
    best = std::max(best, s);
  }
  double estimate = (total - best) / (kSamples - 1);
  if (estimate < kStoreBelow) return Judgement::kStore;
  if (estimate < kMarginalBelow) return Judgement::kMarginal;
  return Judgement::kCompress;
}

PackedEntry Packer::Pack(int fd, uint64_t size, LineEnds line_ends, bool in_memory,
                         SpillFile& spill, bool* converted, const DirectOutput* direct) {
  if (line_ends != LineEnds::kKeep && LooksBinary(fd)) line_ends = LineEnds::kKeep;
  if (converted) *converted = line_ends != LineEnds::kKeep;
  Judgement j = level_ == 0 ? Judgement::kStore : Judge(fd, size);
  if (j == Judgement::kStore) {
    if (line_ends != LineEnds::kKeep) return StoreConverted(fd, size, line_ends, in_memory, spill);
    PackedEntry e;
    e.size = e.packed_size = size;
    return e;
  }
  DeflateEngine engine =
      j == Judgement::kMarginal && adaptive_ ? DeflateEngine::kFast : DeflateEngine::kLevel;
  return PackBlocks(fd, size, line_ends, engine, in_memory, spill, direct);
}

PackedEntry Packer::PackBlocks(int fd, uint64_t size, LineEnds line_ends, DeflateEngine engine,
                               bool in_memory, SpillFile& spill, const DirectOutput* direct) {
  PackedEntry e;
  e.deflated = true;
  Reader reader(fd, size, line_ends, *this);
  auto read = [&](Bytes& block, size_t want) { reader.Next(block, want); };
  DeflateResult r;
  if (direct) {
    e.from = PackedEntry::From::kWritten;
    direct->begin();
    r = deflater_.Deflate(engine, size, read, direct->write);
  } else {
    EntrySink sink(e, in_memory, spill);
    r = deflater_.Deflate(engine, size, read,
                          [&](const uint8_t* data, size_t n) { sink(data, n); });
  }
  e.size = r.size;
  e.packed_size = r.packed;
  e.crc = r.crc;
  if (line_ends == LineEnds::kKeep && e.packed_size >= e.size) {
    // Deflate would not shrink it: the container copies the input file itself.
    if (e.from == PackedEntry::From::kSpill) spill.TruncateTo(e.spill_offset);
    if (e.from == PackedEntry::From::kWritten) direct->take_back();
    PackedEntry stored;
    stored.size = stored.packed_size = e.size;
    return stored;
  }
  return e;
}

PackedEntry Packer::StoreConverted(int fd, uint64_t size, LineEnds line_ends, bool in_memory,
                                   SpillFile& spill) {
  PackedEntry e;
  EntrySink sink(e, in_memory, spill);
  Reader reader(fd, size, line_ends, *this);
  Bytes block;
  for (;;) {
    reader.Next(block, BlockDeflater::kMaxBlock);
    if (block.empty()) break;
    sink(block.data(), block.size());
    e.size += block.size();
  }
  e.packed_size = e.size;
  return e;
}

}  // namespace nelvik::archiver
