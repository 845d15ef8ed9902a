#include "platform/com.h"

#include <gtest/gtest.h>

namespace win {
namespace {

using nelvik::RuntimeError;

TEST(Guid, ParsesAndPrintsTheRegistryForm) {
  constexpr GUID g = MakeGuid("{49D63657-1AA6-49BE-9B1D-4759284BFF24}");
  static_assert(g.Data1 == 0x49D63657 && g.Data4[7] == 0x24);
  EXPECT_EQ(GuidToString(g), "{49D63657-1AA6-49BE-9B1D-4759284BFF24}");
  GUID back;
  ASSERT_TRUE(GuidFromString("{49d63657-1aa6-49be-9b1d-4759284bff24}", &back));
  EXPECT_EQ(back, g);
  EXPECT_FALSE(GuidFromString("{49D63657-1AA6-49BE-9B1D-4759284BFF2}", &back));
}

TEST(Variant, CoercesTheWayBasicDoes) {
  EXPECT_EQ(Variant(int32_t{-1}).ToI2(), -1);
  EXPECT_EQ(Variant(u" 42 ").ToI2(), 42);
  EXPECT_EQ(Variant(int32_t{7}).ToText(), u"7");
  EXPECT_EQ(Variant::Bool(true).ToI4(), -1);
  EXPECT_TRUE(Variant(u"True").ToBool());
  try {
    Variant(int32_t{40000}).ToI2();
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), 6);
  }
  for (const char16_t* bad : {u"", u"abc", u"1x"}) {
    try {
      Variant(bad).ToI2();
      FAIL() << "accepted " << nelvik::ToUtf8(bad);
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.number(), 13);
    }
  }
  Variant target(int16_t{0});
  Variant ref = Variant::ByRef(&target);
  target = Variant(int16_t{5});
  EXPECT_EQ(ref.ToI2(), 5);
}

struct IThing : IDispatch {
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{11111111-2222-3333-4444-555555555555}");
  virtual HRESULT Fail(int32_t number) = 0;
};

class Thing : public ComObject<IThing> {
 public:
  explicit Thing(int* alive) : alive_(alive) { ++*alive_; }
  ~Thing() override { --*alive_; }
  HRESULT Fail(int32_t number) override {
    return ComBoundary([&] { nelvik::Raise(number, u"it broke"); });
  }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, DWORD, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const char16_t* name, DISPID* id) override {
    static const DispMember members[] = {{u"Value", 1}, {u"Broken", 2}};
    return LookupDispId(members, name, id);
  }
  HRESULT Invoke(DISPID id, uint16_t flags, DISPPARAMS* p, Variant* result, EXCEPINFO* ex) override {
    return InvokeBoundary(ex, [&]() -> HRESULT {
      if (id == 1 && (flags & DISPATCH_PROPERTYPUT)) {
        RequireArgs(p, 1);
        value_ = p->rgvarg[0].ToI4();
      } else if (id == 1) {
        *result = Variant(value_);
      } else if (id == 2) {
        nelvik::Raise(75);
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
    EXPECT_TRUE(SameObject(d.get(), t.get()));
    EXPECT_FALSE(t.As<IEventSource>());
    EXPECT_EQ(alive, 1);
  }
  EXPECT_EQ(alive, 0);
}

TEST(Com, ErrorsCrossTheVtableAsHResultsAndComeBackWhole) {
  int alive = 0;
  ComPtr<IThing> t = MakeCom<Thing>(&alive);
  HRESULT hr = t->Fail(9);
  EXPECT_EQ(static_cast<uint32_t>(hr), 0x800A0009u);
  try {
    ThrowIfFailed(hr);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.number(), 9);
    EXPECT_EQ(e.description(), u"it broke");
  }
}

TEST(Com, LateBoundCallsByName) {
  int alive = 0;
  ComPtr<IThing> t = MakeCom<Thing>(&alive);
  nelvik::PutProperty(t.get(), u"value", Variant(int32_t{12}));
  EXPECT_EQ(nelvik::GetProperty(t.get(), u"VALUE").ToI4(), 12);
  auto number_of = [&](auto f) {
    try {
      f();
    } catch (const RuntimeError& e) {
      return e.number();
    }
    return 0;
  };
  EXPECT_EQ(number_of([&] { nelvik::GetProperty(t.get(), u"Picture"); }), 438);
  EXPECT_EQ(number_of([&] { nelvik::GetProperty(t.get(), u"Broken"); }), 75);
  EXPECT_EQ(number_of([&] { nelvik::GetProperty(nullptr, u"Value"); }), 91);
}

}  // namespace
}  // namespace win
