#include "platform/cleanup.h"

#include <map>
#include <mutex>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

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

// Runs every live action, newest first, and keeps the registry locked to
// the end: no action is unregistered or added any more.
void RunActions() {
  Registry& registry = TheRegistry();
  registry.mutex.lock();
  for (auto it = registry.actions.rbegin(); it != registry.actions.rend(); ++it) {
    try {
      it->second();
    } catch (...) {
    }
  }
}

#ifdef _WIN32
// Windows calls the handler on a thread of its own, as the watcher does on
// POSIX; Ctrl+C, Ctrl+Break, closing the console, logoff and shutdown.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  RunActions();
  ::ExitProcess(event == CTRL_C_EVENT ? STATUS_CONTROL_C_EXIT : 0xC000013A);
}
#else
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
  RunActions();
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
#endif

}  // namespace

void InstallTerminationCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
#ifdef _WIN32
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    sigset_t set = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(Watch, set).detach();
#endif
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

}  // namespace nelvik
