#include "platform/cleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace nelvik {
namespace {

struct Registry {
  std::mutex mutex;
  unsigned long next = 1;
  std::map<unsigned long, std::function<void()>> actions;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // outlives static destruction
  return *registry;
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

[[noreturn]] void Watch(sigset_t set) {
  int signal_number = 0;
  while (sigwait(&set, &signal_number) != 0) {
  }
  Registry& registry = TheRegistry();
  registry.mutex.lock();  // held to the end: no action is unregistered or added any more
  for (auto it = registry.actions.rbegin(); it != registry.actions.rend(); ++it) {
    try {
      it->second();
    } catch (...) {
    }
  }
  // End the process by the signal itself, with its default disposition.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

}  // namespace

void InstallTerminationCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(Watch, set).detach();
  });
}

TerminationCleanup::TerminationCleanup(std::function<void()> action) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  id_ = registry.next++;
  registry.actions.emplace(id_, std::move(action));
}

TerminationCleanup::~TerminationCleanup() {
  Release();
}

void TerminationCleanup::Release() {
  if (id_ == 0) return;
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.actions.erase(id_);
  id_ = 0;
}

bool HoldWhileOpen(int fd) {
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool Abandoned(const std::string& posix_path, std::chrono::seconds grace) {
  int fd = ::open(posix_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool abandoned = false;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    bool old = now.tv_sec - st.st_mtim.tv_sec > grace.count();
    // The exclusive lock is only a probe: closing the descriptor drops it.
    abandoned = old && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  }
  ::close(fd);
  return abandoned;
}

}  // namespace nelvik
