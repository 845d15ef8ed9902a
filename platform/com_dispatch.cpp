// IDispatch on both sides: the server's name lookup and argument checks,
// and late binding by name on the caller's side.
#include "platform/com.h"

namespace win {

using nelvik::Raise;
using nelvik::RuntimeError;

// ---- IDispatch helpers ------------------------------------------------------

HRESULT LookupDispIds(const DispMember* table, size_t count, REFIID riid, LPOLESTR* names,
                      UINT cnames, DISPID* ids) {
  if (!SameGuid(riid, kNullIid)) return DISP_E_UNKNOWNINTERFACE;
  if (!names || !ids || cnames == 0) return E_INVALIDARG;
  for (UINT i = 0; i < cnames; ++i) ids[i] = DISPID_UNKNOWN;
  if (!names[0]) return DISP_E_UNKNOWNNAME;
  const char16_t* name = AsChars(names[0]);
  for (size_t i = 0; i < count; ++i)
    if (nelvik::EqualsNoCase(table[i].name, name)) {
      ids[0] = table[i].id;
      return cnames == 1 ? S_OK : DISP_E_UNKNOWNNAME;
    }
  return DISP_E_UNKNOWNNAME;
}

namespace {
const VARIANT kEmptyVariant{};
}  // namespace

VariantView::VariantView() : v_(&kEmptyVariant) {}

VariantView DispArgs::operator[](uint32_t i) const {
  return i < size() ? VariantView(p_->rgvarg[p_->cArgs - 1 - i]) : VariantView();
}

bool DispArgs::has(uint32_t i) const {
  return i < size() && !(*this)[i].missing();
}

VariantView DispArgs::value() const {
  if (size() == 0) Raise(450, u"Wrong number of arguments or invalid property assignment");
  return (*this)[size() - 1];
}

void DispArgs::Require(uint32_t n) const {
  if (size() != n) Raise(450, u"Wrong number of arguments or invalid property assignment");
}

HRESULT CheckInvoke(REFIID riid, WORD flags, const DISPPARAMS* params) {
  if (!SameGuid(riid, kNullIid)) return DISP_E_UNKNOWNINTERFACE;
  if (!params) return S_OK;
  if ((params->cArgs && !params->rgvarg) || params->cNamedArgs > params->cArgs ||
      (params->cNamedArgs && !params->rgdispidNamedArgs))
    return E_INVALIDARG;
  if (params->cNamedArgs == 0) return S_OK;
  bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  if (put && params->cNamedArgs == 1 && params->rgdispidNamedArgs &&
      params->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT)
    return S_OK;
  return DISP_E_NONAMEDARGS;
}

}  // namespace win

namespace nelvik {

using namespace win;

namespace {

Variant InvokeOn(IDispatch* disp, TextView name, WORD flags, std::vector<Variant>& args) {
  Text n(name);
  LPOLESTR names[] = {const_cast<LPOLESTR>(AsOle(n.c_str()))};
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(disp->GetIDsOfNames(kNullIid, names, 1, LOCALE_USER_DEFAULT, &id)))
    Raise(kErrMemberNotSupported);
  std::vector<VARIANT> reversed;
  reversed.reserve(args.size());
  for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(it->var());
  DISPID put_id = DISPID_PROPERTYPUT;
  bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  DISPPARAMS params{reversed.data(), put ? &put_id : nullptr, static_cast<UINT>(reversed.size()),
                    put ? 1u : 0u};
  Variant result;
  EXCEPINFO ex{};
  UINT arg_error = 0;
  HRESULT hr = disp->Invoke(id, kNullIid, LOCALE_USER_DEFAULT, flags, &params,
                            put ? nullptr : result.put(), &ex, &arg_error);
  if (hr == DISP_E_EXCEPTION) ThrowExcepInfo(ex);
  ThrowIfFailed(hr);
  return result;
}

Variant InvokeByName(IUnknown* obj, TextView name, WORD flags, std::vector<Variant>& args) {
  if (!obj) Raise(91, u"Object variable or With block variable not set");
  ComPtr<IDispatch> disp = QueryAs<IDispatch>(obj);
  if (!disp) Raise(kErrMemberNotSupported);
  return InvokeOn(disp.get(), name, flags, args);
}

}  // namespace

Variant GetProperty(IUnknown* obj, TextView name) {
  std::vector<Variant> none;
  return InvokeByName(obj, name, DISPATCH_PROPERTYGET | DISPATCH_METHOD, none);
}

Variant GetProperty(IUnknown* obj, TextView name, std::vector<Variant> args) {
  return InvokeByName(obj, name, DISPATCH_PROPERTYGET | DISPATCH_METHOD, args);
}

void PutProperty(IUnknown* obj, TextView name, Variant value) {
  std::vector<Variant> args{std::move(value)};
  InvokeByName(obj, name, DISPATCH_PROPERTYPUT, args);
}

void PutPropertyRef(IUnknown* obj, TextView name, Variant value) {
  std::vector<Variant> args{std::move(value)};
  InvokeByName(obj, name, DISPATCH_PROPERTYPUTREF, args);
}

Variant CallMethod(IUnknown* obj, TextView name, std::vector<Variant> args) {
  return InvokeByName(obj, name, DISPATCH_METHOD, args);
}

Variant CallMethodOn(IDispatch* disp, TextView name, std::vector<Variant> args) {
  if (!disp) Raise(91, u"Object variable or With block variable not set");
  return InvokeOn(disp, name, DISPATCH_METHOD, args);
}

}  // namespace nelvik
