// The operating-system calls the archiver makes beyond the C library, on
// POSIX and on Windows, where the C run time lacks some of them (positional
// I/O, unnamed scratch files, replacing renames, file identity) or differs
// (text mode). Everything else is the C library's open/read/stat/opendir,
// which both have.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#ifndef O_BINARY
#define O_BINARY 0  // POSIX has no text mode
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0  // Windows: descriptors are not inherited unless asked
#endif

#ifdef _WIN32
// The POSIX names the archiver uses that the C run time lacks, with their
// Windows meanings: a path names the file itself (no symbolic links to tell
// apart), and a full path is the system's.
#include <cstdlib>
inline int lstat(const char* path, struct stat* st) {
  return ::stat(path, st);
}
inline char* realpath(const char* path, char*) {
  return _fullpath(nullptr, path, 0);
}
#ifndef S_ISLNK
#define S_ISLNK(mode) 0
#endif
#endif

namespace nelvik::archiver::sys {

// Positional read and write: the count, or -1 with errno. Two threads may use
// one descriptor at once.
int64_t ReadAt(int fd, void* out, size_t size, uint64_t offset);
int64_t WriteAt(int fd, const void* data, size_t size, uint64_t offset);
// Cuts the file at `size`: 0, or -1 with errno.
int Truncate(int fd, uint64_t size);
// An unnamed scratch file for reading and writing in `folder`, else in the
// temp folder: it has no name (or loses it when closed), so a crash leaves
// nothing behind. The descriptor, or -1 with errno.
int OpenScratch(const std::string& folder);
// Renames `from` over `to`, replacing an existing file in one step: 0, or -1
// with errno.
int Replace(const std::string& from, const std::string& to);
// Fills `out` with random bytes; false when the system has none to give.
bool Random(void* out, size_t size);
uint32_t ProcessId();

// A read-only view of part of an open file, taken straight from the
// system's cache: no copy into a buffer of ours. A file cut short while it
// is viewed would make the next touch of the lost part a bus error that
// ends the process; while a view lives that fault is caught instead (the
// lost pages read as zeros) and cut_short() tells. The catching handler is
// the process's only while some view lives; the one there before is put
// back after, and gets every fault that is not a view's. POSIX only: on
// Windows, reading a file that a network or a removable drive loses beneath
// a view raises an exception the archiver does not handle, so it reads.
#ifndef _WIN32
class FileView {
 public:
  // Null (errno set) when the file cannot be viewed so.
  static std::unique_ptr<FileView> Open(int fd, uint64_t offset, size_t size);
  ~FileView();
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // The file got shorter beneath the view: some of data() is zeros.
  bool cut_short() const;

 private:
  FileView() = default;
  void* base_ = nullptr;
  size_t mapped_ = 0;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  int slot_ = -1;
};
#endif

// What tells one file from another (the same file under two names, a folder
// reached again through a link).
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};
// The identity of the file at `path` whose stat() is `st`.
FileId IdOf(const std::string& path, const struct stat& st);

}  // namespace nelvik::archiver::sys
