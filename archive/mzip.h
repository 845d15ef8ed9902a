// mZip: the bridge between a cZip job and the archiver library "Dorrin.dll",
// and the library's four callbacks.
//
// Binding: the library is loaded, and each entry found, at the first run that
// calls it, then kept for the process. Loading the add-in and setting up jobs
// never needs the library. A failed binding is not kept: the next run tries
// again.
//
// Module state is per thread: the current job (a counted reference, set by
// each run and kept after it) and bPasswordCancelled. The library must call
// the callbacks on the thread that called ZpArchive, during that call; a
// callback finds the job only through that thread's current job. Runs do not
// nest.
//
// The callbacks never let an error reach the library: each step that fails is
// skipped and the callback goes on with the next one.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/czip.h"
#include "archiver/zipdll.h"

namespace nelvik::archive::mZip {

// Runs one job: makes `job` current, makes a BasePath with anything but
// spaces the current directory (not restored afterwards), calls ZpInit with
// the callbacks, ZpSetOptions with an ANSI copy of `options` (taken back into
// `options` afterwards) and ZpArchive with the specs and ZipFile. Returns
// ZpArchive's result unchanged.
// Errors, all passed to the caller: 76 (no such folder) or 75 for BasePath,
// before any library call; 48 when the library cannot be loaded and 453 when
// an entry is missing, at the first call that needs it; 9 when count exceeds
// 1022, after ZpSetOptions and before ZpArchive.
int32_t RunArchiver(cZip& job, ZipOptions& options, const std::vector<Text>& specs, int32_t count);

// The library's callbacks (see zipdll.h for the calling contract).
int32_t ZIPAPI PrintCallback(const char* message, int32_t size) noexcept;
int32_t ZIPAPI PasswordCallback(char* buffer, int32_t size, const char* prompt,
                                const char* name) noexcept;
ZPCOMMENT ZIPAPI CommentCallback(char* buffer) noexcept;
int32_t ZIPAPI ServiceCallback(const char* text, int32_t size) noexcept;

// Turns every "/" into "\", in place.
void ReplaceSlashes(Text& text);
// The same for a message of the library's, but for the "/" of the system's
// own error texts it quotes ("Input/output error"): those are words, not
// paths.
void ReplaceSlashesInMessage(Text& text);

// Longest password written into the library's buffer, in ANSI bytes; a
// longer one is declined whole.
inline constexpr int32_t kMaxPasswordBytes = 254;

// This thread's module state, for tests and diagnostics.
cZip* CurrentJob();
VARIANT_BOOL PasswordCancelled();

}  // namespace nelvik::archive::mZip
