#include "zipping/archive_check.h"

#include <zip.h>

#include <mutex>
#include <string>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/library.h"

namespace nelvik::zipping {
namespace {

// The ZIP reader is bound at the first check, not when the add-in loads: the
// client times an add-in's start, and the reader's own dependencies cost more
// to load than the rest of the add-in together.
struct ZipReader {
  decltype(&zip_open) open = nullptr;
  decltype(&zip_get_num_entries) num_entries = nullptr;
  decltype(&zip_stat_init) stat_init = nullptr;
  decltype(&zip_stat_index) stat_index = nullptr;
  decltype(&zip_discard) discard = nullptr;
};

template <class Fn>
void BindEntry(win::HMODULE lib, const char* name, Fn* out) {
  win::FARPROC f = win::GetProcAddress(lib, name);
  if (!f) Raise(kErrEntryPointMissing, u"Can't find DLL entry point " + FromUtf8(name) +
                                           u" in " + FromUtf8(NELVIK_LIBZIP_SONAME));
  *out = reinterpret_cast<Fn>(f);
}

const ZipReader& Reader() {
  static std::mutex mutex;
  static ZipReader reader;
  static bool bound = false;
  std::lock_guard lock(mutex);
  if (!bound) {
    // Kept loaded for the rest of the process, as a bound library is.
    win::HMODULE lib = win::LoadLibraryA(NELVIK_LIBZIP_SONAME);
    if (!lib) Raise(kErrLibraryNotLoaded, u"Error in loading DLL: " + FromUtf8(NELVIK_LIBZIP_SONAME));
    ZipReader r;
    BindEntry(lib, "zip_open", &r.open);
    BindEntry(lib, "zip_get_num_entries", &r.num_entries);
    BindEntry(lib, "zip_stat_init", &r.stat_init);
    BindEntry(lib, "zip_stat_index", &r.stat_index);
    BindEntry(lib, "zip_discard", &r.discard);
    reader = r;
    bound = true;
  }
  return reader;
}

}  // namespace

bool ArchiveHoldsOnly(TextView zip_path, TextView entry_name, uint64_t size) {
  const ZipReader& zr = Reader();
  int error = 0;
  std::string path = win::ToPosixPath(ToAnsi(zip_path));
  zip_t* archive = zr.open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) return false;
  bool ok = false;
  if (zr.num_entries(archive, 0) == 1) {
    zip_stat_t st;
    zr.stat_init(&st);
    if (zr.stat_index(archive, 0, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_NAME) &&
        (st.valid & ZIP_STAT_SIZE)) {
      // Names are stored in UTF-8 or, by older archivers, in the ANSI code page.
      std::string name = st.name;
      ok = (name == ToUtf8(entry_name) || name == ToAnsi(entry_name)) && st.size == size;
    }
  }
  zr.discard(archive);
  return ok;
}

}  // namespace nelvik::zipping
