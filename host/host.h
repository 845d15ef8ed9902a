// The mail client's object model as the add-in sees it: the operations it
// calls and the events it handles, nothing more.
//
// When each may be called: on the client's user-interface thread, inside a
// call from the client (a connection call or an event), one at a time.
// Indexes are 1-based.
//
// The add-in reaches every client object by name only, through IDispatch
// (GetIDsOfNames, then Invoke): the real client's objects are dual
// interfaces whose vtables beyond IDispatch are not ours to reproduce. A
// member the client lacks shows up as error 438. The one interface it asks
// an object for by identifier is the application's (kApplicationIid), to
// tell the client's application object from anything else; it then uses it
// through IDispatch as well.
//
// Objects that raise events are connection-point containers with one point
// for each events interface named beside them: a dispatch interface whose
// events arrive at the sink's Invoke with the DISPIDs below. Each events
// class here is the handler side of one (see win::EventSink); its Deliver
// decodes an Invoke into a handler call. The identifiers are the client's
// and the office command bars' public ones, from their type libraries (the
// sources are named beside each).
//
// The vtable interfaces further down (_Application, _Inspector, ...) are the
// simulated client's own (simhost/), for its tests and the command line;
// their identifiers are ours, and the add-in never asks for them.
//
// Parameters follow COM: [in] texts are BSTRs and [in] variants VARIANTs
// passed by value, both still the caller's; an out BSTR or object is the
// callee's new one for the caller to free (the callee AddRefs what it hands
// out); a method that finds nothing returns S_OK with a null pointer.
#pragma once

#include "platform/com.h"

namespace host {

using win::BOOL;
using win::BSTR;
using win::ComPtr;
using win::DISPID;
using win::GUID;
using win::HRESULT;
using win::IDispatch;
using win::IID;
using win::LONG;
using win::MakeGuid;
using win::Text;
using win::VARIANT;
using win::Variant;
using win::VARIANT_BOOL;

// Item classes (an item's `Class`).
inline constexpr LONG olMail = 43;
inline constexpr LONG olPost = 45;
inline constexpr LONG olContact = 40;
inline constexpr LONG olAppointment = 26;
inline constexpr LONG olTask = 48;

// Attachment types for Attachments.Add.
inline constexpr LONG olByValue = 1;

// Command-bar control types and button styles and states.
inline constexpr LONG msoControlButton = 1;
inline constexpr LONG msoButtonCaption = 2;
inline constexpr LONG msoButtonIconAndCaption = 3;
inline constexpr LONG msoButtonUp = 0;
inline constexpr LONG msoButtonDown = -1;

struct _NameSpace;
struct _Inspectors;
struct _Inspector;
struct _CommandBars;
struct CommandBar;
struct CommandBarControls;
struct CommandBarControl;
struct _CommandBarButton;

// The client's application interface (_Application of the client's version 9
// type library), asked for at connection. Sources: the JNA bindings
// generated from that library (matthiasblaesing/COMTypelibraries,
// outlook9/_Application.java) and a Delphi import unit of the same library
// (IID__Application).
inline constexpr IID kApplicationIid = MakeGuid("{00063001-0000-0000-C000-000000000046}");

struct _Application : IDispatch {
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{6C5358D9-314C-4347-BA50-5ABD89FE863F}");
  // Type "MAPI" is the only namespace.
  virtual HRESULT STDMETHODCALLTYPE GetNamespace(BSTR type, _NameSpace** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Inspectors(_Inspectors** out) = 0;
};

struct _NameSpace : IDispatch {
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{B7A32ADD-7672-488A-93A1-B2589945C227}");
  virtual HRESULT STDMETHODCALLTYPE get_Type(BSTR* out) = 0;
};

// Raised by the inspectors collection for every window that opens on an
// item: InspectorsEvents of the client's version 9 type library. Sources:
// matthiasblaesing/COMTypelibraries outlook9/InspectorsEvents.java (uuid and
// id 0xf001) and NetOfficeFw/NetOffice Source/Outlook/Events/InspectorsEvents.cs (the
// same GUID, DispId 61441).
struct InspectorsEvents {
  static constexpr IID iid = MakeGuid("{00063079-0000-0000-C000-000000000046}");
  static constexpr DISPID dispidNewInspector = 0xF001;  // (Inspector)
  // `inspector` is the new window, reached by name.
  virtual HRESULT NewInspector(IDispatch* inspector) = 0;
  static HRESULT Deliver(InspectorsEvents& h, DISPID id, const win::DispArgs& args);

