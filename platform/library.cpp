#include "platform/library.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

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
thread_local DWORD t_last_error = 0;
#endif

std::mutex g_override_mutex;
#ifdef _WIN32
std::map<std::string, nelvik::Text> g_overrides;  // lower-case dll name -> path
#else
std::map<std::string, std::string> g_overrides;  // lower-case dll name -> path
#endif

#ifndef _WIN32
std::string Folder(const std::string& path) {
  size_t p = path.rfind('/');
  return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

std::string ProgramFolder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return Folder(buf);
}
#endif

// Where a library name is looked for, in order (see library.h).
#ifndef _WIN32
std::vector<std::string> Candidates(const std::string& ansi_name) {
  std::optional<std::string> posix = PosixPathOf(ansi_name);
  if (!posix) return {};
  const std::string& name = *posix;
  if (name.find('/') != std::string::npos) return {name};
  {
    std::lock_guard lock(g_override_mutex);
    auto it = g_overrides.find(nelvik::ToLowerAscii(name));
    if (it != g_overrides.end()) return {it->second};
  }
  if (nelvik::ToLowerAscii(name) == "dorrin.dll") {
    if (const char* env = std::getenv("NELVIK_ARCHIVER"); env && *env) return {env};
  }
  std::string file = name;
  if (file.size() > 4 && nelvik::ToLowerAscii(file.substr(file.size() - 4)) == ".dll")
    file = "lib" + file.substr(0, file.size() - 4) + ".so";
  std::vector<std::string> out;
  std::string prog = ProgramFolder();
  if (!prog.empty()) out.push_back(prog + file);
  std::string mine = Folder(ModulePathOf(reinterpret_cast<const void*>(&ProgramFolder)));
  if (!mine.empty() && mine != prog) out.push_back(mine + file);
  out.push_back(file);
  return out;
}
#else
nelvik::Text FolderOf(const nelvik::Text& path) {
  size_t p = path.find_last_of(u"\\/");
  return p == nelvik::Text::npos ? nelvik::Text() : path.substr(0, p + 1);
}

std::vector<nelvik::Text> Candidates(const std::string& ansi_name) {
  nelvik::Text name = nelvik::FromAnsi(ansi_name);
  if (name.find_first_of(u"\\/") != nelvik::Text::npos) return {name};
  {
    std::lock_guard lock(g_override_mutex);
    auto it = g_overrides.find(nelvik::ToLowerAscii(ansi_name));
    if (it != g_overrides.end()) return {it->second};
  }
  if (nelvik::ToLowerAscii(ansi_name) == "dorrin.dll") {
    if (const wchar_t* env = ::_wgetenv(L"NELVIK_ARCHIVER"); env && *env)
      return {nelvik::Text(env, env + std::char_traits<wchar_t>::length(env))};
  }
  std::vector<nelvik::Text> out;
  nelvik::Text prog = FolderOf(ModuleFileNameW(nullptr));
  if (!prog.empty()) out.push_back(prog + name);
  nelvik::Text mine = FolderOf(ModulePathOfW(reinterpret_cast<const void*>(&FolderOf)));
  if (!mine.empty() && mine != prog) out.push_back(mine + name);
  out.push_back(name);
  return out;
}
#endif

#ifdef _WIN32
class Win32LibraryService : public LibraryService {
 public:
  HMODULE Load(const std::string& name, DWORD* error) override {
    ::DWORD last = ERROR_MOD_NOT_FOUND;
    for (nelvik::Text candidate : Candidates(name)) {
      // A path loads the library's own dependencies from its folder; the
      // loader tells a path by its backslashes. A bare name, once the folders
      // above had none, is the system's own or nothing: the loader's search
      // would go on into the current folder and PATH, where anyone may have
      // put a library of that name.
      for (auto& c : candidate)
        if (c == u'/') c = u'\\';
      bool path = candidate.find(u'\\') != nelvik::Text::npos;
      if (::HMODULE h =
              ::LoadLibraryExW(reinterpret_cast<const wchar_t*>(candidate.c_str()), nullptr,
                               path ? LOAD_WITH_ALTERED_SEARCH_PATH : LOAD_LIBRARY_SEARCH_SYSTEM32))
        return h;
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
    std::memcpy(&f, &p, sizeof f);
    return f;
  }
  bool Free(HMODULE module) override { return dlclose(module) == 0; }
};
using DefaultService = DlopenService;
#endif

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
  return old ? old : &DefaultLibraryService();
}

LibraryService& CurrentLibraryService() {
  return g_service ? *g_service : DefaultLibraryService();
}

#ifdef _WIN32
void SetLibraryOverride(const std::string& dll_name, const std::string& path) {
  SetLibraryOverride(dll_name, nelvik::FromAnsi(path));
}
void SetLibraryOverride(const std::string& dll_name, const nelvik::Text& path) {
#else
void SetLibraryOverride(const std::string& dll_name, const std::string& path) {
#endif
  std::lock_guard lock(g_override_mutex);
  if (path.empty())
    g_overrides.erase(nelvik::ToLowerAscii(dll_name));
  else
    g_overrides[nelvik::ToLowerAscii(dll_name)] = path;
}

HMODULE LoadLibraryA(const char* name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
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
  if (!module) return FALSE;
  return CurrentLibraryService().Free(module) ? TRUE : FALSE;
}

#ifdef _WIN32
HMODULE LoadLibraryW(const char16_t* path) {
  if (!path || !*path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return ::LoadLibraryExW(reinterpret_cast<const wchar_t*>(path), nullptr,
                          LOAD_WITH_ALTERED_SEARCH_PATH);
}

nelvik::Text ModuleFileNameW(HMODULE module) {
  // Grown until the whole name fits: a long path is not cut short.
  std::wstring buf(MAX_PATH + 1, L'\0');
  for (;;) {
    ::DWORD n = ::GetModuleFileNameW(static_cast<::HMODULE>(module), buf.data(),
                                     static_cast<::DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return nelvik::Text(buf.begin(), buf.begin() + n);
    if (buf.size() > (1u << 16)) return {};
    buf.resize(buf.size() * 2);
  }
}

nelvik::Text ModulePathOfW(const void* address) {
  ::HMODULE module = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<const wchar_t*>(address), &module))
    return {};
  return ModuleFileNameW(module);
}

std::string ModulePathOf(const void* address) {
  return nelvik::ToAnsi(ModulePathOfW(address));
}

std::string ModuleFileName(HMODULE module) {
  if (!module) return {};
  return nelvik::ToAnsi(ModuleFileNameW(module));
}
#else
std::string ModulePathOf(const void* address) {
  Dl_info info{};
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
