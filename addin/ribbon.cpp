#include "addin/ribbon.h"

#include "addin/addin.h"
#include "addin/host_calls.h"
#include "addin/picture.h"
#include "platform/error.h"
#include "resources/bitmaps.h"

namespace nelvik::addin {

using win::ComPtr;
using win::HRESULT;
using win::Variant;

// The first ribbon's namespace, which every later client still reads. The
// group goes at the end of the compose window's message tab.
const std::u16string_view kRibbonXml =
    uR"(<customUI xmlns="http://schemas.microsoft.com/office/2006/01/customui" onLoad="Ribbon_OnLoad">
  <ribbon>
    <tabs>
      <tab idMso="TabNewMailMessage">
        <group id="NelvikGroup" label="Nelvik">
          <toggleButton id="NelvikZip" label="Tamrel" size="large"
                        getPressed="ZipToggle_GetPressed" onAction="ZipToggle_OnAction"
                        getVisible="ZipToggle_GetVisible" getImage="ZipToggle_GetImage"
                        getScreentip="ZipToggle_GetTip" getSupertip="ZipToggle_GetTip"/>
        </group>
      </tab>
    </tabs>
  </ribbon>
</customUI>
)";

namespace {

constexpr win::DispMember kRibbonMembers[] = {
    {u"GetCustomUI", host::DISPID_GetCustomUI},
    {u"Ribbon_OnLoad", DISPID_Ribbon_OnLoad},
    {u"ZipToggle_GetPressed", DISPID_ZipToggle_GetPressed},
    {u"ZipToggle_OnAction", DISPID_ZipToggle_OnAction},
    {u"ZipToggle_GetVisible", DISPID_ZipToggle_GetVisible},
    {u"ZipToggle_GetTip", DISPID_ZipToggle_GetTip},
    {u"ZipToggle_GetImage", DISPID_ZipToggle_GetImage},
};

}  // namespace

// ---- The interface, part of the add-in object -------------------------------

HRESULT AddinRibbon::QueryInterface(win::REFIID riid, void** ppv) {
  return outer_->QueryInterface(riid, ppv);
}
win::ULONG AddinRibbon::AddRef() {
  return outer_->AddRef();
}
win::ULONG AddinRibbon::Release() {
  return outer_->Release();
}

HRESULT AddinRibbon::GetTypeInfoCount(win::UINT* pctinfo) {
  if (!pctinfo) return win::E_POINTER;
  *pctinfo = 0;
  return win::S_OK;
}

HRESULT AddinRibbon::GetTypeInfo(win::UINT, win::LCID, win::ITypeInfo** pptinfo) {
  if (pptinfo) *pptinfo = nullptr;
  return win::E_NOTIMPL;
}

HRESULT AddinRibbon::GetIDsOfNames(win::REFIID riid, win::LPOLESTR* names, win::UINT count,
                                   win::LCID, win::DISPID* dispids) {
  return win::LookupDispIds(kRibbonMembers, riid, names, count, dispids);
}

