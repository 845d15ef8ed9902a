/*
 * Turns a typed path absolute in two steps, folders resolved and last name re-attached, with a
 * less resolved path returned when either step fails.
 */
#include "cli/paths.h"

#include "platform/files.h"

namespace nelvik::cli {

std::string AbsolutePath(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return path;
  fs::path leaf = p.filename();
  fs::path folder = fs::weakly_canonical(leaf.empty() ? p : p.parent_path(), ec);
  if (ec) return PathText(p.lexically_normal());
  return PathText(leaf.empty() ? folder : folder / leaf);
}

}  // namespace nelvik::cli
