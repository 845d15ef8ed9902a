// COM conveniences over the binary interface of com_types.h, the same source
// on both platforms: interface identifiers, a releasing smart pointer, an
// owning VARIANT, the error hand-over, objects, IDispatch helpers, late
// binding by name, and events through connection points.
//
// Rules every interface follows:
// - Methods on a vtable return an HRESULT and never throw. Implementations
//   wrap their bodies in ComBoundary() (or InvokeBoundary() for
//   IDispatch::Invoke), which turns a RuntimeError into a failing HRESULT and
//   leaves the error's number and description in the thread's error info
//   (and, for Invoke, in the EXCEPINFO).
// - Callers turn a failing HRESULT back into a RuntimeError with
//   ThrowIfFailed(), which picks the number and description up again.
// - Each of our interfaces names its IID as `static constexpr IID iid` and
//   its parent as `using base_interface = ...`; the system's interfaces have
//   theirs in InterfaceInfo below. IidOf<I>() reads either.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/com_types.h"
#include "platform/error.h"
#include "platform/text.h"

namespace win {

using nelvik::Text;
using nelvik::TextView;

inline constexpr VARIANT_BOOL ToVariantBool(bool b) {
  return b ? VARIANT_TRUE : VARIANT_FALSE;
}

// A run-time error number as an HRESULT, the way the Basic run time reports
// it to COM callers (0x800A0000 | number), and back.
constexpr HRESULT HResultFromErrorNumber(int32_t number) {
  return number > 0 && number <= 0xFFFF
             ? static_cast<HRESULT>(0x800A0000u | static_cast<uint32_t>(number))
             : number;
}

// ---- GUIDs ------------------------------------------------------------------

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
  GUID g{};
  g.Data1 = detail::Hex(s + 1, 8);
  g.Data2 = static_cast<uint16_t>(detail::Hex(s + 10, 4));
  g.Data3 = static_cast<uint16_t>(detail::Hex(s + 15, 4));
  g.Data4[0] = static_cast<uint8_t>(detail::Hex(s + 20, 2));
  g.Data4[1] = static_cast<uint8_t>(detail::Hex(s + 22, 2));
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(detail::Hex(s + 25 + 2 * i, 2));
  return g;
}
constexpr bool SameGuid(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
#ifndef _WIN32
constexpr bool operator==(const GUID& a, const GUID& b) {
  return SameGuid(a, b);
}
#endif
// The interface identifier IDispatch::Invoke and GetIDsOfNames take.
inline constexpr IID kNullIid{};

// Upper-case registry form, braces included.
std::string GuidToString(const GUID& g);
// Parses the registry form; false when the text is not a GUID.
bool GuidFromString(std::string_view text, GUID* out);

// ---- Interface identifiers --------------------------------------------------

template <class I>
struct InterfaceInfo {
  static constexpr IID iid = I::iid;
  using base = typename I::base_interface;
};
template <>
struct InterfaceInfo<IUnknown> {
  static constexpr IID iid = MakeGuid("{00000000-0000-0000-C000-000000000046}");
};
#define NELVIK_SYSTEM_INTERFACE(I, Base, text) \
  template <>                                  \
  struct InterfaceInfo<I> {                    \
    static constexpr IID iid = MakeGuid(text); \
    using base = Base;                         \
  };
NELVIK_SYSTEM_INTERFACE(IClassFactory, IUnknown, "{00000001-0000-0000-C000-000000000046}")
NELVIK_SYSTEM_INTERFACE(IDispatch, IUnknown, "{00020400-0000-0000-C000-000000000046}")
NELVIK_SYSTEM_INTERFACE(ITypeInfo, IUnknown, "{00020401-0000-0000-C000-000000000046}")
NELVIK_SYSTEM_INTERFACE(IRecordInfo, IUnknown, "{0000002F-0000-0000-C000-000000000046}")
NELVIK_SYSTEM_INTERFACE(IConnectionPointContainer, IUnknown,
                        "{B196B284-BAB4-101A-B69C-00AA00341D07}")
NELVIK_SYSTEM_INTERFACE(IEnumConnectionPoints, IUnknown, "{B196B285-BAB4-101A-B69C-00AA00341D07}")
NELVIK_SYSTEM_INTERFACE(IConnectionPoint, IUnknown, "{B196B286-BAB4-101A-B69C-00AA00341D07}")
NELVIK_SYSTEM_INTERFACE(IEnumConnections, IUnknown, "{B196B287-BAB4-101A-B69C-00AA00341D07}")
#undef NELVIK_SYSTEM_INTERFACE

template <class I>
constexpr const IID& IidOf() {
  return InterfaceInfo<I>::iid;
}

// ---- Smart pointer ----------------------------------------------------------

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
    if (p_) p_->QueryInterface(IidOf<U>(), out.put_void());
    return out;
  }

 private:
  T* p_ = nullptr;
};

