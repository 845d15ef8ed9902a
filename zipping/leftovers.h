// Workspaces of passes that never cleaned up after themselves (the process
// was killed), and the removal of a workspace without following links.
//
// A pass holds its marker file open for its whole life in a way that keeps
// others from deleting it (see CreateFileA), so a marker that can be deleted
// belongs to no running pass.
#pragma once

#include <chrono>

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

// In the temporary folder `temp` (a Windows path ending with "\"), removes
// what dead passes left: each marker "OLZ<1 to 4 hex digits>.TMP" (a plain
// file, not a link) last changed more than `grace` ago whose deletion
// succeeds (no live pass holds it), then the workspace folder named by it
// (the marker's name without ".TMP"), when that is a real folder (not a link)
// last changed no earlier than the marker: a folder that was there before the
// marker (one a failed pass kept copies in, or another program's) is left
// alone. Nothing else is touched. Never raises; what cannot be removed stays.
void RemoveLeftoverWorkspaces(TextView temp, std::chrono::seconds grace) noexcept;

}  // namespace nelvik::zipping
