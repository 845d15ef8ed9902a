#include "resources/version.h"

#include "resources/publisher.h"

namespace nelvik::resources {
namespace {

// What the library says of itself where no version resource says more.
VersionInfo BuiltIn() {
  Text version =
      FromUtf8(std::to_string(NELVIK_VERSION_MAJOR) + "." + std::to_string(NELVIK_VERSION_MINOR) +
               "." + std::to_string(NELVIK_VERSION_PATCH));
  return VersionInfo{
      u"Nelvik",
      u"Nelvik mail add-in: zips outgoing attachments",
      u"" NELVIK_PUBLISHER,
      u"" NELVIK_COPYRIGHT,
      u"Nelvik",
#ifdef _WIN32
      u"Nelvik.dll",
#else
      u"libnelvik.so",
#endif
      version,
      version,
      NELVIK_VERSION_MAJOR,
      NELVIK_VERSION_MINOR,
      NELVIK_VERSION_PATCH,
  };
}

}  // namespace

const VersionInfo& LibraryVersion() {
  static const VersionInfo info = [] {
    VersionInfo v = BuiltIn();
#ifdef _WIN32
    // Overwrites texts only, so Major, Minor and Revision stay the compiled-in numbers even when
    // the resource carries other version texts.
    ReadVersionResource(v);
#endif
    return v;
  }();
  return info;
}

}  // namespace nelvik::resources
