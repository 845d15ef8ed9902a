#include "addin/addin.h"

#include "addin/create.h"
#include "addin/picture.h"
#include "platform/error.h"
#include "resources/bitmaps.h"
#include "settings/addin_settings.h"
#include "zipping/zip_attachments.h"

namespace nelvik::addin {

using win::ComBoundary;
using win::ComPtr;
using win::ThrowIfFailed;
using win::Variant;

namespace {

// What `Set x = nothing-there` meets: a null object where one is needed.
[[noreturn]] void ObjectNotSet() {
  Raise(91, u"Object variable or With block variable not set");
}

template <class T>
T* Need(T* p) {
  if (!p) ObjectNotSet();
  return p;
}

ComPtr<host::CommandBar> StandardBar(host::_Inspector* inspector) {
  ComPtr<host::_CommandBars> bars;
  ThrowIfFailed(Need(inspector)->get_CommandBars(bars.put()));
  ComPtr<host::CommandBar> bar;
  ThrowIfFailed(Need(bars.get())->get_Item(Variant(u"Standard").var(), bar.put()));
  return bar;
}

// bar.FindControl(Type:=1, Tag:="Nelvik"): the button, or null when the bar
// has none. A control that is not a button is a type mismatch.
ComPtr<host::_CommandBarButton> FindButton(host::CommandBar* bar) {
  ComPtr<host::CommandBarControl> control;
  const Variant none;
  ThrowIfFailed(Need(bar)->FindControl(Variant(int32_t{host::msoControlButton}).var(), none.var(),
                                       Variant(kButtonTag).var(), none.var(), none.var(),
                                       control.put()));
  if (!control) return nullptr;
  auto button = control.As<host::_CommandBarButton>();
  if (!button) Raise(kErrTypeMismatch);
  return button;
}

}  // namespace

static_assert(win::SameGuid(GUID_Tamrel_Settings, settings::kTamrelSettingsType));

HRESULT CreateAddin(win::REFIID riid, void** ppv) noexcept {
  if (!ppv) return win::E_POINTER;
  *ppv = nullptr;
  return ComBoundary([&]() -> HRESULT {
    ComPtr<Addin> addin = win::MakeCom<Addin>();
    return addin->QueryInterface(riid, ppv);
  });
}

Addin::Addin() = default;

// ---- _Addin -------------------------------------------------------------------

HRESULT Addin::SetRegistryValues(settings::Tamrel_Settings* prefSettings) {
  return ComBoundary([&] { settings::SetRegistryValues(*Need(prefSettings)); });
}

HRESULT Addin::CheckRegistryValues() {
  return ComBoundary([&] { settings::CheckRegistryValues(iZipMailItems, sIgnoreExtensions); });
}

// ---- IDTExtensibility2 --------------------------------------------------------

HRESULT Addin::OnConnection(win::IDispatch* Application, host::ext_ConnectMode, win::IDispatch*,
                            win::SAFEARRAY**) {
  return ComBoundary([&] { IDTExtensibility2_OnConnection(Application); });
}

void Addin::IDTExtensibility2_OnConnection(win::IDispatch* Application) {
  // No error handling of its own: a failing step ends the call here.
  ComPtr<host::_Application> app;
  if (Application &&
      win::FAILED(Application->QueryInterface(host::_Application::iid, app.put_void())))
    Raise(kErrTypeMismatch);
  oApplication = app;

  ComPtr<host::_NameSpace> ns;
  ThrowIfFailed(Need(oApplication.get())->GetNamespace(win::unique_bstr(u"MAPI").get(), ns.put()));
  oNS = ns;

  ComPtr<host::_Inspectors> inspectors;
  ThrowIfFailed(oApplication->get_Inspectors(inspectors.put()));
  oInspectors.Set(inspectors);

  ThrowIfFailed(CheckRegistryValues());
}

HRESULT Addin::OnDisconnection(host::ext_DisconnectMode, win::SAFEARRAY**) {
  ReleaseReferences();
  return win::S_OK;
}

HRESULT Addin::OnAddInsUpdate(win::SAFEARRAY**) {
  return win::S_OK;
}
HRESULT Addin::OnStartupComplete(win::SAFEARRAY**) {
  return win::S_OK;
}

HRESULT Addin::OnBeginShutdown(win::SAFEARRAY**) {
  ReleaseReferences();
  return win::S_OK;
}

void Addin::ReleaseReferences() noexcept {
  // Clearing a field may release the last reference the sources held on
  // this object; keep it alive until the last step is done.
  ComPtr<_Addin> self(this);
  IgnoreErrors([&] { oButtonZip.Clear(); });
  IgnoreErrors([&] { oMailItem.Clear(); });
  IgnoreErrors([&] { oInspector.Clear(); });
  IgnoreErrors([&] { oInspectors.Clear(); });
  IgnoreErrors([&] { oNS.reset(); });
  IgnoreErrors([&] { oApplication.reset(); });
}

// ---- Events -------------------------------------------------------------------

HRESULT Addin::NewInspector(host::_Inspector* inspector) {
  ComPtr<_Addin> self(this);
  return ComBoundary([&] { oInspectors_NewInspector(inspector); });
}

HRESULT Addin::Close() {
  ComPtr<_Addin> self(this);
  return ComBoundary([&] { oInspector_Close(); });
}

HRESULT Addin::Send(VARIANT_BOOL* cancel) {
  ComPtr<_Addin> self(this);
  return ComBoundary([&] { oMailItem_Send(cancel); });
}

HRESULT Addin::Click(host::_CommandBarButton* ctrl, VARIANT_BOOL* cancel_default) {
  ComPtr<_Addin> self(this);
  return ComBoundary([&] { oButtonZip_Click(ctrl, cancel_default); });
}

void Addin::oMailItem_Send(VARIANT_BOOL* Cancel) {
  // No error handling of its own: the pass's errors go back to the client.
  // Cancel is never touched, so the message always leaves.
  if (iZipMailItems != 0 && bZipOn != 0) ZipAttachments(oMailItem.get());
}

void Addin::ZipAttachments(win::IDispatch* item) {
  zipping::ZipAttachments(item, sIgnoreExtensions);
}

void Addin::oInspectors_NewInspector(host::_Inspector* Inspector) {
  // Every step runs with errors ignored; a failing step leaves the field it
  // would have set as it was.
  ComPtr<host::CommandBar> bar;
  IgnoreErrors([&] { bar = StandardBar(Inspector); });
  IgnoreErrors([&] { oButtonZip.Set(FindButton(bar.get())); });

  if (!oButtonZip) {
    IgnoreErrors([&] {
      ComPtr<host::CommandBarControls> controls;
      ThrowIfFailed(Need(bar.get())->get_Controls(controls.put()));
      ComPtr<host::CommandBarControl> added;
      const Variant none;
      ThrowIfFailed(Need(controls.get())
                        ->Add(Variant(int32_t{host::msoControlButton}).var(), none.var(),
                              none.var(), none.var(), none.var(), added.put()));
      auto button = added.As<host::_CommandBarButton>();
      if (added && !button) Raise(kErrTypeMismatch);
      oButtonZip.Set(button);
    });
    host::_CommandBarButton* b = oButtonZip.get();
    IgnoreErrors(
        [&] { ThrowIfFailed(Need(b)->put_Caption(win::unique_bstr(kButtonCaption).get())); });
    IgnoreErrors([&] { ThrowIfFailed(Need(b)->put_Tag(win::unique_bstr(kButtonTag).get())); });
    IgnoreErrors(
        [&] { ThrowIfFailed(Need(b)->put_TooltipText(win::unique_bstr(kTooltipOff).get())); });
    IgnoreErrors([&] { ThrowIfFailed(Need(b)->put_Style(host::msoButtonIconAndCaption)); });
    IgnoreErrors([&] { ThrowIfFailed(Need(b)->put_State(host::msoButtonUp)); });
    IgnoreErrors([&] { ThrowIfFailed(Need(b)->put_BeginGroup(win::VARIANT_TRUE)); });

    // A client that cannot show a picture on a button gets the caption alone.
    bool pictured = IgnoreErrors([&] {
      PutPropertyRef(b, u"Picture",
                     Variant(ComPtr<win::IDispatch>(LoadResPicture(resources::kButtonPicture))));
    });
    pictured &= IgnoreErrors([&] {
      PutPropertyRef(b, u"Mask",
                     Variant(ComPtr<win::IDispatch>(LoadResPicture(resources::kButtonMask))));
    });
    if (!pictured) IgnoreErrors([&] { ThrowIfFailed(Need(b)->put_Style(host::msoButtonCaption)); });

    // The new button shows up (off), so the flag follows what it shows: the
    // next send does what the button says.
    bZipOn = win::VARIANT_FALSE;
  } else {
    IgnoreErrors([&] {
      win::LONG state = 0;
      ThrowIfFailed(oButtonZip->get_State(&state));
      bZipOn = win::ToVariantBool(state == host::msoButtonDown);
    });
  }

  ComPtr<win::IDispatch> item;
  win::LONG item_class = 0;
  bool class_read = IgnoreErrors([&] {
    ThrowIfFailed(Need(Inspector)->get_CurrentItem(item.put()));
    item_class = GetProperty(item.get(), u"Class").ToI4();
  });
  if (class_read && item_class == host::olMail) {
    IgnoreErrors([&] {
      auto mail = item.As<host::_MailItem>();
      if (!mail) Raise(kErrTypeMismatch);
      oMailItem.Set(mail);
    });
    IgnoreErrors([&] {
      ThrowIfFailed(Need(oButtonZip.get())->put_Visible(win::ToVariantBool(iZipMailItems != 0)));
    });
    IgnoreErrors([&] { oInspector.Set(ComPtr<host::_Inspector>(Inspector)); });
  } else if (class_read && item_class == host::olPost) {
    // A post item: the button keeps its visibility and nothing is watched.
  } else {
    IgnoreErrors([&] { ThrowIfFailed(Need(oButtonZip.get())->put_Visible(win::VARIANT_FALSE)); });
  }
}

void Addin::oInspector_Close() {
  // Every step runs with errors ignored.
  ComPtr<host::CommandBar> bar;
  IgnoreErrors([&] { bar = StandardBar(oInspector.get()); });
  // The button to delete is the one found on this window's bar, whatever
  // oButtonZip held before (perhaps another window's button); when the search
  // fails nothing is deleted. The field is cleared below either way.
  ComPtr<host::_CommandBarButton> found;
  IgnoreErrors([&] { found = FindButton(bar.get()); });
  if (found) IgnoreErrors([&] { ThrowIfFailed(found->Delete(Variant().var())); });
  IgnoreErrors([&] { bar.reset(); });
  IgnoreErrors([&] { oButtonZip.Clear(); });
  IgnoreErrors([&] { oInspector.Clear(); });
}

void Addin::oButtonZip_Click(host::_CommandBarButton* Ctrl, VARIANT_BOOL* CancelDefault) {
  // No error handling: a failing read or write ends the handler and goes back
  // to the client. CancelDefault is left as it came.
  win::LONG state = 0;
  ThrowIfFailed(Need(Ctrl)->get_State(&state));
  if (state == host::msoButtonDown) {
    ThrowIfFailed(Ctrl->put_TooltipText(win::unique_bstr(kTooltipOff).get()));
    ThrowIfFailed(Ctrl->put_State(host::msoButtonUp));
    bZipOn = win::VARIANT_FALSE;
  } else if (state == host::msoButtonUp) {
    ThrowIfFailed(Ctrl->put_TooltipText(win::unique_bstr(kTooltipOn).get()));
    ThrowIfFailed(Ctrl->put_State(host::msoButtonDown));
    bZipOn = win::VARIANT_TRUE;
  }
}

}  // namespace nelvik::addin
