#include "zipping/archive_check.h"

#include <zip.h>

#include <memory>
#include <string>

#include "platform/files.h"

namespace nelvik::zipping {

bool ArchiveHoldsOnly(TextView zip_path, TextView entry_name, uint64_t size) {
  int error = 0;
  std::string path = win::ToPosixPath(ToAnsi(zip_path));
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
      zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error), &zip_discard);
  if (!archive || zip_get_num_entries(archive.get(), 0) != 1) return false;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive.get(), 0, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
      !(st.valid & ZIP_STAT_SIZE))
    return false;
  // Names are stored in UTF-8 or, by older archivers, in the ANSI code page.
  std::string name = st.name;
  return (name == ToUtf8(entry_name) || name == ToAnsi(entry_name)) && st.size == size;
}

}  // namespace nelvik::zipping