 protected:
  ~InspectorsEvents() = default;
};

struct _Inspectors : IDispatch {  // events: InspectorsEvents
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{F0205F51-89DA-464A-95F5-822048496CD8}");
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE Item(VARIANT index, _Inspector** out) = 0;
};

// Raised by an inspector when its window closes: InspectorEvents of the
// client's version 9 type library. Sources: matthiasblaesing/COMTypelibraries
// outlook9/InspectorEvents.java (uuid, Close id 0xf008) and
// NetOfficeFw/NetOffice Source/Outlook/Events/InspectorEvents.cs (the same
// GUID, Close DispId 61448).
struct InspectorEvents {
  static constexpr IID iid = MakeGuid("{0006307D-0000-0000-C000-000000000046}");
  static constexpr DISPID dispidClose = 0xF008;  // ()
  virtual HRESULT Close() = 0;
  static HRESULT Deliver(InspectorEvents& h, DISPID id, const win::DispArgs& args);

 protected:
  ~InspectorEvents() = default;
};

struct _Inspector : IDispatch {  // events: InspectorEvents
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{E022F1EB-E853-405A-91DF-EABADECC4CEE}");
  // That window's toolbars.
  virtual HRESULT STDMETHODCALLTYPE get_CommandBars(_CommandBars** out) = 0;
  // The item shown: a mail item, a post item or another kind (see `Class`).
  virtual HRESULT STDMETHODCALLTYPE get_CurrentItem(IDispatch** out) = 0;
};

// Raised by a mail item. Send comes before the message leaves: changes made
// to the attachments during the handler go out with it; setting *cancel to
// VARIANT_TRUE keeps the message from being sent. ItemEvents of the client's
// version 9 type library. Sources: matthiasblaesing/COMTypelibraries
// outlook9/ItemEvents.java (uuid, Send id 0xf005, Cancel [inout] Boolean)
// and NetOfficeFw/NetOffice Source/Outlook/Events/ItemEvents.cs (the same
// GUID, Send DispId 61445 with a by-reference cancel).
struct ItemEvents {
  static constexpr IID iid = MakeGuid("{0006303A-0000-0000-C000-000000000046}");
  static constexpr DISPID dispidSend = 0xF005;  // (Cancel: VT_BOOL|VT_BYREF)
  virtual HRESULT Send(VARIANT_BOOL* cancel) = 0;
  static HRESULT Deliver(ItemEvents& h, DISPID id, const win::DispArgs& args);

