// The send-time zipping pass: every attachment of a message that is not
// ignored leaves as a ZIP archive holding just that file.
#pragma once

#include "platform/com.h"
#include "platform/text.h"

namespace nelvik::zipping {

// The title of the pass's message box.
inline constexpr char16_t kAppTitle[] = u"Nelvik";

// Replaces each attachment of the mail item `item` whose extension (from the
// last "." of its FileName, dot included) occurs anywhere in
// `ignore_extensions` (a plain, case-sensitive substring test) by an archive
// named B + ".zip", B being the name up to its last "." (see ArchiveNameOf),
// holding that one file under its name. Ignored attachments keep their order
// and come first; the archives follow in the order of their attachments. A
// name without "." is never ignored; its archive is the name + ".zip", and so
// is the archive of a name whose only "." is its first (".profile.zip").
//
// The work happens in a fresh folder W beside a marker file "OLZ....TMP" in
// the temporary folder, or in the user's own folder inside it when others may
// make names there (WorkFolderIn; error 75 when neither can be used safely):
// attachment number k is saved as W\k\<name> (the name
// made safe to be a file name there and shortened to fit a Windows path, see
// SafeFileName; error 75 when it cannot keep its extension), removed from the
// item and, once all are saved, archived alone to W\<ArchiveNameOf(name)>,
// checked, attached and deleted before the next one. On success nothing of it
// is left on disk.
//
// Leftovers: the pass holds its marker open for its life (CreateFileA without
// FILE_SHARE_DELETE), writes into it that W is its own once it has made W
// (WorkspaceRecord), and before it makes its own it removes the workspaces
// of passes that died (RemoveLeftoverWorkspaces). While its workspace exists
// a TerminationCleanup removes it with the marker if SIGINT, SIGTERM or
// SIGHUP ends the process (in programs that installed that cleanup).
//
// When a folder W already exists, a box "Temp Folder 'W' already exists."
// (OK only, titled kAppTitle) is shown and the pass ends without an error,
// leaving the attachments as they were and the new marker file on disk
// (without the record: W is not the pass's, and no later pass removes it).
// A W that appears between that look and its creation is error 75.
//
// Errors (host, file system, archive job; error 75 when no marker file or
// folder can be made, with the system's reason such as "no space left on the
// disk", or when an archive did not come out as one entry of the right name
// holding the saved copy's bytes, see ArchiveHoldsCopy, with the archiver's
// last error) end the pass and go to the caller. Before they do, every
// attachment removed and not yet replaced by its archive is attached again
// from its saved copy, at the end, and every file and folder of the pass is
// deleted. A copy that cannot be attached again is kept in W, and the error's
// description says so; the marker is deleted all the same, so W is no
// workspace any more and no later pass removes it.
//
// Thread: the host's user-interface thread, inside the item's Send event.
// `item` is borrowed; its Attachments collection is asked for anew at each use.
void ZipAttachments(win::IDispatch* item, TextView ignore_extensions);

}  // namespace nelvik::zipping
