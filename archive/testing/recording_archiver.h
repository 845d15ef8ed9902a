// A stand-in archiver library for the bridge's tests. It exports the three
// Zip DLL entries, copies everything it is handed during each call (the
// records are only valid then), and during ZpArchive runs a script that the
// test sets, which calls the callbacks the way a library would.
//
// The test links this library and binds the bridge to the same file, so both
// see one instance of the recording. Single-threaded, like the bridge.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archiver/zipdll.h"

namespace recording {

using OptText = std::optional<std::string>;  // nullopt: a null pointer

struct Recording {
  int init_calls = 0;
  int set_options_calls = 0;
  int archive_calls = 0;
  UserCallbacks callbacks{};
  // ZpSetOptions: the record (its text pointers nulled) and its texts.
  ZPOPT options{};
  OptText date, root_dir, temp_dir;
  // ZpArchive: its arguments, all 1024 list entries, the current directory.
  int32_t count = -1;
  OptText zip_name;
  std::vector<OptText> names;
  std::string cwd;
};

// What the library saw since the last Reset().
Recording& Get();
// Forgets the recording and the scripts.
void Reset();
// Runs inside ZpSetOptions after the copy is taken; may change the record the
// bridge takes back.
void OnSetOptions(std::function<void(ZPOPT*)> edit);
// Runs inside ZpArchive after the recording; its result is ZpArchive's.
void OnArchive(std::function<int32_t(const UserCallbacks&)> script);
// The POSIX path of this library, for binding the bridge to it.
std::string Path();

}  // namespace recording
