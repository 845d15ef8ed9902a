// Library loading: LoadLibraryA / GetProcAddress / FreeLibrary over the
// dynamic loader.
//
// A bare name "Name.dll" means the shared library "libName.so", looked for in
// this order: an override set with SetLibraryOverride() (the archiver's
// "Dorrin.dll" takes $NELVIK_ARCHIVER as its override), the folder of the
// program, the folder the platform library itself was loaded from (the install
// folder, where the add-in and the archiver sit side by side), then the
// loader's own search. A name with a folder is a path (Windows or POSIX form).
//
// On Windows the folders and overrides are the system's UTF-16 paths and
// each candidate is loaded by LoadLibraryExW: a folder whose name the ANSI
// code page cannot say is still found. The names are "Name.dll" there.
#pragma once

#include <memory>
#include <string>

#include "platform/text.h"
#include "platform/winbase.h"

namespace win {

using HMODULE = void*;
using FARPROC = void (*)();

HMODULE LoadLibraryA(const char* name);        // null and GetLastError() 126 on failure
FARPROC GetProcAddress(HMODULE module, const char* name);  // null and 127 on failure
BOOL FreeLibrary(HMODULE module);
// The file a loaded module came from (POSIX path), empty when unknown.
std::string ModuleFileName(HMODULE module);
// The POSIX path of the shared object (or program) containing `address`.
std::string ModulePathOf(const void* address);

// The loader behind the functions above; tests swap it for a fake or a
// fault-injecting wrapper.
class LibraryService {
 public:
  virtual ~LibraryService() = default;
  virtual HMODULE Load(const std::string& name, DWORD* error) = 0;
  virtual FARPROC Find(HMODULE module, const std::string& name, DWORD* error) = 0;
  virtual bool Free(HMODULE module) = 0;
};
LibraryService& DefaultLibraryService();
// Installs `service` (null: the default) and returns the one it replaces.
LibraryService* SetLibraryService(LibraryService* service);
LibraryService& CurrentLibraryService();

// Makes a bare library name resolve to `path` (empty path: forget it): a
// POSIX path, on Windows a Windows path in the ANSI code page.
void SetLibraryOverride(const std::string& dll_name, const std::string& path);

#ifdef _WIN32
// The same with the path as the system has it (UTF-16).
void SetLibraryOverride(const std::string& dll_name, const nelvik::Text& path);
// Loads the library at the full path `path` as the system has it, its own
// dependencies looked for in its folder first (LoadLibraryExW with
// LOAD_WITH_ALTERED_SEARCH_PATH). Null and the system's error on failure.
HMODULE LoadLibraryW(const char16_t* path);
// The file a loaded module came from, as the system has it (UTF-16); empty
// when unknown.
nelvik::Text ModuleFileNameW(HMODULE module);
// The same for the module (program or library) containing `address`.
nelvik::Text ModulePathOfW(const void* address);
#endif

// Owns a module handle; frees it on reset.
class unique_module {
 public:
  unique_module() = default;
  explicit unique_module(HMODULE h) : h_(h) {}
  unique_module(unique_module&& o) noexcept : h_(o.release()) {}
  unique_module& operator=(unique_module&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~unique_module() { reset(); }
  void reset(HMODULE h = nullptr) {
    if (h_) FreeLibrary(h_);
    h_ = h;
  }
  HMODULE release() {
    HMODULE h = h_;
    h_ = nullptr;
    return h;
  }
  HMODULE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HMODULE h_ = nullptr;
};

}  // namespace win
