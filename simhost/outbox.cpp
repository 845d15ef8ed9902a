#include "simhost/outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/cleanup.h"
#include "platform/error.h"
#include "platform/library.h"
#include "simhost/mime_message.h"

namespace nelvik::simhost {

win::FARPROC MimeModuleEntry(const char* name) {
  static std::mutex mutex;
  static win::HMODULE module = nullptr;
  std::lock_guard lock(mutex);
  if (!module) {
    // Kept loaded for the rest of the process: what it makes lives in it.
    module = win::LoadLibraryA("nelvik_mime.dll");
    if (!module)
      Raise(kErrLibraryNotLoaded, u"Error in loading DLL: nelvik_mime.dll (libnelvik_mime.so)");
  }
  win::FARPROC f = win::GetProcAddress(module, name);
  if (!f) Raise(kErrEntryPointMissing, u"Can't find DLL entry point " + FromUtf8(name));
  return f;
}

void RenderMessage(const OutgoingMessage& m, int fd) {
  using RenderFn = int32_t (*)(const OutgoingMessage*, int, std::u16string*);
  static auto render = reinterpret_cast<RenderFn>(MimeModuleEntry("NelvikRenderMessage"));
  Text description;
  if (int32_t number = render(&m, fd, &description)) Raise(number, description);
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

namespace {

// Delivers what `write` puts into the descriptor it is given (raising on
// failure) as a new outbox file; see WriteToOutbox.
std::string Deliver(const std::string& outbox_dir, const std::function<void(int)>& write) {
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
  try {
    write(fd);
  } catch (...) {
    ::unlink(tmp.c_str());
    ::close(fd);
    // The writer says what failed; where is said here.
    RuntimeError e = CurrentError();
    Raise(e.number(),
          u"Cannot write the message to the outbox '" + FromUtf8(dir) + u"': " + e.description());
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

}  // namespace

std::string WriteToOutbox(const std::string& outbox_dir, const OutgoingMessage& message) {
  return Deliver(outbox_dir, [&](int fd) { RenderMessage(message, fd); });
}

std::string WriteMessageToOutbox(const std::string& outbox_dir, const MimeMessage& message,
                                 const std::vector<AttachmentView>& sent) {
  return Deliver(outbox_dir, [&](int fd) { message.Write(fd, sent); });
}

}  // namespace nelvik::simhost
