// Picture objects, as a toolbar button takes them for its `Picture` and
// `Mask`: the system's OLE pictures (platform/picture.h).
#pragma once

#include "platform/picture.h"

namespace host {

using win::IPicture;
using win::IPictureDisp;

}  // namespace host
