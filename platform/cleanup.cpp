#include "platform/cleanup.h"

#include <pthread.h>
#include <signal.h>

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

TerminationCleanup::~TerminationCleanup() { Release(); }

void TerminationCleanup::Release() {
  if (id_ == 0) return;
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.actions.erase(id_);
  id_ = 0;
}

}  // namespace nelvik
