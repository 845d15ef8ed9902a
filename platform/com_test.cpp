/*
 * Exercises the COM layer from the bottom up: binary layout and GUIDs, then conversion and
 * ownership in Variant, then calls through a dispatch object, then events over connection points.
 * Thing is a small IDispatch object whose members store a value, raise an error or subtract, so a
 * test can follow a call through Invoke and its error boundary and back into a RuntimeError.
 * Source and Pinged are the two ends of an event: Source fires through its connection point,
 * PingEvents::Deliver unpacks the arguments, and Pinged records what it heard. The int that counts
 * live Things must outlive them, because their destructors write to it.
 */
#include "platform/com.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace win {
namespace {

using nelvik::RuntimeError;

// Returns 0 when f does not throw, so expecting a non-zero number also proves that an error was
// raised. Exceptions of other types pass through and fail the test.
int32_t NumberOf(const auto& f) {
  try {
    f();
  } catch (const RuntimeError& e) {
    return e.number();
  }
  return 0;
}

// The layout a caller on the other side of a vtable relies on.
static_assert(sizeof(OLECHAR) == 2);
// Eight bytes of tag and reserved words, then a union whose largest member is a record's two
// pointers: 16 bytes with 4-byte pointers, 24 with 8-byte ones.
static_assert(sizeof(VARIANT) == 8 + 2 * sizeof(void*));
static_assert(offsetof(VARIANT, vt) == 0 && offsetof(VARIANT, lVal) == 8 &&
              offsetof(VARIANT, pRecInfo) == 8 + sizeof(void*));
// Equal size leaves the wrapper no room for a vtable pointer or extra state.
static_assert(sizeof(Variant) == sizeof(VARIANT));
// The by-reference and array bits lie above the plain type numbers, so they can be combined with
// them: a Boolean by reference is 0x400B.
static_assert(VT_BOOL == 11 && VT_BYREF == 0x4000 && VT_RECORD == 36 && VT_ARRAY == 0x2000);
// HRESULT is signed, so failure codes are negative and must be cast before comparing them with an
// unsigned literal.
static_assert(DISPID_PROPERTYPUT == -3 && static_cast<uint32_t>(DISP_E_EXCEPTION) == 0x80020009u);
static_assert(offsetof(DISPPARAMS, cArgs) == 2 * sizeof(void*));

TEST(Guid, ParsesAndPrintsTheRegistryForm) {
  constexpr GUID g = MakeGuid("{49D63657-1AA6-49BE-9B1D-4759284BFF24}");
  static_assert(g.Data1 == 0x49D63657 && g.Data4[7] == 0x24);
  EXPECT_EQ(GuidToString(g), "{49D63657-1AA6-49BE-9B1D-4759284BFF24}");
  GUID back;
  ASSERT_TRUE(GuidFromString("{49d63657-1aa6-49be-9b1d-4759284bff24}", &back));
  EXPECT_EQ(back, g);
  // One hex digit short, so the text is refused rather than padded.
  EXPECT_FALSE(GuidFromString("{49D63657-1AA6-49BE-9B1D-4759284BFF2}", &back));
}

TEST(Variant, CoercesTheWayBasicDoes) {
  EXPECT_EQ(Variant(int32_t{-1}).ToI2(), -1);
  EXPECT_EQ(Variant(u" 42 ").ToI2(), 42);
  EXPECT_EQ(Variant(int32_t{7}).ToText(), u"7");
  // True is stored as -1, all bits set, so it converts to -1 and not to 1.
  EXPECT_EQ(Variant::Bool(true).ToI4(), -1);
  EXPECT_EQ(Variant::Bool(false).ToText(), u"False");
  EXPECT_TRUE(Variant(u"True").ToBool());
  // 40000 is above 32767, the largest 16-bit value, so the result is error 6 and not a wrapped
  // number.
  EXPECT_EQ(NumberOf([] { Variant(int32_t{40000}).ToI2(); }), 6);
  // The text must be a number as a whole: "1x" is a type mismatch, not 1.
  for (const char16_t* bad : {u"", u"abc", u"1x"})
    EXPECT_EQ(NumberOf([&] { Variant(bad).ToI2(); }), 13) << nelvik::ToUtf8(bad);
  EXPECT_EQ(NumberOf([] { Variant::Null().ToText(); }), 13);
  EXPECT_EQ(NumberOf([] { Variant(int32_t{1}).ToDispatch(); }), 13);

  // Doubles round half to even, as Basic's conversions do.
  VARIANT d;
  VariantInit(&d);
  d.vt = VT_R8;
  d.dblVal = 2.5;
  // Both halves are needed. Rounding 2.5 up would give 3 and fail here; truncating would pass here
  // but turn 3.5 into 3 and fail below.
  EXPECT_EQ(VariantView(d).ToI4(), 2);
  d.dblVal = 3.5;
  EXPECT_EQ(VariantView(d).ToI4(), 4);

  // References are read through: to a whole variant, or to a plain value.
  Variant target(int16_t{0});
  Variant ref = Variant::ByRef(&target);
  // The reference was made while target held a 16-bit zero. Reading 5 through it afterwards shows
  // that it points at target and is not a snapshot.
  target = Variant(u"5");
  EXPECT_EQ(ref.ToI2(), 5);
  EXPECT_EQ(ref.value_type(), VT_BSTR);
  VARIANT_BOOL flag = VARIANT_TRUE;
  Variant flag_ref = Variant::BoolRef(&flag);
  // vt() keeps the by-reference bit, whereas value_type() reports the type of what is referred to.
  EXPECT_EQ(flag_ref.vt(), VT_BOOL | VT_BYREF);
  EXPECT_TRUE(flag_ref.ToBool());
  *flag_ref.bool_ref() = VARIANT_FALSE;
  EXPECT_EQ(flag, VARIANT_FALSE);
  // target holds text and not a reference to a Boolean, so there is no flag to hand out.
  EXPECT_EQ(NumberOf([&] { target.bool_ref(); }), 13);

  // An optional argument left out, as Automation callers leave it out.
  VARIANT left_out;
  VariantInit(&left_out);
  EXPECT_TRUE(VariantView(left_out).missing());
  left_out.vt = VT_ERROR;
  left_out.scode = DISP_E_PARAMNOTFOUND;
  EXPECT_TRUE(VariantView(left_out).missing());
  left_out.scode = E_FAIL;  // an error value given on purpose
  EXPECT_FALSE(VariantView(left_out).missing());
  EXPECT_FALSE(Variant(int32_t{0}).missing());
}

TEST(Variant, OwnsItsTextAndCopiesDeeply) {
  Variant a(u"hello");
  ASSERT_EQ(a.vt(), VT_BSTR);
  // The length counts 16-bit units, not bytes, and leaves out the terminator.
  EXPECT_EQ(SysStringLen(a.var().bstrVal), 5u);
  Variant b = a;
  // Each variant frees its own BSTR, so sharing one pointer between a and b would free it twice.
  EXPECT_NE(b.var().bstrVal, a.var().bstrVal);
  EXPECT_EQ(b.ToText(), u"hello");
  // A detached value belongs to whoever took it.
  VARIANT raw = b.Detach();
  EXPECT_EQ(b.vt(), VT_EMPTY);
  // raw is a plain VARIANT with no destructor, so the detached text has to be freed by hand.
  EXPECT_EQ(VariantClear(&raw), S_OK);
  EXPECT_EQ(raw.vt, VT_EMPTY);
  // A tag the run time does not know is refused, not guessed at.
  raw.vt = 0x0FFF;
  EXPECT_EQ(VariantClear(&raw), DISP_E_BADVARTYPE);
  // A result slot is cleared before it takes the new value.
  VARIANT slot;
  VariantInit(&slot);
  // The slot must be initialised before this call, because clearing it acts on whatever its tag
  // says it holds.
  SetResult(&slot, Variant(u"first"));
  SetResult(&slot, Variant(u"second"));
  EXPECT_EQ(VariantView(slot).ToText(), u"second");
  VariantClear(&slot);
}

TEST(Variant, ArraysOfTextsAreCopiedAndFreedWithTheirElements) {
  // Lower bound 1 and two elements give indices 1 and 2, while the raw data pointer still counts
  // from 0.
  SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 1, 2);
  ASSERT_NE(a, nullptr);
  void* data = nullptr;
  // Access locks the array until the matching unaccess call.
  ASSERT_EQ(SafeArrayAccessData(a, &data), S_OK);
  // release() hands the string to the array, which frees its elements when it is destroyed.
  // Keeping ownership in the temporary would leave a dangling pointer here.
  static_cast<BSTR*>(data)[0] = unique_bstr(u"one").release();
  static_cast<BSTR*>(data)[1] = unique_bstr(u"two").release();
  // A locked array cannot go.
  EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
  SafeArrayUnaccessData(a);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = a;
  // Attach takes the array over, so the test must not destroy it itself from here on.
  Variant owner = Variant::Attach(v);
  Variant copy = owner;
  ASSERT_NE(copy.var().parray, a);
  LONG lo = 0, hi = 0;
  SafeArrayGetLBound(copy.var().parray, 1, &lo);
  SafeArrayGetUBound(copy.var().parray, 1, &hi);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 2);
  BSTR* copied = static_cast<BSTR*>(copy.var().parray->pvData);
  EXPECT_EQ(BstrView(copied[1]), u"two");
  // Separate arrays are not enough: were the strings shared, each array would free them.
  EXPECT_NE(copied[1], static_cast<BSTR*>(a->pvData)[1]);
}

