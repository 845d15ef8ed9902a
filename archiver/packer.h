// Turning one input file into the bytes of one archive entry.
//
// The packer decides per file between Store and Deflate, compresses, applies
// line-end conversion and computes the CRC, so that the container only copies
// finished bytes. Every file takes the same path, block by block on every
// core (BlockDeflater); memory stays bounded: up to kHeldLimit of packed data
// stays in memory, the rest goes to a spill file. Called on one thread; one
// packer per run (its worker threads end with it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archiver/blockdeflate.h"
#include "archiver/crc32.h"

namespace nelvik::archiver {

enum class LineEnds { kKeep, kCrLfToLf, kLfToCrLf };

// An unnamed scratch file for entry data that should not stay in memory until
// the archive is written. It has no name on disk (or loses it at once), so a
// crash leaves nothing behind. Not copyable.
class SpillFile {
 public:
  explicit SpillFile(std::string folder) : folder_(std::move(folder)) {}
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Offset at which the next Append lands. Throws PackError on failure.
  uint64_t End();
  void Append(const uint8_t* data, size_t size);
  // Drops everything from `offset` on (data found useless after all).
  void TruncateTo(uint64_t offset);
  // Reads up to `size` bytes at `offset`; returns the count or -1.
  int64_t ReadAt(uint64_t offset, uint8_t* out, size_t size);

 private:
  void Open();
  std::string folder_;
  int fd_ = -1;
  uint64_t end_ = 0;
};

// Where the finished bytes of one entry are.
struct PackedEntry {
  // kWritten: already in the archive, through a DirectOutput.
  enum class From { kInputFile, kMemory, kSpill, kWritten };
  From from = From::kInputFile;
  bool deflated = false;        // else stored
  uint64_t size = 0;            // bytes after line-end conversion
  uint64_t packed_size = 0;     // bytes in the archive's data area (before encryption)
  uint32_t crc = 0;             // of the `size` bytes; valid when deflated
  std::vector<uint8_t> memory;  // From::kMemory
  uint64_t spill_offset = 0;    // From::kSpill
};

// Where deflated data can go as it is made (the archive being written),
// rather than wait in memory or the spill file.
struct DirectOutput {
  std::function<void()> begin;                        // before the first byte
  std::function<void(const uint8_t*, size_t)> write;  // the data, in order
  std::function<void()> take_back;                    // drops all since begin
};

// A failure reading the input (the run reports the input as unreadable).
struct PackError {
  int err;  // errno
};

class Packer {
 public:
  // Packed data kept in memory for one entry at most; past it the entry goes
  // on in the spill file.
  static constexpr uint64_t kHeldLimit = 4u << 20;
  // level 0 stores everything; 1..9 as zip's levels. `adaptive` (the
  // default level): files that deflate would shrink only a little are packed
  // with a much faster deflater, since the few bytes a slow one wins there
  // cost most of the time. `threads` 0: one per core.
  Packer(int level, bool adaptive, unsigned threads = 0);
  ~Packer();
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // Packs the open file `fd` of `size` bytes (its size when looked at: a file
  // that turns out shorter is a PackError, what it grew by is left out).
  // `in_memory` allows up to kHeldLimit of the result to stay in memory (the
  // caller keeps the total bounded); the rest goes to `spill`. `line_ends` is
  // dropped for files that look binary (a NUL byte in their first block),
  // since converting those would corrupt them; *converted tells whether it
  // was applied. With `direct`, deflated data goes there as it is made
  // (From::kWritten; taken back again when it turns out no smaller than the
  // file, which is then stored). Throws PackError, or what the progress hook
  // throws.
  PackedEntry Pack(int fd, uint64_t size, LineEnds line_ends, bool in_memory, SpillFile& spill,
                   bool* converted, const DirectOutput* direct = nullptr);

  // Estimates from samples spread over the file what the fastest level saves.
  // Files saving under a percent (images, archives, office containers) are
  // stored rather than spending a full deflate to save nothing.
  enum class Judgement { kStore, kMarginal, kCompress };
  Judgement Judge(int fd, uint64_t size);

  // Called on the calling thread each time another `every` bytes of a file
  // have been read, so that a long file can be stopped (by throwing).
  void OnProgress(std::function<void()> hook, uint64_t every) {
    progress_ = std::move(hook);
    progress_every_ = every;
  }

 private:
  PackedEntry PackBlocks(int fd, uint64_t size, LineEnds line_ends, DeflateEngine engine,
                         bool in_memory, SpillFile& spill, const DirectOutput* direct);
  PackedEntry StoreConverted(int fd, uint64_t size, LineEnds line_ends, bool in_memory,
                             SpillFile& spill);
  // Reads the next block of the file into `raw` (at most `want` bytes, fewer
  // only at `size`), converting line ends into `out` when asked.
  class Reader;

  int level_;
  bool adaptive_;
  BlockDeflater deflater_;
  std::function<void()> progress_;
  uint64_t progress_every_ = 0;
};

// Converts line ends in a stream of blocks; keeps the state a CR at a block's
// end needs.
class LineEndConverter {
 public:
  explicit LineEndConverter(LineEnds mode) : mode_(mode) {}
  // Appends the converted `in` to `out`.
  void Convert(const uint8_t* in, size_t size, Bytes& out);
  // Appends what is still held back (a trailing CR) to `out`.
  void Finish(Bytes& out);

 private:
  LineEnds mode_;
  bool pending_cr_ = false;  // CR LF -> LF: a CR whose next byte is unknown
  bool last_cr_ = false;     // LF -> CR LF: the previous byte was a CR
};

}  // namespace nelvik::archiver
