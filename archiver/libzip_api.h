// The container library, loaded when a run first changes an existing
// archive. New archives (the common case) never need it, so loading the
// archiver does not pull it and its own dependencies into the process. The
// Windows build links it in (NELVIK_LIBZIP_LINKED): the system has no copy of
// it to load, and a static one costs nothing at load time.
#pragma once

#include <zip.h>

namespace nelvik::archiver {

#define NELVIK_LIBZIP_FUNCTIONS(X)                                                            \
  X(zip_close)                                                                                \
  X(zip_delete)                                                                               \
  X(zip_dir_add)                                                                              \
  X(zip_discard)                                                                              \
  X(zip_error_code_zip)                                                                       \
  X(zip_error_fini)                                                                           \
  X(zip_error_init) X(zip_error_init_with_code) X(zip_error_set) X(zip_error_strerror)        \
      X(zip_error_to_data) X(zip_file_add) X(zip_file_replace) X(zip_file_set_encryption)     \
          X(zip_file_set_external_attributes) X(zip_file_set_mtime) X(zip_get_error)          \
              X(zip_get_name) X(zip_get_num_entries) X(zip_name_locate) X(zip_open)           \
                  X(zip_open_from_source) X(zip_set_file_compression) X(zip_source_file)      \
                      X(zip_source_free) X(zip_source_function) X(zip_source_function_create) \
                          X(zip_source_make_command_bitmap) X(zip_source_seek_compute_offset) \
                              X(zip_stat_index) X(zip_stat_init) X(zip_strerror)              \
                                  NELVIK_LIBZIP_PLATFORM_FUNCTIONS(X)

// On Windows libzip takes a path it opens itself as UTF-8; ours are in the
// ANSI code page, which its "win32a" source takes.
#ifdef _WIN32
#define NELVIK_LIBZIP_PLATFORM_FUNCTIONS(X) X(zip_source_win32a)
#else
#define NELVIK_LIBZIP_PLATFORM_FUNCTIONS(X)
#endif

struct LibzipApi {
#define NELVIK_LIBZIP_MEMBER(name) decltype(&::name) name = nullptr;
  NELVIK_LIBZIP_FUNCTIONS(NELVIK_LIBZIP_MEMBER)
#undef NELVIK_LIBZIP_MEMBER
};

// The loaded functions, or null when the library or one of them is missing.
// Loaded once per process (thread-safe); never unloaded.
const LibzipApi* Libzip();

}  // namespace nelvik::archiver
