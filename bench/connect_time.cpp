// The add-in's connection time as the mail client sees it: a client starts,
// finds the add-in's entry in the registry, loads its library, gets the class
// factory, creates the object and connects it (OnConnection, which loads the
// settings from the SQLite registry store), then calls OnStartupComplete. The
// client disables add-ins that take a second; the target here is 5 ms.
//
//   connect_time [--starts N] [--processes M]
//   connect_time --one [--preload-deps]
//                             one start in this process; prints milliseconds.
//                             --preload-deps loads the add-in library's own
//                             dependencies first (not the library), to show
//                             what loading them costs.
//
// Runs against the registry and profile the environment names
// (NELVIK_REGISTRY, XDG_CONFIG_HOME); the add-in must be installed there
// (bench/connect.sh makes a throwaway one and installs it).
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/library.h"
#include "platform/registry.h"
#include "settings/registry_cmds.h"
#include "simhost/client.h"

extern char** environ;

namespace {

constexpr char kProgId[] = "Nelvik.Addin";
constexpr double kTargetMs = 5.0;
constexpr double kClientLimitMs = 1000.0;

struct Start {
  double ms = 0;
  std::string error;  // empty when the add-in connected
};

// The client keeps the registry open from its own start on; opening the
// store is not part of any add-in's connection.
void OpenRegistry() {
  win::unique_hkey key;
  win::RegOpenKeyExA(win::HKEY_CURRENT_USER, "Software", 0, win::KEY_READ, key.put());
}

// Whether the add-in's settings are in the store yet (its first connection
// for a user writes their defaults).
bool SettingsStored() {
  win::unique_hkey key;
  if (win::RegOpenKeyExA(win::HKEY_CURRENT_USER, nelvik::settings::RegistryCmds::kKeyPath, 0,
                         win::KEY_READ, key.put()) != win::ERROR_SUCCESS)
    return false;
  win::DWORD type = 0, size = 0;
  return win::RegQueryValueExA(key.get(), "Tamrel", nullptr, &type, nullptr, &size) ==
         win::ERROR_SUCCESS;
}

std::vector<std::string> LoadedObjects() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name && *info->dlpi_name)
          static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
        return 0;
      },
      &names);
  return names;
}

// Loads what the add-in library needs, keeps that loaded and unloads the
// library itself again.
bool PreloadAddinDependencies() {
  std::vector<std::string> before = LoadedObjects();
  win::unique_module library;
  try {
    nelvik::simhost::Client::CreateAddinObject(kProgId, &library);
  } catch (...) {
    return false;
  }
  std::string self = win::ModuleFileName(library.get());
  for (const std::string& name : LoadedObjects())
    if (name != self && std::find(before.begin(), before.end(), name) == before.end())
      dlopen(name.c_str(), RTLD_NOW);  // kept for the life of the process
  return true;
}

bool AddinLibraryLoaded() {
  bool found = false;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        std::string_view name = info->dlpi_name ? info->dlpi_name : "";
        if (name.ends_with("/libnelvik.so")) *static_cast<bool*>(data) = true;
        return 0;
      },
      &found);
  return found;
}

// One client start, timed around the client's own add-in start-up.
Start OneStart() {
  Start s;
  nelvik::simhost::Client client;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<nelvik::simhost::AddinStatus> started = client.StartAddins();
  auto t1 = std::chrono::steady_clock::now();
  s.ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  auto it = std::find_if(started.begin(), started.end(),
                         [](const auto& a) { return a.prog_id == kProgId; });
  if (it == started.end())
    s.error = "the add-in is not installed in this registry";
  else if (!it->connected)
    s.error = nelvik::ToUtf8(it->error.description);
  client.Shutdown();
  return s;
}

