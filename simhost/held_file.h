// A large file attached without being copied (Linux): the client holds it
// open from the moment it is attached and keeps the size and a 128-bit hash
// (XXH3) of its content as it was then. Every later read of it goes through
// HeldReader, which hashes the bytes it hands out and checks them against
// that once the last one is read. So a file that is rewritten, cut short or
// written through a mapping after it was attached is never taken for its
// content: the reader says so before the bytes it handed out are used for
// anything (a saved file is removed, a message is not delivered). What the
// file's name comes to point at afterwards does not matter (the descriptor
// keeps the file it named), nor does anything written past the attached size.
//
// Compiled into the client and into the MIME module, which both read them.
// Nothing here throws.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace nelvik::simhost {

struct HeldFile {
  int fd = -1;  // owned, read with pread only (readers share it)
  uint64_t size = 0;
  uint64_t hash_low = 0, hash_high = 0;
  std::string path;  // POSIX, as attached: for messages only

  HeldFile() = default;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();
};

// Holds the regular file at `posix_path` when it has more than `over` bytes
// and fewer than the process's share of descriptors are held already; its
// content is read once, for the hash. Null when it is not held (it cannot be
// opened or read, is no regular file, is small, or the descriptors are used
// up): the caller then reads it the way it would otherwise.
std::shared_ptr<const HeldFile> HoldFile(const std::string& posix_path, uint64_t over);

// One pass over a held file's content, from its start.
class HeldReader {
 public:
  static constexpr ssize_t kChanged = -2;

  explicit HeldReader(const HeldFile& held);
  ~HeldReader();
  HeldReader(const HeldReader&) = delete;
  HeldReader& operator=(const HeldReader&) = delete;

  // The next piece of the content, at most `room` bytes, into `buffer`: its
  // length; 0 once every byte was read and they are the ones attached; -1
  // when the file cannot be read (errno set); kChanged when the file no
  // longer holds them (found at the end, or early when it got shorter).
  ssize_t Next(char* buffer, size_t room);

 private:
  const HeldFile& held_;
  uint64_t offset_ = 0;
  void* state_;  // the hash's
};

// A buffer of kHeldBuffer bytes for reading held files, one per thread, kept
// for the thread's life: a fresh one for every file would be faulted in anew.
inline constexpr size_t kHeldBuffer = 1 << 20;
char* HeldBuffer();

// What a reader that met kChanged says, naming the file.
std::string ChangedText(const HeldFile& held);

}  // namespace nelvik::simhost
