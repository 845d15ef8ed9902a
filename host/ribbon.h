// The ribbon's interfaces, with the office library's published identifiers.
//
// A client with a ribbon asks each connected add-in object for
// IRibbonExtensibility and calls GetCustomUI with a window kind's ribbon
// identifier, the first time a window of that kind opens; an add-in answers
// the customUI XML for it, or an empty text for nothing. The client then
// calls the callbacks the XML names through the IDispatch of that same
// interface, by name (GetIDsOfNames, then Invoke with DISPATCH_METHOD), on its
// user-interface thread:
//   onLoad(IRibbonUI ribbon)                        once, when the XML is loaded
//   getPressed(IRibbonControl control) -> VT_BOOL   a toggle button's state
//   getVisible(IRibbonControl control) -> VT_BOOL
//   getScreentip / getSupertip (control) -> VT_BSTR
//   getImage(IRibbonControl control) -> IPictureDisp
//   onAction(IRibbonControl control, VT_BOOL pressed)  a toggle button pressed
// (arguments first to last; a getter's value comes back as Invoke's result).
// IRibbonControl's Context is the window the control is in (an inspector);
// IRibbonUI's InvalidateControl(id) makes the client ask for that control's
// state again, in every window.
#pragma once

#include "platform/com.h"

namespace host {

struct IRibbonExtensibility : win::IDispatch {
  using base_interface = win::IDispatch;
  static constexpr win::IID iid = win::MakeGuid("{000C0396-0000-0000-C000-000000000046}");
  // *xml: a new BSTR the caller frees; null or empty for no customization.
  virtual win::HRESULT STDMETHODCALLTYPE GetCustomUI(win::BSTR ribbon_id, win::BSTR* xml) = 0;
};
inline constexpr win::DISPID DISPID_GetCustomUI = 1;

// Dual interfaces the client hands to callbacks; the add-in reaches them by
// name only.
struct IRibbonControl : win::IDispatch {
  using base_interface = win::IDispatch;
  static constexpr win::IID iid = win::MakeGuid("{000C0395-0000-0000-C000-000000000046}");
  virtual win::HRESULT STDMETHODCALLTYPE get_Id(win::BSTR* id) = 0;
  virtual win::HRESULT STDMETHODCALLTYPE get_Context(win::IDispatch** window) = 0;
  virtual win::HRESULT STDMETHODCALLTYPE get_Tag(win::BSTR* tag) = 0;
};
inline constexpr win::DISPID DISPID_RibbonControl_Id = 1;
inline constexpr win::DISPID DISPID_RibbonControl_Context = 2;
inline constexpr win::DISPID DISPID_RibbonControl_Tag = 3;

struct IRibbonUI : win::IDispatch {
  using base_interface = win::IDispatch;
  static constexpr win::IID iid = win::MakeGuid("{000C03A7-0000-0000-C000-000000000046}");
  virtual win::HRESULT STDMETHODCALLTYPE Invalidate() = 0;
  virtual win::HRESULT STDMETHODCALLTYPE InvalidateControl(win::BSTR id) = 0;
};
inline constexpr win::DISPID DISPID_RibbonUI_Invalidate = 1;
inline constexpr win::DISPID DISPID_RibbonUI_InvalidateControl = 2;

// The ribbon identifiers of the client's windows that matter here.
inline constexpr char16_t kRibbonMailCompose[] = u"Microsoft.Outlook.Mail.Compose";
inline constexpr char16_t kRibbonMailRead[] = u"Microsoft.Outlook.Mail.Read";
inline constexpr char16_t kRibbonExplorer[] = u"Microsoft.Outlook.Explorer";

// The customUI namespaces a client accepts (the first ribbon's, and the one
// of later clients with more elements).
inline constexpr char16_t kCustomUiNamespace2006[] =
    u"http://schemas.microsoft.com/office/2006/01/customui";
inline constexpr char16_t kCustomUiNamespace2009[] =
    u"http://schemas.microsoft.com/office/2009/07/customui";

}  // namespace host
