// The add-in's type description on Windows: the type library embedded in
// this module (TYPELIB resource 1) answers GetTypeInfo and GetIDsOfNames, so
// late-bound callers find _Addin's members, and its record type, there.
#include <mutex>

#include "addin/addin.h"
#include "platform/error.h"
#include "platform/library.h"

namespace nelvik::addin {
namespace {

// _Addin's type description, loaded once per process from this module's own
// file and kept until the process ends (the system's type-library cache
// holds it anyway).
HRESULT AddinTypeInfo(win::ITypeInfo** out) {
  static std::mutex mutex;
  static win::ITypeInfo* info = nullptr;
  std::lock_guard lock(mutex);
  if (!info) {
    // The file's name as the system has it: its ANSI form may have lost letters.
    std::u16string wide = win::ModulePathOfW(reinterpret_cast<const void*>(&AddinTypeInfo));
    if (wide.empty()) return win::E_FAIL;
    ::ITypeLib* lib = nullptr;
    HRESULT hr =
        ::LoadTypeLibEx(reinterpret_cast<const OLECHAR*>(wide.c_str()), REGKIND_NONE, &lib);
    if (win::FAILED(hr)) return hr;
    hr = lib->GetTypeInfoOfGuid(IID__Addin, &info);
    lib->Release();
    if (win::FAILED(hr)) return hr;
  }
  info->AddRef();
  *out = info;
  return win::S_OK;
}

}  // namespace

HRESULT Addin::GetTypeInfoCount(win::UINT* pctinfo) {
  if (!pctinfo) return win::E_POINTER;
  *pctinfo = 1;
  return win::S_OK;
}

HRESULT Addin::GetTypeInfo(win::UINT itinfo, win::LCID, win::ITypeInfo** pptinfo) {
  if (!pptinfo) return win::E_POINTER;
  *pptinfo = nullptr;
  if (itinfo != 0) return win::DISP_E_BADINDEX;
  return AddinTypeInfo(pptinfo);
}

HRESULT Addin::GetIDsOfNames(win::REFIID riid, win::LPOLESTR* names, win::UINT count, win::LCID,
                             win::DISPID* dispids) {
  if (!win::SameGuid(riid, win::kNullIid)) return win::DISP_E_UNKNOWNINTERFACE;
  if (!names || !dispids || count == 0) return win::E_INVALIDARG;
  win::ComPtr<win::ITypeInfo> info;
  if (HRESULT hr = AddinTypeInfo(info.put()); win::FAILED(hr)) return hr;
  return info->GetIDsOfNames(names, count, dispids);
}

}  // namespace nelvik::addin
