// The mail client's object model as the add-in sees it: the operations it
// calls and the events it handles, nothing more. Interfaces only; the client
// (or simhost/) implements them.
//
// When each may be called: on the client's user-interface thread, inside a
// call from the client (a connection call or an event), one at a time.
// Indexes are 1-based. Every object is also an IDispatch, so a member can be
// reached by name; the add-in reaches an item's `Class`, a mail item's
// `Attachments` (and through it every attachments and attachment member) and
// a button's `Picture` and `Mask` that way, and a member the client lacks
// shows up as error 438 there. Objects that raise events are connection-point
// containers with one point for the events interface named beside them: a
// dispatch interface whose events arrive at the sink's Invoke with the
// DISPIDs below. Each events class here is the handler side of one (see
// win::EventSink); its Deliver decodes an Invoke into a handler call.
//
// Out parameters follow COM: the callee AddRefs what it hands out; a method
// that finds nothing returns S_OK with a null pointer.
#pragma once

#include "platform/com.h"

namespace host {

using win::BOOL;
using win::ComPtr;
using win::DISPID;
using win::GUID;
using win::HRESULT;
using win::IDispatch;
using win::IID;
using win::LONG;
using win::MakeGuid;
using win::Text;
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

struct _Application : IDispatch {
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{6C5358D9-314C-4347-BA50-5ABD89FE863F}");
  // Type "MAPI" is the only namespace.
  virtual HRESULT GetNamespace(const Text& type, _NameSpace** out) = 0;
  virtual HRESULT get_Inspectors(_Inspectors** out) = 0;
};

struct _NameSpace : IDispatch {
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{B7A32ADD-7672-488A-93A1-B2589945C227}");
  virtual HRESULT get_Type(Text* out) = 0;
};

// Raised by _Inspectors for every window that opens on an item.
struct InspectorsEvents {
  static constexpr IID iid = MakeGuid("{C1328503-9436-415F-A6E0-5027DABD9C0B}");
  static constexpr DISPID dispidNewInspector = 0xF001;  // (Inspector)
  virtual HRESULT NewInspector(_Inspector* inspector) = 0;
  static HRESULT Deliver(InspectorsEvents& h, DISPID id, const win::DispArgs& args);