TEST(Variant, RecordsByReferenceCarryTheirType) {
  constexpr GUID kType = MakeGuid("{67F48D90-D26D-44A6-9D85-36308E3D8D4F}");
  struct Pair {
    int32_t a, b;
  } data{1, 2};
  ComPtr<IRecordInfo> info = MakeRecordInfo({kType, u"Pair", sizeof(Pair)});
  // The variant refers to data in place, so data must outlive it.
  Variant r = Variant::RecordRef(&data, info.get());
  EXPECT_EQ(r.vt(), VT_RECORD | VT_BYREF);
  EXPECT_EQ(r.record(), &data);
  EXPECT_EQ(r.record_type(), kType);
  // A by-value copy owns a record of its own.
  Variant by_value = Variant::Attach([&] {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_RECORD;
    v.pRecInfo = info.get();
    // Clearing a record variant releases its type description. Without this reference of its own,
    // the variant would give back the one that info holds.
    info->AddRef();
    // Allocates a new record and copies data into it; the variant that holds it frees it through
    // the same IRecordInfo.
    info->RecordCreateCopy(&data, &v.pvRecord);
    return v;
  }());
  Variant second = by_value;
  ASSERT_NE(second.record(), by_value.record());
  EXPECT_EQ(static_cast<Pair*>(second.record())->b, 2);
  // Asking a variant without a record for its type gives a default GUID and raises nothing.
  EXPECT_EQ(Variant(int32_t{1}).record_type(), GUID{});
}

