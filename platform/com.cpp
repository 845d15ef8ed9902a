#include "platform/com.h"

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/thread_state.h"

namespace win {

using nelvik::Raise;
using nelvik::RuntimeError;

std::string GuidToString(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08" PRIX32 "-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<uint32_t>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool GuidFromString(std::string_view t, GUID* out) {
  if (t.size() != 38) return false;
  char s[39];
  for (size_t i = 0; i < 38; ++i) {
    char c = t[i];
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (i == 0    ? c != '{'
        : i == 37 ? c != '}'
        : dash    ? c != '-'
                  : !std::isxdigit(static_cast<unsigned char>(c)))
      return false;
    s[i] = c;
  }
  s[38] = '\0';
  *out = MakeGuid(s);
  return true;
}

bool SameObject(IUnknown* a, IUnknown* b) {
  if (!a || !b) return a == b;
  ComPtr<IUnknown> ua = QueryAs<IUnknown>(a), ub = QueryAs<IUnknown>(b);
  return ua && ua == ub;
}

// ---- Variant ----------------------------------------------------------------

namespace {

[[noreturn]] void OutOfMemory() {
  Raise(nelvik::kErrOutOfMemory);
}

// The variant a reference leads to, for VT_VARIANT|VT_BYREF (one level, as
// the system allows); the variant itself otherwise.
const VARIANT& Target(const VARIANT& v) {
  if (v.vt == (VT_VARIANT | VT_BYREF) && v.pvarVal) return *v.pvarVal;
  return v;
}

// Whole decimal numbers with optional blanks and sign; "&H" hex as Basic reads it.
bool ParseNumber(TextView t, int64_t* out) {
  nelvik::Text s = nelvik::TrimSpaces(t);
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[i] == u'+' || s[i] == u'-') neg = s[i++] == u'-';
  int base = 10;
  if (i + 1 < s.size() && s[i] == u'&' && (s[i + 1] == u'H' || s[i + 1] == u'h')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    char16_t c = s[i];
    int d = c >= u'0' && c <= u'9'                 ? c - u'0'
            : base == 16 && c >= u'a' && c <= u'f' ? c - u'a' + 10
            : base == 16 && c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                   : -1;
    if (d < 0) return false;
    v = v * base + d;
    if (v > (int64_t{1} << 40)) return false;
  }
  *out = neg ? -v : v;
  return true;
}

// Reads a plain value through a by-reference tag.
template <class T>
T Deref(const VARIANT& v, T value, T* ref) {
  return (v.vt & VT_BYREF) ? (ref ? *ref : T{}) : value;
}

// Rounds half to even, as Basic's conversions do; error 6 beyond int64 range.
int64_t RoundToWhole(double d) {
  if (!(d >= -9.2e18 && d <= 9.2e18)) Raise(nelvik::kErrOverflow);
  return static_cast<int64_t>(std::nearbyint(d));
}

int64_t ToWide(const VARIANT& in) {
  const VARIANT& v = Target(in);
  switch (v.vt & ~VT_BYREF) {
    case VT_EMPTY:
      return 0;
    case VT_I1:
      return Deref<CHAR>(v, v.cVal, v.pcVal);
    case VT_UI1:
      return Deref<BYTE>(v, v.bVal, v.pbVal);
    case VT_I2:
      return Deref<SHORT>(v, v.iVal, v.piVal);
    case VT_UI2:
      return Deref<USHORT>(v, v.uiVal, v.puiVal);
    case VT_BOOL:
      return Deref<VARIANT_BOOL>(v, v.boolVal, v.pboolVal);
    case VT_I4:
      return Deref<LONG>(v, v.lVal, v.plVal);
    case VT_UI4:
      return Deref<ULONG>(v, v.ulVal, v.pulVal);
    case VT_INT:
      return Deref<INT>(v, v.intVal, v.pintVal);
    case VT_UINT:
      return Deref<UINT>(v, v.uintVal, v.puintVal);
    case VT_I8:
      return Deref<LONGLONG>(v, v.llVal, v.pllVal);
    case VT_UI8: {
      ULONGLONG u = Deref<ULONGLONG>(v, v.ullVal, v.pullVal);
      if (u > static_cast<ULONGLONG>(std::numeric_limits<int64_t>::max()))
        Raise(nelvik::kErrOverflow);
      return static_cast<int64_t>(u);
    }
    case VT_R4:
      return RoundToWhole(Deref<FLOAT>(v, v.fltVal, v.pfltVal));
    case VT_R8:
      return RoundToWhole(Deref<DOUBLE>(v, v.dblVal, v.pdblVal));
    case VT_BSTR: {
      nelvik::Text t(BstrView(Deref<BSTR>(v, v.bstrVal, v.pbstrVal)));
      if (nelvik::EqualsNoCase(nelvik::TrimSpaces(t), u"True")) return -1;
      if (nelvik::EqualsNoCase(nelvik::TrimSpaces(t), u"False")) return 0;
      int64_t n;
      if (!ParseNumber(t, &n)) Raise(nelvik::kErrTypeMismatch);
      return n;
    }
    default:
      Raise(nelvik::kErrTypeMismatch);
  }
}

template <class T>
T Narrow(int64_t n) {
  if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
    Raise(nelvik::kErrOverflow);
  return static_cast<T>(n);
}

}  // namespace

template <class D>
VARTYPE VariantReader<D>::ValueType(const VARIANT& v) {
  return Target(v).vt & ~VT_BYREF;
}
template <class D>
bool VariantReader<D>::missing() const {
  const VARIANT& t = Target(v());
  if (t.vt == VT_EMPTY) return true;
  if (t.vt == VT_ERROR) return t.scode == DISP_E_PARAMNOTFOUND;
  if (t.vt == (VT_ERROR | VT_BYREF)) return t.pscode && *t.pscode == DISP_E_PARAMNOTFOUND;
  return false;
}

template <class D>
int16_t VariantReader<D>::ReadI2(const VARIANT& v) {
  return Narrow<int16_t>(ToWide(v));
}
template <class D>
int32_t VariantReader<D>::ReadI4(const VARIANT& v) {
  return Narrow<int32_t>(ToWide(v));
}
template <class D>
bool VariantReader<D>::ReadBool(const VARIANT& v) {
  return ToWide(v) != 0;
}

template <class D>
Text VariantReader<D>::ReadText(const VARIANT& in) {
  const VARIANT& v = Target(in);
  switch (v.vt & ~VT_BYREF) {
    case VT_EMPTY:
      return Text();
    case VT_BSTR:
      return Text(BstrView(Deref<BSTR>(v, v.bstrVal, v.pbstrVal)));
    case VT_BOOL:
      return Deref<VARIANT_BOOL>(v, v.boolVal, v.pboolVal) ? u"True" : u"False";
    case VT_R4:
    case VT_R8: {
      double d = (v.vt & ~VT_BYREF) == VT_R4 ? Deref<FLOAT>(v, v.fltVal, v.pfltVal)
                                             : Deref<DOUBLE>(v, v.dblVal, v.pdblVal);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.15g", d);
      return nelvik::FromUtf8(buf);
    }
    default:
      return nelvik::FromUtf8(std::to_string(ToWide(v)));
  }
}

template <class D>
ComPtr<IUnknown> VariantReader<D>::ReadUnknown(const VARIANT& in) {
  const VARIANT& v = Target(in);
  VARTYPE t = v.vt & ~VT_BYREF;
  if (t != VT_DISPATCH && t != VT_UNKNOWN) Raise(nelvik::kErrTypeMismatch);
  IUnknown* u = (v.vt & VT_BYREF) ? (v.ppunkVal ? *v.ppunkVal : nullptr) : v.punkVal;
  return ComPtr<IUnknown>(u);
}

template <class D>
ComPtr<IDispatch> VariantReader<D>::ReadDispatch(const VARIANT& v) {
  ComPtr<IUnknown> u = ReadUnknown(v);
  if (!u) return nullptr;
  ComPtr<IDispatch> d = QueryAs<IDispatch>(u.get());
  if (!d) Raise(nelvik::kErrTypeMismatch);
  return d;
}

template <class D>
GUID VariantReader<D>::RecordType(IRecordInfo* info) {
  GUID g{};
  if (info && FAILED(info->GetGuid(&g))) g = GUID{};
  return g;
}

template <class D>
VARIANT_BOOL* VariantReader<D>::bool_ref() const {
  const VARIANT& t = Target(v());
  if (t.vt != (VT_BOOL | VT_BYREF) || !t.pboolVal) Raise(nelvik::kErrTypeMismatch);
  return t.pboolVal;
}

template <class D>
BSTR* VariantReader<D>::bstr_ref() const {
  const VARIANT& t = Target(v());
  if (t.vt != (VT_BSTR | VT_BYREF) || !t.pbstrVal) Raise(nelvik::kErrTypeMismatch);
  return t.pbstrVal;
}

template class VariantReader<Variant>;
template class VariantReader<VariantView>;

Variant::Variant(int16_t v) : Variant() {
  v_.vt = VT_I2;
  v_.iVal = v;
}

Variant::Variant(int32_t v) : Variant() {
  v_.vt = VT_I4;
  v_.lVal = v;
}

Variant::Variant(TextView v) : Variant() {
  BSTR b = SysAllocStringLen(AsOle(v.data()), static_cast<UINT>(v.size()));
  if (!b) OutOfMemory();
  v_.vt = VT_BSTR;
  v_.bstrVal = b;
}

Variant::Variant(ComPtr<IDispatch> v) : Variant() {
  v_.vt = VT_DISPATCH;
  v_.pdispVal = v.Detach();
}

Variant::Variant(ComPtr<IUnknown> v) : Variant() {
  v_.vt = VT_UNKNOWN;
  v_.punkVal = v.Detach();
}

Variant::Variant(const Variant& o) : Variant() {
  if (FAILED(VariantCopy(&v_, const_cast<VARIANT*>(&o.v_)))) OutOfMemory();
}

Variant Variant::Bool(bool v) {
  Variant r;
  r.v_.vt = VT_BOOL;
  r.v_.boolVal = win::ToVariantBool(v);
  return r;
}

Variant Variant::Null() {
  Variant r;
  r.v_.vt = VT_NULL;
  return r;
}

Variant Variant::Missing() {
  Variant r;
  r.v_.vt = VT_ERROR;
  r.v_.scode = DISP_E_PARAMNOTFOUND;
  return r;
}

// Every by-reference member of the union is the one pointer `byref`.
Variant Variant::Reference(VARTYPE vt, void* target) {
  Variant r;
  r.v_.vt = vt | VT_BYREF;
  r.v_.byref = target;
  return r;
}

Variant Variant::ByRef(VARIANT* target) {
  return Reference(VT_VARIANT, target);
}
Variant Variant::BoolRef(VARIANT_BOOL* target) {
  return Reference(VT_BOOL, target);
}
Variant Variant::BstrRef(BSTR* target) {
  return Reference(VT_BSTR, target);
}

Variant Variant::RecordRef(void* data, IRecordInfo* type) {
  Variant r;
  r.v_.vt = VT_RECORD | VT_BYREF;
  r.v_.pvRecord = data;
  r.v_.pRecInfo = type;
  return r;
}

Variant Variant::Copy(const VARIANT& v) {
  Variant r;
  HRESULT hr = VariantCopy(&r.v_, const_cast<VARIANT*>(&v));
  if (hr == E_OUTOFMEMORY) OutOfMemory();
  if (FAILED(hr)) Raise(nelvik::kErrTypeMismatch);
  return r;
}

Variant Variant::Attach(VARIANT v) noexcept {
  Variant r;
  r.v_ = v;
  return r;
}

HRESULT SetBstr(BSTR* out, TextView text) noexcept {
  if (!out) return E_POINTER;
  *out = SysAllocStringLen(AsOle(text.data()), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

void SetResult(VARIANT* slot, Variant value) {
  if (!slot) return;
  VariantClear(slot);
  *slot = value.Detach();
}

// ---- Records ----------------------------------------------------------------

namespace {

class RecordInfo final : public ComObject<IRecordInfo> {
 public:
  explicit RecordInfo(RecordType t) : t_(std::move(t)) {}

  HRESULT STDMETHODCALLTYPE RecordInit(void* p) override {
    if (!p) return E_INVALIDARG;
    std::memset(p, 0, t_.size);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RecordClear(void* p) override {
    if (!p) return E_INVALIDARG;
    if (t_.clear) t_.clear(p);
    std::memset(p, 0, t_.size);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RecordCopy(void* from, void* to) override {
    if (!from || !to) return E_INVALIDARG;
    RecordClear(to);
    if (t_.copy)
      t_.copy(from, to);
    else
      std::memcpy(to, from, t_.size);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetGuid(GUID* g) override {
    if (!g) return E_INVALIDARG;
    *g = t_.guid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetName(BSTR* name) override {
    if (!name) return E_INVALIDARG;
    *name = unique_bstr(t_.name).release();
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE GetSize(ULONG* size) override {
    if (!size) return E_INVALIDARG;
    *size = t_.size;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  // Field access needs a type description, which these records do without.
  HRESULT STDMETHODCALLTYPE GetField(void*, LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFieldNoCopy(void*, LPCOLESTR, VARIANT*, void**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PutField(ULONG, void*, LPCOLESTR, VARIANT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PutFieldNoCopy(ULONG, void*, LPCOLESTR, VARIANT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetFieldNames(ULONG* count, BSTR*) override {
    if (count) *count = 0;
    return E_NOTIMPL;
  }
  BOOL STDMETHODCALLTYPE IsMatchingType(IRecordInfo* other) override {
    GUID g{};
    return other && SUCCEEDED(other->GetGuid(&g)) && SameGuid(g, t_.guid);
  }
  void* STDMETHODCALLTYPE RecordCreate() override {
    void* p = ::operator new(t_.size ? t_.size : 1, std::nothrow);
    if (p) RecordInit(p);
    return p;
  }
  HRESULT STDMETHODCALLTYPE RecordCreateCopy(void* from, void** to) override {
    if (!from || !to) return E_INVALIDARG;
    *to = RecordCreate();
    if (!*to) return E_OUTOFMEMORY;
    return RecordCopy(from, *to);
  }
  HRESULT STDMETHODCALLTYPE RecordDestroy(void* p) override {
    if (!p) return S_OK;
    RecordClear(p);
    ::operator delete(p);
    return S_OK;
  }

 private:
  RecordType t_;
};

}  // namespace

ComPtr<IRecordInfo> MakeRecordInfo(RecordType type) {
  return MakeCom<RecordInfo>(std::move(type));
}

// ---- Error info -------------------------------------------------------------

namespace {
struct ErrorInfo {
  bool set = false;
  HRESULT hr = 0;
  int32_t number = 0;
  Text description;
};
// The calling thread's error, handed from the callee to the caller.
ErrorInfo& ThreadError() {
  return nelvik::ThreadState<ErrorInfo>();
}
}  // namespace

HRESULT SetErrorInfoFrom(const RuntimeError& e) noexcept {
  HRESULT hr = HResultFromErrorNumber(e.number());
  if (!FAILED(hr)) hr = E_FAIL;
  ErrorInfo& t_error = ThreadError();
  try {
    t_error.description = e.description();
  } catch (...) {
    t_error.description.clear();
  }
  t_error.set = true;
  t_error.hr = hr;
  t_error.number = e.number();
#ifdef _WIN32
  // Also where callers in other modules look: the system's error object.
  ::ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(::CreateErrorInfo(&create))) {
    create->SetDescription(const_cast<LPOLESTR>(AsOle(t_error.description.c_str())));
    ::IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
      ::SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
#endif
  return hr;
}

namespace {
[[noreturn]] void RaiseWith(int32_t number, TextView description, TextView fallback) {
  if (!description.empty()) throw RuntimeError(number, Text(description));
  if (!fallback.empty()) throw RuntimeError(number, Text(fallback));
  throw RuntimeError(number);
}
}  // namespace

void ThrowHResult(HRESULT hr, TextView description) {
#ifdef _WIN32
  // The system's error object: taken (and so cleared) either way.
  Text system_description;
  ::IErrorInfo* info = nullptr;
  if (::GetErrorInfo(0, &info) == S_OK && info) {
    BSTR d = nullptr;
    if (SUCCEEDED(info->GetDescription(&d))) system_description = FromBstr(d);
    SysFreeString(d);
    info->Release();
  }
  if (description.empty()) description = system_description;
#endif
  ErrorInfo& t_error = ThreadError();
  if (t_error.set && t_error.hr == hr) {
    ErrorInfo e = std::move(t_error);
    t_error = ErrorInfo();
    throw RuntimeError(e.number, std::move(e.description));
  }
  t_error = ErrorInfo();
  uint32_t u = static_cast<uint32_t>(hr);
  if ((u & 0xFFFF0000u) == 0x800A0000u)
    RaiseWith(static_cast<int32_t>(u & 0xFFFF), description, {});
  switch (hr) {
    case DISP_E_MEMBERNOTFOUND:
    case DISP_E_UNKNOWNNAME:
    case E_NOTIMPL:
      RaiseWith(nelvik::kErrMemberNotSupported, description, {});
    case E_NOINTERFACE:
    case DISP_E_TYPEMISMATCH:
      RaiseWith(nelvik::kErrTypeMismatch, description, {});
    case E_INVALIDARG:
      RaiseWith(nelvik::kErrInvalidArgument, description, {});
    case E_OUTOFMEMORY:
      RaiseWith(nelvik::kErrOutOfMemory, description, {});
    case DISP_E_OVERFLOW:
      RaiseWith(nelvik::kErrOverflow, description, {});
    case E_POINTER:
      RaiseWith(91, description, u"Object variable or With block variable not set");
    case DISP_E_BADPARAMCOUNT:
    case DISP_E_PARAMNOTOPTIONAL:
      RaiseWith(450, description, u"Wrong number of arguments or invalid property assignment");
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%08" PRIX32, u);
      RaiseWith(hr, description, u"Automation error " + nelvik::FromUtf8(buf));
    }
  }
}

namespace {
void FreeExcepInfo(EXCEPINFO& ex) {
  SysFreeString(ex.bstrSource);
  SysFreeString(ex.bstrDescription);
  SysFreeString(ex.bstrHelpFile);
  ex.bstrSource = ex.bstrDescription = ex.bstrHelpFile = nullptr;
}
}  // namespace

void ThrowExcepInfo(EXCEPINFO& ex) {
  if (ex.pfnDeferredFillIn) {
    ex.pfnDeferredFillIn(&ex);
    ex.pfnDeferredFillIn = nullptr;
  }
  HRESULT hr = FAILED(ex.scode) ? ex.scode : ex.wCode ? HResultFromErrorNumber(ex.wCode) : E_FAIL;
  Text description(BstrView(ex.bstrDescription));
  FreeExcepInfo(ex);
  ThrowHResult(hr, description);
}

void FillExcepInfo(EXCEPINFO* ex, HRESULT hr, const RuntimeError& e) noexcept {
  if (!ex) return;
  std::memset(ex, 0, sizeof *ex);
  ex->scode = hr;
  try {
    ex->bstrDescription = unique_bstr(e.description()).release();
  } catch (...) {
    ex->bstrDescription = nullptr;
  }
}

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

// ---- Connection points ------------------------------------------------------

namespace {

// A snapshot enumerator over items of type Item (IConnectionPoint* or
// CONNECTDATA), as the enumeration interfaces hand them out.
template <class IEnum, class Item>
class Enumerator final : public ComObject<IEnum> {
 public:
  explicit Enumerator(std::vector<Item> items) : items_(std::move(items)) {
    for (auto& i : items_) Ref(i)->AddRef();
  }
  ~Enumerator() override {
    for (auto& i : items_) Ref(i)->Release();
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG n, Item* out, ULONG* fetched) override {
    if (!out || (n != 1 && !fetched)) return E_POINTER;
    ULONG got = 0;
    for (; got < n && pos_ < items_.size(); ++got, ++pos_) {
      out[got] = items_[pos_];
      Ref(out[got])->AddRef();
    }
    if (fetched) *fetched = got;
    return got == n ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG n) override {
    size_t left = items_.size() - pos_;
    pos_ += n < left ? n : left;
    return n <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnum** out) override {
    if (!out) return E_POINTER;
    auto c = MakeCom<Enumerator>(items_);
    c->pos_ = pos_;
    *out = c.Detach();
    return S_OK;
  }

 private:
  static IUnknown* Ref(IConnectionPoint* p) { return p; }
  static IUnknown* Ref(const CONNECTDATA& d) { return d.pUnk; }
  std::vector<Item> items_;
  size_t pos_ = 0;
};

}  // namespace

HRESULT ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (SameGuid(riid, IidOf<IUnknown>()) || SameGuid(riid, IidOf<IConnectionPoint>())) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = events_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (!out) return E_POINTER;
  *out = container_;
  container_->AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  if (!sink) return E_POINTER;
  if (closed_) return CONNECT_E_CANNOTCONNECT;
  ComPtr<IDispatch> s;
  if (FAILED(sink->QueryInterface(events_, s.put_void())) || !s) return CONNECT_E_CANNOTCONNECT;
  *cookie = ++last_cookie_;
  sinks_.push_back({*cookie, std::move(s)});
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it)
    if (it->cookie == cookie) {
      Entry gone = std::move(*it);  // released after the list is consistent again
      sinks_.erase(it);
      return S_OK;
    }
  return CONNECT_E_NOCONNECTION;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** out) {
  if (!out) return E_POINTER;
  std::vector<CONNECTDATA> items;
  for (auto& e : sinks_) items.push_back(CONNECTDATA{e.sink.get(), e.cookie});
  *out = MakeCom<Enumerator<IEnumConnections, CONNECTDATA>>(std::move(items)).Detach();
  return S_OK;
}

bool ConnectionPoint::Contains(DWORD cookie) const {
  for (auto& e : sinks_)
    if (e.cookie == cookie) return true;
  return false;
}

HRESULT ConnectionPoint::Fire(DISPID id, std::initializer_list<Variant> args) {
  // The callee sees the arguments last to first; it reads them, it does not
  // own them (the list does).
  std::vector<VARIANT> reversed;
  reversed.reserve(args.size());
  for (auto it = args.end(); it != args.begin();) reversed.push_back((--it)->var());
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  // A sink may let go of the last reference to the source meanwhile.
  ComPtr<IConnectionPointContainer> keep(container_);
  std::vector<Entry> now = sinks_;
  for (auto& e : now) {
    if (!Contains(e.cookie)) continue;
    EXCEPINFO ex{};
    UINT arg_error = 0;
    HRESULT hr = e.sink->Invoke(id, kNullIid, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                nullptr, &ex, &arg_error);
    if (hr == DISP_E_EXCEPTION) {
      try {
        ThrowExcepInfo(ex);
      } catch (...) {
        return SetErrorInfoFrom(nelvik::CurrentError());
      }
    }
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

void ConnectionPoint::Close() {
  closed_ = true;
  std::vector<Entry> gone = std::move(sinks_);
  sinks_.clear();
}

HRESULT FindConnectionPointIn(std::initializer_list<ConnectionPoint*> points, REFIID riid,
                              IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  for (ConnectionPoint* p : points)
    if (SameGuid(p->events(), riid)) {
      *out = p;
      p->AddRef();
      return S_OK;
    }
  return CONNECT_E_NOCONNECTION;
}

HRESULT EnumConnectionPointsOf(std::initializer_list<ConnectionPoint*> points,
                               IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  std::vector<IConnectionPoint*> items(points.begin(), points.end());
  *out = MakeCom<Enumerator<IEnumConnectionPoints, IConnectionPoint*>>(std::move(items)).Detach();
  return S_OK;
}

HRESULT Advise(IUnknown* source, REFIID events, IUnknown* sink, DWORD* cookie) {
  if (!source || !cookie) return E_POINTER;
  ComPtr<IConnectionPointContainer> container = QueryAs<IConnectionPointContainer>(source);
  if (!container) return CONNECT_E_NOCONNECTION;
  ComPtr<IConnectionPoint> point;
  HRESULT hr = container->FindConnectionPoint(events, point.put());
  if (FAILED(hr)) return hr;
  return point->Advise(sink, cookie);
}

HRESULT Unadvise(IUnknown* source, REFIID events, DWORD cookie) {
  if (!source) return E_POINTER;
  ComPtr<IConnectionPointContainer> container = QueryAs<IConnectionPointContainer>(source);
  if (!container) return CONNECT_E_NOCONNECTION;
  ComPtr<IConnectionPoint> point;
  HRESULT hr = container->FindConnectionPoint(events, point.put());
  if (FAILED(hr)) return hr;
  return point->Unadvise(cookie);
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
