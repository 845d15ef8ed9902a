// What a process ended by SIGINT, SIGTERM or SIGHUP removes on its way out.
//
// A program opts in once, first thing in main and before it starts any thread,
// with InstallTerminationCleanup(): the nelvik command does; a library never
// does, so a host process keeps its own signal handling. From then on those
// signals are taken by a watcher thread instead of killing the process at once:
// it runs the action of every live TerminationCleanup, newest first, and then
// ends the process by the same signal (so the parent sees how it ended).
//
// The action runs on the watcher thread while the rest of the process goes on,
// so it must only touch what it owns outright (remove a file or folder whose
// path it holds) and must not throw (what it throws is dropped). Without
// InstallTerminationCleanup the objects are inert.
//
// What a process killed outright (SIGKILL, power loss) leaves is not covered
// here: each owner of temporary files also holds a lock on them for their life,
// so that a later run can tell a dead run's leftovers from a live one's.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace nelvik {

void InstallTerminationCleanup();

class TerminationCleanup {
 public:
  explicit TerminationCleanup(std::function<void()> action);
  // Unregisters; if the watcher is running the action right now, waits for it.
  ~TerminationCleanup();
  TerminationCleanup(const TerminationCleanup&) = delete;
  TerminationCleanup& operator=(const TerminationCleanup&) = delete;

  // Drops the action: the work it would undo is finished or handed on.
  void Release();

 private:
  unsigned long id_;
};

// Marks the open file `fd` as this process's for as long as the descriptor
// stays open (a shared lock; descriptors opened with O_CLOEXEC do not hand it
// on to programs started later). Call it right after creating the file.
// Returns false when the file system refuses the lock.
bool HoldWhileOpen(int fd);

// True when the regular file at `posix_path` belongs to this user, no live
// process holds it (HoldWhileOpen) and it was last changed more than `grace`
// ago; the grace covers the moment between creating a file and holding it.
// Never follows a symbolic link, never blocks on a FIFO. A caller that gets
// true may remove the file.
bool Abandoned(const std::string& posix_path, std::chrono::seconds grace);

}  // namespace nelvik
