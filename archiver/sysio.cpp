#ifdef _WIN32
#define _CRT_RAND_S  // rand_s: the system's random numbers
#endif
#include "archiver/sysio.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
// clang-format off
#include <windows.h>
// clang-format on
#else
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>

#include <mutex>
#endif

namespace nelvik::archiver::sys {

#ifdef _WIN32
namespace {

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return EIO;
  }
}

int64_t Fail(DWORD error) {
  errno = ErrnoOf(error);
  return -1;
}

}  // namespace

// ReadFile and WriteFile at an offset. The file pointer is moved there, the
// transfer made at it and the pointer put back, so that sequential writes
// around a positional one go on where they were; a lock per handle keeps two
// threads sharing a descriptor from moving its pointer under each other
// (threads sharing one use only positional calls on it). The system
// serialises the calls on a synchronous handle anyway, so the lock costs no
// parallelism. An OVERLAPPED position would need no pointer, but under Wine
// every call given one is a round trip to its server (50 us, against 1 us at
// the pointer), dozens of them for each archive.
static SRWLOCK g_handle_locks[64];  // zeros: SRWLOCK_INIT

static int64_t TransferAt(int fd, void* buffer, size_t size, uint64_t offset, bool write) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return Fail(ERROR_INVALID_HANDLE);
  DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  if (!write) {
    // Wine looks at a byte of every page of a buffer before it reads into it
    // (to see that it may be written). A page of fresh memory is then given
    // the shared page of zeros, and replaced at the read's first write there,
    // which makes the system stop every CPU that runs one of the process's
    // threads (the thread pool's) to forget the old page. A page written
    // first is simply made, once.
    volatile char* p = static_cast<char*>(buffer);
    for (DWORD i = 0; i < want; i += 4096) p[i] = 0;
  }
  SRWLOCK* lock = &g_handle_locks[(reinterpret_cast<uintptr_t>(h) >> 2) % 64];
  ::AcquireSRWLockExclusive(lock);
  LARGE_INTEGER zero{}, was{}, at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  DWORD n = 0, error = ERROR_SUCCESS;
  BOOL ok = ::SetFilePointerEx(h, zero, &was, FILE_CURRENT);
  if (ok) {
    ok = ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
         (write ? ::WriteFile(h, buffer, want, &n, nullptr)
                : ::ReadFile(h, buffer, want, &n, nullptr));
    if (!ok) error = ::GetLastError();
    ::SetFilePointerEx(h, was, nullptr, FILE_BEGIN);
  } else {
    error = ::GetLastError();
  }
  ::ReleaseSRWLockExclusive(lock);
  if (!ok) return !write && error == ERROR_HANDLE_EOF ? 0 : Fail(error);
  return n;
}

int64_t ReadAt(int fd, void* out, size_t size, uint64_t offset) {
  return TransferAt(fd, out, size, offset, false);
}

int64_t WriteAt(int fd, const void* data, size_t size, uint64_t offset) {
  return TransferAt(fd, const_cast<void*>(data), size, offset, true);
}

int Truncate(int fd, uint64_t size) {
  errno_t e = _chsize_s(fd, static_cast<__int64>(size));
  if (e == 0) return 0;
  errno = e;
  return -1;
}

int OpenScratch(const std::string& folder) {
  char temp[MAX_PATH + 1];
  DWORD n = ::GetTempPathA(sizeof temp, temp);
  std::string folders[] = {folder, n > 0 && n < sizeof temp ? std::string(temp, n) : folder};
  DWORD error = ERROR_PATH_NOT_FOUND;
  for (const std::string& f : folders) {
    char name[MAX_PATH + 1];
    if (!::GetTempFileNameA(f.c_str(), "drn", 0, name)) {
      error = ::GetLastError();
      continue;
    }
    // Reopened to be deleted when closed, whatever ends the process.
    HANDLE h = ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      error = ::GetLastError();
      ::DeleteFileA(name);
      continue;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd >= 0) return fd;
    ::CloseHandle(h);
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  return static_cast<int>(Fail(error));
}

int Replace(const std::string& from, const std::string& to) {
  if (::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  return static_cast<int>(Fail(::GetLastError()));
}

bool Random(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  for (size_t i = 0; i < size; ++i) {
    unsigned int r = 0;
    if (rand_s(&r) != 0) return false;
    p[i] = static_cast<unsigned char>(r);
  }
  return true;
}

uint32_t ProcessId() {
  return ::GetCurrentProcessId();
}

// st_ino is always 0 on Windows: the volume serial number and the file index.
FileId IdOf(const std::string& path, const struct stat&) {
  FileId id;
  HANDLE h = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  if (h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &info)) {
    id.volume = info.dwVolumeSerialNumber;
    id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  } else {
    // Unknown: unlike any other file.
    static std::atomic<uint64_t> unknown{0};
    id.volume = ~uint64_t{0};
    id.index = ++unknown;
  }
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  return id;
}

#else

int64_t ReadAt(int fd, void* out, size_t size, uint64_t offset) {
  return ::pread(fd, out, size, static_cast<off_t>(offset));
}

int64_t WriteAt(int fd, const void* data, size_t size, uint64_t offset) {
  return ::pwrite(fd, data, size, static_cast<off_t>(offset));
}

int Truncate(int fd, uint64_t size) {
  return ::ftruncate(fd, static_cast<off_t>(size));
}

