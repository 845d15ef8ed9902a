#include "platform/com.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

namespace win {

using nelvik::Raise;
using nelvik::RuntimeError;

std::string GuidToString(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08" PRIX32 "-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool GuidFromString(std::string_view t, GUID* out) {
  if (t.size() != 38) return false;
  char s[39];
  for (size_t i = 0; i < 38; ++i) {
    char c = t[i];
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (i == 0 ? c != '{' : i == 37 ? c != '}' : dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c)))
      return false;
    s[i] = c;
  }
  s[38] = '\0';
  *out = MakeGuid(s);
  return true;
}

bool SameObject(IUnknown* a, IUnknown* b) {
  if (!a || !b) return a == b;
  ComPtr<IUnknown> ua, ub;
  a->QueryInterface(IUnknown::iid, ua.put_void());
  b->QueryInterface(IUnknown::iid, ub.put_void());
  return ua && ua == ub;
}

// ---- Variant ----------------------------------------------------------------

Variant::Variant(ComPtr<IDispatch> v) : vt_(VT_DISPATCH), obj_(v.get()) {}
Variant::Variant(ComPtr<IUnknown> v) : vt_(VT_UNKNOWN), obj_(std::move(v)) {}

Variant Variant::Bool(bool v) {
  Variant r;
  r.vt_ = VT_BOOL;
  r.num_ = v ? -1 : 0;
  return r;
}

Variant Variant::Null() {
  Variant r;
  r.vt_ = VT_NULL;
  return r;
}

Variant Variant::ByRef(Variant* target) {
  Variant r;
  r.vt_ = static_cast<VARENUM>((target ? target->value_type() : VT_EMPTY) | VT_BYREF);
  r.ref_ = target;
  return r;
}

Variant Variant::RecordRef(void* data, const GUID& record_type) {
  Variant r;
  r.vt_ = static_cast<VARENUM>(VT_RECORD | VT_BYREF);
  r.record_ = data;
  r.record_type_ = record_type;
  return r;
}

namespace {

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
    int d = c >= u'0' && c <= u'9'                ? c - u'0'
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

int64_t ToWide(const Variant& v) {
  switch (v.value_type()) {
    case VT_EMPTY: return 0;
    case VT_I2:
    case VT_I4:
    case VT_BOOL: return v.deref().ToI4();
    case VT_BSTR: {
      nelvik::Text t = v.ToText();
      if (nelvik::EqualsNoCase(nelvik::TrimSpaces(t), u"True")) return -1;
      if (nelvik::EqualsNoCase(nelvik::TrimSpaces(t), u"False")) return 0;
      int64_t n;
      if (!ParseNumber(t, &n)) Raise(nelvik::kErrTypeMismatch);
      return n;
    }
    default: Raise(nelvik::kErrTypeMismatch);
  }
}

}  // namespace

int32_t Variant::ToI4() const {
  const Variant& v = deref();
  if (v.vt_ == VT_I2 || v.vt_ == VT_I4 || v.vt_ == VT_BOOL) return v.num_;
  int64_t n = ToWide(v);
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
    Raise(nelvik::kErrOverflow);
  return static_cast<int32_t>(n);
}

int16_t Variant::ToI2() const {
  int64_t n = deref().vt_ == VT_BSTR ? ToWide(*this) : ToI4();
  if (n < std::numeric_limits<int16_t>::min() || n > std::numeric_limits<int16_t>::max())
    Raise(nelvik::kErrOverflow);
  return static_cast<int16_t>(n);
}

bool Variant::ToBool() const { return ToWide(*this) != 0; }

Text Variant::ToText() const {
  const Variant& v = deref();
  switch (v.vt_) {
    case VT_EMPTY: return Text();
    case VT_I2:
    case VT_I4: return nelvik::FromUtf8(std::to_string(v.num_));
    case VT_BOOL: return v.num_ ? u"True" : u"False";
    case VT_BSTR: return v.text_;
    default: Raise(nelvik::kErrTypeMismatch);
  }
}