// One start in a new process of this program.
Start StartInNewProcess(bool preload_deps) {
  Start s;
  int fds[2];
  if (pipe(fds) != 0) return {0, "pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  char arg0[] = "connect_time", arg1[] = "--one", arg2[] = "--preload-deps";
  char* argv[] = {arg0, arg1, preload_deps ? arg2 : nullptr, nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return {0, "the start failed: " + out};
  s.ms = std::strtod(out.c_str(), nullptr);
  return s;
}

struct Figures {
  size_t n = 0;
  double median = 0, p90 = 0, max = 0;
};

Figures Summarize(std::vector<double> v) {
  Figures f;
  f.n = v.size();
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  f.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  f.p90 = v[static_cast<size_t>(std::ceil(0.9 * v.size())) - 1];
  f.max = v.back();
  return f;
}

void PrintRow(const char* what, const Figures& f) {
  std::printf("%-34s %6zu %9.3f %9.3f %9.3f %12.3f\n", what, f.n, f.median, f.p90, f.max,
              f.median / kTargetMs);
}

int Fail(const std::string& error) {
  std::fprintf(stderr, "connect_time: %s\n", error.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 200, processes = 100;
  bool one = false, preload_deps = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--one") {
      one = true;
    } else if (a == "--preload-deps") {
      preload_deps = true;
    } else if ((a == "--starts" || a == "--processes") && i + 1 < argc) {
      (a == "--starts" ? starts : processes) = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: connect_time [--starts N] [--processes M] | --one\n");
      return 2;
    }
  }
  OpenRegistry();
  if (one) {
    if (preload_deps && !PreloadAddinDependencies()) return Fail("the add-in cannot be made");
    Start s = OneStart();
    if (!s.error.empty()) return Fail(s.error);
    std::printf("%.6f\n", s.ms);
    return 0;
  }

  bool settings_stored = SettingsStored();
  Start first = OneStart();
  if (!first.error.empty()) return Fail(first.error);
  bool unloaded = !AddinLibraryLoaded();
  std::vector<double> in_process;
  for (int i = 0; i < starts; ++i) {
    Start s = OneStart();
    if (!s.error.empty()) return Fail(s.error);
    in_process.push_back(s.ms);
    unloaded = unloaded && !AddinLibraryLoaded();
  }
  // The same starts with the library held loaded by someone else: what is
  // left is the object's creation and connection, without the loading.
  std::vector<double> held_loaded;
  {
    win::unique_module held;
    try {
      nelvik::simhost::Client::CreateAddinObject(kProgId, &held);
    } catch (const nelvik::RuntimeError& e) {
      return Fail(nelvik::ToUtf8(e.description()));
    }
    for (int i = 0; i < starts; ++i) {
      Start s = OneStart();
      if (!s.error.empty()) return Fail(s.error);
      held_loaded.push_back(s.ms);
    }
  }
  std::vector<double> per_process;
  for (int i = 0; i < processes; ++i) {
    Start s = StartInNewProcess(false);
    if (!s.error.empty()) return Fail(s.error);
    per_process.push_back(s.ms);
  }
  std::vector<double> per_process_deps_loaded;
  for (int i = 0; i < processes; ++i) {
    Start s = StartInNewProcess(true);
    if (!s.error.empty()) return Fail(s.error);
    per_process_deps_loaded.push_back(s.ms);
  }

  std::printf(
      "Add-in connection time as the client measures it: registry lookup, library load,\n"
      "DllGetClassObject, CreateInstance, OnConnection (settings loaded from the SQLite\n"
      "registry), OnStartupComplete. Times in ms.\n\n");
  std::printf("%-34s %6s %9s %9s %9s %12s\n", "", "starts", "median", "p90", "max", "median/5 ms");
  PrintRow(settings_stored ? "first start in this process" : "first start, writes the defaults",
           Summarize({first.ms}));
  PrintRow("later starts in one process", Summarize(in_process));
  PrintRow("  the same, library held loaded", Summarize(held_loaded));
  PrintRow("one new process per start", Summarize(per_process));
  PrintRow("  the same, library's deps preloaded", Summarize(per_process_deps_loaded));
  Figures all = Summarize(per_process);
  std::printf(
      "\nThe library was %s between starts in one process.\n"
      "Target %.0f ms: the median of a new process is %.1f%% of it, the worst start %.1f%%;\n"
      "the client disables an add-in that takes %.0f ms.\n",
      unloaded ? "unloaded (and loaded anew)" : "kept loaded", kTargetMs,
      100 * all.median / kTargetMs, 100 * all.max / kTargetMs, kClientLimitMs);
  return 0;
}