// QueryInterface on a plain pointer; empty when p is null or lacks U.
template <class U>
ComPtr<U> QueryAs(IUnknown* p) {
  ComPtr<U> out;
  if (p) p->QueryInterface(IidOf<U>(), out.put_void());
  return out;
}

// Same COM identity (the IUnknown each hands out).
bool SameObject(IUnknown* a, IUnknown* b);

// ---- Variants ---------------------------------------------------------------

// Reading a VARIANT the way the Basic run time coerces: a number too large
// for the target raises error 6, a text that is not a number or an object
// where a value is wanted raises error 13. By-reference variants are read
// through their reference (a VT_VARIANT|VT_BYREF one to the VARIANT it
// points at). Derived classes provide `const VARIANT& var() const`.
template <class Derived>
class VariantReader {
 public:
  VARTYPE vt() const { return v().vt; }  // VT_BYREF included
  bool is_byref() const { return (v().vt & VT_BYREF) != 0; }
  // The type of the value read, references followed, VT_BYREF dropped.
  VARTYPE value_type() const { return ValueType(v()); }
  // An optional argument left out: VT_EMPTY, or VT_ERROR with
  // DISP_E_PARAMNOTFOUND (how Automation callers leave one out).
  bool missing() const;

  int16_t ToI2() const { return ReadI2(v()); }
  int32_t ToI4() const { return ReadI4(v()); }
  bool ToBool() const { return ReadBool(v()); }
  VARIANT_BOOL ToVariantBool() const { return win::ToVariantBool(ToBool()); }
  Text ToText() const { return ReadText(v()); }
  // Error 13 unless an object; empty for Nothing.
  ComPtr<IDispatch> ToDispatch() const { return ReadDispatch(v()); }
  ComPtr<IUnknown> ToUnknown() const { return ReadUnknown(v()); }
  // A record (VT_RECORD, by reference or not): its data and type; null otherwise.
  void* record() const { return (v().vt & VT_TYPEMASK) == VT_RECORD ? v().pvRecord : nullptr; }
  IRecordInfo* record_info() const {
    return (v().vt & VT_TYPEMASK) == VT_RECORD ? v().pRecInfo : nullptr;
  }
  // The record's type GUID (GUID{} when not a record or its type is unknown).
  GUID record_type() const { return RecordType(record_info()); }
  // The flag a VT_BOOL|VT_BYREF variant points at (an event's Cancel);
  // error 13 for any other variant.
  VARIANT_BOOL* bool_ref() const;
  // The BSTR slot a VT_BSTR|VT_BYREF variant points at; error 13 otherwise.
  BSTR* bstr_ref() const;

 private:
  static VARTYPE ValueType(const VARIANT& v);
  static int16_t ReadI2(const VARIANT& v);
  static int32_t ReadI4(const VARIANT& v);
  static bool ReadBool(const VARIANT& v);
  static Text ReadText(const VARIANT& v);
  static ComPtr<IDispatch> ReadDispatch(const VARIANT& v);
  static ComPtr<IUnknown> ReadUnknown(const VARIANT& v);
  static GUID RecordType(IRecordInfo* info);
  const VARIANT& v() const { return static_cast<const Derived*>(this)->var(); }
};

// Reads a VARIANT someone else owns (an argument, a result slot).
class Variant;
class VariantView : public VariantReader<VariantView> {
 public:
  VariantView();  // an empty variant
  VariantView(const VARIANT& v) : v_(&v) {}
  VariantView(const Variant& v);
  const VARIANT& var() const { return *v_; }

 private:
  const VARIANT* v_;
};

