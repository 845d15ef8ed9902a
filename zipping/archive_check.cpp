#include "zipping/archive_check.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/library.h"

#ifndef NELVIK_LIBZIP_LINKED
#include <isa-l/igzip_lib.h>
#define NELVIK_HAVE_ISAL 1
#endif

namespace nelvik::zipping {
namespace {

// The ZIP reader is bound at the first check, not when the add-in loads: the
// client times an add-in's start, and the reader's own dependencies cost more
// to load than the rest of the add-in together. libdeflate, bound beside it,
// computes every CRC-32 and inflates deflated entries of up to kWholeLimit
// bytes in one call; ISA-L, where it is there, inflates every deflated entry
// piece by piece instead (faster again, with no buffers the size of the
// entry). Both are several times faster than libzip's zlib, which reads
// what is left.
// The Windows build links libzip and libdeflate in (NELVIK_LIBZIP_LINKED):
// the system has neither; ISA-L is not built for it.
struct ZipReader {
  decltype(&zip_open) open = nullptr;
  decltype(&zip_get_num_entries) num_entries = nullptr;
  decltype(&zip_stat_init) stat_init = nullptr;
  decltype(&zip_stat_index) stat_index = nullptr;
  decltype(&zip_fopen_index) fopen_index = nullptr;
  decltype(&zip_fread) fread = nullptr;
  decltype(&zip_fclose) fclose = nullptr;
  decltype(&zip_discard) discard = nullptr;
  decltype(&libdeflate_alloc_decompressor) alloc_decompressor = nullptr;
  decltype(&libdeflate_deflate_decompress_ex) decompress = nullptr;
  decltype(&libdeflate_free_decompressor) free_decompressor = nullptr;
  decltype(&libdeflate_crc32) crc32 = nullptr;
#ifdef NELVIK_HAVE_ISAL
  decltype(&isal_inflate_init) inflate_init = nullptr;  // null: ISA-L is not there
  decltype(&isal_inflate) inflate = nullptr;
#endif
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

const ZipReader& Reader() {
  static const ZipReader reader{OpenAnsi,
                                zip_get_num_entries,
                                zip_stat_init,
                                zip_stat_index,
                                zip_fopen_index,
                                zip_fread,
                                zip_fclose,
                                zip_discard,
                                libdeflate_alloc_decompressor,
                                libdeflate_deflate_decompress_ex,
                                libdeflate_free_decompressor,
                                libdeflate_crc32};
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
    const char* d_name = NELVIK_LIBDEFLATE_SONAME;
    win::HMODULE d = Load(d_name);
    BindEntry(d, d_name, "libdeflate_alloc_decompressor", &r.alloc_decompressor);
    BindEntry(d, d_name, "libdeflate_deflate_decompress_ex", &r.decompress);
    BindEntry(d, d_name, "libdeflate_free_decompressor", &r.free_decompressor);
    BindEntry(d, d_name, "libdeflate_crc32", &r.crc32);
    // Only a speed-up: without it libzip reads the large entries.
    if (win::HMODULE isal = win::LoadLibraryA(NELVIK_ISAL_SONAME)) {
      BindEntry(isal, NELVIK_ISAL_SONAME, "isal_inflate_init", &r.inflate_init);
      BindEntry(isal, NELVIK_ISAL_SONAME, "isal_inflate", &r.inflate);
    }
    reader = r;
    bound = true;
  }
  return reader;
}

#endif

constexpr size_t kChunk = 256 * 1024;
// A deflated entry whose data and content both fit is inflated whole, in
// memory; a larger one is read through libzip in pieces.
constexpr uint64_t kWholeLimit = 8u << 20;

struct Content {
  uint64_t size = 0;
  uint32_t crc = 0;
};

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
    c.crc = zr.crc32(c.crc, buffer, static_cast<size_t>(n));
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

// Entry 0's data as the archive holds it (not inflated), read to its end:
// into `buffer` piece by piece, each piece handed to `take` (`whole`: one
// after the other, `buffer` then has room for `expected` bytes and one more).
// False unless it reads and is exactly `expected` bytes long.
template <class Take>
bool ReadRaw(const ZipReader& zr, zip_t* archive, uint64_t expected, unsigned char* buffer,
             bool whole, Take take) {
  zip_file_t* entry = zr.fopen_index(archive, 0, ZIP_FL_COMPRESSED);
  if (!entry) return false;
  uint64_t total = 0;
  bool ok = true;
  for (;;) {
    size_t room = whole ? static_cast<size_t>(expected + 1 - total) : kChunk;
    zip_int64_t n = zr.fread(entry, whole ? buffer + total : buffer, room);
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (static_cast<uint64_t>(n) > expected - total) {
      ok = false;
      break;
    }
    take(whole ? buffer + total : buffer, static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  if (zr.fclose(entry) != 0) ok = false;
  return ok && total == expected;
}

enum class Verdict { kHolds, kDiffers, kNotHere };

// Entry 0 read back without libzip's zlib: a stored entry's bytes, or a
// deflated entry inflated whole. It holds the content when its data is
// exactly its recorded compressed size, inflates (a stored entry: is) to
// exactly its recorded size and has the recorded CRC-32. kNotHere for what
// this does not read (another method, encryption, too large to inflate whole).
Verdict ReadBack(const ZipReader& zr, zip_t* archive, const zip_stat_t& st, unsigned char* buffer) {
  constexpr zip_uint64_t kNeeded =
      ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  if ((st.valid & kNeeded) != kNeeded || st.encryption_method != ZIP_EM_NONE)
    return Verdict::kNotHere;
  if (st.comp_method == ZIP_CM_STORE) {
    uint32_t crc = 0;
    bool ok = st.comp_size == st.size &&
              ReadRaw(zr, archive, st.comp_size, buffer, false,
                      [&](const unsigned char* p, size_t n) { crc = zr.crc32(crc, p, n); });
    return ok && crc == st.crc ? Verdict::kHolds : Verdict::kDiffers;
  }
  if (st.comp_method != ZIP_CM_DEFLATE || st.size > kWholeLimit || st.comp_size > kWholeLimit)
    return Verdict::kNotHere;
  size_t in_size = static_cast<size_t>(st.comp_size), out_size = static_cast<size_t>(st.size);
  auto in = std::make_unique_for_overwrite<unsigned char[]>(in_size + 1);
  if (!ReadRaw(zr, archive, st.comp_size, in.get(), true, [](const unsigned char*, size_t) {}))
    return Verdict::kDiffers;
  libdeflate_decompressor* d = zr.alloc_decompressor();
  if (!d) return Verdict::kNotHere;
  auto out = std::make_unique_for_overwrite<unsigned char[]>(out_size + 1);
  size_t used = 0, made = 0;
  libdeflate_result r = zr.decompress(d, in.get(), in_size, out.get(), out_size, &used, &made);
  zr.free_decompressor(d);
  bool ok = r == LIBDEFLATE_SUCCESS && used == in_size && made == out_size &&
            zr.crc32(0, out.get(), made) == st.crc;
  return ok ? Verdict::kHolds : Verdict::kDiffers;
}

#ifdef NELVIK_HAVE_ISAL
// A deflated entry inflated by ISA-L as its data is read: it holds the
// content when that data is exactly its recorded compressed size and one
// whole Deflate stream with nothing after it, which inflates to exactly its
// recorded size with the recorded CRC-32.
Verdict InflatePieces(const ZipReader& zr, zip_t* archive, const zip_stat_t& st,
                      unsigned char* buffer) {
  if (!zr.inflate || st.comp_method != ZIP_CM_DEFLATE || !(st.valid & ZIP_STAT_COMP_SIZE) ||
      !(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || st.encryption_method != ZIP_EM_NONE)
    return Verdict::kNotHere;
  auto s = std::make_unique<inflate_state>();
  zr.inflate_init(s.get());
  s->crc_flag = ISAL_GZIP_NO_HDR;  // the CRC-32 of what it makes, in s->crc
  auto out = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
  uint64_t made = 0;
  bool bad = false;
  bool read =
      ReadRaw(zr, archive, st.comp_size, buffer, false, [&](const unsigned char* p, size_t n) {
        if (bad) return;
        if (s->block_state == ISAL_BLOCK_FINISH) {  // data after the end of the stream
          bad = true;
          return;
        }
        s->next_in = const_cast<unsigned char*>(p);
        s->avail_in = static_cast<uint32_t>(n);
        do {
          s->next_out = out.get();
          s->avail_out = static_cast<uint32_t>(kChunk);
          if (zr.inflate(s.get()) < 0) {
            bad = true;
            return;
          }
          made += kChunk - s->avail_out;
          if (s->block_state == ISAL_BLOCK_FINISH) {
            bad = s->avail_in != 0;
            return;
          }
        } while (s->avail_in > 0 || s->avail_out == 0);
      });
  bool ok =
      read && !bad && s->block_state == ISAL_BLOCK_FINISH && made == st.size && s->crc == st.crc;
  return ok ? Verdict::kHolds : Verdict::kDiffers;
}
#endif

}  // namespace

bool ArchiveHoldsCopy(TextView zip_path, TextView entry_name, TextView copy_path) {
  const ZipReader& zr = Reader();
  auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kChunk);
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
      ok = (name == ToUtf8(entry_name) || name == ToAnsi(entry_name)) && st.size == copy.size &&
           st.crc == copy.crc;
      if (ok) {
        Verdict v = Verdict::kNotHere;
#ifdef NELVIK_HAVE_ISAL
        v = InflatePieces(zr, archive, st, buffer.get());
#endif
        if (v == Verdict::kNotHere) v = ReadBack(zr, archive, st, buffer.get());
        uint64_t read = 0;
        ok = v == Verdict::kHolds ||
             (v == Verdict::kNotHere && ReadEntry(zr, archive, buffer.get(), &read) &&
              read == copy.size);
      }
    }
  }
  zr.discard(archive);
  return ok;
}

}  // namespace nelvik::zipping
