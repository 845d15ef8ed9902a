// The add-in object: the one creatable class the mail client instantiates.
//
// It receives the client's connection calls (IDTExtensibility2), holds the
// references into the client's object model, the loaded settings and the zip
// flag, manages the toolbar toggle button of each compose window and turns
// the watched mail item's Send into a zipping pass.
//
// Thread: the client's user-interface thread only; every call and event
// arrives there one at a time (single-threaded apartment). No locks.
//
// Life: fields are empty or zero at creation. OnConnection sets the
// application, the "MAPI" namespace and the inspectors collection and loads
// the settings; OnBeginShutdown and OnDisconnection (either, both, any order)
// clear the six references. Each event field advises a sink of its own that
// calls back into the object (source -> sink -> object, the last link not
// counted); the fields unadvise when cleared or destroyed.
#pragma once

#include <cstdint>

#include "addin/module.h"
#include "addin/ribbon.h"
#include "addin/typelib.h"
#include "host/extensibility.h"
#include "host/host.h"
#include "host/picture.h"
#include "platform/com.h"
#include "settings/tamrel_settings.h"

namespace nelvik::addin {

using win::HRESULT;
using win::VARIANT_BOOL;

// The default interface of the coclass: hidden and dual, so its two methods
// are callable through the vtable and through IDispatch (by the identifiers
// 0x6003000B / 0x6003000C or by name; the record arrives by reference as a
// VT_RECORD|VT_BYREF variant whose record info has the Tamrel_Settings GUID).
struct _Addin : win::IDispatch {
  using base_interface = win::IDispatch;
  static constexpr win::IID iid = IID__Addin;
  // Writes both settings from the record to the registry; changes neither the
  // record nor the loaded settings.
  virtual HRESULT STDMETHODCALLTYPE SetRegistryValues(settings::Tamrel_Settings* prefSettings) = 0;
  // Loads both settings into the object, writing defaults where missing;
  // never fails.
  virtual HRESULT STDMETHODCALLTYPE CheckRegistryValues() = 0;

 protected:
  ~_Addin() = default;
};

inline constexpr char16_t kButtonTag[] = u"Nelvik";
inline constexpr char16_t kButtonCaption[] = u"Tamrel";
inline constexpr char16_t kTooltipOff[] = u"Automatically Zip Attachments (disabled)";
inline constexpr char16_t kTooltipOn[] = u"Automatically Zip Attachments (enabled)";

class AddinTestAccess;

class Addin final : public win::ComObject<_Addin, host::IDTExtensibility2>,
                    public host::InspectorsEvents,
                    public host::InspectorEvents,
                    public host::ItemEvents,
                    public host::CommandBarButtonEvents {
 public:
  Addin();

  // _Addin
  HRESULT STDMETHODCALLTYPE SetRegistryValues(settings::Tamrel_Settings* prefSettings) override;
  HRESULT STDMETHODCALLTYPE CheckRegistryValues() override;

  // IDispatch, answering for _Addin from the type-library table.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(win::UINT* pctinfo) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(win::UINT itinfo, win::LCID lcid,
                                        win::ITypeInfo** pptinfo) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(win::REFIID riid, win::LPOLESTR* names, win::UINT count,
                                          win::LCID lcid, win::DISPID* dispids) override;
  HRESULT STDMETHODCALLTYPE Invoke(win::DISPID dispid, win::REFIID riid, win::LCID lcid,
                                   win::WORD flags, win::DISPPARAMS* params, win::VARIANT* result,
                                   win::EXCEPINFO* excepinfo, win::UINT* arg_error) override;

  // IDTExtensibility2. OnConnection's errors go back to the client (an
  // Application that is not the client's application object: error 13).
  HRESULT STDMETHODCALLTYPE OnConnection(win::IDispatch* Application,
                                         host::ext_ConnectMode ConnectMode,
                                         win::IDispatch* AddInInst,
                                         win::SAFEARRAY** custom) override;
  HRESULT STDMETHODCALLTYPE OnDisconnection(host::ext_DisconnectMode RemoveMode,
                                            win::SAFEARRAY** custom) override;
  HRESULT STDMETHODCALLTYPE OnAddInsUpdate(win::SAFEARRAY** custom) override;
  HRESULT STDMETHODCALLTYPE OnStartupComplete(win::SAFEARRAY** custom) override;
  HRESULT STDMETHODCALLTYPE OnBeginShutdown(win::SAFEARRAY** custom) override;

  // Event handlers (each field's sink calls one): each hands its event to
  // the handler named after the field.
  HRESULT NewInspector(win::IDispatch* inspector) override;                    // oInspectors
  HRESULT Close() override;                                                    // oInspector
  HRESULT Send(VARIANT_BOOL* cancel) override;                                 // oMailItem
  HRESULT Click(win::IDispatch* ctrl, VARIANT_BOOL* cancel_default) override;  // oButtonZip

 private:
  friend class AddinTestAccess;
  friend class AddinRibbon;
  ~Addin() override = default;

  // IRibbonExtensibility, for a client with a ribbon (ribbon.h).
  void* QueryExtra(win::REFIID riid) override;

  void IDTExtensibility2_OnConnection(win::IDispatch* Application);
  // OnDisconnection and OnBeginShutdown: clears the six references in order,
  // each step's error ignored.
  void ReleaseReferences() noexcept;

  void oInspectors_NewInspector(win::IDispatch* Inspector);
  void oInspector_Close();
  void oMailItem_Send(VARIANT_BOOL* Cancel);
  void oButtonZip_Click(win::IDispatch* Ctrl, VARIANT_BOOL* CancelDefault);

  // The send-time pass over `item`'s attachments, with sIgnoreExtensions.
  void ZipAttachments(win::IDispatch* item);

  // The ribbon's callbacks (ribbon.cpp): onLoad keeps the ribbon; the
  // compose window's toggle shows bZipOn (visible when the settings switch
  // is on, its tips the command-bar button's tooltips) and sets it as a
  // click on the command-bar button does, which then shows it too.
  void Ribbon_OnLoad(win::IDispatch* ribbon);
  bool ZipToggle_GetPressed(win::IDispatch* control) const;
  bool ZipToggle_GetVisible(win::IDispatch* control) const;
  Text ZipToggle_GetTip(win::IDispatch* control) const;
  win::ComPtr<host::IPictureDisp> ZipToggle_GetImage(win::IDispatch* control) const;
  void ZipToggle_OnAction(win::IDispatch* control, bool pressed);
  // After a click changed bZipOn: the ribbon asks the toggle's state again.
  // Errors ignored; nothing without a ribbon.
  void InvalidateZipToggle() noexcept;

  // Every client object is held as IDispatch and reached by name.
  win::ComPtr<win::IDispatch> oApplication;
  win::ComPtr<win::IDispatch> oNS;
  win::EventField<win::IDispatch, host::InspectorsEvents> oInspectors{this};
  win::EventField<win::IDispatch, host::InspectorEvents> oInspector{this};
  win::EventField<win::IDispatch, host::ItemEvents> oMailItem{this};
  win::EventField<win::IDispatch, host::CommandBarButtonEvents> oButtonZip{this};
  int16_t iZipMailItems = 0;
  Text sIgnoreExtensions;
  VARIANT_BOOL bZipOn = win::VARIANT_FALSE;
  // The client's IRibbonUI, from onLoad; null for a client without a ribbon.
  win::ComPtr<win::IDispatch> oRibbon;

  AddinRibbon ribbon_{this};
  LiveObject live_;
};

}  // namespace nelvik::addin
