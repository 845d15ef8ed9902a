#include "archiver/blockdeflate.h"

#include <zlib.h>

#include "archiver/deflate_end.h"

#ifdef __linux__
#include <sched.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <new>
#include <system_error>

#if __has_include(<libdeflate.h>)
#include <libdeflate.h>
#define NELVIK_HAVE_LIBDEFLATE 1
#endif

namespace nelvik::archiver {
namespace {

// Blocks in flight at most: with 1 MiB blocks this keeps a stream within a
// few tens of MB however many cores there are.
constexpr size_t kMaxInFlight = 24;
// More workers than blocks in flight would wait; fewer threads also keep a
// 32-bit process's address space for other things than stacks.
constexpr unsigned kMaxThreads = kMaxInFlight - 2;

// The level a block of a longer stream is deflated at. Each block starts
// without the ones before it in view, which costs about a percent on text;
// one level up buys that back and more, for about 1.5 x the work of the
// level itself (still some 0.6 x what zlib spends on the level).
int CutLevel(int level) {
  return level + 1;
}
// The fast engine's level: within a fraction of a percent of the others on
// data that is mostly compressed already, which is what it is for.
constexpr int kFastLevel = 2;

uint32_t Crc(const uint8_t* data, size_t size) {
#ifdef NELVIK_HAVE_LIBDEFLATE
  return libdeflate_crc32(0, data, size);
#else
  uint32_t crc = 0;
  while (size > 0) {
    auto n = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, data, n));
    data += n;
    size -= n;
  }
  return crc;
#endif
}

}  // namespace

struct BlockDeflater::Block {
  Bytes in, out;
  size_t out_size = 0;
  bool first = false, last = false;
  uint32_t crc = 0;
  bool done = false;  // under mu_
  std::exception_ptr error;
};

// A worker's own compressor states, made at its first block and reused.
struct BlockDeflater::Worker {
  ~Worker() {
    if (z_ready) deflateEnd(&z);
#ifdef NELVIK_HAVE_LIBDEFLATE
    libdeflate_free_compressor(whole);
    libdeflate_free_compressor(cut);
#endif
  }
  z_stream z{};
  bool z_ready = false;
  int z_level = 0;
#ifdef NELVIK_HAVE_LIBDEFLATE
  libdeflate_compressor* whole = nullptr;  // streams of one block, at the level
  libdeflate_compressor* cut = nullptr;    // blocks of longer ones
  int cut_level = 0;
#endif
};

namespace {
// The cores this process may run on (fewer than the machine's when it is
// bound to some).
unsigned Cores() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

BlockDeflater::BlockDeflater(int level, unsigned threads)
    : level_(level), threads_(std::min(kMaxThreads, threads ? threads : Cores())) {}

BlockDeflater::~BlockDeflater() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& t : pool_) t.join();
#ifdef _WIN32
  if (work_item_) {
    WaitForThreadpoolWorkCallbacks(static_cast<PTP_WORK>(work_item_), FALSE);
    CloseThreadpoolWork(static_cast<PTP_WORK>(work_item_));
  }
#endif
}

#ifdef _WIN32
void RunPooledBlock(BlockDeflater* self) {
  self->CompressNext();
}

namespace {
VOID CALLBACK PooledBlock(PTP_CALLBACK_INSTANCE, PVOID self, PTP_WORK) {
  RunPooledBlock(static_cast<BlockDeflater*>(self));
}
}  // namespace

// One callback is submitted for each block queued: it takes the queue's
// first (none when Drain took them back) with a free compressor state.
void BlockDeflater::CompressNext() {
  Block* b;
  std::unique_ptr<Worker> w;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.empty()) return;
    b = queue_.front();
    queue_.pop_front();
    if (!idle_.empty()) {
      w = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  try {
    if (!w) w = std::make_unique<Worker>();
    Compress(*w, *b);
  } catch (...) {
    b->error = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    b->done = true;
    if (w) idle_.push_back(std::move(w));
  }
  done_.notify_all();
}
#endif

