/*
 * Fills one process-wide table of libzip function pointers, either from addresses bound at link
 * time or by looking up each name in a library opened on the first call.
 */
#include "archiver/libzip_api.h"

#ifdef _WIN32
// clang-format off
#include <windows.h>
// clang-format on
#else
#include <dlfcn.h>
#endif

namespace nelvik::archiver {

#ifdef NELVIK_LIBZIP_LINKED

const LibzipApi* Libzip() {
  static const LibzipApi linked = [] {
    LibzipApi api;
#define NELVIK_LIBZIP_LINK(name) api.name = &::name;
    NELVIK_LIBZIP_FUNCTIONS(NELVIK_LIBZIP_LINK)
#undef NELVIK_LIBZIP_LINK
    return api;
  }();
  return &linked;
}

#else

namespace {

#ifdef _WIN32
void* OpenLibrary() {
  return ::LoadLibraryA(NELVIK_LIBZIP_SONAME);
}
void* Symbol(void* lib, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(lib), name));
}
#else
void* OpenLibrary() {
  // RTLD_NOW makes unresolved symbols fail here, not in the middle of a later call.
  return ::dlopen(NELVIK_LIBZIP_SONAME, RTLD_NOW | RTLD_LOCAL);
}
void* Symbol(void* lib, const char* name) {
  return ::dlsym(lib, name);
}
#endif

}  // namespace

const LibzipApi* Libzip() {
  // Initialized once, so a failure sticks too: later calls return the same null without trying
  // again.
  static const LibzipApi* api = []() -> const LibzipApi* {
    void* lib = OpenLibrary();
    if (!lib) return nullptr;
    static LibzipApi loaded;
// Returns from the lambda at the first name not found, so a partly filled table never gets out;
// decltype needs only the declaration, not a linked libzip.
#define NELVIK_LIBZIP_LOAD(name)                                         \
  loaded.name = reinterpret_cast<decltype(&::name)>(Symbol(lib, #name)); \
  if (!loaded.name) return nullptr;
    NELVIK_LIBZIP_FUNCTIONS(NELVIK_LIBZIP_LOAD)
#undef NELVIK_LIBZIP_LOAD
    return &loaded;
  }();
  return api;
}

#endif

}  // namespace nelvik::archiver
