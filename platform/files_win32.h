// Windows: who has a say over the names in a folder, read from its security
// descriptor (what DescribeFolderRights does with the one the system gives).
#pragma once

#include <string_view>

#include "platform/files.h"

namespace nelvik {

// The owner and access list of `security_descriptor` (a SECURITY_DESCRIPTOR,
// self-relative or absolute) as FolderRights for the user whose SID is
// `user_sid` ("S-1-5-21-..."); `folder` is left false. Others are every
// account but that user, SYSTEM, Administrators and TrustedInstaller. Each
// entry counts as Windows applies it to the folder itself: an inherit-only
// one and the creator-owner's grant nothing there, generic rights are taken
// as a file's, an allowing entry with a condition counts as granted, and a
// denial counts for nothing (it may not cover every other user). Making
// names is FILE_ADD_FILE or FILE_ADD_SUBDIRECTORY; removing or renaming what
// others made, FILE_DELETE_CHILD; the folder itself, DELETE; WRITE_DAC or
// WRITE_OWNER, which let one grant oneself anything, count as all three. No
// access list at all grants everyone everything.
FolderRights FolderRightsFromSecurity(const void* security_descriptor, std::string_view user_sid);

}  // namespace nelvik
