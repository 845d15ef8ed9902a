/*
 * Gives a process a private working folder and clears away those whose owners died. The
 * constructor sweeps the parent first, then takes fixed steps: a folder under a hidden name, the
 * signal cleanup, the locked ".held", the final name. The sweep judges a folder by that same lock,
 * so the steps must keep their order.
 */
#include "simhost/held_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/error.h"
#include "platform/text.h"

namespace nelvik::simhost {
namespace {

constexpr char kHeld[] = ".held";

void RemoveTree(const std::string& dir) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // removes links inside, never follows them
}

}  // namespace

void RemoveAbandonedFolders(const std::string& parent, const std::string& prefix) noexcept {
  DIR* d = ::opendir(parent.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    std::string dir = parent + e->d_name;
    struct stat st {};
    // lstat looks at the entry itself, so a link to a folder fails S_ISDIR and stays.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    // No grace: a folder gets its final name only once its ".held" is held.
    if (Abandoned(dir + "/" + kHeld, std::chrono::seconds(-1))) RemoveTree(dir);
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
  // With parent "/tmp/" and prefix "work-", "/tmp/.work-Ab12Cd" is cut at 5 + 1 + 5 = 11, which
  // gives "/tmp/work-Ab12Cd".
  std::string final_path = parent + prefix + hidden.substr(parent.size() + 1 + prefix.size());
  // Removed on SIGINT/SIGTERM under whichever name it has.
  cleanup_ = std::make_unique<TerminationCleanup>([hidden, final_path] {
    RemoveTree(hidden);
    RemoveTree(final_path);
  });
  held_ = ::open((hidden + "/" + kHeld).c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (held_ < 0 || !HoldWhileOpen(held_) || ::rename(hidden.c_str(), final_path.c_str()) != 0) {
    // close and RemoveTree may change errno, which fail reads for its message.
    int err = errno;
    if (held_ >= 0) ::close(held_);
    RemoveTree(hidden);
    errno = err;
    fail("create");
  }
  path_ = final_path + "/";
}

HeldFolder::~HeldFolder() {
#ifdef _WIN32
  // A file still open cannot be deleted there: the hold goes first.
  ::close(held_);
  RemoveTree(path_);
#else
  // The hold is let go last, so while ".held" is still there another process's sweep finds it
  // held.
  RemoveTree(path_);
  ::close(held_);
#endif
}

}  // namespace nelvik::simhost