ComPtr<IDispatch> Variant::ToDispatch() const {
  const Variant& v = deref();
  if (v.vt_ != VT_DISPATCH && v.vt_ != VT_UNKNOWN) Raise(nelvik::kErrTypeMismatch);
  ComPtr<IDispatch> d;
  if (v.obj_) v.obj_->QueryInterface(IDispatch::iid, d.put_void());
  if (v.obj_ && !d) Raise(nelvik::kErrTypeMismatch);
  return d;
}

ComPtr<IUnknown> Variant::ToUnknown() const {
  const Variant& v = deref();
  if (v.vt_ != VT_DISPATCH && v.vt_ != VT_UNKNOWN) Raise(nelvik::kErrTypeMismatch);
  return v.obj_;
}

// ---- Error info -------------------------------------------------------------

namespace {
struct ErrorInfo {
  bool set = false;
  HRESULT hr = 0;
  int32_t number = 0;
  Text description;
};
thread_local ErrorInfo t_error;
}  // namespace

HRESULT SetErrorInfoFrom(const RuntimeError& e) noexcept {
  HRESULT hr = HResultFromErrorNumber(e.number());
  if (!FAILED(hr)) hr = E_FAIL;
  try {
    t_error.description = e.description();
  } catch (...) {
    t_error.description.clear();
  }
  t_error.set = true;
  t_error.hr = hr;
  t_error.number = e.number();
  return hr;
}

void ThrowHResult(HRESULT hr) {
  if (t_error.set && t_error.hr == hr) {
    ErrorInfo e = std::move(t_error);
    t_error = ErrorInfo();
    throw RuntimeError(e.number, std::move(e.description));
  }
  t_error = ErrorInfo();
  uint32_t u = static_cast<uint32_t>(hr);
  if ((u & 0xFFFF0000u) == 0x800A0000u) throw RuntimeError(static_cast<int32_t>(u & 0xFFFF));
  switch (hr) {
    case DISP_E_MEMBERNOTFOUND:
    case DISP_E_UNKNOWNNAME:
    case E_NOTIMPL: throw RuntimeError(nelvik::kErrMemberNotSupported);
    case E_NOINTERFACE:
    case DISP_E_TYPEMISMATCH: throw RuntimeError(nelvik::kErrTypeMismatch);
    case E_INVALIDARG: throw RuntimeError(nelvik::kErrInvalidArgument);
    case E_OUTOFMEMORY: throw RuntimeError(nelvik::kErrOutOfMemory);
    case E_POINTER: throw RuntimeError(91, u"Object variable or With block variable not set");
    case DISP_E_BADPARAMCOUNT: throw RuntimeError(450, u"Wrong number of arguments or invalid property assignment");
    default: {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%08" PRIX32, u);
      throw RuntimeError(hr, u"Automation error " + nelvik::FromUtf8(buf));
    }
  }
}

void RequireArgs(const DISPPARAMS* params, uint32_t n) {
  if ((params ? params->cArgs : 0) != n)
    Raise(450, u"Wrong number of arguments or invalid property assignment");
}

}  // namespace win

namespace nelvik {

using namespace win;

namespace {

Variant InvokeByName(IUnknown* obj, TextView name, uint16_t flags, std::vector<Variant>& args) {
  if (!obj) Raise(91, u"Object variable or With block variable not set");
  ComPtr<IDispatch> disp;
  if (FAILED(obj->QueryInterface(IDispatch::iid, disp.put_void())) || !disp)
    Raise(kErrMemberNotSupported);
  Text n(name);
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(disp->GetIDsOfNames(n.c_str(), &id))) Raise(kErrMemberNotSupported);
  DISPPARAMS params{args.data(), static_cast<uint32_t>(args.size())};
  Variant result;
  EXCEPINFO ex;
  HRESULT hr = disp->Invoke(id, flags, &params, &result, &ex);
  if (hr == DISP_E_EXCEPTION) {
    if (FAILED(ex.scode)) {
      // The thread's error info carries the number; fall back to the scode.
      ThrowHResult(ex.scode);
    }
    Raise(kErrInvalidArgument, ex.bstrDescription);
  }
  ThrowIfFailed(hr);
  return result;
}

}  // namespace

Variant GetProperty(IUnknown* obj, TextView name) {
  std::vector<Variant> none;
  return InvokeByName(obj, name, DISPATCH_PROPERTYGET | DISPATCH_METHOD, none);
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

}  // namespace nelvik
