/*
 * Converts GUIDs to and from text, compares COM identity, reads and builds VARIANTs, and describes
 * plain records to Automation. Numeric reads share one path: Target follows a reference to another
 * VARIANT, ToWide widens the value to 64 bits, and Narrow fits it to the type asked for or raises
 * overflow. Text and objects have readers of their own, though ReadText falls back on ToWide for
 * whole numbers. The Variant builders fill a freshly initialised VARIANT that the destructor later
 * clears, so a string or object stored by value must be the variant's own. Readers and
 * constructors raise run-time errors, while SetBstr and the record methods report failure through
 * what they return.
 */
#include "platform/com.h"

#include <cctype>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace win {

using nelvik::Raise;
using nelvik::RuntimeError;

std::string GuidToString(const GUID& g) {
  // The text takes 38 characters and a terminator, 39 in all. Data1 is cast below because its type
  // differs in width between platforms, while PRIX32 expects exactly 32 bits.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08" PRIX32 "-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<uint32_t>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// Checks the whole shape first, because MakeGuid reports a bad character by throwing a plain
// string, which this function must not let out. On false, *out is left as it was.
bool GuidFromString(std::string_view t, GUID* out) {
  if (t.size() != 38) return false;
  char s[39];
  for (size_t i = 0; i < 38; ++i) {
    char c = t[i];
    // Groups of 8, 4, 4, 4 and 12 digits after the opening brace put the dashes at 9, 14, 19 and
    // 24.
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (i == 0    ? c != '{'
        : i == 37 ? c != '}'
        : dash    ? c != '-'
                  : !std::isxdigit(static_cast<unsigned char>(c)))
      return false;
    s[i] = c;
  }
  // MakeGuid takes an array of exactly 39 characters, so the view is copied and terminated rather
  // than passed on.
  s[38] = '\0';
  *out = MakeGuid(s);
  return true;
}

bool SameObject(IUnknown* a, IUnknown* b) {
  // Two null pointers count as the same object; a null and a non-null one do not.
  if (!a || !b) return a == b;
  ComPtr<IUnknown> ua = QueryAs<IUnknown>(a), ub = QueryAs<IUnknown>(b);
  // An object may hand out different pointers for different interfaces, but its IUnknown is one
  // fixed pointer. The test of ua keeps two failed queries, both empty, from comparing equal.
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
  // With a null pvarVal the outer variant is returned; its VT_VARIANT tag matches no readable
  // type, so the readers raise a type mismatch instead of following the pointer.
  if (v.vt == (VT_VARIANT | VT_BYREF) && v.pvarVal) return *v.pvarVal;
  return v;
}

// Whole decimal numbers with optional blanks and sign; "&H" hex as Basic reads it.
bool ParseNumber(TextView t, int64_t* out) {
  nelvik::Text s = nelvik::TrimSpaces(t);
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  // The sign is consumed before the prefix is looked for, so "-&H1F" sets neg, switches to base
  // 16, reads 31 and gives -31.
  if (s[i] == u'+' || s[i] == u'-') neg = s[i++] == u'-';
  int base = 10;
  if (i + 1 < s.size() && s[i] == u'&' && (s[i + 1] == u'H' || s[i + 1] == u'h')) {
    base = 16;
    i += 2;
  }
  // A sign or "&H" with nothing after it is not a number.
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
    // Checked after each digit, this keeps the next step in range: v is at most 2^40 beforehand,
    // so v * 16 + 15 stays far below the int64 limit however long the text is.
    if (v > (int64_t{1} << 40)) return false;
  }
  *out = neg ? -v : v;
  return true;
}

// Reads a plain value through a by-reference tag.
template <class T>
T Deref(const VARIANT& v, T value, T* ref) {
  // A by-reference tag with a null pointer reads as zero, or as a null BSTR.
  return (v.vt & VT_BYREF) ? (ref ? *ref : T{}) : value;
}

// Rounds half to even, as Basic's conversions do; error 6 beyond int64 range.
int64_t RoundToWhole(double d) {
  // Written as a negated range so that NaN, for which both comparisons are false, raises as well.
  // The limit lies just inside int64's 9.223e18, which keeps the cast below defined.
  if (!(d >= -9.2e18 && d <= 9.2e18)) Raise(nelvik::kErrOverflow);
  // Under the default rounding mode 2.5 gives 2 and 3.5 gives 4.
  return static_cast<int64_t>(std::nearbyint(d));
}

// The shared numeric reader: it yields a 64-bit value and leaves the range check for the final
// type to the caller. Null, error values and objects reach the default case and raise a type
// mismatch.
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
      // VARIANT_TRUE is -1, so a true flag reads as -1 and not 1.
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
      // The upper half of the unsigned range would turn negative in the cast.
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
      // The words give the same numbers as a VT_BOOL. Other text must parse as a whole number;
      // empty text does not, and raises a type mismatch.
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

// Compares in 64 bits before casting, so nothing is cut off silently: 40000 asked for as int16_t
// exceeds 32767 and raises overflow.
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
  // Looking through Target lets a left-out argument be recognised when the caller passes it on by
  // reference. VT_NULL is a value that was given, so it does not count as missing.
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
      // Fifteen significant digits hide binary rounding noise: the double sum 0.1 + 0.2 prints as
      // 0.3.
      std::snprintf(buf, sizeof buf, "%.15g", d);
      return nelvik::FromUtf8(buf);
    }
    default:
      // The remaining types go through ToWide, so whatever it refuses raises the same error here.
      return nelvik::FromUtf8(std::to_string(ToWide(v)));
  }
}

