#include "simhost/held_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/error.h"
#include "platform/text.h"

namespace nelvik::simhost {
namespace {

constexpr char kHeld[] = ".held";
// A hidden folder is made and renamed within microseconds: one this old was
// left by a process killed in between.
constexpr std::chrono::seconds kHiddenGrace{60};

// Everything in `dir` but its ".held" (links inside are removed, never
// followed).
void RemoveContents(const std::string& dir) noexcept {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == kHeld) continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

// The mark, then the folder itself (empty unless a file came late).
void RemoveMarkAndFolder(const std::string& dir) noexcept {
  ::unlink((dir + "/" + kHeld).c_str());
  if (::rmdir(dir.c_str()) != 0) {
    RemoveContents(dir);
    ::rmdir(dir.c_str());
  }
}

void RemoveHeldTree(const std::string& dir) noexcept {
  RemoveContents(dir);
  RemoveMarkAndFolder(dir);
}

bool OlderThan(const struct stat& st, std::chrono::seconds age) {
  return std::time(nullptr) - st.st_mtime > age.count();
}

}  // namespace

void RemoveAbandonedFolders(const std::string& parent, const std::string& prefix) noexcept {
  DIR* d = ::opendir(parent.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    bool hidden = e->d_name[0] == '.';
    const char* name = e->d_name + (hidden ? 1 : 0);
    if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    std::string dir = parent + e->d_name;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    if (hidden && !OlderThan(st, kHiddenGrace)) continue;
    // No grace for the others: a folder gets its final name only once its
    // ".held" is held, and loses that only in its last moments.
    if (Abandoned(dir + "/" + kHeld, std::chrono::seconds(-1)))
      RemoveHeldTree(dir);
    else
      ::rmdir(dir.c_str());  // only when empty: a killed removal's last step
  }
  ::closedir(d);
}

HeldFolder::HeldFolder(const std::string& parent, const std::string& prefix) {
  RemoveAbandonedFolders(parent, prefix);
  auto fail = [&](const std::string& what) {
    Raise(kErrPathFileAccess, u"Cannot make a working folder in '" + FromUtf8(parent) + u"': " +
                                  FromUtf8(what) + u": " + FromUtf8(std::strerror(errno)));
  };
  std::string hidden = parent + "." + prefix + "XXXXXX";
  if (!::mkdtemp(hidden.data())) fail("mkdtemp");
  std::string final_path = parent + prefix + hidden.substr(parent.size() + 1 + prefix.size());
  // Removed on SIGINT/SIGTERM under whichever name it has.
  cleanup_ = std::make_unique<TerminationCleanup>([hidden, final_path] {
    RemoveHeldTree(hidden);
    RemoveHeldTree(final_path);
  });
  held_ = ::open((hidden + "/" + kHeld).c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (held_ < 0 || !HoldWhileOpen(held_) || ::rename(hidden.c_str(), final_path.c_str()) != 0) {
    int err = errno;
    if (held_ >= 0) ::close(held_);
    RemoveHeldTree(hidden);
    errno = err;
    fail("create");
  }
  path_ = final_path + "/";
}

HeldFolder::~HeldFolder() {
  std::string dir = path_.substr(0, path_.size() - 1);
  RemoveContents(dir);
#ifdef _WIN32
  // A file still open cannot be deleted there: the hold goes first.
  ::close(held_);
  RemoveMarkAndFolder(dir);
#else
  RemoveMarkAndFolder(dir);
  ::close(held_);
#endif
}

}  // namespace nelvik::simhost