// Owns a VARIANT: clears it on destruction, deep-copies on copy.
class Variant : public VariantReader<Variant> {
 public:
  Variant() { VariantInit(&v_); }
  Variant(int16_t v);
  Variant(int32_t v);
#ifdef _WIN32
  Variant(long v) : Variant(static_cast<int32_t>(v)) {}
#endif
  Variant(TextView v);
  Variant(const Text& v) : Variant(TextView(v)) {}
  Variant(const char16_t* v) : Variant(TextView(v)) {}
  Variant(ComPtr<IDispatch> v);
  Variant(ComPtr<IUnknown> v);
  Variant(bool) = delete;  // Bool() says which kind of true is meant
  static Variant Bool(bool v);
  static Variant Null();
  // An optional argument left out, the way Automation callers leave one out
  // (VT_ERROR holding DISP_E_PARAMNOTFOUND).
  static Variant Missing();
  // By reference (VT_VARIANT|VT_BYREF): reads and writes go to *target,
  // which the caller owns and keeps alive.
  static Variant ByRef(VARIANT* target);
  static Variant ByRef(Variant* target) {
    return ByRef(target->put_ref());
  }
  // A VARIANT_BOOL by reference (VT_BOOL|VT_BYREF), as an event's Cancel.
  static Variant BoolRef(VARIANT_BOOL* target);
  // A BSTR by reference (VT_BSTR|VT_BYREF): the callee may free *target and
  // store a new BSTR there.
  static Variant BstrRef(BSTR* target);
  // A record by reference (VT_RECORD|VT_BYREF), e.g. a settings record. Like
  // every by-reference variant it owns nothing: the caller keeps `data` and
  // `type` alive while it is used.
  static Variant RecordRef(void* data, IRecordInfo* type);
  // A deep copy of v / adopts v (which the caller no longer clears).
  static Variant Copy(const VARIANT& v);
  static Variant Attach(VARIANT v) noexcept;

  Variant(const Variant& o);
  Variant(Variant&& o) noexcept : v_(o.v_) {
    VariantInit(&o.v_);
  }
  Variant& operator=(Variant o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  ~Variant() {
    VariantClear(&v_);
  }

  const VARIANT& var() const {
    return v_;
  }
  // Clears and returns the slot, for an out parameter (a call's result).
  VARIANT* put() {
    VariantClear(&v_);
    return &v_;
  }
  // Gives the value up to the caller, who then owns it; leaves this empty.
  VARIANT Detach() noexcept {
    VARIANT d = v_;
    VariantInit(&v_);
    return d;
  }

 private:
  VARIANT* put_ref() {
    return &v_;
  }
  static Variant Reference(VARTYPE vt, void* target);
  VARIANT v_;
};

inline VariantView::VariantView(const Variant& v) : v_(&v.var()) {}

// A BSTR's text (null: empty).
inline Text FromBstr(BSTR b) {
  return Text(BstrView(b));
}
// Hands a new BSTR holding `text` out through a COM out parameter
// (E_POINTER for a null slot, E_OUTOFMEMORY).
HRESULT SetBstr(BSTR* out, TextView text) noexcept;

// Stores value into an out slot a caller handed over (pVarResult), freeing
// what the slot held; a null slot drops the value.
void SetResult(VARIANT* slot, Variant value);

// A record type this side describes itself: its GUID, name and size. The
// run time can create, copy and clear records of it as plain bytes (so only
// for records that hold no BSTR or object, unless `clear`/`copy` are given).
struct RecordType {
  GUID guid;
  Text name;
  ULONG size;
  void (*clear)(void* record) = nullptr;               // frees what a record owns
  void (*copy)(const void* from, void* to) = nullptr;  // deep copy into a cleared record
};
ComPtr<IRecordInfo> MakeRecordInfo(RecordType type);

// The exports of an in-process server, as a client finds them with
// GetProcAddress.
using PFN_DllGetClassObject = HRESULT(STDMETHODCALLTYPE*)(REFCLSID clsid, REFIID riid, void** ppv);
using PFN_DllCanUnloadNow = HRESULT(STDMETHODCALLTYPE*)();
using PFN_DllRegisterServer = HRESULT(STDMETHODCALLTYPE*)();
using PFN_DllUnregisterServer = HRESULT(STDMETHODCALLTYPE*)();

// ---- Errors across vtables ------------------------------------------------

// Records the error in the thread's error info and returns its HRESULT.
HRESULT SetErrorInfoFrom(const nelvik::RuntimeError& e) noexcept;
// Turns a failing HRESULT back into a RuntimeError: the thread's error info
// when it belongs to this HRESULT, else a number mapped from the HRESULT
// (member not found -> 438, no interface / type mismatch -> 13, invalid
// argument -> 5, out of memory -> 7, a 0x800A.... code -> its low word) with
// `description` when one is given.
[[noreturn]] void ThrowHResult(HRESULT hr, TextView description = {});
inline void ThrowIfFailed(HRESULT hr) {
  if (FAILED(hr)) ThrowHResult(hr);
}
// The error an Invoke reported through DISP_E_EXCEPTION: frees the texts
// the EXCEPINFO holds and raises.
[[noreturn]] void ThrowExcepInfo(EXCEPINFO& ex);
// Fills an EXCEPINFO from an error (the caller frees its texts).
void FillExcepInfo(EXCEPINFO* ex, HRESULT hr, const nelvik::RuntimeError& e) noexcept;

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
// error's HRESULT and description in *excepinfo (and the thread's error
// info); without an EXCEPINFO the error's HRESULT is returned.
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
    FillExcepInfo(excepinfo, hr, e);
    return DISP_E_EXCEPTION;
  }
}