// ---- Objects, dispatch and late binding -------------------------------------

struct IThing : IDispatch {
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{11111111-2222-3333-4444-555555555555}");
  virtual HRESULT STDMETHODCALLTYPE Fail(int32_t number) = 0;
};

// Value (get/put), Broken (raises 75), Diff(a, b) = a - b. Put requires the
// value as the named DISPID_PROPERTYPUT argument, as system servers do.
class Thing : public ComObject<IThing> {
 public:
  explicit Thing(int* alive) : alive_(alive) { ++*alive_; }
  ~Thing() override { --*alive_; }
  HRESULT STDMETHODCALLTYPE Fail(int32_t number) override {
    // Exceptions must not cross a vtable call, so the boundary turns the raised error into a
    // failing HRESULT.
    return ComBoundary([&] { nelvik::Raise(number, u"it broke"); });
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override {
    // These numbers are the ones Invoke branches on, so the two must change together.
    static const DispMember members[] = {{u"Value", 1}, {u"Broken", 2}, {u"Diff", 3}};
    return LookupDispIds(members, riid, names, count, ids);
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* p,
                                   VARIANT* result, EXCEPINFO* ex, UINT*) override {
    // Bad parameters are refused here with a plain HRESULT, before any member runs and without
    // touching the EXCEPINFO.
    if (HRESULT hr = CheckInvoke(riid, flags, p); FAILED(hr)) return hr;
    return InvokeBoundary(ex, [&]() -> HRESULT {
      DispArgs args(p);
      // Put and get share id 1 and differ only in the flags, so the put has to be tested first;
      // otherwise a put would be answered as a get.
      if (id == 1 && (flags & DISPATCH_PROPERTYPUT)) {
        if (p->cNamedArgs != 1) return DISP_E_PARAMNOTFOUND;
        args.Require(1);
        // A failed conversion throws before the assignment, so a bad put leaves the old value in
        // place.
        value_ = args.value().ToI4();
      } else if (id == 1) {
        SetResult(result, Variant(value_));
      } else if (id == 2) {
        nelvik::Raise(75, u"no such path");
      } else if (id == 3) {
        args.Require(2);
        // Subtraction depends on order, so a mix-up of the reversed argument array would show: 10
        // and 3 must give 7, not -7.
        SetResult(result, Variant(args[0].ToI4() - args[1].ToI4()));
      } else {
        return DISP_E_MEMBERNOTFOUND;
      }
      return S_OK;
    });
  }

 private:
  int* alive_;
  int32_t value_ = 0;
};

TEST(Com, ReferenceCountingAndQueryInterface) {
  int alive = 0;
  {
    ComPtr<IThing> t = MakeCom<Thing>(&alive);
    ComPtr<IDispatch> d = t.As<IDispatch>();
    ComPtr<IUnknown> u = t.As<IUnknown>();
    ASSERT_TRUE(d && u);
    // Compares identity across interface types, where the raw pointers themselves may differ.
    EXPECT_TRUE(SameObject(d.get(), t.get()));
    EXPECT_FALSE(t.As<IConnectionPointContainer>());
    // A variant holds a reference of its own.
    Variant held{ComPtr<IDispatch>(d)};
    t.reset();
    d.reset();
    u.reset();
    // The three pointers are gone, so only the reference in held keeps the object alive. It goes
    // at the closing brace, before the count is checked again.
    EXPECT_EQ(alive, 1);
    EXPECT_TRUE(held.ToDispatch());
  }
  EXPECT_EQ(alive, 0);
}

TEST(Com, ErrorsCrossTheVtableAsHResultsAndComeBackWhole) {
  int alive = 0;
  ComPtr<IThing> t = MakeCom<Thing>(&alive);
  HRESULT hr = t->Fail(9);
  // The error number sits in the low 16 bits: 0x800A0000 plus 9.
  EXPECT_EQ(static_cast<uint32_t>(hr), 0x800A0009u);
  try {
    // An HRESULT has room for the number only, so the description must have travelled beside it.
    ThrowIfFailed(hr);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), 9);
    EXPECT_EQ(e.description(), u"it broke");
  }
}

