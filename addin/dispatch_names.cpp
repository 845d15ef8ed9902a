// The add-in's type description on Linux: names and dispatch identifiers
// answered from the type-library table (typelib.h); no ITypeInfo.
#include "addin/addin.h"
#include "platform/error.h"

namespace nelvik::addin {

HRESULT Addin::GetTypeInfoCount(win::UINT* pctinfo) {
  if (!pctinfo) return win::E_POINTER;
  *pctinfo = 0;  // the description is the static table (typelib.h), not an ITypeInfo
  return win::S_OK;
}

HRESULT Addin::GetTypeInfo(win::UINT, win::LCID, win::ITypeInfo** pptinfo) {
  if (pptinfo) *pptinfo = nullptr;
  return win::E_NOTIMPL;
}

HRESULT Addin::GetIDsOfNames(win::REFIID riid, win::LPOLESTR* names, win::UINT count, win::LCID,
                             win::DISPID* dispids) {
  if (!win::SameGuid(riid, win::kNullIid)) return win::DISP_E_UNKNOWNINTERFACE;
  if (!names || !dispids || count == 0) return win::E_INVALIDARG;
  for (win::UINT i = 0; i < count; ++i) dispids[i] = win::DISPID_UNKNOWN;
  const TypeLibMember* m =
      names[0] ? FindMember(AddinInterface(), win::AsChars(names[0])) : nullptr;
  if (!m) return win::DISP_E_UNKNOWNNAME;
  dispids[0] = m->dispid;
  // The members' parameters are not known by name.
  return count == 1 ? win::S_OK : win::DISP_E_UNKNOWNNAME;
}

}  // namespace nelvik::addin
