// Deflates one stream on every core: the stream is cut into blocks, each
// block is deflated on a worker thread, and the blocks are handed on in
// order, joined into one Deflate stream. A block is deflated whole by
// libdeflate, without the blocks before it in view (a level up makes good
// what that costs on text), and each but the last has its stream opened at
// its end (deflate_end.h) so the next one follows it. Where libdeflate is
// missing a block is deflated by zlib and ends with a sync flush.
//
// Threads: the input is read and the output written on the calling thread,
// inside Deflate; the workers only compress memory. They start with the first
// stream of more than one block, one as each block is handed out (up to one
// per block and per core), and are joined by the destructor, so no thread
// outlives the object.
// On Windows, where starting a thread costs far more (most of all under
// Wine), the blocks go to the system's thread pool instead, whose threads
// stay for the next archive; the destructor waits until every callback has
// returned, so none runs in this library once the object is gone.
// Memory is bounded by the blocks in flight (a few per worker), whatever the
// stream's length.
//
// The blocks depend on the stream's expected size and the number of threads:
// a stream is cut into whole rounds of one block per thread, so that no core
// waits for the last block of a round the others have finished.
//
// No file I/O here: the caller brings the bytes and takes them away.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace nelvik::archiver {

// Leaves new elements uninitialised: buffers that are filled at once do not
// pay for zeroing (nor touch pages they never use).
template <class T>
struct NoInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  NoInitAllocator() = default;
  template <class U>
  NoInitAllocator(const NoInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using Bytes = std::vector<uint8_t, NoInitAllocator<uint8_t>>;

enum class DeflateEngine {
  kLevel,  // the level's deflater (libdeflate, see above)
  // For data that gains little: its pieces that look like noise are stored
  // as they are, the rest deflated at a faster level (libdeflate 2), which
  // there packs within a fraction of a percent of the level in a fraction of
  // the time (on text it packs worse).
  kFast,
};

// What Huffman coding alone would save on `n` bytes, as a share: 1 - H/8 for
// their byte entropy H, with the small-sample bias taken out (Miller-Madow),
// so random bytes come out at about zero. Deflate saves at least about this
// much, and nothing on data where it is near zero.
double EntropySaving(const uint8_t* data, size_t n);

struct DeflateResult {
  uint64_t size = 0;    // bytes read
  uint64_t packed = 0;  // bytes written
  uint32_t crc = 0;     // CRC-32 of the bytes read
};

class BlockDeflater {
 public:
  static constexpr size_t kMaxBlock = 1u << 20;
  // Blocks of less lose more than a level up buys back.
  static constexpr size_t kMinBlock = 256u << 10;

  // `level` 1..9; `threads` 0 means one per core this process may run on (at
  // most 22).
  explicit BlockDeflater(int level, unsigned threads = 0);
  ~BlockDeflater();
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;

  // The block length for a stream of about `size` bytes on `threads`
  // threads: as many blocks as make whole rounds of one per thread, each
  // within the block limits.
  static size_t BlockSize(uint64_t size, unsigned threads);
  unsigned threads() const { return threads_; }

  // Replaces `block` with the stream's next bytes, at most about `want`
  // (line-end conversion may change the count); empty at the end.
  using Read = std::function<void(Bytes& block, size_t want)>;
  using Write = std::function<void(const uint8_t* data, size_t size)>;

  // Deflates everything `read` gives and hands it to `write` in order, both
  // on this thread. `expected_size` chooses the block length only. Whatever
  // `read` or `write` throws stops the stream (the workers' blocks in flight
  // are waited for) and is thrown on; std::bad_alloc likewise.
  DeflateResult Deflate(DeflateEngine engine, uint64_t expected_size, const Read& read,
                        const Write& write);

 private:
  struct Block;
  struct Worker;
  class Flight;
  void Start(uint64_t blocks);
  size_t Concurrency() const;  // blocks compressed at once; 0: all on this thread
  void Work(Worker& self);
  void CompressNext();  // one queued block, on a pool thread (Windows)
  friend void RunPooledBlock(BlockDeflater* self);
  void Compress(Worker& w, Block& b);
  bool CompressPieces(Worker& w, Block& b);
  void Drain();

  int level_;
  unsigned threads_;
  DeflateEngine engine_ = DeflateEngine::kLevel;  // of the stream in hand
  std::vector<std::thread> pool_;
  bool short_of_threads_ = false;  // the system refused one
#ifdef _WIN32
  void* work_item_ = nullptr;                  // the thread pool's work object (PTP_WORK)
  size_t pooled_ = 0;                          // blocks compressed at once in the pool
  std::vector<std::unique_ptr<Worker>> idle_;  // compressor states free, under mu_
#endif
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<Worker> inline_;  // the calling thread's, with one thread

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<Block*> queue_;  // not yet taken by a worker
  bool stop_ = false;
  std::vector<std::unique_ptr<Block>> spare_;
};

}  // namespace nelvik::archiver
