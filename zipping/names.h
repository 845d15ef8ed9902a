// How the zipping pass names things: an attachment's extension, the base name
// its archive is named after, and the name its copy is saved under.
#pragma once

#include <cstddef>

#include "platform/text.h"

namespace nelvik::zipping {

// From the last "." to the end, the dot included; empty when the name has no
// ".". A name without an extension is never found in the ignore text.
Text ExtensionOf(TextView file_name);

// The name up to, not including, its last "."; the whole name when it has no
// ".". "report.doc" -> "report", ".profile" -> "", "README" -> "README".
Text BaseNameOf(TextView file_name);

// The name of the archive that holds the file `file_name` alone: its base name
// + ".zip", or, when the base name is empty (".profile"), the whole name +
// ".zip", so that the archive still says what it holds: "report.doc" ->
// "report.zip", "a.b.txt" -> "a.b.zip", ".profile" -> ".profile.zip".
Text ArchiveNameOf(TextView file_name);

// CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$, CONOUT$ (letter case aside,
// blanks before the dot dropped): leaf names Windows opens as devices
// whatever extension follows.
bool IsDeviceName(TextView name);

// Attachment names come from the message, so they must not decide where a
// copy lands: returns a leaf name that stays one file inside the folder it is
// joined to, keeps every ordinary name as it is, and takes at most
// `max_ansi_bytes` bytes in the ANSI code page. Separators, ":" and the
// characters a Windows file name may not hold (control characters, * ? " < >
// |), and characters the ANSI code page cannot carry, become "_"; dots and
// blanks at the end are dropped (Windows would drop them when saving: ". "
// would name the folder itself); an empty name and a reserved device name (CON, NUL, COM1, ... with
// any extension) get a leading "_"; a name too long loses characters from the
// end of its base name, never from its extension (which tells the recipient
// what the file is): the result is empty when the extension and one character
// of the base do not fit. A name whose only "." is its first character is all
// base. Requires max_ansi_bytes >= 2.
Text SafeFileName(TextView file_name, size_t max_ansi_bytes);

}  // namespace nelvik::zipping
