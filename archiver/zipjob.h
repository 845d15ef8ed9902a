// One archiver run: what ZpArchive does with the options and callbacks the
// caller handed over before.
//
// Paths and specs are Windows paths in the ANSI code page. Entry names are the
// spec's path as given, without drive and leading separators, with "/"
// between components (or the leaf alone with junk_dir), converted to UTF-8.
// Writing is atomic: the archive is written beside its final name and renamed
// over it, so a failed or stopped run leaves an earlier archive untouched and
// no partial file. Only a regular file is replaced (a run that changes an
// existing archive also follows a symbolic link to one, and changes its
// target): anything else at the archive's name fails the run with ZE_CREAT
// and is left as it is. Each run first removes
// what killed writers left beside that archive (see zipwriter.h). Callbacks
// run on the calling thread, during RunJob only. Never throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archiver/zipdll.h"

namespace nelvik::archiver {

struct Callbacks {
  DLLPRNT print = nullptr;
  DLLPASSWORD password = nullptr;
  DLLSERVICE service = nullptr;
};

struct Options {
  bool accepted = true;   // false: the record held a bad value; runs answer ZE_PARMS
  bool has_root = false;  // szRootDir given and not blank
  std::string root_dir;   // ANSI Windows path; relative specs start here
  bool encrypt = false, system = false, no_dir_entries = false, verbose = false, quiet = false;
  bool crlf_lf = false, lf_crlf = false, junk_dir = false, grow = false;
  bool delete_entries = false, update = false, freshen = false, recurse = false;
  int level = 6;         // 0 = store
  bool adaptive = true;  // the default level: the packer may choose a faster deflater
};

// Reads the record as the interface defines it; sets accepted = false for a
// level that is not an ASCII digit (or 0) and for both line-end conversions at once.
Options OptionsFromRecord(const ZPOPT& record);

int32_t RunJob(const Callbacks& callbacks, const Options& options, const char* zip_name,
               const std::vector<std::string>& specs);

// Matches * and ? against a whole text; `fold_case` folds ASCII letters.
bool WildcardMatch(std::string_view pattern, std::string_view text, bool fold_case);

}  // namespace nelvik::archiver
