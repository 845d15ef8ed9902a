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
#include <cmath>
#include <cstring>
#include <new>
#include <system_error>

#include "archiver/crc32.h"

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

// The fast engine judges its blocks in pieces of this size; a piece whose
// entropy saving is under kNoiseBelow is stored.
constexpr size_t kPiece = 32u << 10;
constexpr double kNoiseBelow = 0.003;
constexpr size_t kStoredMax = 65535;  // the longest stored Deflate block

// Appends `n` bytes as stored Deflate blocks (byte-aligned), the last of them
// final when `final`. `out` has room.
size_t PutStored(uint8_t* out, const uint8_t* data, size_t n, bool final) {
  size_t at = 0;
  do {
    const size_t m = std::min(n, kStoredMax);
    out[at++] = final && m == n ? 1 : 0;
    out[at++] = static_cast<uint8_t>(m);
    out[at++] = static_cast<uint8_t>(m >> 8);
    out[at++] = static_cast<uint8_t>(~m);
    out[at++] = static_cast<uint8_t>(~m >> 8);
    std::memcpy(out + at, data, m);
    at += m;
    data += m;
    n -= m;
  } while (n > 0);
  return at;
}

size_t StoredBound(size_t n) {
  return n + 5 * (n / kStoredMax + 1);
}

}  // namespace

double EntropySaving(const uint8_t* data, size_t n) {
  if (n == 0) return 0;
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
  constexpr size_t kTabled = 4u << 10;
  static const std::vector<double> c_log_c = [] {
    std::vector<double> t(kTabled + 1, 0.0);
    for (size_t c = 1; c <= kTabled; ++c)
      t[c] = static_cast<double>(c) * std::log2(static_cast<double>(c));
    return t;
  }();
  double sum = 0;
  int used = 0;
  for (int b = 0; b < 256; ++b) {
    uint32_t c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
    if (!c) continue;
    ++used;
    sum += c <= kTabled ? c_log_c[c] : c * std::log2(static_cast<double>(c));
  }
  double h = std::log2(static_cast<double>(n)) - sum / static_cast<double>(n);
  h += (used - 1) / (2.0 * static_cast<double>(n) * std::log(2.0));
  return std::max(0.0, 1.0 - h / 8.0);
}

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
  b.crc = Crc32(0, b.in.data(), n);
  b.out_size = 0;
