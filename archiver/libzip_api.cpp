#include "archiver/libzip_api.h"

#include <dlfcn.h>

namespace nelvik::archiver {

const LibzipApi* Libzip() {
  static const LibzipApi* api = []() -> const LibzipApi* {
    void* lib = ::dlopen(NELVIK_LIBZIP_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static LibzipApi loaded;
#define NELVIK_LIBZIP_LOAD(name)                                          \
  loaded.name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name)); \
  if (!loaded.name) return nullptr;
    NELVIK_LIBZIP_FUNCTIONS(NELVIK_LIBZIP_LOAD)
#undef NELVIK_LIBZIP_LOAD
    return &loaded;
  }();
  return api;
}

}  // namespace nelvik::archiver
