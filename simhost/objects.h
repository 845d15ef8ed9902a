// The client's COM objects (internal to simhost/). Each implements its host/
// interface on the vtable and answers its members by name through IDispatch.
//
// Ownership: parents hold children (window -> toolbars -> buttons, item ->
// attachments); children point back at parents with plain pointers that the
// parent clears when it lets them go. The only reference cycles run through
// the sinks advised at our connection points (a sink that holds our objects
// while we hold it); they are cut when a window closes (its own and its
// buttons' sinks) and at shutdown (everyone's), through Tracked::Teardown.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host/extensibility.h"
#include "host/host.h"
#include "host/picture.h"
#include "platform/library.h"
#include "simhost/client.h"
#include "simhost/held_folder.h"
#include "simhost/layout.h"

namespace nelvik::simhost::detail {

using win::DISPID;
using win::DISPPARAMS;
using win::EXCEPINFO;
using win::HRESULT;
using win::IDispatch;
using win::Variant;
using win::VARIANT_BOOL;

class Tracked;

// Copies the file `from` to `to` (both POSIX), replacing `to`, in pieces.
// Raises 75 naming `shown_to` when it cannot.
void CopyContent(const std::string& from, const std::string& to, const Text& shown_to);
// Copies the content of `held` to `to` (POSIX), replacing `to`, in pieces.
// Raises 75 naming `shown_to` when it cannot; when the held file no longer
// holds what was attached, `to` is removed and the error says so.
void SaveHeld(const HeldFile& held, const std::string& to, const Text& shown_to);
// Writes `bytes` as the whole content of the file `to` (POSIX), made when
// missing. Raises 75 naming `shown_to` when it cannot.
void WriteContent(std::string_view bytes, const std::string& to, const Text& shown_to);

// The attachment store's folder name in the temporary folder.
inline constexpr char kStorePrefix[] = "nelvik-client-";

// What every object of one client shares; lives as long as any of them.
struct Shared {
  Faults faults;
  std::unique_ptr<ToolbarLayout> layout;
  ClientState* client = nullptr;  // null once the client shut down
  std::vector<Tracked*> live;

  // Attachments larger than this are kept in files of the client's own
  // (the attachment store), not in memory.
  static constexpr uint64_t kInMemoryLimit = 1 << 20;
  // A new empty file in the attachment store (POSIX path). The store is a
  // folder of its own in the temporary folder, made at the first use and
  // removed, with everything in it, when the last object goes (and at
  // SIGINT/SIGTERM; one a killed client left goes when the next store is
  // made, see HeldFolder). Raises 75 when it cannot be made.
  std::string NewStoreFile();
  bool InStore(const std::string& posix_path) const;

 private:
  std::unique_ptr<HeldFolder> store_;
  unsigned store_count_ = 0;
};

// An object the client must be able to reach at shutdown.
class Tracked {
 public:
  explicit Tracked(std::shared_ptr<Shared> shared);
  virtual ~Tracked();
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  virtual win::IUnknown* Unknown() = 0;
  // Drops listeners and children; the object stays usable as a COM object.
  virtual void Teardown() {}

