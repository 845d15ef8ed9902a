// Compiled for 32-bit Windows only (a syntax check run by the tests): an
// object, a source and a listener written against the conveniences must
// build over the system's own COM types, calling convention included.
#include "platform/com.h"

namespace {

// An event interface that is a plain C++ class, not a COM one. Deliver turns a dispatch ID and its
// arguments into the typed call.
struct PingEvents {
  static constexpr win::IID iid = win::MakeGuid("{0B6C1E2A-9D34-4F58-8A71-3E2D5C6B7A80}");
  virtual win::HRESULT Ping(win::VARIANT_BOOL* cancel) = 0;
  static win::HRESULT Deliver(PingEvents& h, win::DISPID id, const win::DispArgs& a) {
    // An ID this interface does not know counts as handled, so a source may fire further events
    // without getting an error.
    if (id != 1) return win::S_OK;
    // The argument count is checked before a[0] is read.
    a.Require(1);
    return h.Ping(a[0].bool_ref());
  }

 protected:
  // Protected and not virtual: a handler cannot be deleted through a PingEvents pointer.
  ~PingEvents() = default;
};

class Source final : public win::ComObject<win::IDispatch, win::IConnectionPointContainer> {
 public:
  // Zero says that there is no type information, in agreement with GetTypeInfo below.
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
    // The ID has to match the one Deliver tests for and the one Invoke fires.
    static const win::DispMember members[] = {{u"Ping", 1}};
    return win::LookupDispIds(members, riid, names, count, ids);
  }
  win::HRESULT STDMETHODCALLTYPE Invoke(win::DISPID, win::REFIID riid, win::LCID, win::WORD flags,
                                        win::DISPPARAMS* params, win::VARIANT* result,
                                        win::EXCEPINFO* ex, win::UINT*) override {
    if (win::HRESULT hr = win::CheckInvoke(riid, flags, params); win::FAILED(hr)) return hr;
    // ThrowIfFailed may throw, so the work runs inside the boundary, which is given ex for the
    // error details.
    return win::InvokeBoundary(ex, [&] {
      win::VARIANT_BOOL cancel = win::VARIANT_FALSE;
      // Listeners get cancel by reference, and what they leave in it becomes the result. With none
      // connected it stays false.
      win::ThrowIfFailed(point_.Fire(1, {win::Variant::BoolRef(&cancel)}));
      win::SetResult(result, win::Variant::Bool(cancel != 0));
    });
  }
  win::HRESULT STDMETHODCALLTYPE EnumConnectionPoints(win::IEnumConnectionPoints** out) override {
    return win::EnumConnectionPointsOf({&point_}, out);
  }
  win::HRESULT STDMETHODCALLTYPE FindConnectionPoint(win::REFIID riid,
                                                     win::IConnectionPoint** out) override {
    return win::FindConnectionPointIn({&point_}, riid, out);
  }

 private:
  win::ConnectionPoint point_{this, PingEvents::iid};
};

class Listener final : public win::EventListener<PingEvents> {
 public:
  win::HRESULT Ping(win::VARIANT_BOOL* cancel) override {
    *cancel = win::VARIANT_TRUE;
    return win::S_OK;
  }
};

struct Owner : PingEvents {
  win::HRESULT Ping(win::VARIANT_BOOL*) override { return win::S_OK; }
  // The owner is itself the handler, so the field is given this.
  win::EventField<win::IDispatch, PingEvents> field{this};
};

// Never called: compiling it is what instantiates the templates.
[[maybe_unused]] bool Use() {
  auto source = win::MakeCom<Source>();
  Owner owner;
  owner.field.Set(win::ComPtr<win::IDispatch>(static_cast<win::IDispatch*>(source.get())));
  auto listener = win::MakeCom<Listener>();
  win::DWORD cookie = 0;
  // The listener is connected before the method is called, so that it is there when Ping fires.
  win::Advise(static_cast<win::IDispatch*>(source.get()), PingEvents::iid,
              static_cast<win::IDispatch*>(listener.get()), &cookie);
  return nelvik::CallMethod(static_cast<win::IDispatch*>(source.get()), u"Ping").ToBool();
}

}  // namespace
