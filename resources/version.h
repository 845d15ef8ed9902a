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

// The library's version information; lives for the whole process.
const VersionInfo& LibraryVersion();

// The application title ("Nelvik").
inline constexpr char16_t kAppTitle[] = u"Nelvik";

}  // namespace nelvik::resources