 protected:
  std::shared_ptr<Shared> shared_;  // may be null (objects of no client)
};

// The arguments of a late-bound call, first to last.
using Args = win::DispArgs;

inline bool IsPut(uint16_t flags) {
  return (flags & (win::DISPATCH_PROPERTYPUT | win::DISPATCH_PROPERTYPUTREF)) != 0;
}

// What a client whose vtables are not ours answers (Faults::dispatch_only).
bool AnsweredByDispatchOnly(win::REFIID riid);

template <class... I>
class DispObject : public win::ComObject<I...>, public Tracked {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(win::REFIID riid, void** ppv) override {
    if (shared_ && shared_->faults.dispatch_only && !AnsweredByDispatchOnly(riid)) {
      if (ppv) *ppv = nullptr;
      return win::E_NOINTERFACE;
    }
    return win::ComObject<I...>::QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(win::UINT* n) override {
    if (!n) return win::E_POINTER;
    *n = 0;
    return win::S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(win::UINT, win::LCID, win::ITypeInfo** info) override {
    if (info) *info = nullptr;
    return win::E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(win::REFIID riid, win::LPOLESTR* names, win::UINT count,
                                          win::LCID, DISPID* ids) override {
    if (!win::SameGuid(riid, win::kNullIid)) return win::DISP_E_UNKNOWNINTERFACE;
    if (!names || !ids || count == 0) return win::E_INVALIDARG;
    for (win::UINT i = 1; i < count; ++i) ids[i] = win::DISPID_UNKNOWN;
    HRESULT hr = names[0] ? Lookup(win::AsChars(names[0]), ids)
                          : (*ids = win::DISPID_UNKNOWN, win::DISP_E_UNKNOWNNAME);
    return win::SUCCEEDED(hr) && count > 1 ? win::DISP_E_UNKNOWNNAME : hr;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, win::REFIID riid, win::LCID, win::WORD flags,
                                   DISPPARAMS* params, win::VARIANT* result, EXCEPINFO* ex,
                                   win::UINT*) override {
    if (HRESULT hr = win::CheckInvoke(riid, flags, params); win::FAILED(hr)) return hr;
    return win::InvokeBoundary(ex, [&] { win::SetResult(result, Call(id, flags, Args(params))); });
  }
  win::IUnknown* Unknown() override {
    return static_cast<std::tuple_element_t<0, std::tuple<I...>>*>(this);
  }

 protected:
  explicit DispObject(std::shared_ptr<Shared> shared) : Tracked(std::move(shared)) {}
  // The member's DISPID (table lookups: win::LookupDispId).
  virtual HRESULT Lookup(const char16_t* name, DISPID* id) = 0;
  // Raises 438 for a member it does not have in that form.
  virtual Variant Call(DISPID id, uint16_t flags, const Args& args) = 0;
};

// An object raising the events of `Events` through its one connection point.
template <class Events, class... I>
class EventObject : public DispObject<I..., win::IConnectionPointContainer> {
 public:
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(win::IEnumConnectionPoints** out) override {
    return win::EnumConnectionPointsOf({&events_}, out);
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(win::REFIID riid,
                                                win::IConnectionPoint** out) override {
    return win::FindConnectionPointIn({&events_}, riid, out);
  }
  // Drops the listeners and takes no more.
  void Teardown() override { events_.Close(); }
  win::ConnectionPoint& events() { return events_; }

 protected:
  using DispObject<I..., win::IConnectionPointContainer>::DispObject;

 private:
  win::ConnectionPoint events_{this, Events::iid};
};

[[noreturn]] void NoMember();  // raises 438

// ---- Pictures ---------------------------------------------------------------

// The client's own copy of a picture handed to a button: a new picture of
// the same pixels, read through the picture's bitmap at once, so nothing of
// the caller's stays referenced. Raises 13 for anything but a bitmap picture
// object, 5 for one larger than kMaxPictureSide on a side; null gives null.
inline constexpr win::LONG kMaxPictureSide = 256;
win::ComPtr<host::IPictureDisp> CopyPicture(IDispatch* given);

// ---- Items and attachments ---------------------------------------------------

class AttachmentsObject;

class AttachmentObject : public DispObject<host::Attachment> {
 public:
  AttachmentObject(std::shared_ptr<Shared> shared, AttachmentsObject* parent, AttachmentData data);
  ~AttachmentObject() override;  // removes its content from the attachment store
  HRESULT STDMETHODCALLTYPE get_FileName(win::BSTR* out) override;
  HRESULT STDMETHODCALLTYPE SaveAsFile(win::BSTR path) override;
  HRESULT STDMETHODCALLTYPE Delete() override;

  const AttachmentData& data() const { return data_; }
  void Detach() { parent_ = nullptr; }

 private:
  HRESULT Lookup(const char16_t* name, DISPID* id) override;
  Variant Call(DISPID id, uint16_t flags, const Args& args) override;
  void Save(const Text& path);
  void Remove();
  AttachmentsObject* parent_;
  AttachmentData data_;
};

class AttachmentsObject : public DispObject<host::Attachments> {
 public:
  explicit AttachmentsObject(std::shared_ptr<Shared> shared);
  ~AttachmentsObject() override;
  HRESULT STDMETHODCALLTYPE get_Count(win::LONG* out) override;
  HRESULT STDMETHODCALLTYPE Item(win::VARIANT index, IDispatch** out) override;
  HRESULT STDMETHODCALLTYPE Add(win::VARIANT source, win::VARIANT type, IDispatch** out) override;

  // Appends without fault switches (the item's starting attachments).
  void Append(AttachmentData data);
  // Reads a POSIX file; raises 53 when it cannot be read. A file larger than
  // Shared::kInMemoryLimit is not read into memory when `shared` is given: it
  // is held open as it is (HoldFile), or else copied into the attachment
  // store of `shared`.
  static AttachmentData ReadFile(const std::string& posix_path, Text name, Shared* shared);
  std::vector<AttachmentView> List() const;       // in order; valid until the next change
  void Remove(AttachmentObject* a);               // raises 440 when it is not here
  long IndexOf(const AttachmentObject* a) const;  // 1-based, 0 when gone

 private:
  HRESULT Lookup(const char16_t* name, DISPID* id) override;
  Variant Call(DISPID id, uint16_t flags, const Args& args) override;
  win::ComPtr<AttachmentObject> At(win::VariantView index) const;  // raises 9
  win::ComPtr<AttachmentObject> AddFrom(win::VariantView source, win::VariantView type);
  std::vector<win::ComPtr<AttachmentObject>> items_;
};

struct ItemData {
  win::LONG item_class = host::olMail;
  Text to, subject, body;
  win::ComPtr<AttachmentsObject> attachments;
  bool sent = false;
  bool sending = false;                  // inside its Send event
  std::shared_ptr<MimeMessage> message;  // the message it was opened from, if any
};

// Recognises the client's own items behind any of their interfaces.
struct ISimItem : win::IUnknown {
  using base_interface = win::IUnknown;
  static constexpr win::IID iid = win::MakeGuid("{5E0C2B7A-4D61-4F0B-9C3E-2A7D8E6B1F40}");
  virtual ItemData& item_data() = 0;

 protected:
  ~ISimItem() = default;
};
ItemData* ItemDataOf(win::IUnknown* item);  // null when not ours
class MailItemObject;
MailItemObject* MailItemOf(win::IUnknown* item);  // null when not our mail item

class MailItemObject : public EventObject<host::ItemEvents, host::_MailItem, ISimItem> {
 public:
  MailItemObject(std::shared_ptr<Shared> shared, ItemData data);
  HRESULT STDMETHODCALLTYPE get_Class(win::LONG* out) override;
  HRESULT STDMETHODCALLTYPE get_Attachments(IDispatch** out) override;
  ItemData& item_data() override { return data_; }

 private:
  HRESULT Lookup(const char16_t* name, DISPID* id) override;
  Variant Call(DISPID id, uint16_t flags, const Args& args) override;
  ItemData data_;
};

// An item of any other class (post, contact, ...): no Send, no events.
class OtherItemObject : public DispObject<IDispatch, ISimItem> {
 public:
  OtherItemObject(std::shared_ptr<Shared> shared, ItemData data);
  ItemData& item_data() override { return data_; }

 private:
  HRESULT Lookup(const char16_t* name, DISPID* id) override;
  Variant Call(DISPID id, uint16_t flags, const Args& args) override;
  ItemData data_;
};

// ---- Toolbars -----------------------------------------------------------------

class CommandBarObject;

class ButtonObject : public EventObject<host::CommandBarButtonEvents, host::_CommandBarButton> {
 public:
  // uid 0: a temporary button, in this bar only.
  ButtonObject(std::shared_ptr<Shared> shared, CommandBarObject* bar, StoredButton data);
  HRESULT STDMETHODCALLTYPE get_Caption(win::BSTR* out) override;
  HRESULT STDMETHODCALLTYPE put_Caption(win::BSTR value) override;
  HRESULT STDMETHODCALLTYPE get_Tag(win::BSTR* out) override;
  HRESULT STDMETHODCALLTYPE put_Tag(win::BSTR value) override;
  HRESULT STDMETHODCALLTYPE get_TooltipText(win::BSTR* out) override;
  HRESULT STDMETHODCALLTYPE put_TooltipText(win::BSTR value) override;
  HRESULT STDMETHODCALLTYPE get_BeginGroup(VARIANT_BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_BeginGroup(VARIANT_BOOL value) override;
  HRESULT STDMETHODCALLTYPE get_Visible(VARIANT_BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_Visible(VARIANT_BOOL value) override;
  HRESULT STDMETHODCALLTYPE get_Type(win::LONG* out) override;
  HRESULT STDMETHODCALLTYPE Delete(win::VARIANT temporary) override;
  HRESULT STDMETHODCALLTYPE get_Style(win::LONG* out) override;
  HRESULT STDMETHODCALLTYPE put_Style(win::LONG value) override;
  HRESULT STDMETHODCALLTYPE get_State(win::LONG* out) override;
  HRESULT STDMETHODCALLTYPE put_State(win::LONG value) override;

  const StoredButton& data() const { return data_; }
  CommandBarObject* bar() const { return bar_; }
  void Detach() { bar_ = nullptr; }
  void Teardown() override;

 private:
  HRESULT Lookup(const char16_t* name, DISPID* id) override;
  Variant Call(DISPID id, uint16_t flags, const Args& args) override;
  template <class F>
  void Change(F&& f);  // applies f to the attributes, then to the stored layout
  void Remove(bool temporary);
  CommandBarObject* bar_;
  StoredButton data_;
};

class CommandBarObject : public DispObject<host::CommandBar> {
 public:
  // The "Standard" bar takes its buttons from the stored layout.
  CommandBarObject(std::shared_ptr<Shared> shared, Text name, bool from_layout);
  ~CommandBarObject() override;
  HRESULT STDMETHODCALLTYPE FindControl(win::VARIANT type, win::VARIANT id, win::VARIANT tag,
                                        win::VARIANT visible, win::VARIANT recursive,
                                        host::CommandBarControl** out) override;
  HRESULT STDMETHODCALLTYPE get_Controls(host::CommandBarControls** out) override;
  HRESULT STDMETHODCALLTYPE get_Name(win::BSTR* out) override;

  const Text& name() const { return name_; }
  const std::vector<win::ComPtr<ButtonObject>>& buttons() const { return buttons_; }
  win::ComPtr<ButtonObject> Find(win::VariantView type, win::VariantView id, win::VariantView tag,
                                 win::VariantView visible) const;
  win::ComPtr<ButtonObject> AddButton(win::VariantView type, win::VariantView id,
                                      win::VariantView before, win::VariantView temporary);
  void Remove(ButtonObject* b);
  void Teardown() override;  // lets every button go

 private:
  HRESULT Lookup(const char16_t* name, DISPID* id) override;
  Variant Call(DISPID id, uint16_t flags, const Args& args) override;
  Text name_;
  bool from_layout_;
  std::vector<win::ComPtr<ButtonObject>> buttons_;
};

class ControlsObject : public DispObject<host::CommandBarControls> {
 public:
  ControlsObject(std::shared_ptr<Shared> shared, win::ComPtr<CommandBarObject> bar);
  HRESULT STDMETHODCALLTYPE Add(win::VARIANT type, win::VARIANT id, win::VARIANT parameter,
                                win::VARIANT before, win::VARIANT temporary,
                                host::CommandBarControl** out) override;
  HRESULT STDMETHODCALLTYPE get_Count(win::LONG* out) override;
  HRESULT STDMETHODCALLTYPE Item(win::VARIANT index, host::CommandBarControl** out) override;

 private:
  HRESULT Lookup(const char16_t* name, DISPID* id) override;
  Variant Call(DISPID id, uint16_t flags, const Args& args) override;
  win::ComPtr<ButtonObject> At(win::VariantView index) const;
  win::ComPtr<CommandBarObject> bar_;
};

class CommandBarsObject : public DispObject<host::_CommandBars> {
 public:
  CommandBarsObject(std::shared_ptr<Shared> shared, bool with_standard);
  HRESULT STDMETHODCALLTYPE get_Item(win::VARIANT index, host::CommandBar** out) override;
  win::ComPtr<CommandBarObject> Bar(win::VariantView index) const;  // raises 5
  win::ComPtr<CommandBarObject> Standard() const;                   // null when none
  void Teardown() override;

 private:
  HRESULT Lookup(const char16_t* name, DISPID* id) override;
  Variant Call(DISPID id, uint16_t flags, const Args& args) override;
  std::vector<win::ComPtr<CommandBarObject>> bars_;
};

// ---- Windows and the application -------------------------------------------------

class InspectorObject : public EventObject<host::InspectorEvents, host::_Inspector> {
 public:
  InspectorObject(std::shared_ptr<Shared> shared, win::ComPtr<IDispatch> item);
  HRESULT STDMETHODCALLTYPE get_CommandBars(host::_CommandBars** out) override;
  HRESULT STDMETHODCALLTYPE get_CurrentItem(IDispatch** out) override;

  bool is_open() const { return open_; }
  const win::ComPtr<IDispatch>& item() const { return item_; }
  const win::ComPtr<CommandBarsObject>& bars() const { return bars_; }
  // After Close was raised: no more events, toolbars torn down.
  void MarkClosed();
  void Teardown() override;

 private:
  HRESULT Lookup(const char16_t* name, DISPID* id) override;
  Variant Call(DISPID id, uint16_t flags, const Args& args) override;
  win::ComPtr<IDispatch> item_;
  win::ComPtr<CommandBarsObject> bars_;
  bool open_ = true;
};

class InspectorsObject : public EventObject<host::InspectorsEvents, host::_Inspectors> {
 public:
  explicit InspectorsObject(std::shared_ptr<Shared> shared);
  HRESULT STDMETHODCALLTYPE get_Count(win::LONG* out) override;
  HRESULT STDMETHODCALLTYPE Item(win::VARIANT index, host::_Inspector** out) override;
  std::vector<win::ComPtr<InspectorObject>>& open() { return open_; }
  void Teardown() override;

 private:
  HRESULT Lookup(const char16_t* name, DISPID* id) override;
  Variant Call(DISPID id, uint16_t flags, const Args& args) override;
  std::vector<win::ComPtr<InspectorObject>> open_;
};

class NamespaceObject : public DispObject<host::_NameSpace> {
 public:
  explicit NamespaceObject(std::shared_ptr<Shared> shared);
  HRESULT STDMETHODCALLTYPE get_Type(win::BSTR* out) override;

 private:
  HRESULT Lookup(const char16_t* name, DISPID* id) override;
  Variant Call(DISPID id, uint16_t flags, const Args& args) override;
};

class ApplicationObject : public DispObject<host::_Application> {
 public:
  ApplicationObject(std::shared_ptr<Shared> shared, win::ComPtr<NamespaceObject> ns,
                    win::ComPtr<InspectorsObject> inspectors);
  HRESULT STDMETHODCALLTYPE GetNamespace(win::BSTR type, host::_NameSpace** out) override;
  HRESULT STDMETHODCALLTYPE get_Inspectors(host::_Inspectors** out) override;
  void Teardown() override;

 private:
  HRESULT Lookup(const char16_t* name, DISPID* id) override;
  Variant Call(DISPID id, uint16_t flags, const Args& args) override;
  // The client's application interface, as an add-in asks for it at
  // connection: answered with this object's IDispatch (an add-in uses it by
  // name only).
  void* QueryExtra(win::REFIID riid) override;
  win::ComPtr<NamespaceObject> ns_;
  win::ComPtr<InspectorsObject> inspectors_;
};

// ---- The client behind the objects --------------------------------------------------

struct LoadedAddin {
  AddinStatus status;
  win::HMODULE module = nullptr;  // freed at unload, when the library agrees
  win::ComPtr<host::IDTExtensibility2> object;
};

class ClientState {
 public:
  explicit ClientState(ClientOptions options);
  ~ClientState();

  ClientOptions options;
  std::string profile_dir, outbox_dir;
  std::shared_ptr<Shared> shared;
  win::ComPtr<NamespaceObject> ns;
  win::ComPtr<InspectorsObject> inspectors;
  win::ComPtr<ApplicationObject> app;
  bool shut_down = false;

  win::ComPtr<IDispatch> NewItem(win::LONG item_class, const MailSpec& spec);
  win::ComPtr<InspectorObject> Open(IDispatch* item);
  ClickResult Click(InspectorObject* window, const Text& tag);
  SendResult SendItem(win::IUnknown* item);
  SendResult SendWindow(InspectorObject* window);
  void Close(InspectorObject* window);
  void Shutdown();

  std::vector<LoadedAddin> addins;  // connected ones, in connection order
  std::vector<AddinStatus> StartAddins();
  AddinStatus ConnectAddin(const std::string& prog_id, host::ext_ConnectMode mode);
  void DisconnectAddins();  // OnBeginShutdown, OnDisconnection
  void UnloadAddins();      // releases the objects, frees the libraries

  // Shows an error that a listener raised back to the client.
  void ShowError(const Text& what, const EventError& error);
};

// The thread's current exception as an EventError.
EventError CurrentEventError() noexcept;
EventError EventErrorFrom(HRESULT hr) noexcept;

}  // namespace nelvik::simhost::detail
