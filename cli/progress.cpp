#include "cli/progress.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "archiver/zipdll.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/text.h"

namespace nelvik::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The archiver's stretch between two service calls within one file.
constexpr uint64_t kServiceEvery = 32u << 20;

bool StandardErrorIsATerminal() {
#ifdef _WIN32
  return ::_isatty(::_fileno(stderr)) != 0;
#else
  return ::isatty(STDERR_FILENO) != 0;
#endif
}

// What the line shows, kept as the jobs go.
struct State {
  std::mutex mutex;
  bool active = false;  // a ZipProgress is shown
  std::string what;
  uint64_t total = 0;                     // given; 0: the jobs' own, as they come
  uint64_t seen = 0;                      // the bytes of the jobs started so far
  uint64_t done = 0;                      // of the jobs that ended and the entries that did
  bool in_job = false;                    // an adding job is running
  std::map<std::string, uint64_t> sizes;  // the job's files: by path and by leaf
  std::string entry;                      // the entry being packed
  uint64_t entry_size = 0;
  uint64_t entry_calls = 0;  // service calls heard for it
  uint64_t job_start_done = 0, job_bytes = 0;
  Clock::time_point start;
  size_t drawn = 0;  // the length of the line on the terminal
};

State& S() {
  static State state;
  return state;
}

std::string Megabytes(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1e6);
  return buf;
}

// Draws the line; the state's mutex is held.
void Draw(State& s) {
  uint64_t total = s.total ? s.total : s.seen;
  uint64_t done = s.done;
  if (s.in_job && !s.entry.empty()) {
    uint64_t within = (s.entry_calls > 0 ? s.entry_calls - 1 : 0) * kServiceEvery;
    if (s.entry_size) within = std::min(within, s.entry_size);
    done += within;
  }
  if (total) done = std::min(done, total);
  double seconds = std::chrono::duration<double>(Clock::now() - s.start).count();
  std::string line;
  if (s.in_job && !s.entry.empty()) {
    std::string name = s.entry;
    if (name.size() > 40) name = "..." + name.substr(name.size() - 37);
    line = "zipping " + name + ": " + Megabytes(done) + " of " + Megabytes(total) + " MB";
  } else if (total) {
    line = s.what + ": " + Megabytes(done) + " of " + Megabytes(total) + " MB zipped";
  } else {
    line = s.what + "...";
  }
  if (total) line += " (" + std::to_string(done * 100 / total) + "%)";
  char tail[32];
  std::snprintf(tail, sizeof tail, ", %.1f s", seconds);
  line += tail;
  // Blanks over what a longer line left; no escape sequences, which not
  // every console reads.
  std::string out = "\r" + line;
  if (line.size() < s.drawn) out += std::string(s.drawn - line.size(), ' ');
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
  s.drawn = line.size();
}

void Clear(State& s) {
  if (!s.drawn) return;
  std::string blank = "\r" + std::string(s.drawn, ' ') + "\r";
  std::fputs(blank.c_str(), stderr);
  std::fflush(stderr);
  s.drawn = 0;
}

// ---- The files of a job ------------------------------------------------------

void Count(const fs::path& file, uint64_t size, std::map<std::string, uint64_t>* sizes) {
  if (!sizes) return;
  (*sizes)[PathText(file, true)] = size;
  (*sizes)[PathText(file.filename())] = size;
}