size_t BlockDeflater::Concurrency() const {
#ifdef _WIN32
  return pooled_;
#else
  return pool_.size();
#endif
}

size_t BlockDeflater::BlockSize(uint64_t size, unsigned threads) {
  constexpr uint64_t kStep = 4u << 10;
  const uint64_t per_round = uint64_t{threads} * kMaxBlock;
  const uint64_t blocks = threads * std::max<uint64_t>(1, (size + per_round - 1) / per_round);
  uint64_t block = (size / blocks + kStep - 1) / kStep * kStep;
  return static_cast<size_t>(std::clamp<uint64_t>(block, kMinBlock, kMaxBlock));
}

void BlockDeflater::Start(uint64_t blocks) {
  // No more threads than the stream has blocks: starting one costs more than
  // it saves where it would find nothing to do (most of all under Wine).
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(threads_, blocks));
  if (threads_ <= 1 || short_of_threads_) return;
#ifdef _WIN32
  if (!work_item_ && !(work_item_ = CreateThreadpoolWork(PooledBlock, this, nullptr))) {
    short_of_threads_ = true;
    return;
  }
  pooled_ = std::max(pooled_, wanted);
  return;
#endif
  while (pool_.size() < wanted) {
    workers_.push_back(std::make_unique<Worker>());
    try {
      pool_.emplace_back([this, w = workers_.back().get()] { Work(*w); });
    } catch (const std::system_error&) {
      workers_.pop_back();  // fewer threads than asked: go on with those there are
      short_of_threads_ = true;
      return;
    }
  }
}

void BlockDeflater::Work(Worker& self) {
  for (;;) {
    Block* b;
    {
      std::unique_lock<std::mutex> lock(mu_);
      work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      b = queue_.front();
      queue_.pop_front();
    }
    try {
      Compress(self, *b);
    } catch (...) {
      b->error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      b->done = true;
    }
    done_.notify_all();
  }
}

void BlockDeflater::Compress(Worker& w, Block& b) {
  const size_t n = b.in.size();
  b.crc = Crc(b.in.data(), n);
  b.out_size = 0;
#ifdef NELVIK_HAVE_LIBDEFLATE
  // Each block is deflated whole: a stream of one block is done with that;
  // any other block but the last has its stream opened at its end, so the
  // next block's stream follows it as one.
  {
    const bool whole = b.first && b.last && engine_ == DeflateEngine::kLevel;
    const int level = whole ? level_ : engine_ == DeflateEngine::kFast ? kFastLevel : CutLevel(level_);
    libdeflate_compressor*& c = whole ? w.whole : w.cut;
    if (c && !whole && w.cut_level != level) {
      libdeflate_free_compressor(c);
      c = nullptr;
    }
    if (!c && !(c = libdeflate_alloc_compressor(level))) throw std::bad_alloc();
    if (!whole) w.cut_level = level;
    b.out.resize(libdeflate_deflate_compress_bound(c, n) + kOpenedGrowth);
    b.out_size = libdeflate_deflate_compress(c, b.in.data(), n, b.out.data(), b.out.size());
    if (b.out_size == 0) throw std::bad_alloc();  // cannot happen within the bound
    if (b.last || OpenDeflateEnd(b.out.data(), &b.out_size)) return;
    b.out_size = 0;  // a stream the walk refused: zlib below, as it always can
  }
#endif
  // zlib without a dictionary, each block but the last ending with a sync
  // flush.
  const int level = engine_ == DeflateEngine::kFast ? 1 : level_;
  if (w.z_ready && w.z_level != level) {
    deflateEnd(&w.z);
    w.z_ready = false;
  }
  if (!w.z_ready) {
    w.z = z_stream{};
    if (deflateInit2(&w.z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
    w.z_ready = true;
    w.z_level = level;
  } else if (deflateReset(&w.z) != Z_OK) {
    throw std::bad_alloc();
  }
  b.out.resize(deflateBound(&w.z, static_cast<uLong>(n)) + 64);
  w.z.next_in = b.in.data();
  w.z.avail_in = static_cast<uInt>(n);
  const int flush = b.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    w.z.next_out = b.out.data() + b.out_size;
    w.z.avail_out = static_cast<uInt>(b.out.size() - b.out_size);
    int rc = deflate(&w.z, flush);
    b.out_size = b.out.size() - w.z.avail_out;
    if (rc == Z_STREAM_ERROR) throw std::bad_alloc();
    if (b.last ? rc == Z_STREAM_END : w.z.avail_out != 0) return;
    b.out.resize(b.out.size() * 2);
  }
}

// Takes back the blocks no worker has begun and waits for the rest, so that
// nothing in flight is freed under a worker.
void BlockDeflater::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  for (Block* b : queue_) b->done = true;
  queue_.clear();
}