// ---- Implementing objects -------------------------------------------------

namespace detail {
template <class I>
constexpr bool Implements(REFIID riid) {
  if (SameGuid(riid, IidOf<I>())) return true;
  if constexpr (std::is_same_v<I, IUnknown>) {
    return false;
  } else {
    return Implements<typename InterfaceInfo<I>::base>(riid);
  }
}
}  // namespace detail

// Reference counting and QueryInterface for a class implementing the listed
// interfaces (and their bases). IUnknown is the first interface's. Objects
// start with no references: create them with MakeCom().
template <class... Interfaces>
class ComObject : public Interfaces... {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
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
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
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

// ---- IDispatch helpers ------------------------------------------------------

// Name-to-DISPID table for GetIDsOfNames; names match without regard to case.
struct DispMember {
  const char16_t* name;
  DISPID id;
};
// One name's DISPID from a table; DISP_E_UNKNOWNNAME (id DISPID_UNKNOWN)
// when the table lacks it.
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
// GetIDsOfNames over a table: the first name is the member, later ones would
// be its parameters, which no member here takes by name
// (DISP_E_UNKNOWNNAME, their ids DISPID_UNKNOWN).
HRESULT LookupDispIds(const DispMember* table, size_t count, REFIID riid, LPOLESTR* names,
                      UINT cnames, DISPID* ids);
template <size_t N>
HRESULT LookupDispIds(const DispMember (&table)[N], REFIID riid, LPOLESTR* names, UINT cnames,
                      DISPID* ids) {
  return LookupDispIds(table, N, riid, names, cnames, ids);
}

// The arguments of an Invoke in the caller's order, first to last (DISPPARAMS
// holds them last to first). A property put's value, passed as the named
// argument DISPID_PROPERTYPUT, comes last, after the positional ones.
class DispArgs {
 public:
  explicit DispArgs(const DISPPARAMS* p) : p_(p) {}
  const DISPPARAMS* params() const { return p_; }
  uint32_t size() const { return p_ && p_->rgvarg ? p_->cArgs : 0; }
  // The i-th argument; an empty variant when there is none.
  VariantView operator[](uint32_t i) const;
  // An argument given and not left out (see VariantReader::missing).
  bool has(uint32_t i) const;
  // The value of a property put (error 450 when none).
  VariantView value() const;
  // Raises error 450 (wrong number of arguments) unless there are n.
  void Require(uint32_t n) const;
  // The i-th argument as an object of interface I; error 13 when it is
  // something else, an empty pointer for Nothing.
  template <class I>
  ComPtr<I> Object(uint32_t i) const {
    ComPtr<IUnknown> u = (*this)[i].ToUnknown();
    if (!u) return nullptr;
    ComPtr<I> out = QueryAs<I>(u.get());
    if (!out) nelvik::Raise(nelvik::kErrTypeMismatch);
    return out;
  }