TEST(Com, InvokeReportsErrorsInTheExcepInfo) {
  int alive = 0;
  ComPtr<IThing> t = MakeCom<Thing>(&alive);
  EXCEPINFO ex{};
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  Variant result;
  ASSERT_EQ(t->Invoke(2, kNullIid, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, result.put(), &ex,
                      nullptr),
            DISP_E_EXCEPTION);
  // 0x4B is 75, the number that Broken raises.
  EXPECT_EQ(static_cast<uint32_t>(ex.scode), 0x800A004Bu);
  EXPECT_EQ(BstrView(ex.bstrDescription), u"no such path");
  // Rethrowing also frees the strings in ex, so the description has to be read before this.
  EXPECT_EQ(NumberOf([&] { ThrowExcepInfo(ex); }), 75);
  EXPECT_EQ(ex.bstrDescription, nullptr);  // freed on the way
  // Named arguments other than a put's value, a non-null IID and counts no
  // array backs are refused before the member runs.
  DISPID named = 7;
  Variant arg(int32_t{1});
  // A bitwise copy that arg still owns; raw must not be cleared.
  VARIANT raw = arg.var();
  struct Case {
    DISPPARAMS params;
    // A reference, so each row must name an IID constant that outlives the table.
    REFIID riid;
    HRESULT hr;
  };
  // In order: a named argument that is not a put's value, a foreign IID, two arguments with no
  // array, one name with no array, and more names than arguments.
  const Case refused[] = {
      {{&raw, &named, 1, 1}, kNullIid, DISP_E_NONAMEDARGS},
      {{nullptr, nullptr, 0, 0}, IThing::iid, DISP_E_UNKNOWNINTERFACE},
      {{nullptr, nullptr, 2, 0}, kNullIid, E_INVALIDARG},
      {{&raw, nullptr, 1, 1}, kNullIid, E_INVALIDARG},
      {{&raw, &named, 1, 2}, kNullIid, E_INVALIDARG},
  };
  for (const Case& c : refused) {
    DISPPARAMS p = c.params;
    EXPECT_EQ(t->Invoke(3, c.riid, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr), c.hr);
  }
}

