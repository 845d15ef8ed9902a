// COM basics, stood in on POSIX: GUIDs, HRESULTs, IUnknown/IDispatch, a
// releasing smart pointer, VARIANTs, event sources and the error hand-over.
//
// Rules every interface follows:
// - Methods on a vtable return an HRESULT and never throw. Implementations
//   wrap their bodies in ComBoundary() (or InvokeBoundary() for
//   IDispatch::Invoke), which turns a RuntimeError into a failing HRESULT and
//   leaves the error's number and description in the thread's error info.
// - Callers turn a failing HRESULT back into a RuntimeError with
//   ThrowIfFailed(), which picks the number and description up again.
// - Each interface names its IID as `static constexpr IID iid` and its parent
//   as `using base_interface = ...`, which is all ComObject<> needs for
//   QueryInterface.
// - IDispatch passes arguments first-to-last (Windows passes them last-first;
//   only the late-bound helpers below see the difference).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/text.h"

namespace win {

using nelvik::Text;
using nelvik::TextView;

using HRESULT = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using LONG = int32_t;
using UINT = uint32_t;
using BOOL = int32_t;
using DISPID = int32_t;
using VARIANT_BOOL = int16_t;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;
inline constexpr VARIANT_BOOL ToVariantBool(bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }

constexpr HRESULT HR(uint32_t v) { return static_cast<HRESULT>(v); }
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = HR(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = HR(0x80004002);
inline constexpr HRESULT E_POINTER = HR(0x80004003);
inline constexpr HRESULT E_FAIL = HR(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = HR(0x8000FFFF);
inline constexpr HRESULT E_OUTOFMEMORY = HR(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = HR(0x80070057);
inline constexpr HRESULT E_ACCESSDENIED = HR(0x80070005);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = HR(0x80020003);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = HR(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = HR(0x80020006);
inline constexpr HRESULT DISP_E_EXCEPTION = HR(0x80020009);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = HR(0x8002000E);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = HR(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = HR(0x80040111);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = HR(0x80040200);
inline constexpr HRESULT SELFREG_E_CLASS = HR(0x80040201);
inline constexpr HRESULT SELFREG_E_TYPELIB = HR(0x80040200);

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// A run-time error number as an HRESULT, the way the Basic run time reports
// it to COM callers (0x800A0000 | number), and back.
constexpr HRESULT HResultFromErrorNumber(int32_t number) {
  return number > 0 && number <= 0xFFFF ? HR(0x800A0000u | static_cast<uint32_t>(number)) : number;
}

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return false;
    return true;
  }
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

namespace detail {
constexpr uint32_t HexDigit(char c) {
  return c >= '0' && c <= '9'   ? static_cast<uint32_t>(c - '0')
         : c >= 'a' && c <= 'f' ? static_cast<uint32_t>(c - 'a' + 10)
         : c >= 'A' && c <= 'F' ? static_cast<uint32_t>(c - 'A' + 10)
                                : throw "bad GUID digit";
}
constexpr uint32_t Hex(const char* s, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 4) | HexDigit(s[i]);
  return v;
}
}  // namespace detail

// "{49D63657-1AA6-49BE-9B1D-4759284BFF24}" (braces required), at compile time.
constexpr GUID MakeGuid(const char (&s)[39]) {
  if (s[0] != '{' || s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-' || s[37] != '}')
    throw "bad GUID text";
  GUID g;
  g.Data1 = detail::Hex(s + 1, 8);
  g.Data2 = static_cast<uint16_t>(detail::Hex(s + 10, 4));
  g.Data3 = static_cast<uint16_t>(detail::Hex(s + 15, 4));
  g.Data4[0] = static_cast<uint8_t>(detail::Hex(s + 20, 2));
  g.Data4[1] = static_cast<uint8_t>(detail::Hex(s + 22, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(detail::Hex(s + 25 + 2 * i, 2));
  return g;
}
// Upper-case registry form, braces included.
std::string GuidToString(const GUID& g);
// Parses the registry form; false when the text is not a GUID.
bool GuidFromString(std::string_view text, GUID* out);

struct IUnknown {
  static constexpr IID iid = MakeGuid("{00000000-0000-0000-C000-000000000046}");
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Owns one reference; releases it on reset and destruction.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference to p.
  explicit ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(const ComPtr<U>& o) : ComPtr(static_cast<T*>(o.get())) {}
  ~ComPtr() { reset(); }
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  // Adopts a reference the caller already owns (as handed out by a factory).
  static ComPtr Attach(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  T* Detach() { return std::exchange(p_, nullptr); }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // For out parameters: releases what is held and returns the slot.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.p_ == b.p_; }

  // QueryInterface; empty when the object lacks U.
  template <class U>
  ComPtr<U> As() const {
    ComPtr<U> out;
    if (p_) p_->QueryInterface(U::iid, out.put_void());
    return out;
  }

 private:
  T* p_ = nullptr;
};

// Same COM identity (the IUnknown each hands out).
bool SameObject(IUnknown* a, IUnknown* b);

struct IDispatch;

enum VARENUM : uint16_t {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_RECORD = 36,
  VT_BYREF = 0x4000,
};

// A VARIANT. Readers coerce the way the Basic run time does: a number too
// large for the target raises error 6, a text that is not a number or an
// object where a value is wanted raises error 13. By-reference variants point
// at another Variant that the caller owns; readers follow the reference.
class Variant {
 public:
  Variant() = default;
  Variant(int16_t v) : vt_(VT_I2), num_(v) {}
  Variant(int32_t v) : vt_(VT_I4), num_(v) {}
  Variant(Text v) : vt_(VT_BSTR), text_(std::move(v)) {}
  Variant(const char16_t* v) : vt_(VT_BSTR), text_(v) {}
  Variant(ComPtr<IDispatch> v);
  Variant(ComPtr<IUnknown> v);
  static Variant Bool(bool v);
  static Variant Null();
  static Variant ByRef(Variant* target);
  // A record passed by reference (VT_RECORD | VT_BYREF), e.g. a settings record.
  static Variant RecordRef(void* data, const GUID& record_type);

  VARENUM vt() const { return vt_; }  // VT_BYREF included
  bool is_byref() const { return (vt_ & VT_BYREF) != 0; }
  const Variant& deref() const { return ref_ && is_byref() && vt_ != (VT_RECORD | VT_BYREF) ? *ref_ : *this; }
  Variant& deref() { return ref_ && is_byref() && vt_ != (VT_RECORD | VT_BYREF) ? *ref_ : *this; }
  VARENUM value_type() const { return deref().vt_; }

  int16_t ToI2() const;
  int32_t ToI4() const;
  bool ToBool() const;
  VARIANT_BOOL ToVariantBool() const { return win::ToVariantBool(ToBool()); }
  Text ToText() const;
  ComPtr<IDispatch> ToDispatch() const;  // error 13 unless an object; empty for Nothing
  ComPtr<IUnknown> ToUnknown() const;
  void* record() const { return vt_ == (VT_RECORD | VT_BYREF) ? record_ : nullptr; }
  const GUID& record_type() const { return record_type_; }

 private:
  VARENUM vt_ = VT_EMPTY;
  int32_t num_ = 0;
  Text text_;
  ComPtr<IUnknown> obj_;  // VT_DISPATCH keeps its IDispatch pointer here too
  Variant* ref_ = nullptr;
  void* record_ = nullptr;
  GUID record_type_{};
};

inline constexpr uint16_t DISPATCH_METHOD = 1;
inline constexpr uint16_t DISPATCH_PROPERTYGET = 2;
inline constexpr uint16_t DISPATCH_PROPERTYPUT = 4;
inline constexpr uint16_t DISPATCH_PROPERTYPUTREF = 8;
inline constexpr DISPID DISPID_UNKNOWN = -1;

struct DISPPARAMS {
  Variant* rgvarg = nullptr;  // first argument first
  uint32_t cArgs = 0;
};

struct EXCEPINFO {
  HRESULT scode = 0;
  Text bstrSource;
  Text bstrDescription;
};

struct IDispatch : IUnknown {
  using base_interface = IUnknown;
  static constexpr IID iid = MakeGuid("{00020400-0000-0000-C000-000000000046}");
  virtual HRESULT GetTypeInfoCount(UINT* pctinfo) = 0;
  virtual HRESULT GetTypeInfo(UINT itinfo, DWORD lcid, void** pptinfo) = 0;
  // One name at a time, matched without regard to letter case.
  virtual HRESULT GetIDsOfNames(const char16_t* name, DISPID* dispid) = 0;
  virtual HRESULT Invoke(DISPID dispid, uint16_t flags, DISPPARAMS* params, Variant* result,
                         EXCEPINFO* excepinfo) = 0;

 protected:
  ~IDispatch() = default;
};

struct IClassFactory : IUnknown {
  using base_interface = IUnknown;
  static constexpr IID iid = MakeGuid("{00000001-0000-0000-C000-000000000046}");
  // outer must be null (no aggregation): CLASS_E_NOAGGREGATION otherwise.
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// The exports of an in-process server, as a client finds them with
// GetProcAddress.
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID clsid, REFIID riid, void** ppv);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllRegisterServer = HRESULT (*)();
using PFN_DllUnregisterServer = HRESULT (*)();

// ---- Errors across vtables ------------------------------------------------

// Records the error in the thread's error info and returns its HRESULT.
HRESULT SetErrorInfoFrom(const nelvik::RuntimeError& e) noexcept;
// Turns a failing HRESULT back into a RuntimeError: the thread's error info
// when it belongs to this HRESULT, else a number mapped from the HRESULT
// (member not found -> 438, no interface / type mismatch -> 13, invalid
// argument -> 5, out of memory -> 7, a 0x800A.... code -> its low word).
[[noreturn]] void ThrowHResult(HRESULT hr);
inline void ThrowIfFailed(HRESULT hr) {
  if (FAILED(hr)) ThrowHResult(hr);
}

// Runs a vtable method's body: S_OK (or the body's own HRESULT when it
// returns one) on success, the error's HRESULT when it raised.
template <class Body>
HRESULT ComBoundary(Body&& body) noexcept {
  try {
    if constexpr (std::is_same_v<decltype(body()), HRESULT>) {
      return body();
    } else {
      body();
      return S_OK;
    }
  } catch (...) {
    return SetErrorInfoFrom(nelvik::CurrentError());
  }
}

// Same for IDispatch::Invoke: an error becomes DISP_E_EXCEPTION with the
// error's HRESULT and description in *excepinfo (and the thread's error info).
template <class Body>
HRESULT InvokeBoundary(EXCEPINFO* excepinfo, Body&& body) noexcept {
  try {
    if constexpr (std::is_same_v<decltype(body()), HRESULT>) {
      return body();
    } else {
      body();
      return S_OK;
    }
  } catch (...) {
    nelvik::RuntimeError e = nelvik::CurrentError();
    HRESULT hr = SetErrorInfoFrom(e);
    if (!excepinfo) return hr;
    excepinfo->scode = hr;
    excepinfo->bstrDescription = e.description();
    return DISP_E_EXCEPTION;
  }
}

// ---- Implementing objects -------------------------------------------------

namespace detail {
template <class I>
constexpr bool Implements(REFIID riid) {
  if (riid == I::iid) return true;
  if constexpr (std::is_same_v<I, IUnknown>) {
    return false;
  } else {
    return Implements<typename I::base_interface>(riid);
  }
}
}  // namespace detail

// Reference counting and QueryInterface for a class implementing the listed
// interfaces (and their bases). IUnknown is the first interface's. Objects
// start with no references: create them with MakeCom().
template <class... Interfaces>
class ComObject : public Interfaces... {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    void* p = nullptr;
    ((p == nullptr && detail::Implements<Interfaces>(riid) ? (p = static_cast<Interfaces*>(this))
                                                           : nullptr),
     ...);
    if (!p) p = QueryExtra(riid);
    *ppv = p;
    if (!p) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  ComObject() = default;
  virtual ~ComObject() = default;
  // Further interfaces a class hands out itself (tear-offs, aggregation).
  virtual void* QueryExtra(REFIID) { return nullptr; }

 private:
  std::atomic<ULONG> refs_{0};
};

template <class T, class... Args>
ComPtr<T> MakeCom(Args&&... args) {
  return ComPtr<T>(new T(std::forward<Args>(args)...));
}

// Name-to-DISPID table for GetIDsOfNames; names match without regard to case.
struct DispMember {
  const char16_t* name;
  DISPID id;
};
template <size_t N>
HRESULT LookupDispId(const DispMember (&table)[N], const char16_t* name, DISPID* id) {
  if (!name || !id) return E_POINTER;
  for (const auto& m : table)
    if (nelvik::EqualsNoCase(m.name, name)) {
      *id = m.id;
      return S_OK;
    }
  *id = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

// Raises error 450 (wrong number of arguments) unless params has n arguments.
void RequireArgs(const DISPPARAMS* params, uint32_t n);

// ---- Event sources ----------------------------------------------------------

// Stands in for IConnectionPointContainer/IConnectionPoint: an object that
// raises events takes listeners for one events interface at a time.
struct IEventSource : IUnknown {
  using base_interface = IUnknown;
  static constexpr IID iid = MakeGuid("{B196B284-BAB4-101A-B69C-00AA00341D07}");
  // Asks sink for `events` and keeps that reference until Unadvise.
  virtual HRESULT Advise(REFIID events, IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(REFIID events, DWORD cookie) = 0;

 protected:
  ~IEventSource() = default;
};

// The listeners of one events interface, kept by a source.
template <class Sink>
class EventSinks {
 public:
  HRESULT Advise(IUnknown* sink, DWORD* cookie) {
    if (!sink || !cookie) return E_POINTER;
    ComPtr<Sink> s;
    if (FAILED(sink->QueryInterface(Sink::iid, s.put_void())) || !s) return E_NOINTERFACE;
    *cookie = ++last_cookie_;
    sinks_.push_back({*cookie, std::move(s)});
    return S_OK;
  }
  HRESULT Unadvise(DWORD cookie) {
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it)
      if (it->cookie == cookie) {
        sinks_.erase(it);
        return S_OK;
      }
    return CONNECT_E_NOCONNECTION;
  }
  // Calls f(Sink*) for each listener advised when the event starts (one that
  // unadvises meanwhile is skipped). The first failing HRESULT stops the
  // event and is returned, so a listener's error reaches whoever raised it.
  template <class F>
  HRESULT Fire(F&& f) {
    std::vector<Entry> now = sinks_;
    for (auto& e : now) {
      if (!Contains(e.cookie)) continue;
      HRESULT hr = f(e.sink.get());
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  size_t size() const { return sinks_.size(); }
  void clear() { sinks_.clear(); }

 private:
  struct Entry {
    DWORD cookie;
    ComPtr<Sink> sink;
  };
  bool Contains(DWORD cookie) const {
    for (auto& e : sinks_)
      if (e.cookie == cookie) return true;
    return false;
  }
  std::vector<Entry> sinks_;
  DWORD last_cookie_ = 0;
};

// A field that holds an event source and listens to it on behalf of its
// owner ("WithEvents"): storing a new object stops the old one's events and
// starts the new one's; clearing stops them. The owner is the sink; it must
// implement Sink and outlive the field's listening (it clears the field).
template <class T, class Sink>
class EventField {
 public:
  explicit EventField(IUnknown* owner) : owner_(owner) {}
  EventField(const EventField&) = delete;
  EventField& operator=(const EventField&) = delete;
  ~EventField() { Clear(); }

  // Raises error 459 when obj raises no events of this kind; the field is
  // then cleared, as the old object's events were already stopped.
  void Set(ComPtr<T> obj) {
    Clear();
    if (!obj) return;
    ComPtr<IEventSource> src = obj.template As<IEventSource>();
    DWORD cookie = 0;
    if (!src || FAILED(src->Advise(Sink::iid, owner_, &cookie)))
      nelvik::Raise(459, u"Object or class does not support the set of events");
    obj_ = std::move(obj);
    source_ = std::move(src);
    cookie_ = cookie;
  }
  void Clear() noexcept {
    if (source_) source_->Unadvise(Sink::iid, cookie_);
    source_.reset();
    obj_.reset();
    cookie_ = 0;
  }
  T* get() const { return obj_.get(); }
  T* operator->() const { return obj_.get(); }
  const ComPtr<T>& ptr() const { return obj_; }
  explicit operator bool() const { return static_cast<bool>(obj_); }

 private:
  IUnknown* owner_;
  ComPtr<T> obj_;
  ComPtr<IEventSource> source_;
  DWORD cookie_ = 0;
};

}  // namespace win

namespace nelvik {

// Late binding, as the Basic run time does it: the member is looked up by
// name on the object's IDispatch; a name the object lacks raises error 438,
// an object without IDispatch raises 438 too, a null object raises 91.
win::Variant GetProperty(win::IUnknown* obj, TextView name);
void PutProperty(win::IUnknown* obj, TextView name, win::Variant value);
// Property put by reference (Set obj.Name = value), for object values.
void PutPropertyRef(win::IUnknown* obj, TextView name, win::Variant value);
win::Variant CallMethod(win::IUnknown* obj, TextView name, std::vector<win::Variant> args = {});

}  // namespace nelvik