 private:
  const DISPPARAMS* p_;
};

// DISP_E_NONAMEDARGS unless the named arguments are a property put's value;
// DISP_E_UNKNOWNINTERFACE unless riid is the null IID; E_INVALIDARG for
// counts the arrays do not back. S_OK when fine.
HRESULT CheckInvoke(REFIID riid, WORD flags, const DISPPARAMS* params);

// Raises error 450 (wrong number of arguments) unless params has n arguments.
inline void RequireArgs(const DISPPARAMS* params, uint32_t n) {
  DispArgs(params).Require(n);
}

// ---- Events through connection points -------------------------------------

// An events interface is a dispatch interface: a source calls its sinks'
// IDispatch::Invoke with an event's DISPID and arguments. On the receiving
// side it is described by a handler class:
//
//   struct ItemEvents {
//     static constexpr IID iid = ...;           // the events interface
//     virtual HRESULT Send(VARIANT_BOOL* cancel) = 0;
//     // Calls the handler for event `id`; an event it lacks is ignored.
//     static HRESULT Deliver(ItemEvents& handler, DISPID id, const DispArgs& args);
//   };

namespace detail {
// IDispatch for a sink of Events: Invoke hands each event to the handler
// Self::handler() returns (none: the event is ignored).
template <class Events, class Self>
class SinkDispatch : public ComObject<IDispatch> {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (!n) return E_POINTER;
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT count, LCID,
                                          DISPID* ids) override {
    for (UINT i = 0; ids && i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT*, EXCEPINFO* ex, UINT*) override {
    if (HRESULT hr = CheckInvoke(riid, flags, params); FAILED(hr)) return hr;
    return InvokeBoundary(ex, [&] {
      if (Events* h = static_cast<Self*>(this)->handler())
        ThrowIfFailed(Events::Deliver(*h, id, DispArgs(params)));
    });
  }

 private:
  void* QueryExtra(REFIID riid) override {
    return SameGuid(riid, Events::iid) ? static_cast<IDispatch*>(this) : nullptr;
  }
};
}  // namespace detail

// Receives the events of one interface for a handler: what an events field
// advises. Once disconnected, events are ignored (a source may still hold
// the sink a while after Unadvise). With `owner`, the sink keeps that object
// (the handler's COM object) alive for as long as a source holds the sink.
template <class Events>
class EventSink final : public detail::SinkDispatch<Events, EventSink<Events>> {
 public:
  explicit EventSink(Events* handler, ComPtr<IUnknown> owner = nullptr)
      : handler_(handler), owner_(std::move(owner)) {}
  void Disconnect() {
    handler_ = nullptr;
    owner_.reset();
  }
  Events* handler() const { return handler_; }

 private:
  Events* handler_;
  ComPtr<IUnknown> owner_;
};

// A COM object that is its own sink: a listener derives from it, implements
// the handlers of Events, and is advised with Advise().
template <class Events>
class EventListener : public detail::SinkDispatch<Events, EventListener<Events>>, public Events {
 public:
  Events* handler() { return this; }
};

// Finds source's connection point for `events` and advises sink there
// (CONNECT_E_NOCONNECTION when the source has no such point), and the reverse.
HRESULT Advise(IUnknown* source, REFIID events, IUnknown* sink, DWORD* cookie);
HRESULT Unadvise(IUnknown* source, REFIID events, DWORD cookie);

// One outgoing interface of a source object, embedded in it: it shares the
// object's lifetime (AddRef and Release go to the object) and is handed out
// by the object's IConnectionPointContainer::FindConnectionPoint.
class ConnectionPoint final : public IConnectionPoint {
 public:
  ConnectionPoint(IConnectionPointContainer* container, const IID& events)
      : container_(container), events_(events) {}
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return container_->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return container_->Release(); }
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override;
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** out) override;
  // Asks the sink for the events interface and keeps that reference until
  // Unadvise (CONNECT_E_CANNOTCONNECT when it has none, or after Close).
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** out) override;

  const IID& events() const { return events_; }
  // Raises event `id` with `args` (first to last) at each sink advised when
  // it starts (one unadvised meanwhile is skipped). The first failure stops
  // the event and is returned, with its error in the thread's error info, so
  // a sink's error reaches whoever raised it.
  HRESULT Fire(DISPID id, std::initializer_list<Variant> args = {});
  size_t size() const { return sinks_.size(); }
  // Drops every sink and takes no more (the source is shutting down).
  void Close();

 private:
  struct Entry {
    DWORD cookie;
    ComPtr<IDispatch> sink;
  };
  bool Contains(DWORD cookie) const;
  IConnectionPointContainer* container_;
  IID events_;
  std::vector<Entry> sinks_;
  DWORD last_cookie_ = 0;
  bool closed_ = false;
};

