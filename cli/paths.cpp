#include "cli/paths.h"

#include "cli/arguments.h"
#include "platform/error.h"
#include "platform/files.h"

namespace nelvik::cli {

void RequireSayablePath(const std::string& path) {
#ifdef _WIN32
  // The ANSI form would name another file, or none: '?' stands where the
  // code page lacks a letter.
  if (std::optional<Text> why = NotInCodePage(path))
    Raise(kErrBadFileName, u"The path '" + TypedText(path).value_or(FromAnsi(path)) +
                               u"' cannot be used: " + *why);
#else
  (void)path;  // ToWindowsPath says why for each path it cannot map
#endif
}

std::string AbsolutePath(const std::string& path) {
  namespace fs = std::filesystem;
  RequireSayablePath(path);
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return path;
  fs::path leaf = p.filename();
  fs::path folder = fs::weakly_canonical(leaf.empty() ? p : p.parent_path(), ec);
  if (ec) return PathText(p.lexically_normal());
  return PathText(leaf.empty() ? folder : folder / leaf);
}

}  // namespace nelvik::cli
