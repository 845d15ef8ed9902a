// The objects a client with a ribbon hands to an add-in's callbacks: its
// IRibbonUI (given to onLoad), which records what the add-in invalidates,
// and an IRibbonControl for one control in one window. Both dual, reached
// through their vtables or by name.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "host/ribbon.h"
#include "platform/com.h"
#include "platform/error.h"
#include "platform/text.h"

namespace nelvik::simhost {

using win::ComPtr;

// The IDispatch side of a dual interface I answered from a member table:
// Call gets each member by its dispatch identifier, with Invoke's flags.
template <class I>
class TableDispatch : public win::ComObject<I> {
 public:
  win::HRESULT STDMETHODCALLTYPE GetTypeInfoCount(win::UINT* n) override {
    if (!n) return win::E_POINTER;
    *n = 0;
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE GetTypeInfo(win::UINT, win::LCID, win::ITypeInfo** info) override {
    // The out pointer is cleared before failing, so a caller that releases it regardless does not
    // follow a stale value.
    if (info) *info = nullptr;
    return win::E_NOTIMPL;
  }
  win::HRESULT STDMETHODCALLTYPE GetIDsOfNames(win::REFIID riid, win::LPOLESTR* names,
                                               win::UINT count, win::LCID,
                                               win::DISPID* ids) override {
    // The derived class's table supplies the identifiers that its own Call compares against, so
    // the two must change together.
    std::span<const win::DispMember> table = Members();
    return win::LookupDispIds(table.data(), table.size(), riid, names, count, ids);
  }
  win::HRESULT STDMETHODCALLTYPE Invoke(win::DISPID id, win::REFIID riid, win::LCID,
                                        win::WORD flags, win::DISPPARAMS* params,
                                        win::VARIANT* result, win::EXCEPINFO* ex,
                                        win::UINT*) override {
    // Must come first: DispArgs wraps params, and Call relies on flags, only once both have passed
    // this check.
    if (win::HRESULT hr = win::CheckInvoke(riid, flags, params); win::FAILED(hr)) return hr;
    // Call reports errors by raising, and a C++ exception must not cross a COM call, so it runs
    // inside the boundary, which also gets ex. The result is set only after Call has returned.
    return win::InvokeBoundary(
        ex, [&] { win::SetResult(result, Call(id, flags, win::DispArgs(params))); });
  }

 protected:
  // The span does not own its entries, so an override must return a table that outlives the call;
  // both classes below use static arrays.
  virtual std::span<const win::DispMember> Members() const = 0;
  // Raises 438 for a member it lacks in that form.
  virtual win::Variant Call(win::DISPID id, win::WORD flags, const win::DispArgs& args) = 0;
};

// IRibbonUI: records what the add-in invalidates.
class RibbonUIObject final : public TableDispatch<host::IRibbonUI> {
 public:
  win::HRESULT STDMETHODCALLTYPE Invalidate() override {
    everything = true;
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE InvalidateControl(win::BSTR id) override {
    // By COM convention a null BSTR means the empty string, so both forms are refused alike and no
    // empty id gets into controls.
    if (!id || !*id) return win::E_INVALIDARG;
    controls.push_back(win::FromBstr(id));
    return win::S_OK;
  }

  // Stays true once set, and does not clear or replace the ids in controls.
  bool everything = false;
  // Ids in the order of the calls; an id invalidated twice is here twice.
  std::vector<Text> controls;

 private:
  std::span<const win::DispMember> Members() const override {
    static constexpr win::DispMember kMembers[] = {
        {u"Invalidate", host::DISPID_RibbonUI_Invalidate},
        {u"InvalidateControl", host::DISPID_RibbonUI_InvalidateControl},
    };
    return kMembers;
  }
  win::Variant Call(win::DISPID id, win::WORD flags, const win::DispArgs& args) override {
    // flags is a bit mask. A caller that cannot tell a method from a property sends 1 | 2 = 3,
    // which passes; a plain property get, 2, raises.
    if (!(flags & win::DISPATCH_METHOD)) Raise(kErrMemberNotSupported);
    if (id == host::DISPID_RibbonUI_Invalidate) {
      args.Require(0);
      win::ThrowIfFailed(Invalidate());
    } else if (id == host::DISPID_RibbonUI_InvalidateControl) {
      args.Require(1);
      win::unique_bstr control(args[0].ToText());
      // Goes through the vtable method, so an empty id fails by name too, its E_INVALIDARG turned
      // into a raised error.
      win::ThrowIfFailed(InvalidateControl(control.get()));
    } else {
      Raise(kErrMemberNotSupported);
    }
    return win::Variant();
  }
};

// IRibbonControl: one control in one window.
class RibbonControlObject final : public TableDispatch<host::IRibbonControl> {
 public:
  RibbonControlObject(Text id, Text tag, ComPtr<win::IDispatch> context)
      : id_(std::move(id)), tag_(std::move(tag)), context_(std::move(context)) {}
  win::HRESULT STDMETHODCALLTYPE get_Id(win::BSTR* id) override { return win::SetBstr(id, id_); }
  win::HRESULT STDMETHODCALLTYPE get_Context(win::IDispatch** window) override {
    // The temporary copy takes a reference of its own and Detach passes that one to the caller,
    // who must release it; context_ keeps the object's reference.
    if (!window) return win::E_POINTER;
    *window = ComPtr<win::IDispatch>(context_).Detach();
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE get_Tag(win::BSTR* tag) override {
    return win::SetBstr(tag, tag_);
  }

 private:
  std::span<const win::DispMember> Members() const override {
    static constexpr win::DispMember kMembers[] = {
        {u"Id", host::DISPID_RibbonControl_Id},
        {u"Context", host::DISPID_RibbonControl_Context},
        {u"Tag", host::DISPID_RibbonControl_Tag},
    };
    return kMembers;
  }
  win::Variant Call(win::DISPID id, win::WORD flags, const win::DispArgs& args) override {
    if (!(flags & win::DISPATCH_PROPERTYGET)) Raise(kErrMemberNotSupported);
    // Checked before the identifier, so an unknown member called with arguments fails on their
    // count first.
    args.Require(0);
    if (id == host::DISPID_RibbonControl_Id) return win::Variant(id_);
    if (id == host::DISPID_RibbonControl_Context) return win::Variant(context_);
    if (id == host::DISPID_RibbonControl_Tag) return win::Variant(tag_);
    Raise(kErrMemberNotSupported);
  }

  Text id_, tag_;
  ComPtr<win::IDispatch> context_;
};

}  // namespace nelvik::simhost
