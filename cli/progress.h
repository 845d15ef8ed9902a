// How far the archive jobs of a command have come, shown on a terminal:
// "zipping NAME: 320.0 of 1024.0 MB (31%), 4.2 s" on standard error,
// redrawn in place and cleared at the end. Nothing at all when standard
// error is not a terminal (a pipe, a file, a mail program's capture).
//
// The archiver calls its service callback as it starts each file and again
// after every 32 MiB of a long one. The program hears those calls whoever
// runs the job (its own zip command, or the add-in inside the client) by
// standing between the loader and the archiver: while progress is shown, the
// library service hands out the archiver's entry points through the
// program's own, which note each job's files and each service call and
// forward everything to the archiver's. On Windows the add-in library has a
// loader of its own, so a send there shows the time it takes, not its bytes.
//
// Thread: made and destroyed on the command's thread; the archive jobs may
// run on any thread, one at a time.
#pragma once

#include <cstdint>
#include <string>

namespace nelvik::cli {

class ZipProgress {
 public:
  // `what` heads the line while no job runs ("sending"); `total` is the
  // bytes the jobs will read, 0 when not known (the jobs' own files are
  // then counted as they come).
  ZipProgress(std::string what, uint64_t total);
  ~ZipProgress();
  ZipProgress(const ZipProgress&) = delete;
  ZipProgress& operator=(const ZipProgress&) = delete;

  bool shown() const { return shown_; }
  // Whether one would be shown (standard error is a terminal): what is
  // worth counting for `total`.
  static bool Wanted();

  // Clears the line, if one is shown, before other output goes to the
  // terminal; it is drawn again at the next tick.
  static void ClearLine();

 private:
  bool shown_ = false;
};

// The bytes an archive job on `spec` would read (a file; a folder's files
// with `recurse`; a wildcard's matches in its folder), as POSIX paths.
uint64_t BytesToArchive(const std::string& spec, bool recurse);

}  // namespace nelvik::cli