#ifdef NELVIK_HAVE_LIBDEFLATE
  if (engine_ == DeflateEngine::kFast && n > kPiece && CompressPieces(w, b)) return;
  // Each block is deflated whole: a stream of one block is done with that;
  // any other block but the last has its stream opened at its end, so the
  // next block's stream follows it as one.
  {
    const bool whole = b.first && b.last && engine_ == DeflateEngine::kLevel;
    const int level = whole                             ? level_
                      : engine_ == DeflateEngine::kFast ? kFastLevel
                                                        : CutLevel(level_);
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

#ifdef NELVIK_HAVE_LIBDEFLATE
// The fast engine's block with noise in it: runs of pieces that look like
// noise are stored, the runs between them deflated at kFastLevel, each
// stream but the block's last opened at its end. False (nothing written)
// when no piece is noise: the block is deflated whole.
bool BlockDeflater::CompressPieces(Worker& w, Block& b) {
  const size_t n = b.in.size(), pieces = (n + kPiece - 1) / kPiece;
  std::vector<bool> noise(pieces);
  bool any = false;
  for (size_t i = 0; i < pieces; ++i) {
    const size_t at = i * kPiece;
    noise[i] = EntropySaving(b.in.data() + at, std::min(kPiece, n - at)) < kNoiseBelow;
    any = any || noise[i];
  }
  if (!any) return false;
  if (w.cut && w.cut_level != kFastLevel) {
    libdeflate_free_compressor(w.cut);
    w.cut = nullptr;
  }
  if (!w.cut && !(w.cut = libdeflate_alloc_compressor(kFastLevel))) throw std::bad_alloc();
  w.cut_level = kFastLevel;
  b.out_size = 0;
  for (size_t i = 0; i < pieces;) {
    size_t j = i + 1;
    while (j < pieces && noise[j] == noise[i]) ++j;
    const uint8_t* data = b.in.data() + i * kPiece;
    const size_t len = std::min(j * kPiece, n) - i * kPiece;
    const bool final = b.last && j == pieces;
    const size_t room =
        std::max(StoredBound(len), libdeflate_deflate_compress_bound(w.cut, len) + kOpenedGrowth);
    if (b.out.size() < b.out_size + room) b.out.resize(b.out_size + room);
    uint8_t* out = b.out.data() + b.out_size;
    size_t made = 0;
    if (!noise[i]) {
      made = libdeflate_deflate_compress(w.cut, data, len, out, room);
      if (made == 0) throw std::bad_alloc();                // cannot happen within the bound
      if (!final && !OpenDeflateEnd(out, &made)) made = 0;  // refused: stored below
    }
    if (made == 0) made = PutStored(out, data, len, final);
    b.out_size += made;
    i = j;
  }
  return true;
}
#endif

// Takes back the blocks no worker has begun and waits for the rest, so that
// nothing in flight is freed under a worker.
void BlockDeflater::Drain() {
  std::unique_lock<std::mutex> lock(mu_);
  for (Block* b : queue_) b->done = true;
  queue_.clear();
}

// One stream's blocks in flight, handed to the workers in order and taken
// back in order; whatever stops the stream early waits for the blocks the
// workers hold.
class BlockDeflater::Flight {
 public:
  Flight(BlockDeflater& d, const Write& write) : d_(d), write_(write) {}
  ~Flight() {
    if (flight_.empty()) return;
    d_.Drain();
    std::unique_lock<std::mutex> lock(d_.mu_);
    for (auto& b : flight_) d_.done_.wait(lock, [&] { return b->done; });
  }

  std::unique_ptr<Block> Take() {
    if (d_.spare_.empty()) return std::make_unique<Block>();
    std::unique_ptr<Block> b = std::move(d_.spare_.back());
    d_.spare_.pop_back();
    return b;
  }
  void GiveBack(std::unique_ptr<Block> b) {
    b->done = false;
    b->error = nullptr;
    d_.spare_.push_back(std::move(b));
  }

  // Hands the block to a worker (or deflates it here, with one thread),
  // taking back finished blocks to keep those in flight bounded.
  void Send(std::unique_ptr<Block> b) {
    if (d_.Concurrency() > 0) {
      {
        std::lock_guard<std::mutex> lock(d_.mu_);
        d_.queue_.push_back(b.get());
      }
#ifdef _WIN32
      SubmitThreadpoolWork(static_cast<PTP_WORK>(d_.work_item_));
#else
      d_.work_.notify_one();
#endif
      flight_.push_back(std::move(b));
      while (flight_.size() >= std::min<size_t>(d_.Concurrency() + 2, kMaxInFlight)) Finish();
    } else {
      if (!d_.inline_) d_.inline_ = std::make_unique<Worker>();
      d_.Compress(*d_.inline_, *b);
      b->done = true;
      flight_.push_back(std::move(b));
      Finish();
    }
  }

  DeflateResult End() {
    while (!flight_.empty()) Finish();
    return result_;
  }

 private:
  void Finish() {
    Block* b = flight_.front().get();
    {
      std::unique_lock<std::mutex> lock(d_.mu_);
      d_.done_.wait(lock, [b] { return b->done; });
    }
    if (b->error) std::rethrow_exception(b->error);
    write_(b->out.data(), b->out_size);
    result_.crc = static_cast<uint32_t>(
        crc32_combine(result_.crc, b->crc, static_cast<z_off_t>(b->in.size())));
    result_.size += b->in.size();
    result_.packed += b->out_size;
    GiveBack(std::move(flight_.front()));
    flight_.pop_front();
  }

  BlockDeflater& d_;
  const Write& write_;
  std::deque<std::unique_ptr<Block>> flight_;
  DeflateResult result_;
};

DeflateResult BlockDeflater::Deflate(DeflateEngine engine, uint64_t expected_size, const Read& read,
                                     const Write& write) {
  engine_ = engine;
  const size_t block_size = BlockSize(expected_size, threads_);
  Flight flight(*this, write);
  const uint64_t blocks = (expected_size + block_size - 1) / block_size;
  uint64_t sent = 0;
  std::unique_ptr<Block> cur = flight.Take();
  read(cur->in, block_size);
  for (bool first = true;; first = false) {
    // One block read ahead tells whether this one is the last.
    std::unique_ptr<Block> next;
    if (!cur->in.empty()) {
      next = flight.Take();
      read(next->in, block_size);
    }
    cur->first = first;
    cur->last = !next || next->in.empty();
    // A worker more for each block handed out, up to one per block: each
    // starts while the next block is read, not all before the first.
    if (!(cur->first && cur->last)) Start(std::min(blocks, ++sent));
    const bool last = cur->last;
    flight.Send(std::move(cur));
    if (last) {
      if (next) flight.GiveBack(std::move(next));
      break;
    }
    cur = std::move(next);
  }
  return flight.End();
}

}  // namespace nelvik::archiver
