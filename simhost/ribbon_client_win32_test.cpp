// The Windows test client's check of a ribbon customization: what a ribbon
// client refuses, against a callback table that knows two names.
#include <gtest/gtest.h>

#include "simhost/ribbon_client.h"

namespace nelvik::simhost {
namespace {

// Runs CheckCustomUI over small ribbon documents and compares the problems it reports with those
// each case expects. The ui helper wraps an inner fragment in a customUI document with a chosen
// namespace, and this object supplies the callback names such a document may refer to. Only Loaded
// and Pressed resolve, so the misspelt Pressd has to come back as a problem.
class Callbacks final : public win::ComObject<win::IDispatch> {
 public:
  win::HRESULT STDMETHODCALLTYPE GetTypeInfoCount(win::UINT* n) override {
    *n = 0;
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE GetTypeInfo(win::UINT, win::LCID, win::ITypeInfo**) override {
    return win::E_NOTIMPL;
  }
  win::HRESULT STDMETHODCALLTYPE GetIDsOfNames(win::REFIID riid, win::LPOLESTR* names,
                                               win::UINT count, win::LCID,
                                               win::DISPID* ids) override {
    static constexpr win::DispMember kMembers[] = {{u"Loaded", 1}, {u"Pressed", 2}};
    return win::LookupDispIds(kMembers, riid, names, count, ids);
  }
  win::HRESULT STDMETHODCALLTYPE Invoke(win::DISPID, win::REFIID, win::LCID, win::WORD,
                                        win::DISPPARAMS*, win::VARIANT*, win::EXCEPINFO*,
                                        win::UINT*) override {
    return win::DISP_E_MEMBERNOTFOUND;
  }
};

TEST(CheckCustomUI, RefusesWhatARibbonClientRefuses) {
  auto callbacks = win::MakeCom<Callbacks>();
  const Text ns2006 = u"http://schemas.microsoft.com/office/2006/01/customui";
  // The wrapper itself uses the id t and the callback Loaded, so an inner group with id t is a
  // duplicate, while onLoad adds no problem.
  auto ui = [&](const Text& ns, const Text& inner) {
    return u"<customUI xmlns=\"" + ns + u"\" onLoad=\"Loaded\"><ribbon><tabs><tab id=\"t\">" +
           inner + u"</tab></tabs></ribbon></customUI>";
  };
  struct Case {
    Text xml;
    const char* problem;  // a part of the one problem found; null for none
  };
  const Case cases[] = {
      {ui(ns2006, u"<toggleButton id=\"b\" getPressed=\"Pressed\"/>"), nullptr},
      {ui(u"http://schemas.microsoft.com/office/2009/07/customui", u""), nullptr},
      {ui(ns2006, u"<toggleButton id=\"b\">"), "not well-formed"},
      {ui(u"urn:other", u""), "customUI namespace"},
      {u"<ribbon xmlns=\"" + ns2006 + u"\"/>", "not a customUI element"},
      {ui(ns2006, u"<group id=\"t\"/>"), "the id 't' is used twice"},
      {ui(ns2006, u"<toggleButton id=\"b\" onAction=\"Pressd\"/>"), "'Pressd' (onAction"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> problems = CheckCustomUI(c.xml, callbacks.get());
    if (!c.problem) {
      // The streamed text is evaluated only on failure, so front() is not reached on an empty
      // list.
      EXPECT_TRUE(problems.empty()) << ToUtf8(c.xml) << ": " << problems.front();
      continue;
    }
    // Leaves the test before problems[0] could be read from an empty list.
    ASSERT_EQ(problems.size(), 1u) << ToUtf8(c.xml);
    EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
  }
}

}  // namespace
}  // namespace nelvik::simhost
