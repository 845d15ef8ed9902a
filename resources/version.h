// The add-in library's version information, as its version resource would
// carry it, and the application title its boxes use.
#pragma once

#include "platform/text.h"

namespace nelvik::resources {

struct VersionInfo {
  Text ProductName;
  Text FileDescription;
  Text CompanyName;
  Text LegalCopyright;
  Text InternalName;
  Text OriginalFilename;
  Text FileVersion;     // "1.0.<revision>"
  Text ProductVersion;  // same
  int Major, Minor, Revision;
};

// The library's version information; lives for the whole process. On
// Windows it is read from the module's version resource.
const VersionInfo& LibraryVersion();

#ifdef _WIN32
// Puts the texts of this module's version resource (nelvik.rc) into `v`;
// fields it lacks keep their value.
void ReadVersionResource(VersionInfo& v);
#endif

// The application title ("Nelvik").
inline constexpr char16_t kAppTitle[] = u"Nelvik";

}  // namespace nelvik::resources
