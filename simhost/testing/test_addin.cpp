// A small add-in library for the client's loader tests: it implements the
// add-in interface, watches new windows while connected, and records every
// call. Tests steer it through the exported SimhostTestAddin_* functions.
#include <atomic>
#include <string>

#include "host/extensibility.h"
#include "host/host.h"

namespace {

using win::HRESULT;

// DllGetClassObject makes a Factory for this one class id, and the Factory makes an Addin whose
// callbacks run through Step. Step writes the shared log and turns a chosen call into a failure.
// Log and failing step belong to the library, not to an add-in, so they carry over from one object
// to the next until SimhostTestAddin_Reset.
constexpr win::CLSID kClsid = win::MakeGuid("{3F0A5C2E-8B71-4E3A-9D25-6C1B7E4F2A90}");
std::atomic<int> g_objects{0};
std::string g_log;
std::string g_fail;  // the one step that fails

// The name is logged before the check, so a failing step still shows in the log. The whole name
// must match, mode included: "OnConnection:0" fails a connect with mode 0 and lets mode 1 pass.
HRESULT Step(const std::string& name) {
  g_log += name + ";";
  if (g_fail == name)
    return win::SetErrorInfoFrom(
        nelvik::RuntimeError(5, u"test add-in fails at " + nelvik::FromUtf8(name)));
  return win::S_OK;
}

class Addin : public win::ComObject<host::IDTExtensibility2>, public host::InspectorsEvents {
 public:
  Addin() : inspectors_(this) { ++g_objects; }
  ~Addin() override { --g_objects; }

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(win::UINT* n) override { return *n = 0, win::S_OK; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(win::UINT, win::LCID, win::ITypeInfo**) override {
    return win::E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(win::REFIID, win::LPOLESTR*, win::UINT, win::LCID,
                                          win::DISPID* id) override {
    return *id = -1, win::DISP_E_UNKNOWNNAME;
  }
  HRESULT STDMETHODCALLTYPE Invoke(win::DISPID, win::REFIID, win::LCID, win::WORD, win::DISPPARAMS*,
                                   win::VARIANT*, win::EXCEPINFO*, win::UINT*) override {
    return win::DISP_E_MEMBERNOTFOUND;
  }

  HRESULT STDMETHODCALLTYPE OnConnection(win::IDispatch* application, host::ext_ConnectMode mode,
                                         win::IDispatch*, win::SAFEARRAY**) override {
    // Step, Raise and the property read can end in an exception, which must not leave a COM
    // method. Step comes first, so a connect chosen to fail never subscribes to Inspectors.
    return win::ComBoundary([&] {
      win::ThrowIfFailed(Step("OnConnection:" + std::to_string(mode)));
      if (!application) nelvik::Raise(13);
      inspectors_.Set(nelvik::GetProperty(application, u"Inspectors").ToDispatch());
    });
  }
  HRESULT STDMETHODCALLTYPE OnDisconnection(host::ext_DisconnectMode mode,
                                            win::SAFEARRAY**) override {
    // Unsubscribed before the step, so a disconnect chosen to fail still stops the window events.
    inspectors_.Clear();
    return Step("OnDisconnection:" + std::to_string(mode));
  }
  HRESULT STDMETHODCALLTYPE OnAddInsUpdate(win::SAFEARRAY**) override {
    return Step("OnAddInsUpdate");
  }
  HRESULT STDMETHODCALLTYPE OnStartupComplete(win::SAFEARRAY**) override {
    return Step("OnStartupComplete");
  }
  HRESULT STDMETHODCALLTYPE OnBeginShutdown(win::SAFEARRAY**) override {
    return Step("OnBeginShutdown");
  }
  HRESULT NewInspector(win::IDispatch*) override { return Step("NewInspector"); }

 private:
  win::EventField<win::IDispatch, host::InspectorsEvents> inspectors_;
};

class Factory : public win::ComObject<win::IClassFactory> {
 public:
  Factory() { ++g_objects; }
  ~Factory() override { --g_objects; }
  HRESULT STDMETHODCALLTYPE CreateInstance(win::IUnknown* outer, win::REFIID riid,
                                           void** ppv) override {
    if (outer) return win::CLASS_E_NOAGGREGATION;
    // Step's own error code is replaced: the caller sees E_FAIL, and no Addin is made.
    if (win::FAILED(Step("CreateInstance"))) return win::E_FAIL;
    auto addin = win::MakeCom<Addin>();
    return addin->QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(win::BOOL) override { return win::S_OK; }
};

}  // namespace

extern "C" {

HRESULT STDMETHODCALLTYPE DllGetClassObject(win::REFCLSID clsid, win::REFIID riid, void** ppv) {
  if (!(clsid == kClsid)) return win::CLASS_E_CLASSNOTAVAILABLE;
  auto factory = win::MakeCom<Factory>();
  return factory->QueryInterface(riid, ppv);
}

HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
  // Both Addin and Factory count themselves, so a factory still held is enough for S_FALSE.
  return g_objects == 0 ? win::S_OK : win::S_FALSE;
}

const char* SimhostTestAddin_Log() {
  // Points into the live log: the next step or reset may invalidate it, so copy the text first.
  return g_log.c_str();
}
int SimhostTestAddin_Objects() {
  return g_objects;
}
// The object count is left alone, because objects made earlier may still be alive. Null is tested
// for because a std::string cannot be assigned from it.
void SimhostTestAddin_Reset(const char* failing_step) {
  g_log.clear();
  g_fail = failing_step ? failing_step : "";
}

}  // extern "C"
