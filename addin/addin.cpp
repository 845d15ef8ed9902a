#include "addin/addin.h"

#include "addin/create.h"
#include "addin/host_calls.h"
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

}  // namespace

// An object a member returned; error 91 when it returned nothing, 13 when
// it returned something that is not an object.
ComPtr<win::IDispatch> ObjectOf(const Variant& v) {
  if (v.value_type() != win::VT_DISPATCH && v.value_type() != win::VT_UNKNOWN)
    Raise(kErrTypeMismatch);
  return v.ToDispatch();
}

// Inspector.CommandBars.Item("Standard"): that window's standard toolbar.
ComPtr<win::IDispatch> StandardBar(win::IDispatch* inspector) {
  ComPtr<win::IDispatch> bars = ObjectOf(GetProperty(Need(inspector), u"CommandBars"));
  return ObjectOf(GetProperty(Need(bars.get()), u"Item", {Variant(u"Standard")}));
}

// bar.FindControl(Type:=1, Tag:="Nelvik"): the button, or null when the bar
// has none.
ComPtr<win::IDispatch> FindButton(win::IDispatch* bar) {
  Variant found = GetProperty(
      Need(bar), u"FindControl",
      {Variant(int32_t{host::msoControlButton}), Variant::Missing(), Variant(kButtonTag)});
  if (found.value_type() == win::VT_EMPTY || found.value_type() == win::VT_NULL) return nullptr;
  return ObjectOf(found);
}

void Put(win::IDispatch* obj, TextView name, Variant value) {
  PutProperty(Need(obj), name, std::move(value));
}

