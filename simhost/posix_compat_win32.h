// Included ahead of every source of the simulated client built for Windows:
// the few POSIX calls it makes that Windows' C run time lacks, in the
// meanings the client relies on. Paths are the run time's, so "/" and "\"
// both separate.
#pragma once

#ifdef _WIN32
#include <direct.h>
#include <errno.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "platform/posix_win32.h"

// No links here to stay away from: stat is lstat.
inline int lstat(const char* path, struct stat* st) {
  return stat(path, st);
}
// Files have no owning user id in the run time's view (st_uid is 0).
inline int geteuid() {
  return 0;
}
// A new folder named after the template, its trailing XXXXXX replaced.
inline char* mkdtemp(char* tmpl) {
  size_t n = 0;
  while (tmpl[n]) ++n;
  if (n < 6) return errno = EINVAL, nullptr;
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned seed = static_cast<unsigned>(rand()) ^ (static_cast<unsigned>(clock()) << 8) ^
                    static_cast<unsigned>(attempt * 7919);
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (size_t i = n - 6; i < n; ++i) {
      tmpl[i] = kChars[seed % 36];
      seed = seed / 36 + 2654435761u * static_cast<unsigned>(i);
    }
    if (_mkdir(tmpl) == 0) return tmpl;
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}
inline int fsync(int fd) {
  return _commit(fd);
}
// Copying in the kernel is not offered: callers copy by reading and writing.
inline long copy_file_range(int, void*, int, void*, size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}
#endif