template <class D>
ComPtr<IUnknown> VariantReader<D>::ReadUnknown(const VARIANT& in) {
  const VARIANT& v = Target(in);
  VARTYPE t = v.vt & ~VT_BYREF;
  if (t != VT_DISPATCH && t != VT_UNKNOWN) Raise(nelvik::kErrTypeMismatch);
  // Reading punkVal serves VT_DISPATCH too, since the pointers share the union's storage and
  // IDispatch derives from IUnknown. The ComPtr takes its own reference, so the result may outlive
  // the variant.
  IUnknown* u = (v.vt & VT_BYREF) ? (v.ppunkVal ? *v.ppunkVal : nullptr) : v.punkVal;
  return ComPtr<IUnknown>(u);
}

template <class D>
ComPtr<IDispatch> VariantReader<D>::ReadDispatch(const VARIANT& v) {
  ComPtr<IUnknown> u = ReadUnknown(v);
  if (!u) return nullptr;
  // A VT_UNKNOWN variant promises no IDispatch, so the object is asked for it; Nothing has already
  // returned as an empty pointer.
  ComPtr<IDispatch> d = QueryAs<IDispatch>(u.get());
  if (!d) Raise(nelvik::kErrTypeMismatch);
  return d;
}

template <class D>
GUID VariantReader<D>::RecordType(IRecordInfo* info) {
  GUID g{};
  // Resets g in case the failed call wrote part of it.
  if (info && FAILED(info->GetGuid(&g))) g = GUID{};
  return g;
}

template <class D>
VARIANT_BOOL* VariantReader<D>::bool_ref() const {
  const VARIANT& t = Target(v());
  // The tag must match exactly: a flag held by value is refused, because the caller wants a place
  // to write its answer to.
  if (t.vt != (VT_BOOL | VT_BYREF) || !t.pboolVal) Raise(nelvik::kErrTypeMismatch);
  return t.pboolVal;
}

template <class D>
BSTR* VariantReader<D>::bstr_ref() const {
  const VARIANT& t = Target(v());
  if (t.vt != (VT_BSTR | VT_BYREF) || !t.pbstrVal) Raise(nelvik::kErrTypeMismatch);
  return t.pbstrVal;
}

// The member templates are defined in this source file, so another class deriving from
// VariantReader needs its own instantiation line here to link.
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
  // The tag is still VT_EMPTY at this point. As the delegated constructor has finished, raising
  // here runs the destructor, which then finds nothing to free.
  if (!b) OutOfMemory();
  v_.vt = VT_BSTR;
  v_.bstrVal = b;
}

Variant::Variant(ComPtr<IDispatch> v) : Variant() {
  v_.vt = VT_DISPATCH;
  // Detach moves the reference into the variant without an AddRef; VariantClear releases it later.
  // An empty pointer makes a VT_DISPATCH holding Nothing.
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
  // VariantClear does not free what a VT_BYREF variant points at, so destroying the result leaves
  // the target alone.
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

// Takes the bits over without copying, so v's string or object now belongs to the result; clearing
// v as well would free it twice.
Variant Variant::Attach(VARIANT v) noexcept {
  Variant r;
  r.v_ = v;
  return r;
}

// Overwrites *out without freeing it, as for a COM out parameter that comes in uninitialised. When
// the allocation fails, the slot is left null.
HRESULT SetBstr(BSTR* out, TextView text) noexcept {
  if (!out) return E_POINTER;
  *out = SysAllocStringLen(AsOle(text.data()), static_cast<UINT>(text.size()));
  return *out ? S_OK : E_OUTOFMEMORY;
}

void SetResult(VARIANT* slot, Variant value) {
  if (!slot) return;
  // This reads the slot's old tag, so the slot must hold an initialised VARIANT. Detach then
  // empties value, whose destructor would otherwise free what the slot now owns.
  VariantClear(slot);
  *slot = value.Detach();
}

// ---- Records ----------------------------------------------------------------

namespace {

// Treats a record as t_.size raw bytes, with all zeros as its empty state. The optional clear and
// copy hooks take care of whatever a record owns.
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
    // The hook must run before the bytes are zeroed, as it needs the pointers stored in them. It
    // must also accept an all-zero record, which is what it gets when RecordCreateCopy fills a new
    // one.
    if (t_.clear) t_.clear(p);
    std::memset(p, 0, t_.size);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RecordCopy(void* from, void* to) override {
    if (!from || !to) return E_INVALIDARG;
    // Frees what the destination owned, so `to` must already be an initialised record; raw memory
    // needs RecordInit first.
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
    // Matching by GUID lets two separate descriptions of the same record type count as equal.
    return other && SUCCEEDED(other->GetGuid(&g)) && SameGuid(g, t_.guid);
  }
  void* STDMETHODCALLTYPE RecordCreate() override {
    // The nothrow form reports failure as null, so no exception crosses the vtable. RecordDestroy
    // is the counterpart that frees this memory.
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

// The object starts with no references; the returned pointer holds the first, and the object
// deletes itself when the last one is released.
ComPtr<IRecordInfo> MakeRecordInfo(RecordType type) {
  return MakeCom<RecordInfo>(std::move(type));
}

}  // namespace win