uint64_t Walk(const std::string& spec, bool recurse, std::map<std::string, uint64_t>* sizes) {
  std::error_code ec;
  fs::path path(spec);
  std::string leaf = PathText(path.filename());
  uint64_t bytes = 0;
  if (leaf.find_first_of("*?") != std::string::npos) {
    // The folder's names, matched as the archiver matches them (the system's
    // own wildcard search, without regard to case).
    std::optional<std::string> pattern = win::WindowsPathOf(spec);
    win::WIN32_FIND_DATAA found{};
    win::HANDLE find =
        pattern ? win::FindFirstFileA(pattern->c_str(), &found) : win::INVALID_HANDLE_VALUE;
    if (find == win::INVALID_HANDLE_VALUE) return 0;
    do {
      if (found.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) continue;
      uint64_t size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
      std::optional<std::string> name = win::PosixPathOf(found.cFileName);
      if (name) Count(path.parent_path() / *name, size, sizes);
      bytes += size;
    } while (win::FindNextFileA(find, &found));
    win::FindClose(find);
    return bytes;
  }
  fs::file_status st = fs::status(path, ec);
  if (fs::is_regular_file(st)) {
    uint64_t size = fs::file_size(path, ec);
    if (ec) return 0;
    Count(path, size, sizes);
    return size;
  }
  if (!fs::is_directory(st) || !recurse) return 0;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    uint64_t size = it->file_size(ec);
    if (ec) continue;
    Count(it->path(), size, sizes);
    bytes += size;
  }
  return bytes;
}

// ---- Between the loader and the archiver -------------------------------------

using InitFn = int32_t(ZIPAPI*)(UserCallbacks*);
using SetOptionsFn = int32_t(ZIPAPI*)(ZPOPT*);
using ArchiveFn = int32_t(ZIPAPI*)(int32_t, const char*, ZipNameList*);

// The archiver's own entry points, once found; kept for the process, as the
// bridge keeps the ones it was given.
std::atomic<InitFn> g_init{nullptr};
std::atomic<SetOptionsFn> g_set_options{nullptr};
std::atomic<ArchiveFn> g_archive{nullptr};

// The caller's service callback and options, per thread as the archiver
// keeps them.
thread_local DLLSERVICE t_service = nullptr;
thread_local bool t_recurse = false;
thread_local bool t_counted = true;  // an adding job (a delete reads no files)

void Heard(const std::string& entry) {
  State& s = S();
  std::lock_guard lock(s.mutex);
  if (!s.active || !s.in_job) return;
  if (entry != s.entry) {
    // A new entry: the one before is done.
    if (!s.entry.empty()) s.done += s.entry_size;
    s.entry = entry;
    auto it = s.sizes.find(entry);
    if (it == s.sizes.end()) it = s.sizes.find(PathText(fs::path(entry).filename()));
    s.entry_size = it == s.sizes.end() ? 0 : it->second;
    s.entry_calls = 0;
  }
  ++s.entry_calls;
  Draw(s);
}

int32_t ZIPAPI Service(const char* text, int32_t size) {
  if (text && size > 0)
    Heard(ToUtf8(FromAnsi(std::string(text, strnlen(text, static_cast<size_t>(size))))));
  return t_service ? t_service(text, size) : 0;
}

int32_t ZIPAPI Init(UserCallbacks* callbacks) {
  if (!callbacks) return g_init.load()(callbacks);
  t_service = callbacks->service;
  UserCallbacks ours = *callbacks;
  ours.service = &Service;
  return g_init.load()(&ours);
}

int32_t ZIPAPI SetOptions(ZPOPT* options) {
  if (options) {
    t_recurse = options->fRecurse != 0;
    t_counted = options->fDeleteEntries == 0;
  }
  return g_set_options.load()(options);
}

int32_t ZIPAPI Archive(int32_t count, const char* zip_name, ZipNameList* names) {
  State& s = S();
  {
    std::lock_guard lock(s.mutex);
    if (s.active && t_counted) {
      s.in_job = true;
      s.sizes.clear();
      s.entry.clear();
      s.job_bytes = 0;
      s.job_start_done = s.done;
      for (int32_t i = 0; names && i < count && i < ZIP_NAME_LIST_ENTRIES; ++i) {
        std::optional<std::string> spec =
            names->names[i] ? win::PosixPathOf(names->names[i]) : std::nullopt;
        if (spec) s.job_bytes += Walk(*spec, t_recurse, &s.sizes);
      }
      s.seen += s.job_bytes;
    }
  }
  int32_t result = g_archive.load()(count, zip_name, names);
  std::lock_guard lock(s.mutex);
  if (s.in_job) {
    // Whatever became of it, its files are behind it.
    s.done = s.job_start_done + s.job_bytes;
    s.in_job = false;
    s.entry.clear();
    if (s.active) Draw(s);
  }
  return result;
}

