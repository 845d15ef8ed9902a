// A folder made read-only for this process for a test's length: mode 0555,
// and, for root (which mode bits do not stop), the file system's immutable
// flag as well. Header-only, for any test program.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace nelvik::simhost::testing {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::string path) : path_(std::move(path)) {
    if (::chmod(path_.c_str(), 0555) != 0) return;
    if (::geteuid() == 0 && !SetImmutable(true)) {
      ::chmod(path_.c_str(), 0755);
      return;
    }
    ok_ = true;
  }
  ~ReadOnlyFolder() { Undo(); }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // False when the folder could not be made read-only (the test should skip).
  bool ok() const { return ok_; }
  // Gives write access back.
  void Undo() {
    if (!ok_) return;
    if (::geteuid() == 0) SetImmutable(false);
    ::chmod(path_.c_str(), 0755);
    ok_ = false;
  }

 private:
  bool SetImmutable(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::string path_;
  bool ok_ = false;
};

}  // namespace nelvik::simhost::testing
