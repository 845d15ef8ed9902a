// The simulated mail client: an in-memory client implementing host/, driven
// from C++ by tests and the nelvik command.
//
// What it does, in the client's own terms:
// - Items of several classes (mail 43, post 45, contact, appointment, task)
//   with attachments that hold real bytes.
// - Compose windows (inspectors): opening one raises NewInspector to every
//   listener of Application.Inspectors; closing one raises the inspector's
//   Close, then the window's toolbars are torn down.
// - Each window's "Standard" toolbar is built from the per-user stored
//   toolbar layout (a file in the profile folder): a button added with
//   Controls.Add and not temporary is written to the layout at once and is
//   found again, as a new object with the stored attributes, in every window
//   opened later, in this run and the next, until it is deleted. When the
//   layout cannot be saved (a read-only profile folder) changes last for
//   this run only, and a message box says so once.
// - Sending raises the item's Send to every listener; unless one cancelled
//   or one failed, the message is delivered: written to the outbox folder as
//   an RFC 5322 / MIME message (<outbox>/<timestamp>-<n>.eml, attachments in
//   base64 under their names) and the window closes. An error raised by a
//   listener stops the event and goes back to the raiser: the client shows
//   it in a message box (caption "Nelvik Mail"), the message is not sent and
//   the window stays open, as a mail client does when an add-in fails a
//   send.
// - Clicking a button raises Click on the listeners of that button and of
//   every other button on an open toolbar with the same non-empty tag (so an
//   add-in holding one window's button hears clicks in every window), then
//   runs the button's own action unless a listener set CancelDefault. An
//   error from a listener is shown and handed back the same way.
//
// Thread: one thread, the one that made the Client (the client's user-
// interface thread); every event is raised on it, one at a time.
//
// Ownership: the Client owns every window, item, toolbar and button it made
// and tears them down (and drops every listener) at Shutdown / destruction.
// Objects handed out stay valid as COM objects while referenced; after their
// window closed they no longer raise events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/extensibility.h"
#include "host/host.h"
#include "platform/com.h"
#include "platform/error.h"
#include "platform/library.h"
#include "platform/text.h"

