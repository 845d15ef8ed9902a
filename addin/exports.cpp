// The four exports of libnelvik.so (contract: server.h).
#include "addin/server.h"
#include "platform/library.h"

extern "C" {

win::HRESULT STDMETHODCALLTYPE DllGetClassObject(win::REFCLSID clsid, win::REFIID riid,
                                                 void** ppv) {
  return nelvik::addin::GetClassObject(clsid, riid, ppv);
}

win::HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
  return nelvik::addin::CanUnloadNow();
}

win::HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  std::string path;
  try {
    path = win::ModulePathOf(reinterpret_cast<const void*>(&DllRegisterServer));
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
