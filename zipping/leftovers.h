// Workspaces of passes that never cleaned up after themselves (the process
// was killed), and the removal of a workspace without following links.
//
// A pass holds its marker file open for its whole life in a way that keeps
// others from deleting it (see CreateFileA), so a marker that can be deleted
// belongs to no running pass. Once it has made the workspace folder itself,
// the pass writes WorkspaceRecord into the marker: only a marker that says
// so makes a folder a pass's own, to be removed when the pass is gone.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace nelvik::zipping {

// How old an unheld marker must be before it counts as left behind: covers
// the moment between a pass creating its marker and holding it.
inline constexpr std::chrono::seconds kLeftoverGrace{60};

// Removes the folder `folder` (a Windows path) and everything in it. A link
// (reparse point) inside is removed itself, never looked through, so nothing
// outside the folder is touched; a link given as `folder` is not removed.
// Returns true when the folder is gone. Never raises.
bool RemoveFolderTree(TextView folder) noexcept;

// What a pass writes into its marker (ANSI bytes) once CreateDirectoryA has
// made the workspace folder `folder_name` ("OLZ1A2B") for it: the folder is
// then the pass's own.
std::string WorkspaceRecord(std::string_view folder_name);

// In the temporary folder `temp` (a Windows path ending with "\"), removes
// what dead passes left: each marker "OLZ<1 to 4 hex digits>.TMP" (a plain
// file, not a link) last changed more than `grace` ago that holds exactly
// the WorkspaceRecord of the folder it names (the marker's name without
// ".TMP") and whose deletion succeeds (no live pass holds it), then that
// folder, when it is a real folder (not a link). A marker without the record
// (its pass found the folder there already, or it is another program's) is
// left as it is, and so is a folder beside it: a pass never made that
// folder. An old unheld marker that is empty, with nothing of its folder's
// name beside it (its pass died before making the folder), is removed
// alone. Nothing else is touched. Never raises; what cannot be removed stays.
void RemoveLeftoverWorkspaces(TextView temp, std::chrono::seconds grace) noexcept;

}  // namespace nelvik::zipping