namespace nelvik::simhost {

using win::ComPtr;
using win::LONG;

struct HeldFile;  // held_file.h

// One attachment as the message holds it.
struct AttachmentData {
  Text name;          // FileName exactly as attached (any text)
  std::string bytes;  // the content, unless `file` or `held` is set
  // When set: the POSIX path of the content, which is then not in memory (an
  // attachment larger than 1 MiB copied into the client's store, or one of
  // an opened message).
  std::string file = {};
  // For an item opened from a message: the attachment it came as (0-based).
  int origin = -1;
  // When set: the content is the file attached, held open and not copied
  // (an attachment larger than 1 MiB added from a file), read only through
  // a HeldReader.
  std::shared_ptr<const HeldFile> held = {};
  uint64_t size() const;  // of the content, wherever it is held
  friend bool operator==(const AttachmentData&, const AttachmentData&) = default;
};

// An attachment as the item holds it, not copied: valid while the item's
// attachments are not changed.
using AttachmentView = std::reference_wrapper<const AttachmentData>;

// What a table of attachments shows: the name and the content's size.
struct AttachmentEntry {
  Text name;
  uint64_t size = 0;
  friend bool operator==(const AttachmentEntry&, const AttachmentEntry&) = default;
};

// What a new item starts with.
struct MailSpec {
  Text to;  // recipients, separated by ";" or ","
  Text subject;
  Text body;
  std::vector<AttachmentData> attachments;    // attached first, in order
  std::vector<std::string> attachment_files;  // POSIX paths, attached next, named after the file
};

// Fault switches, read at the moment the affected call happens unless said
// otherwise. Counters: how many more calls succeed before every later one
// fails; -1 never fails.
struct Faults {
  int save_as_file_ok = -1;        // Attachment.SaveAsFile then raises 75, writing nothing
  int attachments_add_ok = -1;     // Attachments.Add then raises 75, adding nothing
  bool no_standard_bar = false;    // windows opened now get no "Standard" toolbar
  bool no_button_picture = false;  // buttons lack Picture/Mask (by name: 438)
  bool no_button_mask = false;     // buttons lack Mask only (by name: 438)
  // Buttons take Picture and Mask by a plain put only, as a type library
  // declaring them propput does: a by-reference put is "member not found".
  bool pictures_by_value_only = false;
  bool unreadable_class = false;  // an item's Class raises (error 440) while set
  bool no_namespace = false;      // Application.GetNamespace raises 440 while set
  // While set, objects answer QueryInterface only for IUnknown, IDispatch,
  // IConnectionPointContainer and the client's application interface, as a
  // client whose vtables are not ours does: whoever needs more than names
  // and events fails.
  bool dispatch_only = false;
  // Large files added as attachments are copied into the client's store, as
  // when no more of them can be held open (see held_file.h).
  bool no_held_files = false;
};

struct ClientOptions {
  // POSIX folders. Empty profile: $NELVIK_PROFILE, else
  // ${XDG_CONFIG_HOME:-~/.config}/nelvik/. Empty outbox: <profile>/outbox/.
  // Both are created when missing.
  std::string profile_dir;
  std::string outbox_dir;
  Text user_name = u"Nelvik User";             // From display name
  Text user_address = u"user@nelvik.invalid";  // From address
};

// An error that a listener raised back to the client during an event.
struct EventError {
  int32_t number = 0;  // 0: none
  Text description;
  explicit operator bool() const { return number != 0; }
};

enum class SendStatus {
  kSent,       // delivered: eml_path names the outbox file
  kCancelled,  // a listener set Cancel
  kFailed,     // a listener raised an error (error), or delivery failed
};

struct SendResult {
  SendStatus status = SendStatus::kFailed;
  std::string eml_path;  // POSIX, when sent
  EventError error;      // when failed
};

struct ClickResult {
  bool found = false;  // a button with that tag is on the window's "Standard" toolbar
  bool cancel_default = false;
  EventError error;
};

// An add-in as the client found it in the registry.
struct AddinStatus {
  std::string prog_id;
  Text friendly_name;  // from its add-in entry; empty when it has none
  bool connected = false;
  EventError error;  // why it did not load or connect
};

class MimeMessage;

namespace detail {
class InspectorObject;
class ClientState;
}  // namespace detail

// A compose window. Cheap to copy; all copies name the same window.
class Window {
 public:
  Window() = default;
  bool is_open() const;
  ComPtr<host::_Inspector> inspector() const;
  ComPtr<win::IDispatch> item() const;              // the item shown
  ComPtr<host::_MailItem> mail_item() const;        // null unless a mail item
  std::vector<AttachmentData> attachments() const;  // of the item shown, copied
  std::vector<AttachmentEntry> listing() const;     // of the item shown
  // The window's "Standard" toolbar; null when it has none.
  ComPtr<host::CommandBar> standard_bar() const;
  // The first button on the "Standard" toolbar with this tag; null if none.
  ComPtr<host::_CommandBarButton> FindButton(const Text& tag) const;
  explicit operator bool() const { return static_cast<bool>(inspector_); }

 private:
  friend class Client;
  detail::InspectorObject* impl() const;
  ComPtr<host::_Inspector> inspector_;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();  // Shutdown()
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  ComPtr<host::_Application> application() const;
  Faults& faults();
  const std::string& profile_dir() const;  // POSIX, ends with "/"
  const std::string& outbox_dir() const;   // POSIX, ends with "/"
  std::string layout_path() const;         // the stored toolbar layout file

  // A new item of the given class with no window (for driving item
  // operations directly). Raises 53 when an attachment file cannot be read.
  ComPtr<host::_MailItem> NewMailItem(const MailSpec& spec = {});
  ComPtr<win::IDispatch> NewItem(LONG item_class, const MailSpec& spec = {});

