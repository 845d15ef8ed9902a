#include "simhost/held_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>
#if defined(__x86_64__) || defined(__i386__)
#include <xxh_x86dispatch.h>
// The library's own pick of the widest vector unit the machine has (its
// plain entry keeps to SSE2): twice as fast here.
#define NELVIK_XXH3_UPDATE XXH3_128bits_update_dispatch
#else
#define NELVIK_XXH3_UPDATE XXH3_128bits_update
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

namespace nelvik::simhost {
namespace {

std::atomic<unsigned> held_count{0};

// A quarter of the descriptors the process may open now, at most 1024: the
// rest stay for everything else (large files are then copied as before).
unsigned HeldLimit() {
  struct rlimit r {};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 1024u;
  return static_cast<unsigned>(std::min<rlim_t>(1024, r.rlim_cur / 4));
}

ssize_t PreadFull(int fd, char* buffer, size_t n, uint64_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buffer + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

char* HeldBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kHeldBuffer]);
  return buffer.get();
}

HeldFile::~HeldFile() {
  if (fd >= 0) {
    ::close(fd);
    --held_count;
  }
}

std::shared_ptr<const HeldFile> HoldFile(const std::string& posix_path, uint64_t over) {
  if (held_count.fetch_add(1) >= HeldLimit()) {
    --held_count;
    return nullptr;
  }
  auto held = std::make_shared<HeldFile>();
  held->fd = ::open(posix_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat st {};
  if (held->fd < 0 || ::fstat(held->fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) <= over) {
    if (held->fd < 0) --held_count;  // the destructor counts only what it closes
    return nullptr;
  }
  held->path = posix_path;
  // The content is what the file holds now, up to the size it has now (a file
  // cut short meanwhile: what it still held).
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                 &XXH3_freeState);
  if (!state || XXH3_128bits_reset(state.get()) != XXH_OK) return nullptr;
  char* buffer = HeldBuffer();
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t at = 0;
  while (at < size) {
    ssize_t n = PreadFull(held->fd, buffer,
                          static_cast<size_t>(std::min<uint64_t>(kHeldBuffer, size - at)), at);
    if (n < 0) return nullptr;
    if (n == 0) break;
    NELVIK_XXH3_UPDATE(state.get(), buffer, static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  XXH128_hash_t hash = XXH3_128bits_digest(state.get());
  held->size = at;
  held->hash_low = hash.low64;
  held->hash_high = hash.high64;
  return held;
}

HeldReader::HeldReader(const HeldFile& held) : held_(held), state_(XXH3_createState()) {
  if (state_) XXH3_128bits_reset(static_cast<XXH3_state_t*>(state_));
}

HeldReader::~HeldReader() {
  XXH3_freeState(static_cast<XXH3_state_t*>(state_));
}

ssize_t HeldReader::Next(char* buffer, size_t room) {
  auto* state = static_cast<XXH3_state_t*>(state_);
  if (!state) {
    errno = ENOMEM;
    return -1;
  }
  if (offset_ == held_.size) {
    XXH128_hash_t hash = XXH3_128bits_digest(state);
    return hash.low64 == held_.hash_low && hash.high64 == held_.hash_high ? 0 : kChanged;
  }
  size_t want = static_cast<size_t>(std::min<uint64_t>(room, held_.size - offset_));
  ssize_t n = PreadFull(held_.fd, buffer, want, offset_);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) < want) return kChanged;  // cut short
  NELVIK_XXH3_UPDATE(state, buffer, static_cast<size_t>(n));
  offset_ += static_cast<uint64_t>(n);
  return n;
}

std::string ChangedText(const HeldFile& held) {
  return "the file '" + held.path + "' was changed after it was attached (attach it again)";
}

}  // namespace nelvik::simhost
