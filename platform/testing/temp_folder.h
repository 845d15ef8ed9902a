// For tests: a fresh folder of the test's own below the temp folder, named
// PREFIX and something unique, as a path with "/" between names (the form
// the platform's POSIX paths have on both systems). Empty when none can be
// made. The caller removes it.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#endif

namespace nelvik {

inline std::string FreshTestFolder(const std::string& prefix) {
#ifdef _WIN32
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return "";
  for (unsigned n = static_cast<unsigned>(_getpid()), tries = 0; tries < 1000; ++n, ++tries) {
    std::string dir = (temp / (prefix + std::to_string(n))).string();
    if (fs::create_directory(dir, ec)) {
      std::replace(dir.begin(), dir.end(), '\\', '/');
      return dir;
    }
  }
  return "";
#else
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : "";
#endif
}

}  // namespace nelvik
