// The module whose resources (nelvik.rc) the resource readers use on
// Windows: the one this code is linked into, Nelvik.dll or a test program.
#pragma once

#include <windows.h>

namespace nelvik::resources {

HMODULE ResourceModule();

}  // namespace nelvik::resources
