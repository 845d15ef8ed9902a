#include "cli/paths.h"

#include "platform/text.h"

namespace nelvik::cli {

std::string PathText(const std::filesystem::path& p, bool generic) {
#ifdef _WIN32
  std::wstring wide = generic ? p.generic_wstring() : p.native();
  return ToAnsi(Text(wide.begin(), wide.end()));
#else
  return generic ? p.generic_string() : p.string();
#endif
}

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