TEST(Com, LateBoundCallsByName) {
  int alive = 0;
  ComPtr<IThing> t = MakeCom<Thing>(&alive);
  // The helper must pass the value as the named put argument, since Thing refuses a put without
  // exactly one. The lower-case name also shows that lookup ignores case.
  nelvik::PutProperty(t.get(), u"value", Variant(int32_t{12}));
  EXPECT_EQ(nelvik::GetProperty(t.get(), u"VALUE").ToI4(), 12);
  // Arguments reach the object last to first and come out in order.
  EXPECT_EQ(
      nelvik::CallMethod(t.get(), u"Diff", {Variant(int32_t{10}), Variant(int32_t{3})}).ToI4(), 7);
  EXPECT_EQ(NumberOf([&] { nelvik::GetProperty(t.get(), u"Picture"); }), 438);
  EXPECT_EQ(NumberOf([&] { nelvik::GetProperty(t.get(), u"Broken"); }), 75);
  // The object itself raises this, in Require(2), and the number survives the trip through the
  // EXCEPINFO.
  EXPECT_EQ(NumberOf([&] { nelvik::CallMethod(t.get(), u"Diff", {Variant(int32_t{1})}); }), 450);
  EXPECT_EQ(NumberOf([&] { nelvik::GetProperty(nullptr, u"Value"); }), 91);
  // Only the first name is the member; parameter names are not known.
  LPOLESTR names[] = {const_cast<LPOLESTR>(AsOle(u"Diff")), const_cast<LPOLESTR>(AsOle(u"a"))};
  DISPID ids[2] = {0, 0};
  // One unknown name fails the whole call, yet every id is still filled in: 3 for the member and
  // DISPID_UNKNOWN for the other.
  EXPECT_EQ(t->GetIDsOfNames(kNullIid, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 3);
  EXPECT_EQ(ids[1], DISPID_UNKNOWN);
}

// ---- Events -----------------------------------------------------------------

struct PingEvents {
  static constexpr IID iid = MakeGuid("{0B6C1E2A-9D34-4F58-8A71-3E2D5C6B7A80}");
  static constexpr DISPID dispidPing = 5;
  virtual HRESULT Ping(const Text& what, VARIANT_BOOL* cancel) = 0;
  // Turns a raw dispatch call into a typed one. Ids it does not know succeed quietly, so a source
  // may raise further events without failing its listeners.
  static HRESULT Deliver(PingEvents& h, DISPID id, const DispArgs& a) {
    if (id != dispidPing) return S_OK;
    a.Require(2);
    // The flag is passed on as the caller's own pointer, so what the listener writes reaches the
    // source.
    return h.Ping(a[0].ToText(), a[1].bool_ref());
  }

 protected:
  // Protected and not virtual: a handler cannot be deleted through this interface, so its lifetime
  // stays with whoever made it.
  ~PingEvents() = default;
};

class Source : public ComObject<IConnectionPointContainer> {
 public:
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** out) override {
    return EnumConnectionPointsOf({&point}, out);
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    return FindConnectionPointIn({&point}, riid, out);
  }
  // Raises Ping; the cancel flag as the listeners left it, or the error.
  bool Ping(const Text& what) {
    VARIANT_BOOL cancel = VARIANT_FALSE;
    // The listeners write to the local flag through the reference, so it must stay in scope until
    // Fire returns.
    ThrowIfFailed(point.Fire(PingEvents::dispidPing, {Variant(what), Variant::BoolRef(&cancel)}));
    // Uses only the local: a listener may have dropped the last reference, so no member may be
    // touched after Fire. VARIANT_TRUE is -1, hence the comparison with zero.
    return cancel != 0;
  }
  ConnectionPoint point{this, PingEvents::iid};
};