 protected:
  ~InspectorsEvents() = default;
};

struct _Inspectors : IDispatch {  // events: InspectorsEvents
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{F0205F51-89DA-464A-95F5-822048496CD8}");
  virtual HRESULT get_Count(LONG* out) = 0;
  virtual HRESULT Item(const Variant& index, _Inspector** out) = 0;
};

// Raised by an _Inspector when its window closes.
struct InspectorEvents {
  static constexpr IID iid = MakeGuid("{1D7944E0-EAED-416E-9B99-5100C4C38E0D}");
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
  virtual HRESULT get_CommandBars(_CommandBars** out) = 0;
  // The item shown: a mail item, a post item or another kind (see `Class`).
  virtual HRESULT get_CurrentItem(IDispatch** out) = 0;
};

// Raised by a mail item. Send comes before the message leaves: changes made
// to the attachments during the handler go out with it; setting *cancel to
// VARIANT_TRUE keeps the message from being sent.
struct ItemEvents {
  static constexpr IID iid = MakeGuid("{100EF640-613D-4061-8FDF-EC5832B4B9D1}");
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
  virtual HRESULT get_Class(LONG* out) = 0;
  virtual HRESULT get_Attachments(IDispatch** out) = 0;  // an Attachments object
};

// Members by name: Count (get), Item(n), Add(Source, Type). Add(path, 1)
// copies the file into the message as a new last attachment named after the
// file; the file may be deleted as soon as the call returns.
struct Attachments : IDispatch {
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{415C7AF1-CB4A-4C1B-9D05-FFE4E64B92B4}");
  virtual HRESULT get_Count(LONG* out) = 0;
  virtual HRESULT Item(const Variant& index, IDispatch** out) = 0;
  virtual HRESULT Add(const Variant& source, const Variant& type, IDispatch** out) = 0;
};

// Members by name: FileName (get, leaf name), SaveAsFile(Path) writes the
// content to the full path given, Delete removes it from its item (the count
// drops by one and every later attachment's number with it).
struct Attachment : IDispatch {
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{17389711-255E-47DE-8941-7B305612E50B}");
  virtual HRESULT get_FileName(Text* out) = 0;
  virtual HRESULT SaveAsFile(const Text& path) = 0;
  virtual HRESULT Delete() = 0;
};

struct _CommandBars : IDispatch {
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{D9A15C42-A53B-492D-8C96-78CCA16B73C8}");
  // By name ("Standard") or 1-based number; a bar that is not there fails
  // (error 5).
  virtual HRESULT get_Item(const Variant& index, CommandBar** out) = 0;
};

struct CommandBar : IDispatch {
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{4ECEA270-53F7-4AFD-9501-79677CD9A3CF}");
  // The first control matching every argument given (an empty Variant
  // matches anything); null when there is none.
  virtual HRESULT FindControl(const Variant& type, const Variant& id, const Variant& tag,
                              const Variant& visible, const Variant& recursive,
                              CommandBarControl** out) = 0;
  virtual HRESULT get_Controls(CommandBarControls** out) = 0;
  virtual HRESULT get_Name(Text* out) = 0;
};

struct CommandBarControls : IDispatch {
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{76BD0AFD-F87F-408E-A20B-E6DC015517FC}");
  // A new control at the end (or before `before`); kept in the client's
  // stored toolbar layout unless `temporary` is true.
  virtual HRESULT Add(const Variant& type, const Variant& id, const Variant& parameter,
                      const Variant& before, const Variant& temporary, CommandBarControl** out) = 0;
  virtual HRESULT get_Count(LONG* out) = 0;
  virtual HRESULT Item(const Variant& index, CommandBarControl** out) = 0;
};

struct CommandBarControl : IDispatch {
  using base_interface = IDispatch;
  static constexpr IID iid = MakeGuid("{AD4390FD-5F39-48E7-964B-3F65A402AC9D}");
  virtual HRESULT get_Caption(Text* out) = 0;
  virtual HRESULT put_Caption(const Text& value) = 0;
  virtual HRESULT get_Tag(Text* out) = 0;
  virtual HRESULT put_Tag(const Text& value) = 0;
  virtual HRESULT get_TooltipText(Text* out) = 0;
  virtual HRESULT put_TooltipText(const Text& value) = 0;
  virtual HRESULT get_BeginGroup(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_BeginGroup(VARIANT_BOOL value) = 0;
  virtual HRESULT get_Visible(VARIANT_BOOL* out) = 0;
  virtual HRESULT put_Visible(VARIANT_BOOL value) = 0;
  virtual HRESULT get_Type(LONG* out) = 0;
  // Removes the control from its bar (and from the stored layout).
  virtual HRESULT Delete(const Variant& temporary) = 0;
};

// Raised by a button when the user clicks it.
struct CommandBarButtonEvents {
  static constexpr IID iid = MakeGuid("{6369A078-FCDB-4162-B319-B0B01B4EE839}");
  static constexpr DISPID dispidClick = 1;  // (Ctrl, CancelDefault: VT_BOOL|VT_BYREF)
  virtual HRESULT Click(_CommandBarButton* ctrl, VARIANT_BOOL* cancel_default) = 0;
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
  virtual HRESULT get_Style(LONG* out) = 0;
  virtual HRESULT put_Style(LONG value) = 0;
  virtual HRESULT get_State(LONG* out) = 0;  // msoButtonDown (-1) or msoButtonUp (0)
  virtual HRESULT put_State(LONG value) = 0;
};

// ---- Decoding events ------------------------------------------------------------
// An event the handler does not know is ignored; wrong arguments raise 450
// or 13.

inline HRESULT InspectorsEvents::Deliver(InspectorsEvents& h, DISPID id, const win::DispArgs& a) {
  if (id != dispidNewInspector) return win::S_OK;
  a.Require(1);
  return h.NewInspector(a.Object<_Inspector>(0).get());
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
  return h.Click(a.Object<_CommandBarButton>(0).get(), a[1].bool_ref());
}

}  // namespace host
