// Writes a new ZIP archive entry by entry, straight to disk.
//
// Used when a run makes an archive anew (the send's case), where a container
// library's generality costs more than the compression: stored files are
// copied in large blocks in one pass, packed data is copied as it is. Handles
// ZIP64 (entries, offsets and counts past the 32-bit limits), UTF-8 names
// (general purpose bit 11), traditional PKWARE encryption, DOS and Unix times
// and Unix modes.
//
// The archive is written to a fresh file beside its final name,
// "<final name>.xxxxxxxx" (8 hex digits), and renamed over it by Commit, so a
// failure or a writer destroyed without Commit leaves an earlier archive
// untouched and no partial file. Commit replaces only a regular file (or
// nothing): whatever else is at the final name stays, and Commit fails.
//
// Leftovers: the writer holds its temporary file (nelvik::HoldWhileOpen) for
// its life and removes it when the process is ended by SIGINT/SIGTERM/SIGHUP
// (nelvik::TerminationCleanup). A process killed outright leaves the file
// behind: RemoveAbandonedTemps removes such files once their owner is gone.
// Not thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "archiver/packer.h"
#include "platform/cleanup.h"

namespace nelvik::archiver {

// A failure writing the archive (errno).
struct WriteError {
  int err;
};

// Commit found something other than a regular file at the final name.
struct NotAFileError {};

// Removes the temporary files that writers for `final_path` left when killed
// outright: names of the writer's own pattern, regular files of this user
// that no live process holds. Returns how many were removed.
int RemoveAbandonedTemps(const std::string& final_path);

struct EntryMeta {
  std::string name;  // UTF-8, "/" between folders, folders end with "/"
  time_t mtime = 0;
  uint32_t mode = 0;  // Unix st_mode
};

class ZipWriter {
 public:
  // Throws WriteError when the file beside `final_path` cannot be made.
  explicit ZipWriter(std::string final_path);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // `password` null: not encrypted. Throw WriteError, or PackError when the
  // input cannot be read (or changes its size while being read).
  void AddFolder(const EntryMeta& meta);
  // Copies `size` bytes of the open file `fd` as a stored entry.
  void AddStoredFile(const EntryMeta& meta, int fd, uint64_t size, const std::string* password);
  // Copies a packed entry (not From::kInputFile) from memory or the spill file.
  void AddPacked(const EntryMeta& meta, const PackedEntry& entry, SpillFile& spill,
                 const std::string* password);
  // Writes the central directory and renames the file into place. Throws
  // WriteError, or NotAFileError (the file is then removed, the final name
  // left as it is).
  void Commit();

 private:
  struct Central {
    std::string name;
    uint16_t flags, method, dos_time, dos_date;
    uint32_t crc, external, unix_time;
    uint64_t size, packed, offset;
  };
  class Cipher;

  void Begin(const EntryMeta& meta, uint16_t method, uint32_t crc, uint64_t size, uint64_t packed,
             bool encrypted, Cipher* cipher);
  void Put(const void* data, size_t size);
  void PutEncrypted(const uint8_t* data, size_t size, Cipher* cipher);
  void Flush();
  template <class T>
  void Le(T value);

  void PlaceOverFinal();

  std::string final_path_, temp_path_;
  int fd_ = -1;
  std::unique_ptr<TerminationCleanup> on_signal_;
  bool committed_ = false;
  uint64_t offset_ = 0;
  std::vector<uint8_t> buffer_;
  std::vector<Central> central_;
};

}  // namespace nelvik::archiver
