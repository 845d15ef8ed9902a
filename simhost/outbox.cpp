#include "simhost/outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/cleanup.h"
#include "platform/error.h"
#include "platform/library.h"

namespace nelvik::simhost {

std::string RenderMessage(const OutgoingMessage& m) {
  using RenderFn = int32_t (*)(const OutgoingMessage*, std::string*, std::u16string*);
  static std::mutex mutex;
  static RenderFn render = nullptr;
  {
    std::lock_guard lock(mutex);
    if (!render) {
      // Kept loaded for the rest of the process.
      win::HMODULE module = win::LoadLibraryA("nelvik_mime.dll");
      if (!module)
        Raise(kErrLibraryNotLoaded, u"Error in loading DLL: nelvik_mime.dll (libnelvik_mime.so)");
      win::FARPROC f = win::GetProcAddress(module, "NelvikRenderMessage");
      if (!f) Raise(kErrEntryPointMissing, u"Can't find DLL entry point NelvikRenderMessage");
      render = reinterpret_cast<RenderFn>(f);
    }
  }
  std::string bytes;
  Text description;
  if (int32_t number = render(&m, &bytes, &description)) Raise(number, description);
  return bytes;
}

namespace {

constexpr char kSendingPrefix[] = ".sending-";

// Removes what a killed delivery left in the outbox folder: a partial
// message that no live process holds. Best effort; a file that cannot be
// removed is left for the next delivery.
void RemoveAbandoned(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, kSendingPrefix, sizeof kSendingPrefix - 1) != 0) continue;
    std::string path = dir + e->d_name;
    if (Abandoned(path, kAbandonedGrace)) ::unlink(path.c_str());
  }
  ::closedir(d);
}

}  // namespace

std::string WriteToOutbox(const std::string& outbox_dir, const OutgoingMessage& message) {
  std::string bytes = RenderMessage(message);
  std::string dir = outbox_dir.empty() || outbox_dir.back() == '/' ? outbox_dir : outbox_dir + "/";
  RemoveAbandoned(dir);
  auto fail = [&](const std::string& what, int err) {
    Raise(kErrPathFileAccess, u"Cannot write the message to the outbox '" + FromUtf8(dir) + u"': " +
                                  FromUtf8(what) + u": " + FromUtf8(std::strerror(err)));
  };
  // Written under a temporary name, then linked to a name that must be new,
  // so a reader never sees half a message and no message replaces another.
  // The temporary file is held for its life, so that a later delivery can
  // tell a killed one's leftover from a live one's, and removed when the
  // process is told to end while writing it. A name taken already (a recent
  // leftover of an earlier process with this process's id) is passed over.
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0; ++tries) {
    tmp = dir + kSendingPrefix + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && (errno != EEXIST || tries == 1000)) fail("create", errno);
  }
  HoldWhileOpen(fd);
  TerminationCleanup on_signal([tmp] { ::unlink(tmp.c_str()); });
  auto abandon = [&](const char* what, int err) {
    ::unlink(tmp.c_str());
    ::close(fd);
    fail(what, err);
  };
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) abandon("write", n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) abandon("write", errno);
  char stamp[32];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  for (int n = 1;; ++n) {
    std::string path = dir + stamp + "-" + std::to_string(n) + ".eml";
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      ::close(fd);  // written and synced: nothing is lost whatever close says
      return path;
    }
    if (errno != EEXIST) abandon("link", errno);
  }
}

}  // namespace nelvik::simhost
