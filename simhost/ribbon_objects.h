// The objects a client with a ribbon hands to an add-in's callbacks: its
// IRibbonUI (given to onLoad), which records what the add-in invalidates,
// and an IRibbonControl for one control in one window. Both dual, reached
// through their vtables or by name.
#pragma once

#include <utility>
#include <vector>

#include "host/ribbon.h"
#include "platform/com.h"
#include "platform/error.h"
#include "platform/text.h"

namespace nelvik::simhost {

using win::ComPtr;

// IRibbonUI: records what the add-in invalidates.
class RibbonUIObject final : public win::ComObject<host::IRibbonUI> {
 public:
  win::HRESULT STDMETHODCALLTYPE Invalidate() override {
    everything = true;
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE InvalidateControl(win::BSTR id) override {
    if (!id || !*id) return win::E_INVALIDARG;
    controls.push_back(win::FromBstr(id));
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE GetTypeInfoCount(win::UINT* n) override {
    if (!n) return win::E_POINTER;
    *n = 0;
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE GetTypeInfo(win::UINT, win::LCID, win::ITypeInfo** info) override {
    if (info) *info = nullptr;
    return win::E_NOTIMPL;
  }
  win::HRESULT STDMETHODCALLTYPE GetIDsOfNames(win::REFIID riid, win::LPOLESTR* names,
                                               win::UINT count, win::LCID,
                                               win::DISPID* ids) override {
    static constexpr win::DispMember kMembers[] = {
        {u"Invalidate", host::DISPID_RibbonUI_Invalidate},
        {u"InvalidateControl", host::DISPID_RibbonUI_InvalidateControl},
    };
    return win::LookupDispIds(kMembers, riid, names, count, ids);
  }
  win::HRESULT STDMETHODCALLTYPE Invoke(win::DISPID id, win::REFIID riid, win::LCID,
                                        win::WORD flags, win::DISPPARAMS* params,
                                        win::VARIANT* result, win::EXCEPINFO* ex,
                                        win::UINT*) override {
    if (win::HRESULT hr = win::CheckInvoke(riid, flags, params); win::FAILED(hr)) return hr;
    return win::InvokeBoundary(ex, [&]() -> win::HRESULT {
      win::DispArgs args(params);
      if (id == host::DISPID_RibbonUI_Invalidate) {
        args.Require(0);
        win::ThrowIfFailed(Invalidate());
      } else if (id == host::DISPID_RibbonUI_InvalidateControl) {
        args.Require(1);
        win::unique_bstr control(args[0].ToText());
        win::ThrowIfFailed(InvalidateControl(control.get()));
      } else {
        return win::DISP_E_MEMBERNOTFOUND;
      }
      win::SetResult(result, win::Variant());
      return win::S_OK;
    });
  }

  bool everything = false;
  std::vector<Text> controls;
};

// IRibbonControl: one control in one window.
class RibbonControlObject final : public win::ComObject<host::IRibbonControl> {
 public:
  RibbonControlObject(Text id, Text tag, ComPtr<win::IDispatch> context)
      : id_(std::move(id)), tag_(std::move(tag)), context_(std::move(context)) {}
  win::HRESULT STDMETHODCALLTYPE get_Id(win::BSTR* id) override { return win::SetBstr(id, id_); }
  win::HRESULT STDMETHODCALLTYPE get_Context(win::IDispatch** window) override {
    if (!window) return win::E_POINTER;
    *window = ComPtr<win::IDispatch>(context_).Detach();
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE get_Tag(win::BSTR* tag) override {
    return win::SetBstr(tag, tag_);
  }
  win::HRESULT STDMETHODCALLTYPE GetTypeInfoCount(win::UINT* n) override {
    if (!n) return win::E_POINTER;
    *n = 0;
    return win::S_OK;
  }
  win::HRESULT STDMETHODCALLTYPE GetTypeInfo(win::UINT, win::LCID, win::ITypeInfo** info) override {
    if (info) *info = nullptr;
    return win::E_NOTIMPL;
  }
  win::HRESULT STDMETHODCALLTYPE GetIDsOfNames(win::REFIID riid, win::LPOLESTR* names,
                                               win::UINT count, win::LCID,
                                               win::DISPID* ids) override {
    static constexpr win::DispMember kMembers[] = {
        {u"Id", host::DISPID_RibbonControl_Id},
        {u"Context", host::DISPID_RibbonControl_Context},
        {u"Tag", host::DISPID_RibbonControl_Tag},
    };
    return win::LookupDispIds(kMembers, riid, names, count, ids);
  }
  win::HRESULT STDMETHODCALLTYPE Invoke(win::DISPID id, win::REFIID riid, win::LCID,
                                        win::WORD flags, win::DISPPARAMS* params,
                                        win::VARIANT* result, win::EXCEPINFO* ex,
                                        win::UINT*) override {
    if (win::HRESULT hr = win::CheckInvoke(riid, flags, params); win::FAILED(hr)) return hr;
    if (!(flags & win::DISPATCH_PROPERTYGET)) return win::DISP_E_MEMBERNOTFOUND;
    return win::InvokeBoundary(ex, [&]() -> win::HRESULT {
      win::DispArgs(params).Require(0);
      if (id == host::DISPID_RibbonControl_Id) {
        win::SetResult(result, win::Variant(id_));
      } else if (id == host::DISPID_RibbonControl_Context) {
        win::SetResult(result, win::Variant(context_));
      } else if (id == host::DISPID_RibbonControl_Tag) {
        win::SetResult(result, win::Variant(tag_));
      } else {
        return win::DISP_E_MEMBERNOTFOUND;
      }
      return win::S_OK;
    });
  }

 private:
  Text id_, tag_;
  ComPtr<win::IDispatch> context_;
};

}  // namespace nelvik::simhost
