// Writes a new ZIP archive entry by entry, straight to disk.
//
// Used when a run makes an archive anew (the send's case), where a container
// library's generality costs more than the compression: stored files are
// copied in large blocks in one pass, packed data is copied as it is. Handles
// ZIP64 (entries, offsets and counts past the 32-bit limits), UTF-8 names
// (general purpose bit 11), traditional PKWARE encryption, DOS and Unix times
// and Unix modes.
//
// The archive is written to a TempFile beside its final name and placed over
// it by Commit, so a failure or a writer destroyed without Commit leaves an
// earlier archive untouched and no partial file. Not thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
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

// Something other than a regular file was found at the final name.
struct NotAFileError {};

// A new file written beside its final name, "<final name>.xxxxxxxx" (8 hex
// digits), for replacing that name at once when it is complete.
//
// Place replaces only a regular file (or nothing), and the file keeps that
// one's permissions: whatever else is at the final name stays, and Place
// fails. A TempFile destroyed without Place
// removes its file.
//
// Leftovers: the file is held (nelvik::HoldWhileOpen) for the object's life
// and removed when the process is ended by SIGINT/SIGTERM/SIGHUP
// (nelvik::TerminationCleanup). A process killed outright leaves it behind:
// RemoveAbandonedTemps removes such files once their owner is gone.
class TempFile {
 public:
  // Throws WriteError when the file cannot be made.
  explicit TempFile(std::string final_path);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  // Closes the file and renames it over the final name. Throws WriteError,
  // or NotAFileError (the final name is then left as it is).
  void Place();

 private:
  std::string final_path_, temp_path_;
  int fd_ = -1;
  bool placed_ = false;
  // What the signal-time removal may see: the name, once the file is made.
  struct Made {
    std::string path;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<Made> made_;
  std::unique_ptr<TerminationCleanup> on_signal_;
};

// Removes the temporary files that TempFiles for `final_path` left when their
// process was killed outright: names of the TempFile pattern, regular files
// of this user that no live process holds. Returns how many were removed.
int RemoveAbandonedTemps(const std::string& final_path);

// Writes all `size` bytes at the file's position; 0, or the failure's errno.
int WriteAll(int fd, const void* data, size_t size);

// Removes the regular file at `path`; anything else there stays (false,
// errno set; ENOENT when nothing is there).
bool RemoveRegularFile(const std::string& path);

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
  // Calls the progress hook (if any) each time another `every` bytes have
  // been copied; what it throws stops the copy.
  void AddStoredFile(const EntryMeta& meta, int fd, uint64_t size, const std::string* password);
  // Copies a packed entry (not From::kInputFile) from memory or the spill file.
  void AddPacked(const EntryMeta& meta, const PackedEntry& entry, SpillFile& spill,
                 const std::string* password);
  // A deflated entry written as its data is made: BeginDeflated writes the
  // local header, AppendData the data, and EndDeflated fills in the CRC and
  // sizes (in the header already written). `size_hint` is the input's size:
  // from 2 GiB on the header has room for 64-bit sizes. TakeBackEntry drops
  // the entry begun, the archive ending where it began. Not encrypted.
  void BeginDeflated(const EntryMeta& meta, uint64_t size_hint);
  void AppendData(const uint8_t* data, size_t size);
  void EndDeflated(uint32_t crc, uint64_t size, uint64_t packed);
  void TakeBackEntry();
  // Writes the central directory and places the file (TempFile::Place).
  void Commit();

  void OnProgress(std::function<void()> hook, uint64_t every) {
    progress_ = std::move(hook);
    progress_every_ = every;
  }

 private:
  struct Central {
    std::string name;
    uint16_t flags, method, dos_time, dos_date;
    uint32_t crc, external, unix_time;
    uint64_t size, packed, offset;
    bool local64;  // the local header gave 64-bit sizes: so does this record
  };
  class Cipher;

  bool CopyViewed(int fd, uint64_t size, uint32_t& crc, uint64_t& reported);
  void Begin(const EntryMeta& meta, uint16_t method, uint32_t crc, uint64_t size, uint64_t packed,
             bool encrypted, Cipher* cipher);
  void Put(const void* data, size_t size);
  void Patch(uint64_t at, const void* data, size_t size);
  void PutEncrypted(const uint8_t* data, size_t size, Cipher* cipher);
  void Flush();
  template <class T>
  void Le(T value);

  TempFile file_;
  int fd_;
  uint64_t offset_ = 0;
  std::vector<uint8_t> buffer_;
  std::vector<Central> central_;
  uint64_t open_at_ = 0;  // the local header of the entry begun by BeginDeflated
  bool open_zip64_ = false;
  std::function<void()> progress_;
  uint64_t progress_every_ = 0;
};

}  // namespace nelvik::archiver
