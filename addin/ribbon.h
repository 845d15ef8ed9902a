// The add-in's answer to a client with a ribbon: IRibbonExtensibility on the
// add-in object, and the toggle button it puts into the compose window's
// message tab.
//
// The interface is part of the add-in object (its IUnknown is the object's:
// QueryInterface, AddRef and Release go there), with an IDispatch of its own,
// since the client calls the XML's callbacks through this interface's
// IDispatch by name, while the object's default IDispatch answers for _Addin.
//
// GetCustomUI answers kRibbonXml for a compose window
// ("Microsoft.Outlook.Mail.Compose") and an empty text for every other
// window kind. Thread: the client's user-interface thread, like the object.
#pragma once

#include <string_view>

#include "host/ribbon.h"
#include "platform/com.h"

namespace nelvik::addin {

class Addin;

// The toggle button's id, and the callbacks the XML names (dispatch
// identifiers of the ribbon side's IDispatch; GetCustomUI is 1).
inline constexpr char16_t kRibbonToggleId[] = u"NelvikZip";
inline constexpr win::DISPID DISPID_Ribbon_OnLoad = 0x101;
inline constexpr win::DISPID DISPID_ZipToggle_GetPressed = 0x102;
inline constexpr win::DISPID DISPID_ZipToggle_OnAction = 0x103;
inline constexpr win::DISPID DISPID_ZipToggle_GetVisible = 0x104;
inline constexpr win::DISPID DISPID_ZipToggle_GetTip = 0x105;
inline constexpr win::DISPID DISPID_ZipToggle_GetImage = 0x106;

// The compose window's customization: the group "Nelvik" at the end of the
// message tab, holding the toggle button "Tamrel".
extern const std::u16string_view kRibbonXml;

class AddinRibbon final : public host::IRibbonExtensibility {
 public:
  explicit AddinRibbon(Addin* outer) : outer_(outer) {}
  AddinRibbon(const AddinRibbon&) = delete;
  AddinRibbon& operator=(const AddinRibbon&) = delete;

  win::HRESULT STDMETHODCALLTYPE QueryInterface(win::REFIID riid, void** ppv) override;
  win::ULONG STDMETHODCALLTYPE AddRef() override;
  win::ULONG STDMETHODCALLTYPE Release() override;

  win::HRESULT STDMETHODCALLTYPE GetTypeInfoCount(win::UINT* pctinfo) override;
  win::HRESULT STDMETHODCALLTYPE GetTypeInfo(win::UINT itinfo, win::LCID lcid,
                                             win::ITypeInfo** pptinfo) override;
  // GetCustomUI and the callbacks, by name (letter case ignored).
  win::HRESULT STDMETHODCALLTYPE GetIDsOfNames(win::REFIID riid, win::LPOLESTR* names,
                                               win::UINT count, win::LCID lcid,
                                               win::DISPID* dispids) override;
  win::HRESULT STDMETHODCALLTYPE Invoke(win::DISPID dispid, win::REFIID riid, win::LCID lcid,
                                        win::WORD flags, win::DISPPARAMS* params,
                                        win::VARIANT* result, win::EXCEPINFO* excepinfo,
                                        win::UINT* arg_error) override;

  win::HRESULT STDMETHODCALLTYPE GetCustomUI(win::BSTR ribbon_id, win::BSTR* xml) override;

 private:
  Addin* outer_;
};

}  // namespace nelvik::addin