HRESULT AddinRibbon::Invoke(win::DISPID dispid, win::REFIID riid, win::LCID, win::WORD flags,
                            win::DISPPARAMS* params, win::VARIANT* result,
                            win::EXCEPINFO* excepinfo, win::UINT*) {
  if (HRESULT hr = win::CheckInvoke(riid, flags, params); win::FAILED(hr)) return hr;
  return win::InvokeBoundary(excepinfo, [&]() -> HRESULT {
    if (!(flags & win::DISPATCH_METHOD)) return win::DISP_E_MEMBERNOTFOUND;
    win::DispArgs args(params);
    // Every callback but onLoad gets the control first.
    auto control = [&] { return args.Object<win::IDispatch>(0); };
    switch (dispid) {
      case host::DISPID_GetCustomUI: {
        args.Require(1);
        win::unique_bstr id(args[0].ToText());
        win::BSTR xml = nullptr;
        win::ThrowIfFailed(GetCustomUI(id.get(), &xml));
        win::unique_bstr owned = win::unique_bstr::Attach(xml);
        win::SetResult(result, Variant(win::FromBstr(owned.get())));
        break;
      }
      case DISPID_Ribbon_OnLoad:
        args.Require(1);
        outer_->Ribbon_OnLoad(args.Object<win::IDispatch>(0).get());
        win::SetResult(result, Variant());
        break;
      case DISPID_ZipToggle_GetPressed:
        args.Require(1);
        win::SetResult(result, Variant::Bool(outer_->ZipToggle_GetPressed(control().get())));
        break;
      case DISPID_ZipToggle_OnAction:
        args.Require(2);
        outer_->ZipToggle_OnAction(control().get(), args[1].ToBool());
        win::SetResult(result, Variant());
        break;
      case DISPID_ZipToggle_GetVisible:
        args.Require(1);
        win::SetResult(result, Variant::Bool(outer_->ZipToggle_GetVisible(control().get())));
        break;
      case DISPID_ZipToggle_GetTip:
        args.Require(1);
        win::SetResult(result, Variant(outer_->ZipToggle_GetTip(control().get())));
        break;
      case DISPID_ZipToggle_GetImage:
        args.Require(1);
        win::SetResult(
            result, Variant(ComPtr<win::IDispatch>(outer_->ZipToggle_GetImage(control().get()))));
        break;
      default:
        return win::DISP_E_MEMBERNOTFOUND;
    }
    return win::S_OK;
  });
}

HRESULT AddinRibbon::GetCustomUI(win::BSTR ribbon_id, win::BSTR* xml) {
  if (!xml) return win::E_POINTER;
  *xml = nullptr;
  const bool compose = win::FromBstr(ribbon_id) == host::kRibbonMailCompose;
  // An empty text, not a null one: the run time makes no BSTR of a null text.
  return win::SetBstr(xml, compose ? kRibbonXml : std::u16string_view(u""));
}

// ---- The callbacks, on the add-in object -----------------------------------

void* Addin::QueryExtra(win::REFIID riid) {
  return win::SameGuid(riid, host::IRibbonExtensibility::iid)
             ? static_cast<host::IRibbonExtensibility*>(&ribbon_)
             : nullptr;
}

void Addin::Ribbon_OnLoad(win::IDispatch* ribbon) {
  oRibbon = ComPtr<win::IDispatch>(ribbon);
}

bool Addin::ZipToggle_GetPressed(win::IDispatch*) const {
  return bZipOn != 0;
}

bool Addin::ZipToggle_GetVisible(win::IDispatch*) const {
  return iZipMailItems != 0;
}

Text Addin::ZipToggle_GetTip(win::IDispatch*) const {
  return bZipOn ? kTooltipOn : kTooltipOff;
}

ComPtr<host::IPictureDisp> Addin::ZipToggle_GetImage(win::IDispatch*) const {
  // A ribbon draws no mask: the mask's white is the picture's transparency.
  return LoadResPictureMasked(resources::kButtonPicture, resources::kButtonMask);
}

void Addin::ZipToggle_OnAction(win::IDispatch* control, bool pressed) {
  // The flag follows the ribbon's toggle, as it follows a click on the
  // command-bar button; then that window's button shows it too (its steps'
  // errors ignored: a window without the button still switches the flag).
  // The ribbon knows what it pressed but keeps the tips it read: it reads
  // them again, and the toggles of other windows their state.
  bZipOn = win::ToVariantBool(pressed);
  InvalidateZipToggle();
  ComPtr<win::IDispatch> button;
  IgnoreErrors([&] {
    ComPtr<win::IDispatch> window = GetProperty(control, u"Context").ToDispatch();
    button = FindButton(StandardBar(window.get()).get());
  });
  if (!button) button = oButtonZip.ptr();
  if (!button) return;
  IgnoreErrors(
      [&] { Put(button.get(), u"TooltipText", Variant(pressed ? kTooltipOn : kTooltipOff)); });
  IgnoreErrors([&] {
    Put(button.get(), u"State",
        Variant(int32_t{pressed ? host::msoButtonDown : host::msoButtonUp}));
  });
}

void Addin::InvalidateZipToggle() noexcept {
  if (!oRibbon) return;
  IgnoreErrors(
      [&] { CallMethod(oRibbon.get(), u"InvalidateControl", {Variant(kRibbonToggleId)}); });
}

}  // namespace nelvik::addin