int OpenScratch(const std::string& folder) {
  std::string folders[2] = {folder, ""};
  const char* tmp = std::getenv("TMPDIR");
  folders[1] = tmp && *tmp ? tmp : "/tmp";
  for (const auto& f : folders) {
#ifdef O_TMPFILE
    int fd = ::open(f.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string name = f + "/.dorrin-spill-XXXXXX";
    int fd2 = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd2 >= 0) {
      ::unlink(name.c_str());
      return fd2;
    }
  }
  return -1;
}

int Replace(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str());
}

bool Random(void* out, size_t size) {
  return getrandom(out, size, 0) == static_cast<ssize_t>(size);
}

uint32_t ProcessId() {
  return static_cast<uint32_t>(::getpid());
}

FileId IdOf(const std::string&, const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// ---- FileView --------------------------------------------------------------

namespace {

// The views alive, as the bus-error handler sees them: a handler may read
// only these atomics. begin 0: free; 1: being taken.
struct ViewSlot {
  std::atomic<uintptr_t> begin{0}, end{0};
  std::atomic<bool> cut{false};
};
constexpr int kViewSlots = 16;
ViewSlot g_views[kViewSlots];
const uintptr_t g_page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));

std::mutex g_handler_mu;
int g_handler_users = 0;           // under g_handler_mu
struct sigaction g_previous = {};  // the handler before ours, while ours is in place

void OnBusError(int sig, siginfo_t* info, void* context) {
  auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  bool fault = info->si_code > 0;  // raised by the hardware, not sent
  if (fault) {
    for (ViewSlot& v : g_views) {
      uintptr_t begin = v.begin.load(std::memory_order_acquire);
      uintptr_t end = v.end.load(std::memory_order_acquire);
      if (begin <= 1 || at < begin || at >= end) continue;
      // Zeros in place of what the file lost; the read that faulted goes on.
      uintptr_t page = at & ~(g_page - 1);
      void* zeros = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (zeros == MAP_FAILED) break;
      v.cut.store(true, std::memory_order_release);
      return;
    }
  }
  // Not a view's: what would have happened without us.
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler == SIG_IGN && !fault) return;
  if (g_previous.sa_handler == SIG_DFL || g_previous.sa_handler == SIG_IGN) {
    // A fault repeats once this returns and then ends the process as it
    // would have; a sent signal is sent again.
    ::signal(SIGBUS, SIG_DFL);
    if (!fault) ::raise(SIGBUS);
    return;
  }
  g_previous.sa_handler(sig);
}

bool HoldHandler() {
  std::lock_guard<std::mutex> lock(g_handler_mu);
  if (g_handler_users++ > 0) return true;
  struct sigaction ours = {};
  ours.sa_sigaction = OnBusError;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&ours.sa_mask);
  // Known before ours is in place, since ours may run at once on another thread.
  if (::sigaction(SIGBUS, nullptr, &g_previous) == 0 && ::sigaction(SIGBUS, &ours, nullptr) == 0)
    return true;
  --g_handler_users;
  return false;
}

void ReleaseHandler() {
  std::lock_guard<std::mutex> lock(g_handler_mu);
  if (--g_handler_users > 0) return;
  // Put back only what ours replaced: a handler set since stays.
  struct sigaction now = {};
  if (::sigaction(SIGBUS, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) &&
      now.sa_sigaction == OnBusError)
    ::sigaction(SIGBUS, &g_previous, nullptr);
}

}  // namespace

std::unique_ptr<FileView> FileView::Open(int fd, uint64_t offset, size_t size) {
  if (size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  int slot = -1;
  for (int i = 0; i < kViewSlots && slot < 0; ++i) {
    uintptr_t free = 0;
    if (g_views[i].begin.compare_exchange_strong(free, 1)) slot = i;
  }
  if (slot < 0) {
    errno = EBUSY;
    return nullptr;
  }
  std::unique_ptr<FileView> view(new FileView);
  view->slot_ = slot;  // freed by the destructor from here on
  if (!HoldHandler()) return nullptr;
  uint64_t start = offset & ~static_cast<uint64_t>(g_page - 1);
  size_t lead = static_cast<size_t>(offset - start);
  void* base = ::mmap(nullptr, size + lead, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
  if (base == MAP_FAILED) {
    int err = errno;
    ReleaseHandler();
    view.reset();
    errno = err;
    return nullptr;
  }
  ::madvise(base, size + lead, MADV_SEQUENTIAL);
  view->base_ = base;
  view->mapped_ = size + lead;
  view->data_ = static_cast<const uint8_t*>(base) + lead;
  view->size_ = size;
  ViewSlot& v = g_views[slot];
  v.cut.store(false);
  v.end.store(reinterpret_cast<uintptr_t>(base) + size + lead, std::memory_order_release);
  v.begin.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
  return view;
}

FileView::~FileView() {
  if (slot_ < 0) return;
  ViewSlot& v = g_views[slot_];
  if (base_) {
    v.begin.store(1, std::memory_order_release);  // no longer a view's faults
    ::munmap(base_, mapped_);
    ReleaseHandler();
  }
  v.end.store(0);
  v.begin.store(0, std::memory_order_release);
}

bool FileView::cut_short() const {
  return slot_ >= 0 && g_views[slot_].cut.load(std::memory_order_acquire);
}

#endif

}  // namespace nelvik::archiver::sys