struct Pinged : PingEvents {
  HRESULT Ping(const Text& what, VARIANT_BOOL* cancel) override {
    return ComBoundary([&] {
      // Recorded before anything can throw, so an event that ends in an error still shows up in
      // heard.
      heard += what + u";";
      if (what == u"bad") nelvik::Raise(5, u"bad ping");
      // Written only to set it; on other events the flag keeps what an earlier listener left
      // there.
      if (what == u"stop") *cancel = VARIANT_TRUE;
      if (what == u"drop" && drop) drop->Clear();
    });
  }
  Text heard;
  // Borrowed, and may be null. When set, "drop" clears that field in the middle of the event.
  EventField<Source, PingEvents>* drop = nullptr;
};

TEST(Events, AFieldListensToTheObjectItHoldsOnly) {
  auto first = MakeCom<Source>();
  auto second = MakeCom<Source>();
  Pinged handler;
  {
    // The inner block ends the field while second is still alive, so its disconnection can be
    // checked afterwards.
    EventField<Source, PingEvents> field(&handler);
    field.Set(first);
    EXPECT_EQ(first->point.size(), 1u);
    EXPECT_FALSE(first->Ping(u"a"));
    EXPECT_TRUE(first->Ping(u"stop"));  // the by-reference Cancel comes back
    field.Set(second);                  // stops the first object's events
    EXPECT_EQ(first->point.size(), 0u);
    first->Ping(u"unheard");
    second->Ping(u"b");
    // A listener's error reaches whoever raised the event, whole.
    try {
      second->Ping(u"bad");
      FAIL();
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.number(), 5);
      EXPECT_EQ(e.description(), u"bad ping");
    }
  }
  EXPECT_EQ(second->point.size(), 0u);  // the field's end unadvised
  EXPECT_EQ(handler.heard, u"a;stop;b;bad;");
}