  // Opens a window on a new mail item / item of that class, or on an item
  // made by this client, and raises NewInspector. Errors raised by
  // NewInspector listeners are shown and otherwise ignored: the window opens.
  Window OpenMail(const MailSpec& spec = {});
  Window OpenItem(LONG item_class, const MailSpec& spec = {});
  Window OpenWindow(win::IDispatch* item);
  // Opens a window on a new mail item holding `message` (see mime_message.h):
  // its recipients, subject, body and attachments (their content stays in
  // their files). Sending it delivers the message written back with the
  // item's attachments as they are then (MimeMessage::Write).
  Window OpenMessage(std::shared_ptr<MimeMessage> message);
  std::vector<Window> windows() const;  // open ones, oldest first

  // Finds the button by tag on the window's "Standard" toolbar and clicks it.
  ClickResult Click(const Window& window, const Text& tag);
  // Raises Send; unless cancelled or failed, delivers and closes the window.
  SendResult Send(const Window& window);
  // Same for an item without a window (a mail item made by this client).
  SendResult SendItem(host::_MailItem* item);
  // Raises Close and closes the window. Closing a closed window does nothing.
  void Close(const Window& window);

  // The attachments of an item made by this client (error 13 otherwise):
  // copies of them, contents included, and their names and sizes only.
  static std::vector<AttachmentData> AttachmentsOf(win::IUnknown* item);
  static std::vector<AttachmentEntry> ListingOf(win::IUnknown* item);

  // Add-ins, found as the client finds them: the entry
  // HKEY_CURRENT_USER\Software\Microsoft\Office\Outlook\Addins\<ProgID>
  // -> HKEY_CLASSES_ROOT\<ProgID>\CLSID -> CLSID\{...}\InprocServer32 (the
  // library, a Windows path) -> LoadLibraryA -> DllGetClassObject -> the
  // class factory -> IDTExtensibility2 -> OnConnection. Built for Windows the
  // client asks the system's COM run time instead, as the real client does:
  // CLSIDFromProgID -> CoCreateInstance(CLSCTX_INPROC_SERVER) (which reads
  // the class keys, HKEY_CURRENT_USER\Software\Classes included, and loads
  // the library) -> OnConnection; the run time then owns the library. Every
  // connection call gets an empty array of variants as `custom`.
  //
  // StartAddins connects every add-in whose entry has LoadBehavior 3 (load at
  // startup), in the entries' name order, with ext_cm_Startup, then calls
  // OnStartupComplete on each connected one. ConnectAddin connects one by
  // ProgID whatever its LoadBehavior, with ext_cm_AfterStartup (an add-in
  // already connected is left as it is). An add-in that fails to load or
  // connect is shown in a message box, released and unloaded, and the client
  // carries on without it; a failing OnStartupComplete is shown and the
  // add-in stays connected.
  std::vector<AddinStatus> StartAddins();
  AddinStatus ConnectAddin(const std::string& prog_id);
  std::vector<AddinStatus> addins() const;  // the connected ones
  // A connected add-in's object, for a caller that asks it for more (a
  // ribbon); null when that add-in is not connected.
  ComPtr<host::IDTExtensibility2> AddinObject(const std::string& prog_id) const;

  // Makes an add-in's object the way StartAddins does (ProgID -> CLSID ->
  // InprocServer32 -> LoadLibraryA -> DllGetClassObject -> class factory),
  // without connecting it, for a caller that uses the add-in's own
  // interfaces. *module receives the library, which must outlive the object
  // (on Windows it stays empty: the COM run time holds the library).
  // Raises what went wrong (429, 48, 453).
  static ComPtr<host::IDTExtensibility2> CreateAddinObject(const std::string& prog_id,
                                                           win::unique_module* module);

  // Closes every window (raising Close), calls OnBeginShutdown and then
  // OnDisconnection(ext_dm_HostShutdown) on every connected add-in (errors
  // shown, never stopping the shutdown), drops every listener, releases every
  // object and unloads each add-in library that agrees (DllCanUnloadNow).
  // Harmless to call twice.
  void Shutdown();

 private:
  std::unique_ptr<detail::ClientState> state_;
};

}  // namespace nelvik::simhost
