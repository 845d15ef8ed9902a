// The four exports of the add-in library (contract: server.h): libnelvik.so
// on Linux, Nelvik.dll on Windows.
#include <mutex>

#include "addin/server.h"
#include "platform/files.h"
#include "platform/library.h"

namespace {

// The path of this library, in the platform's POSIX form (on Windows as the
// system has it, in UTF-8); empty when unknown.
std::string OwnPath() {
#ifdef _WIN32
  return nelvik::ToUtf8(win::ModulePathOfW(reinterpret_cast<const void*>(&OwnPath)));
#else
  std::string path = win::ModulePathOf(reinterpret_cast<const void*>(&OwnPath));
  if (path.empty()) return path;
  return win::PosixPathOf(path).value_or(std::string());
#endif
}

// On Windows the archiver is bound at the first archive job by the full path
// of the copy beside this library: never one the loader would find in the
// current folder, the client's folder or PATH, where anyone could have put
// one. (On Linux the loader's search of library.h stands, NELVIK_ARCHIVER
// included.)
void PinArchiver() {
#ifdef _WIN32
  static std::once_flag once;
  std::call_once(once, [] {
    nelvik::addin::PinArchiverBeside(win::ModulePathOfW(reinterpret_cast<const void*>(&OwnPath)));
  });
#endif
}

}  // namespace

extern "C" {

win::HRESULT STDMETHODCALLTYPE DllGetClassObject(win::REFCLSID clsid, win::REFIID riid,
                                                 void** ppv) {
  try {
    PinArchiver();
  } catch (...) {
    if (ppv) *ppv = nullptr;
    return win::E_OUTOFMEMORY;
  }
  return nelvik::addin::GetClassObject(clsid, riid, ppv);
}

win::HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
  return nelvik::addin::CanUnloadNow();
}

win::HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  std::string path;
  try {
    path = OwnPath();
  } catch (...) {
    return win::E_OUTOFMEMORY;
  }
  return nelvik::addin::RegisterServer(path);
}

win::HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  return nelvik::addin::UnregisterServer();
}

}  // extern "C"

// The exports must keep the types clients call them through.
static_assert(std::is_same_v<decltype(&DllGetClassObject), win::PFN_DllGetClassObject>);
static_assert(std::is_same_v<decltype(&DllCanUnloadNow), win::PFN_DllCanUnloadNow>);
static_assert(std::is_same_v<decltype(&DllRegisterServer), win::PFN_DllRegisterServer>);
static_assert(std::is_same_v<decltype(&DllUnregisterServer), win::PFN_DllUnregisterServer>);