DeflateResult BlockDeflater::Deflate(DeflateEngine engine, uint64_t expected_size, const Read& read,
                                     const Write& write) {
  engine_ = engine;
  const size_t block_size = BlockSize(expected_size, threads_);
  std::deque<std::unique_ptr<Block>> flight;
  auto take = [this] {
    if (spare_.empty()) return std::make_unique<Block>();
    std::unique_ptr<Block> b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  };
  auto give_back = [this](std::unique_ptr<Block> b) {
    b->done = false;
    b->error = nullptr;
    spare_.push_back(std::move(b));
  };
  // Whatever stops the stream early waits for the blocks the workers hold.
  struct Settle {
    BlockDeflater* self;
    std::deque<std::unique_ptr<Block>>& flight;
    ~Settle() {
      if (flight.empty()) return;
      self->Drain();
      std::unique_lock<std::mutex> lock(self->mu_);
      for (auto& b : flight) self->done_.wait(lock, [&] { return b->done; });
    }
  } settle{this, flight};

  DeflateResult result;
  auto finish_front = [&] {
    Block* b = flight.front().get();
    {
      std::unique_lock<std::mutex> lock(mu_);
      done_.wait(lock, [b] { return b->done; });
    }
    if (b->error) std::rethrow_exception(b->error);
    write(b->out.data(), b->out_size);
    result.crc = static_cast<uint32_t>(
        crc32_combine(result.crc, b->crc, static_cast<z_off_t>(b->in.size())));
    result.size += b->in.size();
    result.packed += b->out_size;
    give_back(std::move(flight.front()));
    flight.pop_front();
  };

  std::unique_ptr<Block> cur = take();
  read(cur->in, block_size);
  for (bool first = true;; first = false) {
    // One block read ahead tells whether this one is the last.
    std::unique_ptr<Block> next;
    if (!cur->in.empty()) {
      next = take();
      read(next->in, block_size);
    }
    cur->first = first;
    cur->last = !next || next->in.empty();
    if (!(cur->first && cur->last)) Start((expected_size + block_size - 1) / block_size);
    const bool last = cur->last;
    if (Concurrency() > 0) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        queue_.push_back(cur.get());
      }
#ifdef _WIN32
      SubmitThreadpoolWork(static_cast<PTP_WORK>(work_item_));
#else
      work_.notify_one();
#endif
      flight.push_back(std::move(cur));
      while (flight.size() >= std::min<size_t>(Concurrency() + 2, kMaxInFlight)) finish_front();
    } else {
      if (!inline_) inline_ = std::make_unique<Worker>();
      Compress(*inline_, *cur);
      cur->done = true;
      flight.push_back(std::move(cur));
      finish_front();
    }
    if (last) {
      if (next) give_back(std::move(next));
      break;
    }
    cur = std::move(next);
  }
  while (!flight.empty()) finish_front();
  return result;
}

}  // namespace nelvik::archiver
