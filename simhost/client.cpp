/*
 * Runs a simulated mail client whose toolbar clicks, sends and window changes are offered to
 * add-ins as events before the client acts on them. ClientState does the work; Client and Window
 * are thin handles that forward to it. An item is made by NewItem, shown by Open and written to
 * the outbox by SendItem, and a handler can stop a send or a button's own action through a flag
 * passed by reference. The objects are joined by one Shared record, which holds the toolbar
 * layout, the live objects and a pointer back to the client. A failing handler is reported in a
 * box and does not escape as an exception. Shutdown has a fixed order and runs once.
 */
#include "simhost/client.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/files.h"
#include "platform/msgbox.h"
#include "simhost/held_folder.h"
#include "simhost/objects.h"
#include "simhost/outbox.h"

namespace nelvik::simhost {

using win::ComPtr;
using win::MakeCom;

namespace detail {
namespace {

// The number given to errors of state: a client that has shut down, a closed window, a message
// already sent or being sent.
constexpr int32_t kErrClient = 440;

// Lets callers append names directly: "/p" becomes "/p/". An empty path stays empty, since a slash
// alone would name the root.
std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::string DefaultProfile() {
  // A variable that is set but empty counts as unset.
  if (const char* p = std::getenv("NELVIK_PROFILE"); p && *p) return p;
  return nelvik::UserConfigFolder();
}

void MakeFolder(const std::string& dir) {
  std::error_code ec;
  // A folder that already exists is not an error here. The error_code form is used so that a
  // failure can be raised with the path in its text.
  std::filesystem::create_directories(dir, ec);
  if (ec)
    Raise(kErrPathFileAccess,
          u"Cannot create the folder '" + FromUtf8(dir) + u"': " + FromUtf8(ec.message()));
}

Text LeafOf(const std::string& posix_path) {
  size_t cut = posix_path.rfind('/');
  // "/tmp/a.zip" gives "a.zip"; a path without a slash is returned whole.
  return FromUtf8(cut == std::string::npos ? posix_path : posix_path.substr(cut + 1));
}

}  // namespace

// The client's own mail item behind `item`, or null.
MailItemObject* MailItemOf(win::IUnknown* item) {
  ComPtr<ISimItem> sim;
  if (!item) return nullptr;
  // The result can be ignored: an object that is not a client item leaves sim null, and the cast
  // of null is null. An item of another class fails the cast. The pointer returned carries no
  // reference, so the caller must keep the item alive.
  item->QueryInterface(ISimItem::iid, sim.put_void());
  return dynamic_cast<MailItemObject*>(sim.get());
}

// The order matters: the folders come first because the layout file and the outbox live in them,
// then Shared, which the objects made at the end are given. If a folder cannot be created the
// constructor throws, and the destructor does not run.
ClientState::ClientState(ClientOptions opts) : options(std::move(opts)) {
  profile_dir = WithSlash(options.profile_dir.empty() ? DefaultProfile() : options.profile_dir);
  // Builds on profile_dir with its slash already added: "/p" gives "/p/outbox/" when no outbox is
  // set.
  outbox_dir = WithSlash(options.outbox_dir.empty() ? profile_dir + "outbox/" : options.outbox_dir);
  MakeFolder(profile_dir);
  MakeFolder(outbox_dir);
  shared = std::make_shared<Shared>();
  // What a killed client left of its attachment store.
  IgnoreErrors([] { RemoveAbandonedFolders(UserTempFolder(), kStorePrefix); });
  // A layout that cannot be saved is kept for this run: the toolbars work,
  // and the user is told once that changes to them will not last.
  shared->layout =
      std::make_unique<ToolbarLayout>(profile_dir + "toolbars.layout", [](const Text& why) {
        win::MessageBoxA(
            nullptr,
            ToAnsi(u"Changes to the toolbars are kept until the client closes, but will "
                   u"not be there the next time it starts.\n\n" +
                   why)
                .c_str(),
            "Nelvik Mail", win::MB_OK | win::MB_ICONEXCLAMATION);
      });
  // A plain pointer back, without ownership. Shutdown sets it to null, so an object that outlives
  // the client does not hold a dangling one.
  shared->client = this;
  ns = MakeCom<NamespaceObject>(shared);
  inspectors = MakeCom<InspectorsObject>(shared);
  // Made last, as it takes the other two.
  app = MakeCom<ApplicationObject>(shared, ns, inspectors);
}

ClientState::~ClientState() {
  // Does nothing when Client has already shut the state down.
  Shutdown();
}

ComPtr<IDispatch> ClientState::NewItem(win::LONG item_class, const MailSpec& spec) {
  if (shut_down) Raise(kErrClient, u"The client has shut down");
  ItemData d;
  d.item_class = item_class;
  d.to = spec.to;
  d.subject = spec.subject;
  d.body = spec.body;
  d.attachments = MakeCom<AttachmentsObject>(shared);
  for (const auto& a : spec.attachments) d.attachments->Append(a);
  // Files are read now, so later changes on disk do not reach the item. They follow the
  // attachments given as data.
  for (const auto& f : spec.attachment_files)
    d.attachments->Append(AttachmentsObject::ReadFile(f, LeafOf(f), shared.get()));
  // Only this class gives an object that MailItemOf recognises, so items of other classes can be
  // shown but not sent.
  if (item_class == host::olMail) {
    auto item = MakeCom<MailItemObject>(shared, std::move(d));
    return ComPtr<IDispatch>(static_cast<host::_MailItem*>(item.get()));
  }
  auto item = MakeCom<OtherItemObject>(shared, std::move(d));
  return ComPtr<IDispatch>(static_cast<IDispatch*>(item.get()));
}

ComPtr<InspectorObject> ClientState::Open(IDispatch* item) {
  if (shut_down) Raise(kErrClient, u"The client has shut down");
  if (!ItemDataOf(item)) Raise(kErrTypeMismatch, u"A window can only show an item of this client");
  auto window = MakeCom<InspectorObject>(shared, ComPtr<IDispatch>(item));
  // Listed before the event is fired, so a handler that walks the open windows finds the new one.
  inspectors->open().push_back(window);
  ToolbarLayout::Batch batch(*shared->layout);
  HRESULT hr = inspectors->events().Fire(
      host::InspectorsEvents::dispidNewInspector,
      {Variant(ComPtr<IDispatch>(static_cast<host::_Inspector*>(window.get())))});
  // A failing handler does not undo the opening: the window stays listed and is returned.
  if (win::FAILED(hr)) ShowError(u"An add-in failed while a window opened.", EventErrorFrom(hr));
  return window;
}

ClickResult ClientState::Click(InspectorObject* window, const Text& tag) {
  ClickResult result;
  // Without a window, a bar or a matching button the result goes back with found unset, and no
  // event is fired.
  if (!window || !window->is_open()) return result;
  ComPtr<CommandBarObject> bar = window->bars()->Standard();
  if (!bar) return result;
  ComPtr<ButtonObject> button = bar->Find(Variant(host::msoControlButton), {}, Variant(tag), {});
  if (!button) return result;
  result.found = true;
  // Listeners of every button sharing the tag hear the click, the clicked
  // button's first.
  std::vector<ComPtr<ButtonObject>> targets{button};
  // The targets are collected before any handler runs, and held by reference, so a handler that
  // closes windows or removes buttons does not disturb the loop below. An empty tag is left out,
  // or every untagged button would count as sharing it. With tag "Z" in windows A and B, a click
  // in B fires B's button, then A's.
  if (!tag.empty())
    for (auto& w : inspectors->open())
      if (auto s = w->bars()->Standard())
        for (auto& b : s->buttons())
          if (b != button && b->data().tag == tag) targets.push_back(b);
  VARIANT_BOOL cancel_default = win::VARIANT_FALSE;
  std::optional<ToolbarLayout::Batch> batch(std::in_place, *shared->layout);
  for (auto& t : targets) {
    // Every target's listeners are passed the clicked button, not their own, and the same cancel
    // flag, so a later handler sees and can change what an earlier one set.
    HRESULT hr = t->events().Fire(
        host::CommandBarButtonEvents::dispidClick,
        {Variant(ComPtr<IDispatch>(static_cast<host::_CommandBarButton*>(button.get()))),
         Variant::BoolRef(&cancel_default)});
    if (win::FAILED(hr)) {
      result.error = EventErrorFrom(hr);
      ShowError(u"An add-in failed while a button was clicked.", result.error);
      // The first failure ends the click: the remaining targets are not told and nothing is sent.
      return result;
    }
  }
  // Ended before the send, which opens batches of its own.
  batch.reset();
  result.cancel_default = cancel_default != 0;
  // The client's own Send action goes by the control's id, not its tag. A send that a handler
  // cancels is not an error, so just the failed status is passed on.
  if (!result.cancel_default && button->data().id == kSendControlId) {
    SendResult sent = SendWindow(window);
    if (sent.status == SendStatus::kFailed) result.error = sent.error;
  }
  return result;
}

SendResult ClientState::SendItem(win::IUnknown* unknown) {
  SendResult result;
  MailItemObject* item = MailItemOf(unknown);
  if (!item) {
    result.error = {kErrTypeMismatch, u"Only a mail item of this client can be sent"};
    return result;
  }
  // A handler may drop the last outside reference, while d refers into the item until the end.
  ComPtr<host::_MailItem> keep(item);
  ItemData& d = item->item_data();
  // The sending mark turns away a handler that tries to send the same item from within its own
  // send event.
  if (d.sent || d.sending) {
    result.error = {kErrClient,
                    d.sent ? u"This message has already been sent" : u"This message is being sent"};
    return result;
  }
  d.sending = true;
  VARIANT_BOOL cancel = win::VARIANT_FALSE;
  std::optional<ToolbarLayout::Batch> batch(std::in_place, *shared->layout);
  HRESULT hr = item->events().Fire(host::ItemEvents::dispidSend, {Variant::BoolRef(&cancel)});
  batch.reset();
  // Cleared before the outcome is looked at, so that a failed or cancelled message can be sent
  // again.
  d.sending = false;
  // Tested before the cancel flag: a handler that fails counts as a failure even if it had set
  // cancel.
  if (win::FAILED(hr)) {
    result.error = EventErrorFrom(hr);
    ShowError(u"The message was not sent: an add-in failed while it was being sent.", result.error);
    return result;
  }
  if (cancel) {
    result.status = SendStatus::kCancelled;
    return result;
  }
  try {
    // An item with a stored message is written from that; otherwise the message is built from the
    // fields. Both take the attachments as they are now, after the handlers have had their chance
    // to change them.
    result.eml_path =
        d.message ? WriteMessageToOutbox(outbox_dir, *d.message, d.attachments->List())
                  : WriteToOutbox(outbox_dir,
                                  OutgoingMessage{options.user_name, options.user_address, d.to,
                                                  d.subject, d.body, d.attachments->List()});
  } catch (...) {
    result.error = CurrentEventError();
    ShowError(u"The message was not sent.", result.error);
    return result;
  }
  // Set once the file is written, so a failed write leaves the item unsent and free to be tried
  // again.
  d.sent = true;
  result.status = SendStatus::kSent;
  return result;
}

SendResult ClientState::SendWindow(InspectorObject* window) {
  if (!window || !window->is_open()) {
    SendResult r;
    r.error = {kErrClient, u"The window is closed"};
    return r;
  }
  // Close takes the window off the open list, which may hold the last reference to it.
  ComPtr<InspectorObject> keep(window);
  SendResult r = SendItem(window->item().get());
  // A cancelled or failed send leaves the window open.
  if (r.status == SendStatus::kSent) Close(window);
  return r;
}

void ClientState::Close(InspectorObject* window) {
  if (!window || !window->is_open()) return;
  ComPtr<InspectorObject> keep(window);
  std::optional<ToolbarLayout::Batch> batch(std::in_place, *shared->layout);
  // Handlers run while the window is still open and listed. The event has no cancel flag, and a
  // failure is shown without stopping the close, which the loop in Shutdown needs in order to end.
  HRESULT hr = window->events().Fire(host::InspectorEvents::dispidClose);
  batch.reset();
  if (win::FAILED(hr)) ShowError(u"An add-in failed while a window closed.", EventErrorFrom(hr));
  // Looked up again by pointer, because handlers may have opened or closed other windows
  // meanwhile.
  std::erase_if(inspectors->open(), [&](auto& w) { return w.get() == window; });
  window->MarkClosed();
}

void ClientState::Shutdown() {
  if (shut_down) return;
  while (!inspectors->open().empty()) Close(inspectors->open().back().get());
  // After the windows are closed, so that add-ins still connected hear the close events.
  DisconnectAddins();
  // From here on NewItem and Open raise an error.
  shut_down = true;
  // Every object lets go of its listeners and children; the references held
  // here keep them all alive until each one is done.
  std::vector<ComPtr<win::IUnknown>> hold;
  // A copy, so that the walk does not depend on Shared's own list staying unchanged during the
  // teardown.
  std::vector<Tracked*> all = shared->live;
  for (Tracked* t : all) hold.emplace_back(t->Unknown());
  for (Tracked* t : all) t->Teardown();
  // The references go before the add-ins are unloaded, since releasing an add-in's listener calls
  // into its code.
  hold.clear();
  UnloadAddins();
  shared->client = nullptr;
}

// For example "The message was not sent.", a blank line, then "The window is closed (error 440)".
void ClientState::ShowError(const Text& what, const EventError& error) {
  Text text = what + u"\n\n" + error.description + u" (error " +
              FromUtf8(std::to_string(error.number)) + u")";
  win::MessageBoxA(nullptr, ToAnsi(text).c_str(), "Nelvik Mail",
                   win::MB_OK | win::MB_ICONEXCLAMATION);
}

}  // namespace detail

// ---- Window -------------------------------------------------------------------

// Every inspector a Window names is one of this client's.
detail::InspectorObject* Window::impl() const {
  // An empty Window gives null, which Click, SendWindow and Close in ClientState accept as no
  // window.
  return static_cast<detail::InspectorObject*>(inspector_.get());
}

bool Window::is_open() const {
  return inspector_ && impl()->is_open();
}

ComPtr<host::_Inspector> Window::inspector() const {
  return inspector_;
}

ComPtr<win::IDispatch> Window::item() const {
  return inspector_ ? impl()->item() : nullptr;
}

ComPtr<host::_MailItem> Window::mail_item() const {
  // Null for an empty Window and for an item that is not mail.
  detail::MailItemObject* mail = inspector_ ? detail::MailItemOf(impl()->item().get()) : nullptr;
  return ComPtr<host::_MailItem>(mail);
}

std::vector<AttachmentData> Window::attachments() const {
  return Client::AttachmentsOf(item().get());
}

std::vector<AttachmentEntry> Window::listing() const {
  return Client::ListingOf(item().get());
}

ComPtr<host::CommandBar> Window::standard_bar() const {
  if (!inspector_) return nullptr;
  auto bar = impl()->bars()->Standard();
  return ComPtr<host::CommandBar>(bar.get());
}

ComPtr<host::_CommandBarButton> Window::FindButton(const Text& tag) const {
  if (!inspector_) return nullptr;
  auto bar = impl()->bars()->Standard();
  if (!bar) return nullptr;
  // The same search as in ClientState::Click, so it finds the button that a click with this tag
  // would press.
  auto b = bar->Find(win::Variant(host::msoControlButton), {}, win::Variant(tag), {});
  return ComPtr<host::_CommandBarButton>(b.get());
}

// ---- Client -------------------------------------------------------------------

Client::Client(ClientOptions options)
    : state_(std::make_unique<detail::ClientState>(std::move(options))) {}

Client::~Client() {
  // An exception leaving a destructor would end the process. Call Shutdown directly to see its
  // errors.
  IgnoreErrors([&] { Shutdown(); });
}

ComPtr<host::_Application> Client::application() const {
  return ComPtr<host::_Application>(state_->app.get());
}
Faults& Client::faults() {
  return state_->shared->faults;
}
const std::string& Client::profile_dir() const {
  return state_->profile_dir;
}
const std::string& Client::outbox_dir() const {
  return state_->outbox_dir;
}
std::string Client::layout_path() const {
  return state_->shared->layout->path();
}

ComPtr<host::_MailItem> Client::NewMailItem(const MailSpec& spec) {
  return state_->NewItem(host::olMail, spec).As<host::_MailItem>();
}

ComPtr<win::IDispatch> Client::NewItem(LONG item_class, const MailSpec& spec) {
  return state_->NewItem(item_class, spec);
}

Window Client::OpenMail(const MailSpec& spec) {
  return OpenItem(host::olMail, spec);
}

Window Client::OpenItem(LONG item_class, const MailSpec& spec) {
  auto item = state_->NewItem(item_class, spec);
  return OpenWindow(item.get());
}

Window Client::OpenWindow(win::IDispatch* item) {
  Window w;
  auto i = state_->Open(item);
  w.inspector_ = ComPtr<host::_Inspector>(i.get());
  return w;
}

std::vector<Window> Client::windows() const {
  // A snapshot: windows opened or closed later do not change the list, and each entry keeps its
  // inspector alive.
  std::vector<Window> out;
  for (auto& i : state_->inspectors->open()) {
    Window w;
    w.inspector_ = ComPtr<host::_Inspector>(i.get());
    out.push_back(w);
  }
  return out;
}

ClickResult Client::Click(const Window& window, const Text& tag) {
  return state_->Click(window.impl(), tag);
}
SendResult Client::Send(const Window& window) {
  return state_->SendWindow(window.impl());
}
SendResult Client::SendItem(host::_MailItem* item) {
  return state_->SendItem(item);
}
void Client::Close(const Window& window) {
  state_->Close(window.impl());
}

static detail::AttachmentsObject& AttachmentsOfItem(win::IUnknown* item) {
  detail::ItemData* d = detail::ItemDataOf(item);
  if (!d) Raise(kErrTypeMismatch, u"Not an item of this client");
  // Belongs to the item, so the reference is good just as long as the item is.
  return *d->attachments;
}

std::vector<AttachmentData> Client::AttachmentsOf(win::IUnknown* item) {
  std::vector<AttachmentView> views = AttachmentsOfItem(item).List();
  // Turns the views into AttachmentData, the form handed to callers.
  return {views.begin(), views.end()};
}

std::vector<AttachmentEntry> Client::ListingOf(win::IUnknown* item) {
  std::vector<AttachmentEntry> out;
  for (const AttachmentData& a : AttachmentsOfItem(item).List()) out.push_back({a.name, a.size()});
  return out;
}

std::vector<AddinStatus> Client::StartAddins() {
  return state_->StartAddins();
}

AddinStatus Client::ConnectAddin(const std::string& prog_id) {
  // The mode tells the add-in that it is being connected after the client's startup.
  return state_->ConnectAddin(prog_id, host::ext_cm_AfterStartup);
}

std::vector<AddinStatus> Client::addins() const {
  std::vector<AddinStatus> out;
  for (auto& a : state_->addins) out.push_back(a.status);
  return out;
}

ComPtr<host::IDTExtensibility2> Client::AddinObject(const std::string& prog_id) const {
  for (auto& a : state_->addins)
    if (a.status.prog_id == prog_id) return a.object;
  return nullptr;
}

void Client::Shutdown() {
  state_->Shutdown();
}

}  // namespace nelvik::simhost
