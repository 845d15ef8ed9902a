#include "zipping/archive_check.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>
#ifdef NELVIK_LIBZIP_LINKED
#include <zlib.h>
#endif

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/library.h"

namespace nelvik::zipping {
namespace {

// zlib's crc32(), as zlib.h declares it.
using Crc32Fn = unsigned long (*)(unsigned long crc, const unsigned char* buf, unsigned int len);

// The ZIP reader is bound at the first check, not when the add-in loads: the
// client times an add-in's start, and the reader's own dependencies cost more
// to load than the rest of the add-in together. zlib comes with it. The
// Windows build links both in (NELVIK_LIBZIP_LINKED): the system has neither.
struct ZipReader {
  decltype(&zip_open) open = nullptr;
  decltype(&zip_get_num_entries) num_entries = nullptr;
  decltype(&zip_stat_init) stat_init = nullptr;
  decltype(&zip_stat_index) stat_index = nullptr;
  decltype(&zip_fopen_index) fopen_index = nullptr;
  decltype(&zip_fread) fread = nullptr;
  decltype(&zip_fclose) fclose = nullptr;
  decltype(&zip_discard) discard = nullptr;
  Crc32Fn crc32 = nullptr;
};

#ifdef NELVIK_LIBZIP_LINKED

// libzip opens a path it is given as UTF-8 on Windows; ours are in the ANSI
// code page, which its "win32a" source takes.
zip_t* OpenAnsi(const char* path, int flags, int* error) {
  zip_error_t e;
  zip_error_init(&e);
  zip_source_t* src = zip_source_win32a_create(path, 0, -1, &e);
  zip_t* archive = src ? zip_open_from_source(src, flags, &e) : nullptr;
  if (src && !archive) zip_source_free(src);
  *error = zip_error_code_zip(&e);
  zip_error_fini(&e);
  return archive;
}

unsigned long Crc32(unsigned long crc, const unsigned char* buf, unsigned int len) {
  return ::crc32(crc, buf, len);
}

const ZipReader& Reader() {
  static const ZipReader reader{OpenAnsi,       zip_get_num_entries, zip_stat_init,
                                zip_stat_index, zip_fopen_index,     zip_fread,
                                zip_fclose,     zip_discard,         Crc32};
  return reader;
}

#else

template <class Fn>
void BindEntry(win::HMODULE lib, const char* lib_name, const char* name, Fn* out) {
  win::FARPROC f = win::GetProcAddress(lib, name);
  if (!f)
    Raise(kErrEntryPointMissing,
          u"Can't find DLL entry point " + FromUtf8(name) + u" in " + FromUtf8(lib_name));
  *out = reinterpret_cast<Fn>(f);
}

win::HMODULE Load(const char* name) {
  // Kept loaded for the rest of the process, as a bound library is.
  win::HMODULE lib = win::LoadLibraryA(name);
  if (!lib) Raise(kErrLibraryNotLoaded, u"Error in loading DLL: " + FromUtf8(name));
  return lib;
}

const ZipReader& Reader() {
  static std::mutex mutex;
  static ZipReader reader;
  static bool bound = false;
  std::lock_guard lock(mutex);
  if (!bound) {
    const char* zip_name = NELVIK_LIBZIP_SONAME;
    win::HMODULE lib = Load(zip_name);
    ZipReader r;
    BindEntry(lib, zip_name, "zip_open", &r.open);
    BindEntry(lib, zip_name, "zip_get_num_entries", &r.num_entries);
    BindEntry(lib, zip_name, "zip_stat_init", &r.stat_init);
    BindEntry(lib, zip_name, "zip_stat_index", &r.stat_index);
    BindEntry(lib, zip_name, "zip_fopen_index", &r.fopen_index);
    BindEntry(lib, zip_name, "zip_fread", &r.fread);
    BindEntry(lib, zip_name, "zip_fclose", &r.fclose);
    BindEntry(lib, zip_name, "zip_discard", &r.discard);
    const char* z_name = NELVIK_ZLIB_SONAME;
    BindEntry(Load(z_name), z_name, "crc32", &r.crc32);
    reader = r;
    bound = true;
  }
  return reader;
}

#endif

constexpr size_t kChunk = 256 * 1024;

struct Content {
  uint64_t size = 0;
  uint32_t crc = 0;
};

uint32_t Crc(const ZipReader& zr, uint32_t crc, const unsigned char* data, size_t n) {
  return static_cast<uint32_t>(zr.crc32(crc, data, static_cast<unsigned int>(n)));
}

// The size and CRC-32 of the file at the POSIX path, or false when it cannot
// be read to its end.
bool ReadCopy(const ZipReader& zr, const std::string& path, unsigned char* buffer, Content* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Content c;
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buffer, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    c.crc = Crc(zr, c.crc, buffer, static_cast<size_t>(n));
    c.size += static_cast<uint64_t>(n);
  }
  ::close(fd);
  *out = c;
  return ok;
}

// Reads entry 0 to its end; libzip fails the read whose data does not match
// the entry's recorded CRC-32.
bool ReadEntry(const ZipReader& zr, zip_t* archive, unsigned char* buffer, uint64_t* size) {
  zip_file_t* entry = zr.fopen_index(archive, 0, 0);
  if (!entry) return false;
  uint64_t total = 0;
  bool ok = true;
  for (;;) {
    zip_int64_t n = zr.fread(entry, buffer, kChunk);
    if (n < 0) ok = false;
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
  }
  if (zr.fclose(entry) != 0) ok = false;
  *size = total;
  return ok;
}

}  // namespace

bool ArchiveHoldsCopy(TextView zip_path, TextView entry_name, TextView copy_path) {
  const ZipReader& zr = Reader();
  auto buffer = std::make_unique<unsigned char[]>(kChunk);
  Content copy;
  if (!ReadCopy(zr, win::ToPosixPath(ToAnsi(copy_path)), buffer.get(), &copy)) return false;

  int error = 0;
  std::string path = win::ToPosixPath(ToAnsi(zip_path));
  zip_t* archive = zr.open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) return false;
  bool ok = false;
  if (zr.num_entries(archive, 0) == 1) {
    zip_stat_t st;
    zr.stat_init(&st);
    constexpr zip_uint64_t kNeeded = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_CRC;
    if (zr.stat_index(archive, 0, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & kNeeded) == kNeeded) {
      // Names are stored in UTF-8 or, by older archivers, in the ANSI code page.
      std::string name = st.name;
      uint64_t read = 0;
      ok = (name == ToUtf8(entry_name) || name == ToAnsi(entry_name)) && st.size == copy.size &&
           st.crc == copy.crc && ReadEntry(zr, archive, buffer.get(), &read) && read == copy.size;
    }
  }
  zr.discard(archive);
  return ok;
}

}  // namespace nelvik::zipping
