#include "platform/cleanup.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#ifdef _WIN32
// clang-format off
#include <io.h>
#include <windows.h>
#include <aclapi.h>
// clang-format on

#include <vector>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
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
// POSIX: Ctrl+C, Ctrl+Break, closing the console, logoff and shutdown.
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

#ifdef _WIN32
// A shared lock on one byte far past any data (a locked region refuses
// writes, even the holder's own): a probe's exclusive lock on it fails while
// any holder's descriptor is open.
OVERLAPPED HoldByte() {
  OVERLAPPED at{};
  at.Offset = 0xFFFFFFFEu;
  at.OffsetHigh = 0x7FFFFFFFu;
  return at;
}

bool HoldWhileOpen(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  OVERLAPPED at = HoldByte();
  return h != INVALID_HANDLE_VALUE && ::LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

// True when `sid` is this process's user, or the owner its files get (an
// elevated administrator's files belong to the Administrators group).
bool IsMine(PSID sid) {
  HANDLE token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  auto same = [&](TOKEN_INFORMATION_CLASS what) {
    DWORD size = 0;
    ::GetTokenInformation(token, what, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, what, buffer.data(), size, &size)) return false;
    PSID mine = what == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    return ::EqualSid(sid, mine) != FALSE;
  };
  bool mine = same(TokenUser) || same(TokenOwner);
  ::CloseHandle(token);
  return mine;
}

bool OwnedByMe(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &sd) != ERROR_SUCCESS)
    return false;
  bool mine = owner && IsMine(owner);
  ::LocalFree(sd);
  return mine;
}

bool Abandoned(const std::string& posix_path, std::chrono::seconds grace) {
  HANDLE h = ::CreateFileA(posix_path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool abandoned = false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
      !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
      OwnedByMe(h)) {
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    auto ticks = [](const FILETIME& t) {
      return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) |
                                  t.dwLowDateTime);
    };
    // Signed: a grace below zero (none at all) takes every file for old.
    bool old = ticks(now) - ticks(info.ftLastWriteTime) >
               static_cast<int64_t>(grace.count()) * 10000000;  // 100 ns ticks
    OVERLAPPED at = HoldByte();
    // The exclusive lock is only a probe: closing the handle drops it.
    abandoned =
        old && ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
  }
  ::CloseHandle(h);
  return abandoned;
}
#else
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

#endif

}  // namespace nelvik
