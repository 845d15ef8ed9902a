#include "resources/version.h"

namespace nelvik::resources {

const VersionInfo& LibraryVersion() {
  static const VersionInfo info = [] {
    Text version =
        FromUtf8(std::to_string(NELVIK_VERSION_MAJOR) + "." + std::to_string(NELVIK_VERSION_MINOR) +
                 "." + std::to_string(NELVIK_VERSION_PATCH));
    return VersionInfo{
        u"Nelvik",
        u"Nelvik mail add-in: zips outgoing attachments",
        u"Nelvik developers",
        u"Copyright (C) Nelvik developers",
        u"Nelvik",
        u"libnelvik.so",
        version,
        version,
        NELVIK_VERSION_MAJOR,
        NELVIK_VERSION_MINOR,
        NELVIK_VERSION_PATCH,
    };
  }();
  return info;
}

}  // namespace nelvik::resources