 protected:
  ~ItemEvents() = default;
};

// A mail item (class 43). Members by name: Class, Attachments, Subject, To,
// Body. Events: ItemEvents.
struct _MailItem : IDispatch {
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{A94BECCE-33ED-444F-9F44-44491D1829F1}");
  virtual HRESULT STDMETHODCALLTYPE get_Class(LONG* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Attachments(IDispatch** out) = 0;  // an Attachments object
};

// Members by name: Count (get), Item(n), Add(Source, Type). Add(path, 1)
// copies the file into the message as a new last attachment named after the
// file; the file may be deleted as soon as the call returns.
struct Attachments : IDispatch {
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{415C7AF1-CB4A-4C1B-9D05-FFE4E64B92B4}");
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE Item(VARIANT index, IDispatch** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE Add(VARIANT source, VARIANT type, IDispatch** out) = 0;
};

// Members by name: FileName (get, leaf name), SaveAsFile(Path) writes the
// content to the full path given, Delete removes it from its item (the count
// drops by one and every later attachment's number with it).
struct Attachment : IDispatch {
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{17389711-255E-47DE-8941-7B305612E50B}");
  virtual HRESULT STDMETHODCALLTYPE get_FileName(BSTR* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveAsFile(BSTR path) = 0;
  virtual HRESULT STDMETHODCALLTYPE Delete() = 0;
};

struct _CommandBars : IDispatch {
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{D9A15C42-A53B-492D-8C96-78CCA16B73C8}");
  // By name ("Standard") or 1-based number; a bar that is not there fails
  // (error 5).
  virtual HRESULT STDMETHODCALLTYPE get_Item(VARIANT index, CommandBar** out) = 0;
};

struct CommandBar : IDispatch {
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{4ECEA270-53F7-4AFD-9501-79677CD9A3CF}");
  // The first control matching every argument given (an empty variant
  // matches anything); null when there is none.
  virtual HRESULT STDMETHODCALLTYPE FindControl(VARIANT type, VARIANT id, VARIANT tag,
                                                VARIANT visible, VARIANT recursive,
                                                CommandBarControl** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Controls(CommandBarControls** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Name(BSTR* out) = 0;
};

struct CommandBarControls : IDispatch {
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{76BD0AFD-F87F-408E-A20B-E6DC015517FC}");
  // A new control at the end (or before `before`); kept in the client's
  // stored toolbar layout unless `temporary` is true.
  virtual HRESULT STDMETHODCALLTYPE Add(VARIANT type, VARIANT id, VARIANT parameter, VARIANT before,
                                        VARIANT temporary, CommandBarControl** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Count(LONG* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE Item(VARIANT index, CommandBarControl** out) = 0;
};

struct CommandBarControl : IDispatch {
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{AD4390FD-5F39-48E7-964B-3F65A402AC9D}");
  virtual HRESULT STDMETHODCALLTYPE get_Caption(BSTR* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Caption(BSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Tag(BSTR* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Tag(BSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TooltipText(BSTR* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_TooltipText(BSTR value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BeginGroup(VARIANT_BOOL* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_BeginGroup(VARIANT_BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Visible(VARIANT_BOOL* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Visible(VARIANT_BOOL value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Type(LONG* out) = 0;
  // Removes the control from its bar (and from the stored layout).
  virtual HRESULT STDMETHODCALLTYPE Delete(VARIANT temporary) = 0;
};

// Raised by a button when the user clicks it: the dispatch interface
// _CommandBarButtonEvents of the office command bars' type library (the
// button's default source; not ICommandBarButtonEvents, the vtable one).
// Sources: matthiasblaesing/COMTypelibraries office2/_CommandBarButtonEvents.java
// (uuid, Click id 0x1, CancelDefault [inout] Boolean), and, for the GUID, a
// Delphi import unit of the office library (DIID__CommandBarButtonEvents,
// the CommandBarButton class's EventIID) and, for both, C# interop
// declarations of _CommandBarButtonEvents ([Guid] as here, Click [DispId(1)]
// with a ref bool cancelDefault).
struct CommandBarButtonEvents {
  static constexpr IID iid = MakeGuid("{000C0351-0000-0000-C000-000000000046}");
  static constexpr DISPID dispidClick = 1;  // (Ctrl, CancelDefault: VT_BOOL|VT_BYREF)
  // `ctrl` is the button clicked, reached by name.
  virtual HRESULT Click(IDispatch* ctrl, VARIANT_BOOL* cancel_default) = 0;
  static HRESULT Deliver(CommandBarButtonEvents& h, DISPID id, const win::DispArgs& args);

 protected:
  ~CommandBarButtonEvents() = default;
};

// A button (control type 1). Members by name besides these: Picture and Mask
// (put, picture objects), which a client may lack. Events:
// CommandBarButtonEvents.
struct _CommandBarButton : CommandBarControl {
  using base_interface = CommandBarControl;
  static constexpr IID iid = MakeGuid("{2CC928EB-FB66-49E3-9772-B97127E60C69}");
  virtual HRESULT STDMETHODCALLTYPE get_Style(LONG* out) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Style(LONG value) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  get_State(LONG* out) = 0;  // msoButtonDown (-1) or msoButtonUp (0)
  virtual HRESULT STDMETHODCALLTYPE put_State(LONG value) = 0;
};

// ---- Decoding events ------------------------------------------------------------
// An event the handler does not know is ignored; wrong arguments raise 450
// or 13.

inline HRESULT InspectorsEvents::Deliver(InspectorsEvents& h, DISPID id, const win::DispArgs& a) {
  if (id != dispidNewInspector) return win::S_OK;
  a.Require(1);
  return h.NewInspector(a[0].ToDispatch().get());
}

inline HRESULT InspectorEvents::Deliver(InspectorEvents& h, DISPID id, const win::DispArgs& a) {
  if (id != dispidClose) return win::S_OK;
  a.Require(0);
  return h.Close();
}

inline HRESULT ItemEvents::Deliver(ItemEvents& h, DISPID id, const win::DispArgs& a) {
  if (id != dispidSend) return win::S_OK;
  a.Require(1);
  return h.Send(a[0].bool_ref());
}

inline HRESULT CommandBarButtonEvents::Deliver(CommandBarButtonEvents& h, DISPID id,
                                               const win::DispArgs& a) {
  if (id != dispidClick) return win::S_OK;
  a.Require(2);
  return h.Click(a[0].ToDispatch().get(), a[1].bool_ref());
}

}  // namespace host