// The loader as before, but for the archiver's three entry points.
class WatchingLoader final : public win::LibraryService {
 public:
  explicit WatchingLoader(win::LibraryService& next) : next_(next) {}

  win::HMODULE Load(const std::string& name, win::DWORD* error) override {
    win::HMODULE module = next_.Load(name, error);
    std::string leaf = name.substr(name.find_last_of("/\\") + 1);
    if (module && EqualsNoCase(FromUtf8(leaf), u"Dorrin.dll")) archiver_ = module;
    return module;
  }
  win::FARPROC Find(win::HMODULE module, const std::string& name, win::DWORD* error) override {
    win::FARPROC found = next_.Find(module, name, error);
    if (!found || module != archiver_.load()) return found;
    if (name == "ZpInit") return Ours(g_init, found, &Init);
    if (name == "ZpSetOptions") return Ours(g_set_options, found, &SetOptions);
    if (name == "ZpArchive") return Ours(g_archive, found, &Archive);
    return found;
  }
  bool Free(win::HMODULE module) override { return next_.Free(module); }

 private:
  template <class Fn>
  static win::FARPROC Ours(std::atomic<Fn>& theirs, win::FARPROC found, Fn ours) {
    theirs = reinterpret_cast<Fn>(found);
    return reinterpret_cast<win::FARPROC>(ours);
  }

  win::LibraryService& next_;
  std::atomic<win::HMODULE> archiver_{nullptr};
};

// Installed with the first progress shown and kept: a bridge may keep the
// entry points it was given for the life of the process.
void WatchTheArchiver() {
  static WatchingLoader* loader = [] {
    auto* made = new WatchingLoader(win::CurrentLibraryService());
    win::SetLibraryService(made);
    return made;
  }();
  (void)loader;
}

// Redraws the line while nothing is heard, for the time it shows.
class Ticker {
 public:
  Ticker() : thread_([this] { Run(); }) {}
  ~Ticker() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return done_; })) {
      State& s = S();
      std::lock_guard state_lock(s.mutex);
      // A short run says nothing.
      if (s.active && (s.drawn || Clock::now() - s.start > std::chrono::milliseconds(300))) Draw(s);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

std::optional<Ticker>& TheTicker() {
  static std::optional<Ticker> ticker;
  return ticker;
}

}  // namespace

ZipProgress::ZipProgress(std::string what, uint64_t total) {
  if (!StandardErrorIsATerminal()) return;
  WatchTheArchiver();
  State& s = S();
  {
    std::lock_guard lock(s.mutex);
    if (s.active) return;  // one line at a time
    s.active = true;
    s.what = std::move(what);
    s.total = total;
    s.seen = s.done = 0;
    s.in_job = false;
    s.entry.clear();
    s.start = Clock::now();
    s.drawn = 0;
  }
  TheTicker().emplace();
  shown_ = true;
}

ZipProgress::~ZipProgress() {
  if (!shown_) return;
  TheTicker().reset();
  State& s = S();
  std::lock_guard lock(s.mutex);
  Clear(s);
  s.active = false;
}

bool ZipProgress::Wanted() {
  return StandardErrorIsATerminal();
}

void ZipProgress::ClearLine() {
  State& s = S();
  std::lock_guard lock(s.mutex);
  if (s.active) Clear(s);
}

uint64_t BytesToArchive(const std::string& spec, bool recurse) {
  return Walk(spec, recurse, nullptr);
}

}  // namespace nelvik::cli
