// The add-in's IDispatch::Invoke, the same on both platforms: the members of
// _Addin by their dispatch identifiers (typelib.h, which the embedded type
// library on Windows matches). Windows' own ITypeInfo::Invoke is not used:
// Wine's cannot pass a record (TKIND_RECORD) argument at all.
#include "addin/addin.h"
#include "platform/error.h"

namespace nelvik::addin {

HRESULT Addin::Invoke(win::DISPID dispid, win::REFIID riid, win::LCID, win::WORD flags,
                      win::DISPPARAMS* params, win::VARIANT* result, win::EXCEPINFO* excepinfo,
                      win::UINT*) {
  if (HRESULT hr = win::CheckInvoke(riid, flags, params); win::FAILED(hr)) return hr;
  return win::InvokeBoundary(excepinfo, [&]() -> HRESULT {
    const TypeLibMember* m = FindMember(AddinInterface(), dispid);
    if (!m || !(flags & win::DISPATCH_METHOD)) return win::DISP_E_MEMBERNOTFOUND;
    win::DispArgs args(params);
    args.Require(static_cast<uint32_t>(m->params.size()));
    HRESULT hr = win::S_OK;
    if (dispid == DISPID_SetRegistryValues) {
      win::VariantView arg = args[0];
      if (arg.vt() != (win::VT_RECORD | win::VT_BYREF) || !arg.record() ||
          !(arg.record_type() == GUID_Tamrel_Settings))
        Raise(kErrTypeMismatch);
      hr = SetRegistryValues(static_cast<settings::Tamrel_Settings*>(arg.record()));
    } else {
      hr = CheckRegistryValues();
    }
    win::ThrowIfFailed(hr);
    win::SetResult(result, win::Variant());
    return win::S_OK;
  });
}

}  // namespace nelvik::addin