// IConnectionPointContainer's two methods over the points a source embeds.
HRESULT FindConnectionPointIn(std::initializer_list<ConnectionPoint*> points, REFIID riid,
                              IConnectionPoint** out);
HRESULT EnumConnectionPointsOf(std::initializer_list<ConnectionPoint*> points,
                               IEnumConnectionPoints** out);

// A field that holds an event source and listens to it on behalf of its
// owner ("WithEvents"): storing a new object stops the old one's events and
// starts the new one's; clearing stops them. The owner is the handler; it
// must outlive the field (a member of it does).
template <class T, class Events>
class EventField {
 public:
  explicit EventField(Events* handler) : handler_(handler) {}
  EventField(const EventField&) = delete;
  EventField& operator=(const EventField&) = delete;
  ~EventField() { Clear(); }

  // Raises error 459 when obj raises no events of this kind; the field is
  // then cleared, as the old object's events were already stopped.
  void Set(ComPtr<T> obj) {
    Clear();
    if (!obj) return;
    ComPtr<IConnectionPointContainer> container = obj.template As<IConnectionPointContainer>();
    ComPtr<IConnectionPoint> point;
    if (container) container->FindConnectionPoint(Events::iid, point.put());
    auto sink = MakeCom<EventSink<Events>>(handler_);
    DWORD cookie = 0;
    if (!point || FAILED(point->Advise(static_cast<IDispatch*>(sink.get()), &cookie))) {
      sink->Disconnect();
      nelvik::Raise(459, u"Object or class does not support the set of events");
    }
    obj_ = std::move(obj);
    point_ = std::move(point);
    sink_ = std::move(sink);
    cookie_ = cookie;
  }
  void Clear() noexcept {
    if (point_) point_->Unadvise(cookie_);
    if (sink_) sink_->Disconnect();
    point_.reset();
    sink_.reset();
    obj_.reset();
    cookie_ = 0;
  }
  T* get() const { return obj_.get(); }
  T* operator->() const { return obj_.get(); }
  const ComPtr<T>& ptr() const { return obj_; }
  explicit operator bool() const { return static_cast<bool>(obj_); }

 private:
  Events* handler_;
  ComPtr<T> obj_;
  ComPtr<IConnectionPoint> point_;
  ComPtr<EventSink<Events>> sink_;
  DWORD cookie_ = 0;
};

}  // namespace win

namespace nelvik {

// Late binding, as the Basic run time does it: the member is looked up by
// name through the object's IDispatch::GetIDsOfNames and called through
// Invoke (arguments first to last here; they go to the object last to
// first); a name the object lacks raises error 438, an object without
// IDispatch raises 438 too, a null object raises 91.
win::Variant GetProperty(win::IUnknown* obj, TextView name);
// A property read with arguments (an indexed property such as a
// collection's Item), or a method whose result is wanted: invoked as both,
// the way `x = obj.Name(args)` is.
win::Variant GetProperty(win::IUnknown* obj, TextView name, std::vector<win::Variant> args);
void PutProperty(win::IUnknown* obj, TextView name, win::Variant value);
// Property put by reference (Set obj.Name = value), for object values.
void PutPropertyRef(win::IUnknown* obj, TextView name, win::Variant value);
win::Variant CallMethod(win::IUnknown* obj, TextView name, std::vector<win::Variant> args = {});
// The same through `disp` itself rather than the object's IDispatch: for a
// dual interface whose IDispatch answers for that interface alone (a
// ribbon's callbacks come through IRibbonExtensibility's).
win::Variant CallMethodOn(win::IDispatch* disp, TextView name, std::vector<win::Variant> args = {});

}  // namespace nelvik
