// The zipping pass's look at an archive after the archive job ran: the job
// reports nothing, so the archive itself has to show that the run worked.
#pragma once

#include <cstdint>

#include "platform/text.h"

namespace nelvik::zipping {

// True when the file at `zip_path` (a Windows path) opens as a consistent ZIP
// archive whose one and only entry is the file `entry_name` (no folder part)
// of `size` bytes. The entry's data is not decompressed: the central
// directory, and its agreement with the local headers, is what is checked.
bool ArchiveHoldsOnly(TextView zip_path, TextView entry_name, uint64_t size);

}  // namespace nelvik::zipping