TEST(Events, ConnectionPointsFollowTheProtocol) {
  auto source = MakeCom<Source>();
  Pinged handler;
  // Typed on IUnknown, so the compiler accepts any object and the check for events falls to run
  // time.
  EventField<IUnknown, PingEvents> wrong_kind(&handler);
  // An object without the events interface: error 459, the field empty.
  int alive = 0;
  EXPECT_EQ(NumberOf([&] { wrong_kind.Set(MakeCom<Thing>(&alive).As<IUnknown>()); }), 459);
  EXPECT_FALSE(wrong_kind);

  ComPtr<IConnectionPoint> point;
  EXPECT_EQ(source->FindConnectionPoint(IThing::iid, point.put()), CONNECT_E_NOCONNECTION);
  ComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(source->EnumConnectionPoints(points.put()), S_OK);
  IConnectionPoint* listed[2] = {};
  ULONG listed_count = 0;
  // Two were asked for and one exists. S_FALSE is still a success code, so the count tells how
  // many entries are valid.
  EXPECT_EQ(points->Next(2, listed, &listed_count), S_FALSE);
  ASSERT_EQ(listed_count, 1u);
  IID listed_iid{};
  listed[0]->GetConnectionInterface(&listed_iid);
  EXPECT_EQ(listed_iid, PingEvents::iid);
  // Next hands out a reference with each raw pointer, and the caller must release it.
  listed[0]->Release();
  ASSERT_EQ(source->FindConnectionPoint(PingEvents::iid, point.put()), S_OK);
  ComPtr<IConnectionPointContainer> back;
  ASSERT_EQ(point->GetConnectionPointContainer(back.put()), S_OK);
  EXPECT_TRUE(SameObject(back.get(), source.get()));
  // A sink must answer for the events interface.
  DWORD cookie = 0;
  // Thing does implement IDispatch, so this shows that IDispatch alone does not make a sink.
  EXPECT_EQ(point->Advise(MakeCom<Thing>(&alive).get(), &cookie), CONNECT_E_CANNOTCONNECT);
  auto sink = MakeCom<EventSink<PingEvents>>(&handler);
  ASSERT_EQ(point->Advise(static_cast<IDispatch*>(sink.get()), &cookie), S_OK);
  ComPtr<IEnumConnections> all;
  ASSERT_EQ(point->EnumConnections(all.put()), S_OK);
  CONNECTDATA got[2] = {};
  ULONG fetched = 0;
  EXPECT_EQ(all->Next(2, got, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(got[0].dwCookie, cookie);
  got[0].pUnk->Release();
  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  // The cookie was used up by the first call, so a second one finds no connection.
  EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  // A closed point takes no one.
  source->point.Close();
  EXPECT_EQ(point->Advise(static_cast<IDispatch*>(sink.get()), &cookie), CONNECT_E_CANNOTCONNECT);
}

TEST(Events, AListenerDroppedDuringAnEventHearsNoMore) {
  auto source = MakeCom<Source>();
  Pinged a, b;
  EventField<Source, PingEvents> fa(&a), fb(&b);
  a.drop = &fb;
  fa.Set(source);
  // Connected after fa, which puts b behind a in the order of delivery; the test depends on that.
  fb.Set(source);
  source->Ping(u"drop");  // a, called first, stops b's events before b's turn
  source->Ping(u"after");
  EXPECT_EQ(a.heard, u"drop;after;");
  EXPECT_EQ(b.heard, u"");

  // A listener may drop the last reference to the source during its event;
  // the others still hear it.
  Pinged c;
  auto bare = MakeCom<EventSink<PingEvents>>(&c);  // holds nothing of the source
  DWORD cookie = 0;
  ASSERT_EQ(Advise(source.get(), PingEvents::iid, static_cast<IDispatch*>(bare.get()), &cookie),
            S_OK);
  // Deliberately holds no reference, since an owning pointer here would keep the source alive and
  // defeat the test.
  Source* raw = source.get();
  source.reset();  // fa's is now the last reference
  a.drop = &fa;
  // Listeners are a, then c. Clearing fa releases the last reference while the event is under way,
  // so the source must survive until c is served. raw must not be used after this call.
  raw->Ping(u"drop");
  EXPECT_FALSE(fa);
  EXPECT_EQ(c.heard, u"drop;");
}

}  // namespace
}  // namespace win