namespace {

// Set button.Picture (or Mask) = picture. A client whose type library has
// only a plain put for the property answers the by-reference put with
// "member not found"; the plain put is then tried.
void PutPicture(win::IDispatch* button, TextView name, int resource) {
  Variant picture(ComPtr<win::IDispatch>(LoadResPicture(resource)));
  try {
    PutPropertyRef(Need(button), name, picture);
  } catch (const RuntimeError& e) {
    if (e.number() != kErrMemberNotSupported) throw;
    PutProperty(button, name, std::move(picture));
  }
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
  // No error handling of its own: a failing step ends the call here. The
  // application is asked for by the client's own interface identifier, so
  // anything else handed over is a type mismatch; it is used by name.
  ComPtr<win::IDispatch> app;
  if (Application &&
      win::FAILED(Application->QueryInterface(host::kApplicationIid, app.put_void())))
    Raise(kErrTypeMismatch);
  oApplication = app;

  oNS = ObjectOf(CallMethod(Need(oApplication.get()), u"GetNamespace", {Variant(u"MAPI")}));

  oInspectors.Set(ObjectOf(GetProperty(oApplication.get(), u"Inspectors")));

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
  IgnoreErrors([&] { oRibbon.reset(); });
}

// ---- Events -------------------------------------------------------------------

HRESULT Addin::NewInspector(win::IDispatch* inspector) {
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

HRESULT Addin::Click(win::IDispatch* ctrl, VARIANT_BOOL* cancel_default) {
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

void Addin::oInspectors_NewInspector(win::IDispatch* Inspector) {
  // Every step runs with errors ignored; a failing step leaves the field it
  // would have set as it was.
  ComPtr<win::IDispatch> bar;
  IgnoreErrors([&] { bar = StandardBar(Inspector); });
  IgnoreErrors([&] { oButtonZip.Set(FindButton(bar.get())); });

  if (!oButtonZip) {
    IgnoreErrors([&] {
      ComPtr<win::IDispatch> controls = ObjectOf(GetProperty(Need(bar.get()), u"Controls"));
      oButtonZip.Set(ObjectOf(
          CallMethod(Need(controls.get()), u"Add", {Variant(int32_t{host::msoControlButton})})));
    });
    win::IDispatch* b = oButtonZip.get();
    IgnoreErrors([&] { Put(b, u"Caption", Variant(kButtonCaption)); });
    IgnoreErrors([&] { Put(b, u"Tag", Variant(kButtonTag)); });
    IgnoreErrors([&] { Put(b, u"TooltipText", Variant(kTooltipOff)); });
    IgnoreErrors([&] { Put(b, u"Style", Variant(int32_t{host::msoButtonIconAndCaption})); });
    IgnoreErrors([&] { Put(b, u"State", Variant(int32_t{host::msoButtonUp})); });
    IgnoreErrors([&] { Put(b, u"BeginGroup", Variant::Bool(true)); });

    // A client that cannot show a picture on a button gets the caption alone.
    bool pictured = IgnoreErrors([&] { PutPicture(b, u"Picture", resources::kButtonPicture); });
    pictured &= IgnoreErrors([&] { PutPicture(b, u"Mask", resources::kButtonMask); });
    if (!pictured)
      IgnoreErrors([&] { Put(b, u"Style", Variant(int32_t{host::msoButtonCaption})); });

    // The new button shows up (off), so the flag follows what it shows: the
    // next send does what the button says.
    bZipOn = win::VARIANT_FALSE;
  } else {
    IgnoreErrors([&] {
      bZipOn =
          win::ToVariantBool(GetProperty(oButtonZip.get(), u"State").ToI4() == host::msoButtonDown);
    });
  }
  // The flag is the add-in's one: a ribbon's toggle in a window already open
  // shows what its next send would do.
  InvalidateZipToggle();

  ComPtr<win::IDispatch> item;
  win::LONG item_class = 0;
  bool class_read = IgnoreErrors([&] {
    item = ObjectOf(GetProperty(Need(Inspector), u"CurrentItem"));
    item_class = GetProperty(Need(item.get()), u"Class").ToI4();
  });
  if (class_read && item_class == host::olMail) {
    IgnoreErrors([&] { oMailItem.Set(item); });
    IgnoreErrors([&] { Put(oButtonZip.get(), u"Visible", Variant::Bool(iZipMailItems != 0)); });
    IgnoreErrors([&] { oInspector.Set(ComPtr<win::IDispatch>(Inspector)); });
  } else if (class_read && item_class == host::olPost) {
    // A post item: the button keeps its visibility and nothing is watched.
  } else {
    IgnoreErrors([&] { Put(oButtonZip.get(), u"Visible", Variant::Bool(false)); });
  }
}

void Addin::oInspector_Close() {
  // Every step runs with errors ignored.
  ComPtr<win::IDispatch> bar;
  IgnoreErrors([&] { bar = StandardBar(oInspector.get()); });
  // The button to delete is the one found on this window's bar, whatever
  // oButtonZip held before (perhaps another window's button); when the search
  // fails nothing is deleted. The field is cleared below either way.
  ComPtr<win::IDispatch> found;
  IgnoreErrors([&] { found = FindButton(bar.get()); });
  if (found) IgnoreErrors([&] { CallMethod(found.get(), u"Delete"); });
  IgnoreErrors([&] { bar.reset(); });
  IgnoreErrors([&] { oButtonZip.Clear(); });
  IgnoreErrors([&] { oInspector.Clear(); });
}

void Addin::oButtonZip_Click(win::IDispatch* Ctrl, VARIANT_BOOL* CancelDefault) {
  // No error handling: a failing read or write ends the handler and goes back
  // to the client. CancelDefault is left as it came.
  win::LONG state = GetProperty(Need(Ctrl), u"State").ToI4();
  if (state == host::msoButtonDown) {
    Put(Ctrl, u"TooltipText", Variant(kTooltipOff));
    Put(Ctrl, u"State", Variant(int32_t{host::msoButtonUp}));
    bZipOn = win::VARIANT_FALSE;
  } else if (state == host::msoButtonUp) {
    Put(Ctrl, u"TooltipText", Variant(kTooltipOn));
    Put(Ctrl, u"State", Variant(int32_t{host::msoButtonDown}));
    bZipOn = win::VARIANT_TRUE;
  } else {
    return;
  }
  // A ribbon's toggle shows the flag too (a client without one has none).
  InvalidateZipToggle();
}

}  // namespace nelvik::addin
