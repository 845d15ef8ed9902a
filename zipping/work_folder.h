// Where in the temporary folder a pass makes its marker and workspace.
//
// Their names are few and easy to guess ("OLZ" and at most four hex digits):
// in a folder where other users may make names, one of them could take
// every name first (each pass would then end at an existing folder and the
// message go out unzipped) or plant a folder for a pass to use. So a pass
// works only where no one but the user can make names.
#pragma once

#include "platform/text.h"
#include "platform/winbase.h"

namespace nelvik::zipping {

// The folder for the pass's marker and workspace, given the temporary folder
// `temp` (a Windows path ending with "\"), ending with "\":
// - `temp` itself when it belongs to the user (or to the administrator) and
//   only its owner may make names in it;
// - when others may make names in it but not remove or rename what they did
//   not make (the sticky bit, as on /tmp; on Windows an access list granting
//   others to add files or folders but not to delete children, as a C:\Temp
//   where Users may modify), the user's own folder inside it,
//   temp + "nelvik-" + UserIdText() + "\", made private (only the user may
//   enter it; CreatePrivateFolder) when missing. It must be a real folder
//   (not a link), belong to the user, and allow no one else to make, remove
//   or rename names in it, nor to remove or rename it.
// Anything else raises error 75, whose description names the folder, says
// what is wrong with it and how to mend it: a folder that belongs to another
// user, one that others may write without the sticky bit, a link or a file
// in place of the user's own folder, or one that others may write.
Text WorkFolderIn(TextView temp);

// The temporary folder as GetTempPathA gave it (`temp`) names the folder
// only when the ANSI code page can say every letter of it: where it cannot,
// the system puts '?' in their place, and the pass would make its files in
// a folder of another name, or in none. Raises error 75 naming the folder as
// the system has it and saying so. (On POSIX the stand-in gives no such
// path: it fails instead.)
void RequireTempFolderInCodePage(TextView temp);

// What a file call's error code means, for the person reading a message
// ("no space left on the disk", "access denied", ...).
Text FileErrorReason(win::DWORD err);

}  // namespace nelvik::zipping
