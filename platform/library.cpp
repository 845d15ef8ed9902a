/*
 * Loads shared libraries and finds their functions under the Windows call names, using dlopen on
 * POSIX and the system loader on Windows. LoadLibraryA hands the name to the current service, and
 * the default services try the paths from Candidates in order until one loads. Services report
 * errors through a parameter, and LoadLibraryA and GetProcAddress turn that into the last error,
 * which is kept per thread. The service pointer and the override map are shared by the whole
 * process.
 */
#include "platform/library.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>
#endif

namespace win {
namespace {

#ifndef _WIN32
// One per thread, so a failure elsewhere cannot replace the code a thread is about to read.
thread_local DWORD t_last_error = 0;
#endif

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Held for each read and write of g_overrides; Candidates copies the path out before letting go.
std::mutex g_override_mutex;
std::map<std::string, std::string> g_overrides;  // lower-case dll name -> path

std::string Lower(std::string s) {
  // Bytes above 0x7F can be negative as char, and std::tolower is undefined for those, hence the
  // cast.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The separator stays on, so a file name can be appended directly: "/opt/x/prog" gives "/opt/x/".
// A path without one gives "".
std::string Folder(const std::string& path) {
  size_t p = path.rfind(kSeparator);
  return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

#ifdef _WIN32
std::string ProgramFolder() {
  char buf[MAX_PATH + 1];
  ::DWORD n = ::GetModuleFileNameA(nullptr, buf, sizeof buf);
  // A length that fills the buffer means the path was cut off, so it counts as unknown.
  if (n == 0 || n >= sizeof buf) return {};
  return Folder(std::string(buf, n));
}
#else
std::string ProgramFolder() {
  char buf[4096];
  // readlink does not add a closing zero; one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return Folder(buf);
}
#endif

// Where a library name is looked for, in order (see library.h).
std::vector<std::string> Candidates(const std::string& ansi_name) {
  std::optional<std::string> posix = PosixPathOf(ansi_name);
  // With no candidates the load fails as ERROR_MOD_NOT_FOUND.
  if (!posix) return {};
  const std::string& name = *posix;
  // A path is the only candidate and stays as written, with no override and no "lib" or ".so"
  // form.
  if (name.find('/') != std::string::npos) return {name};
  {
    std::lock_guard lock(g_override_mutex);
    auto it = g_overrides.find(Lower(name));
    // An override is the only candidate too: if it fails to load, nothing else is tried. It also
    // comes before the environment variable.
    if (it != g_overrides.end()) return {it->second};
  }
  if (Lower(name) == "dorrin.dll") {
    if (const char* env = std::getenv("NELVIK_ARCHIVER"); env && *env) return {env};
  }
  std::string file = name;
#ifndef _WIN32
  // "Name.dll" loses its last four characters and becomes "libName.so", with the case of the stem
  // kept. The length test leaves a bare ".dll" alone.
  if (file.size() > 4 && Lower(file.substr(file.size() - 4)) == ".dll")
    file = "lib" + file.substr(0, file.size() - 4) + ".so";
#endif
  std::vector<std::string> out;
  std::string prog = ProgramFolder();
  if (!prog.empty()) out.push_back(prog + file);
  // The address of a function defined here leads to the module this code was loaded from. When
  // that folder is also the program's, it is not listed twice.
  std::string mine = Folder(ModulePathOf(reinterpret_cast<const void*>(&ProgramFolder)));
  if (!mine.empty() && mine != prog) out.push_back(mine + file);
  out.push_back(file);
  return out;
}

#ifdef _WIN32
class Win32LibraryService : public LibraryService {
 public:
  HMODULE Load(const std::string& name, DWORD* error) override {
    ::DWORD last = ERROR_MOD_NOT_FOUND;
    for (const std::string& candidate : Candidates(name)) {
      // A path loads the library's own dependencies from its folder; the
      // loader tells a path by its backslashes.
      std::string native = ToWindowsPath(candidate);
      bool path = native.find('\\') != std::string::npos;
      if (::HMODULE h =
              ::LoadLibraryExA(native.c_str(), nullptr, path ? LOAD_WITH_ALTERED_SEARCH_PATH : 0))
        return h;
      // Each failure replaces the one before, so the caller sees the error of the last candidate.
      last = ::GetLastError();
    }
    *error = last;
    return nullptr;
  }
  FARPROC Find(HMODULE module, const std::string& name, DWORD* error) override {
    ::FARPROC p = ::GetProcAddress(static_cast<::HMODULE>(module), name.c_str());
    if (!p) {
      *error = ::GetLastError();
      return nullptr;
    }
    return reinterpret_cast<FARPROC>(p);
  }
  bool Free(HMODULE module) override { return ::FreeLibrary(static_cast<::HMODULE>(module)) != 0; }
};
using DefaultService = Win32LibraryService;
#else
class DlopenService : public LibraryService {
 public:
  HMODULE Load(const std::string& name, DWORD* error) override {
    for (const std::string& candidate : Candidates(name)) {
      // RTLD_NOW resolves functions at load time, so a library with missing ones fails here and
      // the next candidate gets its turn, instead of failing at a later call.
      if (void* h = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    }
    *error = ERROR_MOD_NOT_FOUND;
    return nullptr;
  }
  FARPROC Find(HMODULE module, const std::string& name, DWORD* error) override {
    dlerror();
    void* p = dlsym(module, name.c_str());
    if (!p) {
      *error = ERROR_PROC_NOT_FOUND;
      return nullptr;
    }
    FARPROC f;
    // The bits are copied because C++ does not guarantee a cast from an object pointer to a
    // function pointer.
    std::memcpy(&f, &p, sizeof f);
    return f;
  }
  bool Free(HMODULE module) override { return dlclose(module) == 0; }
};
using DefaultService = DlopenService;
#endif

// Null stands for the default service.
LibraryService* g_service = nullptr;

}  // namespace

#ifdef _WIN32
DWORD GetLastError() {
  return ::GetLastError();
}
void SetLastError(DWORD code) {
  ::SetLastError(code);
}
#else
DWORD GetLastError() {
  return t_last_error;
}
void SetLastError(DWORD code) {
  t_last_error = code;
}
#endif

// Several errno values can share one code, as EACCES, EPERM and EROFS do, so the mapping cannot be
// reversed exactly. Values not listed become ERROR_CANTWRITE.
DWORD ErrorFromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;  // held open by a live process
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC: return ERROR_DISK_FULL;  // no blocks or no inodes left
#ifdef EDQUOT
    case EDQUOT: return ERROR_DISK_QUOTA_EXCEEDED;
#endif
    default: return ERROR_CANTWRITE;
  }
}

LibraryService& DefaultLibraryService() {
  static DefaultService service;
  return service;
}

LibraryService* SetLibraryService(LibraryService* service) {
  LibraryService* old = g_service;
  g_service = service;
  // The result is not null even when nothing was installed, so a caller can pass it back later to
  // restore the earlier service.
  return old ? old : &DefaultLibraryService();
}

LibraryService& CurrentLibraryService() {
  return g_service ? *g_service : DefaultLibraryService();
}

void SetLibraryOverride(const std::string& dll_name, const std::string& path) {
  // Keys are stored in lower case to match the lookup in Candidates, so "Name.dll" and "NAME.DLL"
  // share one entry.
  std::lock_guard lock(g_override_mutex);
  if (path.empty())
    g_overrides.erase(Lower(dll_name));
  else
    g_overrides[Lower(dll_name)] = path;
}

HMODULE LoadLibraryA(const char* name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Set beforehand, so a service that returns null without giving an error still leaves a
  // meaningful code.
  DWORD error = ERROR_MOD_NOT_FOUND;
  HMODULE h = CurrentLibraryService().Load(name, &error);
  SetLastError(h ? ERROR_SUCCESS : error);
  return h;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (!module || !name) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  DWORD error = ERROR_PROC_NOT_FOUND;
  FARPROC f = CurrentLibraryService().Find(module, name, &error);
  SetLastError(f ? ERROR_SUCCESS : error);
  return f;
}

BOOL FreeLibrary(HMODULE module) {
  // A null module gives FALSE and leaves the last error as it was.
  if (!module) return FALSE;
  return CurrentLibraryService().Free(module) ? TRUE : FALSE;
}

#ifdef _WIN32
std::string ModulePathOf(const void* address) {
  ::HMODULE module = nullptr;
  // The reference count is left unchanged, so no FreeLibrary call is owed for this lookup.
  if (!::GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<const char*>(address), &module))
    return {};
  return ModuleFileName(module);
}

std::string ModuleFileName(HMODULE module) {
  if (!module) return {};
  char buf[MAX_PATH + 1];
  ::DWORD n = ::GetModuleFileNameA(static_cast<::HMODULE>(module), buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}
#else
std::string ModulePathOf(const void* address) {
  Dl_info info{};
  // dladdr returns 0 on failure, whereas dlinfo below returns 0 on success.
  if (dladdr(address, &info) == 0 || !info.dli_fname) return {};
  return info.dli_fname;
}

std::string ModuleFileName(HMODULE module) {
  if (!module) return {};
  struct link_map* lm = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !lm->l_name) return {};
  return lm->l_name;
}

#endif

}  // namespace win
