// The zipping pass's look at an archive after the archive job ran: the job
// reports nothing, so the archive itself has to show that the run worked.
#pragma once

#include "platform/text.h"

namespace nelvik::zipping {

// True when the file at `zip_path` (a Windows path) opens as a consistent ZIP
// archive whose one and only entry is the file `entry_name` (no folder part)
// holding exactly the bytes of the file at `copy_path`: the entry's size and
// CRC-32 are those of the copy, and the entry's data, read back (decompressed)
// to its end, agrees with that CRC-32. So an archiver that writes another
// file's bytes, or changes one of them, does not pass. Reads both files whole.
bool ArchiveHoldsCopy(TextView zip_path, TextView entry_name, TextView copy_path);

}  // namespace nelvik::zipping
