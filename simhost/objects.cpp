/*
 * Implements the object model of a simulated mail client: application, windows, toolbars, buttons,
 * items and attachments, each reachable through typed COM methods and through late-bound Lookup
 * and Call. Both routes end in the same helpers, which report failures with Raise, and the typed
 * methods run them inside win::ComBoundary to return an HRESULT. The objects share one Shared,
 * which holds the fault switches, the stored toolbar layout, the client and the attachment store.
 * Children point to their parent with raw pointers, so parents must detach or tear down their
 * children before they go.
 */
#include "simhost/objects.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/files.h"
#include "platform/msgbox.h"

namespace nelvik::simhost::detail {

using win::ComPtr;
using win::LONG;
using win::MakeCom;

namespace {

constexpr int32_t kErrObjectGone = 440;  // an automation object's own failure

// Hands a new reference out through a COM out parameter.
template <class T, class Out>
HRESULT HandOut(const ComPtr<T>& p, Out** out) {
  if (!out) return win::E_POINTER;
  *out = p.get();
  // The caller gets a reference of its own and must release it. A null pointer is handed out as
  // null with S_OK, which is how FindControl reports that nothing matched.
  if (*out) (*out)->AddRef();
  return win::S_OK;
}

// The cast goes to IDispatch explicitly because the concrete classes and interfaces passed here
// differ. A null pointer gives a Variant holding a null IDispatch, not an error.
template <class T>
Variant AsVariant(const ComPtr<T>& p) {
  return Variant(ComPtr<IDispatch>(static_cast<IDispatch*>(p.get())));
}

// Getters built on this return E_POINTER for a null out pointer before anything is written.
template <class T>
HRESULT Put(T* out, T value) {
  if (!out) return win::E_POINTER;
  *out = std::move(value);
  return win::S_OK;
}
HRESULT Put(win::BSTR* out, const Text& value) {
  return win::SetBstr(out, value);
}

// Accepts both separators, so "C:\docs\a.txt" and "docs/a.txt" both give "a.txt". A path without a
// separator is returned whole, and one that ends in a separator gives an empty name.
Text LeafName(const Text& path) {
  size_t cut = path.find_last_of(u"\\/");
  return cut == Text::npos ? path : path.substr(cut + 1);
}

}  // namespace

// ---- The attachment store -------------------------------------------------------

std::string Shared::NewStoreFile() {
  // The folder is made on first use, so a session without large attachments never creates one. The
  // counter only goes up, so a name is not reused even after its file has been deleted.
  if (!store_) store_ = std::make_unique<HeldFolder>(UserTempFolder(), kStorePrefix);
  std::string path = store_->path() + std::to_string(++store_count_);
  // O_EXCL makes the call fail if the name already exists instead of overwriting it, and mode 0600
  // keeps the content readable by the owner alone. The descriptor is closed at once because
  // callers fill the file by its path.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    Raise(kErrPathFileAccess, u"Cannot make a file in the client's attachment store '" +
                                  FromUtf8(store_->path()) + u"': " +
                                  FromUtf8(std::strerror(errno)));
  ::close(fd);
  return path;
}

// Decides whether a path belongs to the store and may therefore be deleted with its attachment.
// Before the store exists the answer is false for every path.
bool Shared::InStore(const std::string& posix_path) const {
  return store_ && posix_path.starts_with(store_->path());
}

// The Call methods end with this in place of a return value, so it must not return to them.
void NoMember() {
  Raise(kErrMemberNotSupported);
}

// ---- Tracked / Args ---------------------------------------------------------

Tracked::Tracked(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  // The list holds raw pointers and no references, so it does not keep objects alive. The
  // destructor has to take the entry out again, or the list would point to freed memory.
  if (shared_) shared_->live.push_back(this);
}

Tracked::~Tracked() {
  if (shared_) std::erase(shared_->live, this);
}

// Describes the exception being handled, so it belongs inside a catch block, as in EventErrorFrom.
// An error without a number is reported as 440, because zero would read as no error.
EventError CurrentEventError() noexcept {
  RuntimeError e = CurrentError();
  return EventError{e.number() ? e.number() : kErrObjectGone, e.description()};
}

// Throws the HRESULT and catches it again, so a returned failure code and a thrown exception go
// through the same conversion to number and text.
EventError EventErrorFrom(HRESULT hr) noexcept {
  try {
    win::ThrowHResult(hr);
  } catch (...) {
    return CurrentEventError();
  }
}

// ---- Pictures ---------------------------------------------------------------

ComPtr<host::IPictureDisp> CopyPicture(IDispatch* given) {
  // No picture is valid input: the null result is what clears a button's picture or mask.
  if (!given) return nullptr;
  win::BitmapPixels pixels;
  HRESULT hr = win::ReadBitmapPicture(given, kMaxPictureSide, &pixels);
  // Failures caused by the argument get a message about button pictures: the wrong kind of object
  // is a type mismatch, a bad or oversized bitmap an invalid argument. Other failures pass through
  // with their own code.
  if (hr == win::E_NOINTERFACE || hr == win::DISP_E_TYPEMISMATCH)
    Raise(kErrTypeMismatch, u"A button picture must be a bitmap picture object");
  if (hr == win::E_INVALIDARG)
    Raise(kErrInvalidArgument, u"A button picture must be a bitmap of at most 256 by 256 pixels");
  win::ThrowIfFailed(hr);
  // The button gets a new picture built from the pixels, so it does not depend on the caller's
  // object and later changes to that object do not show on it.
  ComPtr<host::IPictureDisp> copy;
  win::ThrowIfFailed(win::CreateBitmapPicture(pixels, copy.put()));
  return copy;
}

// ---- Attachments ------------------------------------------------------------

AttachmentObject::AttachmentObject(std::shared_ptr<Shared> shared, AttachmentsObject* parent,
                                   AttachmentData data)
    : DispObject(std::move(shared)), parent_(parent), data_(std::move(data)) {}

// An attachment owns its file in the store and deletes it here, so a path taken from its data is
// good only while this object lives. Files outside the store are left alone.
AttachmentObject::~AttachmentObject() {
  if (shared_ && shared_->InStore(data_.file)) ::unlink(data_.file.c_str());
}

HRESULT AttachmentObject::get_FileName(win::BSTR* out) {
  return Put(out, data_.name);
}
HRESULT AttachmentObject::SaveAsFile(win::BSTR path_in) {
  const Text path = win::FromBstr(path_in);
  return win::ComBoundary([&] { Save(path); });
}
HRESULT AttachmentObject::Delete() {
  return win::ComBoundary([&] { Remove(); });
}

void AttachmentObject::Save(const Text& path) {
  // Counts down the saves that may still succeed; a negative value turns the fault off. With 2,
  // two saves pass (2 to 1, 1 to 0), and the third finds 0 and fails. The reset to 0 undoes the
  // decrement to -1, which would switch the fault off, so later saves fail too.
  if (shared_ && shared_->faults.save_as_file_ok >= 0 && shared_->faults.save_as_file_ok-- == 0) {
    shared_->faults.save_as_file_ok = 0;
    Raise(kErrPathFileAccess, u"Cannot save the attachment. (simulated failure)");
  }
  std::string posix = win::ToPosixPath(ToAnsi(path));
  // Large content lives in a file and is copied from there; otherwise data_.bytes holds it. The
  // caller's spelling of the path goes along for use in messages.
  if (!data_.file.empty()) return CopyContent(data_.file, posix, path);
  std::ofstream out(posix, std::ios::binary | std::ios::trunc);
  if (out) out.write(data_.bytes.data(), static_cast<std::streamsize>(data_.bytes.size()));
  // The stream buffers its output, so a full disk may show only when it is flushed. Closing before
  // the last check lets that failure be reported instead of being lost in the destructor.
  if (out) out.close();
  if (!out) {
    int err = errno;
    Raise(kErrPathFileAccess,
          u"Cannot save the attachment to '" + path + u"': " + FromUtf8(std::strerror(err)));
  }
}

// The parent does the work because it owns the list. Once detached from it, an attachment can
// still be read and saved, but deleting it again raises error 440.
void AttachmentObject::Remove() {
  if (!parent_) Raise(kErrObjectGone, u"The attachment has been deleted from its item");
  parent_->Remove(this);
}

// The numbers given here are the ones Call switches on, so the two must be changed together. The
// same holds for the other Lookup and Call pairs.
HRESULT AttachmentObject::Lookup(const char16_t* name, DISPID* id) {
  static const win::DispMember kMembers[] = {{u"FileName", 1},   {u"DisplayName", 2},
                                             {u"SaveAsFile", 3}, {u"Delete", 4},
                                             {u"Index", 5},      {u"Type", 6}};
  return win::LookupDispId(kMembers, name, id);
}

Variant AttachmentObject::Call(DISPID id, uint16_t flags, const Args& args) {
  if (IsPut(flags)) NoMember();
  switch (id) {
    // FileName and DisplayName are two names for the same stored text.
    case 1:
    case 2:
      return Variant(data_.name);
    case 3:
      args.Require(1);
      Save(args[0].ToText());
      return {};
    case 4:
      Remove();
      return {};
    case 5:
      // The index is worked out from the current list, so it shifts down when an earlier
      // attachment is removed. A detached attachment reports 0, which is no valid index.
      return Variant(static_cast<int32_t>(parent_ ? parent_->IndexOf(this) : 0));
    case 6:
      return Variant(host::olByValue);
  }
  NoMember();
}

AttachmentsObject::AttachmentsObject(std::shared_ptr<Shared> shared)
    : DispObject(std::move(shared)) {}

// Callers may still hold attachments after the collection is gone, so each one is detached first.
// Otherwise its parent pointer would lead to a destroyed object.
AttachmentsObject::~AttachmentsObject() {
  for (auto& a : items_) a->Detach();
}

HRESULT AttachmentsObject::get_Count(LONG* out) {
  return Put(out, static_cast<LONG>(items_.size()));
}

HRESULT AttachmentsObject::Item(win::VARIANT index, IDispatch** out) {
  return win::ComBoundary([&] {
    auto a = At(index);
    return HandOut(a, out);
  });
}

HRESULT AttachmentsObject::Add(win::VARIANT source, win::VARIANT type, IDispatch** out) {
  return win::ComBoundary([&] {
    auto a = AddFrom(source, type);
    return HandOut(a, out);
  });
}

void AttachmentsObject::Append(AttachmentData data) {
  items_.push_back(MakeCom<AttachmentObject>(shared_, this, std::move(data)));
}

// Loads a file for attaching, either into memory or, above Shared::kInMemoryLimit, as a copy in
// the store. Without a Shared there is no store, so the content goes to memory whatever its size.
// Either way the result no longer depends on the source file.
AttachmentData AttachmentsObject::ReadFile(const std::string& posix_path, Text name,
                                           Shared* shared) {
  // The size is asked for with an error code instead of an exception. If it cannot be had, the
  // value is meaningless, and the file is read into memory from a small buffer that grows.
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(posix_path, ec);
  if (!ec && shared && size > Shared::kInMemoryLimit) {
    AttachmentData data{std::move(name), {}};
    data.file = shared->NewStoreFile();
    // No attachment owns the store file yet, so no destructor would delete it if the copy fails.
    // It is removed here, and the error is raised again with the name of the file the user asked
    // for.
    try {
      CopyContent(posix_path, data.file, FromUtf8(data.file));
    } catch (const RuntimeError& e) {
      ::unlink(data.file.c_str());
      Raise(kErrFileNotFound,
            u"Cannot attach the file '" + FromUtf8(posix_path) + u"': " + e.description());
    }
    return data;
  }
  // Read in sized blocks into room for the size the file has (one byte more,
  // to meet its end), growing only when the file grew meanwhile.
  std::string bytes;
  int err = 0;
  int fd = ::open(posix_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
  } else {
    size_t have = 0;
    // For a file of 10 bytes the buffer has 11: the first read can fill 10, and the second still
    // has room for one byte and returns 0, which marks the end without another allocation. With an
    // unknown size the buffer starts at 1 byte and doubles.
    bytes.resize((ec ? 0 : static_cast<size_t>(size)) + 1);
    for (;;) {
      // A read into a full buffer would ask for zero bytes and return 0, which looks like the end
      // of the file, so there must be room before each read.
      if (have == bytes.size()) bytes.resize(bytes.size() * 2);
      ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
      // A read interrupted by a signal has not failed and is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    ::close(fd);
    // Cuts off the spare room, so that bytes has exactly the length of what was read.
    bytes.resize(have);
  }
  if (err)
    Raise(kErrFileNotFound, u"Cannot attach the file '" + FromUtf8(posix_path) + u"': " +
                                FromUtf8(std::strerror(err)));
  return AttachmentData{std::move(name), std::move(bytes)};
}

// The checks on type and source come before the fault countdown, so a call with bad arguments does
// not use up one of the additions allowed to succeed. An omitted type means by value.
ComPtr<AttachmentObject> AttachmentsObject::AddFrom(win::VariantView source,
                                                    win::VariantView type) {
  if (!type.missing() && type.ToI4() != host::olByValue)
    Raise(kErrInvalidArgument, u"Only attachments by value (type 1) can be added");
  if (source.value_type() != win::VT_BSTR)
    Raise(kErrTypeMismatch, u"The source of an attachment must be a file path");
  Text path = source.ToText();
  // Works like the countdown in Save: 1 allows one addition and fails those after it, and a
  // negative value turns the fault off.
  if (shared_ && shared_->faults.attachments_add_ok >= 0 &&
      shared_->faults.attachments_add_ok-- == 0) {
    shared_->faults.attachments_add_ok = 0;
    Raise(kErrPathFileAccess, u"Cannot add the attachment. (simulated failure)");
  }
  // The content is copied now: the caller may delete the file at once.
  AttachmentData data = ReadFile(win::ToPosixPath(ToAnsi(path)), LeafName(path), shared_.get());
  Append(std::move(data));
  return items_.back();
}

// Returns copies of the data. Content kept in the store is not duplicated: such an entry carries
// just the path, which stays good only as long as its attachment object exists.
std::vector<AttachmentData> AttachmentsObject::List() const {
  std::vector<AttachmentData> out;
  for (auto& a : items_) out.push_back(a->data());
  return out;
}

// Takes the attachment out of the list before detaching it, so the later ones move down by one
// index. Raises error 440 if it is not in the list.
void AttachmentsObject::Remove(AttachmentObject* a) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](auto& p) { return p.get() == a; });
  if (it == items_.end()) Raise(kErrObjectGone, u"The attachment has been deleted from its item");
  ComPtr<AttachmentObject> keep = *it;  // the caller may hold no reference of its own
  items_.erase(it);
  keep->Detach();
}

// Gives the position counted from 1, as callers of At use it, and 0 when the attachment is not in
// the list.
long AttachmentsObject::IndexOf(const AttachmentObject* a) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == a) return static_cast<long>(i + 1);
  return 0;
}

// Indexes count from 1: with three attachments, 1 gives items_[0], 3 gives items_[2], and 0 or 4
// raise an error. The sign is checked before the conversion to size_t, where a negative number
// would turn into a huge one.
ComPtr<AttachmentObject> AttachmentsObject::At(win::VariantView index) const {
  int32_t n = index.ToI4();
  if (n < 1 || static_cast<size_t>(n) > items_.size())
    Raise(kErrSubscript, u"Array index out of bounds.");
  return items_[static_cast<size_t>(n - 1)];
}

HRESULT AttachmentsObject::Lookup(const char16_t* name, DISPID* id) {
  static const win::DispMember kMembers[] = {
      {u"Item", 0}, {u"Count", 1}, {u"Add", 2}, {u"Remove", 3}};
  return win::LookupDispId(kMembers, name, id);
}

Variant AttachmentsObject::Call(DISPID id, uint16_t flags, const Args& args) {
  if (IsPut(flags)) NoMember();
  switch (id) {
    case 0:
      args.Require(1);
      return AsVariant(At(args[0]));
    case 1:
      return Variant(static_cast<int32_t>(items_.size()));
    case 2:
      // Source, Type, Position, DisplayName: the last two are accepted and
      // not used (the new attachment always comes last, named after the file).
      if (args.size() < 1 || args.size() > 4) args.Require(2);
      return AsVariant(AddFrom(args[0], args[1]));
    case 3: {
      args.Require(1);
      // The local reference keeps the attachment alive while Remove looks it up by its raw
      // pointer.
      auto a = At(args[0]);
      Remove(a.get());
      return {};
    }
  }
  NoMember();
}

// ---- Items ------------------------------------------------------------------

ItemData* ItemDataOf(win::IUnknown* item) {
  ComPtr<ISimItem> sim;
  if (!item || win::FAILED(item->QueryInterface(ISimItem::iid, sim.put_void())) || !sim)
    return nullptr;
  return &sim->item_data();
}

namespace {

const win::DispMember kItemMembers[] = {{u"Class", 1}, {u"Attachments", 2}, {u"Subject", 3},
                                        {u"To", 4},    {u"Body", 5},        {u"MessageClass", 6},
                                        {u"Send", 7},  {u"Sent", 8}};

// Both the typed getter and the late-bound call read the class here, so the fault affects them
// alike. The rest of ItemCall reads item_class directly and is not affected.
LONG ReadClass(const Shared* shared, const ItemData& d) {
  if (shared && shared->faults.unreadable_class)
    Raise(kErrObjectGone, u"The property 'Class' cannot be read");
  return d.item_class;
}

Text MessageClass(LONG cls) {
  switch (cls) {
    case host::olMail:
      return u"IPM.Note";
    case host::olPost:
      return u"IPM.Post";
    case host::olContact:
      return u"IPM.Contact";
    case host::olAppointment:
      return u"IPM.Appointment";
    case host::olTask:
      return u"IPM.Task";
    default:
      return u"IPM";
  }
}

// Late-bound access shared by mail items and other items. Subject, To and Body can be read and
// written; a write to any other member is refused before the second switch.
Variant ItemCall(Shared* shared, ItemData& d, IDispatch* self, DISPID id, uint16_t flags,
                 const Args& args) {
  bool put = IsPut(flags);
  Text* text = id == 3 ? &d.subject : id == 4 ? &d.to : id == 5 ? &d.body : nullptr;
  if (text) {
    if (put) {
      *text = args.value().ToText();
      return {};
    }
    return Variant(*text);
  }
  if (put) NoMember();
  switch (id) {
    case 1:
      return Variant(ReadClass(shared, d));
    case 2:
      return AsVariant(d.attachments);
    case 6:
      return Variant(MessageClass(d.item_class));
    case 8:
      return Variant::Bool(d.sent);
    case 7: {
      // This also stops a caller that passes the number 7 without asking Lookup, which hides Send
      // on items that are not mail.
      if (d.item_class != host::olMail) NoMember();
      if (!shared || !shared->client) Raise(kErrObjectGone, u"The client has shut down");
      SendResult r = shared->client->SendItem(self);
      // Only kFailed becomes an error. With any other status Send returns normally, so success
      // here does not by itself prove that the item went out; the Sent property tells that.
      if (r.status == SendStatus::kFailed) Raise(r.error.number, r.error.description);
      return {};
    }
  }
  NoMember();
}

}  // namespace

MailItemObject::MailItemObject(std::shared_ptr<Shared> shared, ItemData data)
    : EventObject(std::move(shared)), data_(std::move(data)) {}

HRESULT MailItemObject::get_Class(LONG* out) {
  return win::ComBoundary([&] { *out = ReadClass(shared_.get(), data_); });
}
HRESULT MailItemObject::get_Attachments(IDispatch** out) {
  return HandOut(data_.attachments, out);
}
HRESULT MailItemObject::Lookup(const char16_t* name, DISPID* id) {
  return win::LookupDispId(kItemMembers, name, id);
}
Variant MailItemObject::Call(DISPID id, uint16_t flags, const Args& args) {
  return ItemCall(shared_.get(), data_, this, id, flags, args);
}

OtherItemObject::OtherItemObject(std::shared_ptr<Shared> shared, ItemData data)
    : DispObject(std::move(shared)), data_(std::move(data)) {}

HRESULT OtherItemObject::Lookup(const char16_t* name, DISPID* id) {
  HRESULT hr = win::LookupDispId(kItemMembers, name, id);
  // The name is in the table shared with mail items, so it is found first and then taken back. The
  // id is reset as well, so a caller that ignores the result does not get a usable number.
  if (hr == win::S_OK && *id == 7) {  // only mail items are sent
    *id = win::DISPID_UNKNOWN;
    return win::DISP_E_UNKNOWNNAME;
  }
  return hr;
}
Variant OtherItemObject::Call(DISPID id, uint16_t flags, const Args& args) {
  return ItemCall(shared_.get(), data_, this, id, flags, args);
}

// ---- Buttons ----------------------------------------------------------------

ButtonObject::ButtonObject(std::shared_ptr<Shared> shared, CommandBarObject* bar, StoredButton data)
    : EventObject(std::move(shared)), bar_(bar), data_(std::move(data)) {}

// Applies an edit to this button and, if it is a stored one, to its entry in the layout, so that
// windows opened later show it too. f can run twice and must give the same result each time, so it
// may not move its captured values away.
template <class F>
void ButtonObject::Change(F&& f) {
  f(data_);
  // A uid of 0 marks a button that is not in the stored layout. A button whose entry has since
  // been removed still changes, but only in this window.
  if (data_.uid == 0 || !shared_ || !shared_->layout) return;
  if (StoredButton* stored = shared_->layout->Find(data_.uid)) {
    f(*stored);
    shared_->layout->Changed();
  }
}

HRESULT ButtonObject::get_Caption(win::BSTR* out) {
  return Put(out, data_.caption);
}
HRESULT ButtonObject::put_Caption(win::BSTR v_in) {
  const Text v = win::FromBstr(v_in);
  return win::ComBoundary([&] { Change([&](StoredButton& b) { b.caption = v; }); });
}
HRESULT ButtonObject::get_Tag(win::BSTR* out) {
  return Put(out, data_.tag);
}
HRESULT ButtonObject::put_Tag(win::BSTR v_in) {
  const Text v = win::FromBstr(v_in);
  return win::ComBoundary([&] { Change([&](StoredButton& b) { b.tag = v; }); });
}
HRESULT ButtonObject::get_TooltipText(win::BSTR* out) {
  return Put(out, data_.tooltip);
}
HRESULT ButtonObject::put_TooltipText(win::BSTR v_in) {
  const Text v = win::FromBstr(v_in);
  return win::ComBoundary([&] { Change([&](StoredButton& b) { b.tooltip = v; }); });
}
HRESULT ButtonObject::get_BeginGroup(VARIANT_BOOL* out) {
  return Put(out, win::ToVariantBool(data_.begin_group));
}
HRESULT ButtonObject::put_BeginGroup(VARIANT_BOOL v) {
  return win::ComBoundary([&] { Change([&](StoredButton& b) { b.begin_group = v != 0; }); });
}
HRESULT ButtonObject::get_Visible(VARIANT_BOOL* out) {
  return Put(out, win::ToVariantBool(data_.visible));
}
HRESULT ButtonObject::put_Visible(VARIANT_BOOL v) {
  return win::ComBoundary([&] { Change([&](StoredButton& b) { b.visible = v != 0; }); });
}
HRESULT ButtonObject::get_Type(LONG* out) {
  return Put(out, host::msoControlButton);
}
HRESULT ButtonObject::Delete(win::VARIANT temporary) {
  return win::ComBoundary([&] {
    Remove(!win::VariantView(temporary).missing() && win::VariantView(temporary).ToBool());
  });
}
HRESULT ButtonObject::get_Style(LONG* out) {
  return Put(out, data_.style);
}
HRESULT ButtonObject::put_Style(LONG v) {
  return win::ComBoundary([&] { Change([&](StoredButton& b) { b.style = v; }); });
}
HRESULT ButtonObject::get_State(LONG* out) {
  return Put(out, data_.state);
}
HRESULT ButtonObject::put_State(LONG v) {
  return win::ComBoundary([&] { Change([&](StoredButton& b) { b.state = v; }); });
}

// Serves the typed and the late-bound Delete. Both treat an omitted argument as false, so the
// deletion is permanent unless the caller asks for a temporary one.
void ButtonObject::Remove(bool temporary) {
  if (!bar_) Raise(kErrObjectGone, u"Method 'Delete' of object 'CommandBarButton' failed");
  // A temporary delete takes the button off this toolbar only; otherwise it
  // leaves the stored layout too, so later windows no longer show it.
  if (!temporary && data_.uid != 0 && shared_ && shared_->layout)
    shared_->layout->Remove(data_.uid);
  // This comes last because the bar drops its reference, which may be the only one left; members
  // must not be used after it.
  bar_->Remove(this);
}

// Clearing bar_ makes a later Delete raise an error instead of reaching for a toolbar that may be
// gone. The button's properties can still be read.
void ButtonObject::Teardown() {
  EventObject::Teardown();
  bar_ = nullptr;
}

HRESULT ButtonObject::Lookup(const char16_t* name, DISPID* id) {
  static const win::DispMember kMembers[] = {
      {u"Caption", 1}, {u"Tag", 2},      {u"TooltipText", 3}, {u"BeginGroup", 4},
      {u"Visible", 5}, {u"Type", 6},     {u"Delete", 7},      {u"Style", 8},
      {u"State", 9},   {u"Picture", 10}, {u"Mask", 11},       {u"Id", 12}};
  HRESULT hr = win::LookupDispId(kMembers, name, id);
  // The faults make the properties look as if they did not exist. no_button_picture hides both
  // Picture and Mask, while no_button_mask hides Mask alone.
  if (hr == win::S_OK && shared_ &&
      ((*id == 10 && shared_->faults.no_button_picture) ||
       (*id == 11 && (shared_->faults.no_button_picture || shared_->faults.no_button_mask)))) {
    *id = win::DISPID_UNKNOWN;
    return win::DISP_E_UNKNOWNNAME;
  }
  return hr;
}

Variant ButtonObject::Call(DISPID id, uint16_t flags, const Args& args) {
  bool put = IsPut(flags);
  // Writes go through the typed setters, so both routes update the stored layout in the same way.
  // check throws on a failed HRESULT; otherwise the comma expression goes on to return an empty
  // Variant.
  auto check = [](HRESULT hr) { win::ThrowIfFailed(hr); };
  switch (id) {
    case 1:
      if (put) return check(put_Caption(win::unique_bstr(args.value().ToText()).get())), Variant();
      return Variant(data_.caption);
    case 2:
      if (put) return check(put_Tag(win::unique_bstr(args.value().ToText()).get())), Variant();
      return Variant(data_.tag);
    case 3:
      if (put)
        return check(put_TooltipText(win::unique_bstr(args.value().ToText()).get())), Variant();
      return Variant(data_.tooltip);
    case 4:
      if (put) return check(put_BeginGroup(args.value().ToVariantBool())), Variant();
      return Variant::Bool(data_.begin_group);
    case 5:
      if (put) return check(put_Visible(args.value().ToVariantBool())), Variant();
      return Variant::Bool(data_.visible);
    case 8:
      if (put) return check(put_Style(args.value().ToI4())), Variant();
      return Variant(data_.style);
    case 9:
      if (put) return check(put_State(args.value().ToI4())), Variant();
      return Variant(data_.state);
    case 10:
    case 11: {
      bool picture = id == 10;
      if (!put) {
        auto& p = picture ? data_.picture : data_.mask;
        return AsVariant(p);
      }
      if ((flags & win::DISPATCH_PROPERTYPUTREF) && shared_ &&
          shared_->faults.pictures_by_value_only)
        NoMember();
      // The copy is made before anything changes, so a rejected picture leaves the old one in
      // place. Change then puts the same copy into the button and its stored entry, and a null
      // copy clears the picture and its has_ flag.
      ComPtr<host::IPictureDisp> copy = CopyPicture(args.value().ToDispatch().get());
      Change([&](StoredButton& b) {
        (picture ? b.picture : b.mask) = copy;
        (picture ? b.has_picture : b.has_mask) = static_cast<bool>(copy);
      });
      return {};
    }
  }
  if (put) NoMember();
  switch (id) {
    case 6:
      return Variant(host::msoControlButton);
    case 7:
      Remove(args.has(0) && args[0].ToBool());
      return {};
    case 12:
      return Variant(data_.id);
  }
  NoMember();
}

// ---- Bars -------------------------------------------------------------------

CommandBarObject::CommandBarObject(std::shared_ptr<Shared> shared, Text name, bool from_layout)
    : DispObject(std::move(shared)), name_(std::move(name)), from_layout_(from_layout) {
  // Each new window starts with its own copies of the stored buttons, in layout order. They stay
  // tied to the layout by uid, but an edit in one window does not reach buttons already made for
  // another.
  if (from_layout_ && shared_ && shared_->layout)
    for (const StoredButton& b : shared_->layout->buttons())
      buttons_.push_back(MakeCom<ButtonObject>(shared_, this, b));
}

// Buttons may be held by callers for longer than the bar exists, so their pointer to it is cut
// first.
CommandBarObject::~CommandBarObject() {
  for (auto& b : buttons_) b->Detach();
}

namespace {
bool Matches(win::VariantView want, LONG have) {
  return want.missing() || want.ToI4() == have;
}
}  // namespace

// Returns the first button, in toolbar order, that meets all given criteria; an omitted one
// matches anything. With just a tag given, type and id play no part. The tag must match exactly,
// including case. Asking for visible as false does not look for hidden buttons, it only drops the
// condition.
ComPtr<ButtonObject> CommandBarObject::Find(win::VariantView type, win::VariantView id,
                                            win::VariantView tag, win::VariantView visible) const {
  bool visible_only = !visible.missing() && visible.ToBool();
  bool any_tag = tag.missing();
  Text want_tag = any_tag ? Text() : tag.ToText();
  for (auto& b : buttons_) {
    const StoredButton& d = b->data();
    if (Matches(type, host::msoControlButton) && Matches(id, d.id) &&
        (any_tag || d.tag == want_tag) && (!visible_only || d.visible))
      return b;
  }
  return nullptr;
}

HRESULT CommandBarObject::FindControl(win::VARIANT type, win::VARIANT id, win::VARIANT tag,
                                      win::VARIANT visible, win::VARIANT,
                                      host::CommandBarControl** out) {
  return win::ComBoundary([&] { return HandOut(Find(type, id, tag, visible), out); });
}

HRESULT CommandBarObject::get_Controls(host::CommandBarControls** out) {
  // Each call makes a new collection object. It keeps the bar and no list of its own, so it shows
  // buttons added or removed later.
  return HandOut(MakeCom<ControlsObject>(shared_, ComPtr<CommandBarObject>(this)), out);
}

HRESULT CommandBarObject::get_Name(win::BSTR* out) {
  return Put(out, name_);
}

ComPtr<ButtonObject> CommandBarObject::AddButton(win::VariantView type, win::VariantView id,
                                                 win::VariantView before,
                                                 win::VariantView temporary) {
  if (!type.missing() && type.ToI4() != host::msoControlButton)
    Raise(kErrInvalidArgument, u"Only buttons (control type 1) can be added to this toolbar");
  size_t at = buttons_.size();
  // The position counts from 1 and may be one past the end. With three buttons, 1 puts the new one
  // first, 4 puts it last, and 5 is refused. Without a position it goes last.
  if (!before.missing()) {
    int32_t n = before.ToI4();
    if (n < 1 || static_cast<size_t>(n) > buttons_.size() + 1) Raise(kErrInvalidArgument);
    at = static_cast<size_t>(n - 1);
  }
  StoredButton b;
  b.id = id.missing() ? kCustomControlId : id.ToI4();
  // An id of a built-in control brings its caption, tooltip and style along. The custom id is left
  // out, so a custom button starts without borrowed text.
  for (const StoredButton& builtin : ToolbarLayout::BuiltIn())
    if (builtin.id == b.id && b.id != kCustomControlId) {
      b.caption = builtin.caption;
      b.tooltip = builtin.tooltip;
      b.style = builtin.style;
    }
  // A button is permanent unless the caller asks for a temporary one. Only a permanent button on a
  // bar backed by the layout is stored; on the other bars it lives no longer than the window.
  bool keep = temporary.missing() || !temporary.ToBool();
  if (keep && from_layout_ && shared_ && shared_->layout) {
    // Placed in the stored layout before the stored button it is placed
    // before here (at the end when that one is temporary or absent).
    uint64_t before_uid = at < buttons_.size() ? buttons_[at]->data().uid : 0;
    b.uid = shared_->layout->Insert(b, before_uid);
  }
  auto button = MakeCom<ButtonObject>(shared_, this, std::move(b));
  buttons_.insert(buttons_.begin() + static_cast<std::ptrdiff_t>(at), button);
  return button;
}

// A button that is not on the bar is ignored without an error. The local reference keeps the
// button alive until Detach has run, since the list may have held the last one.
void CommandBarObject::Remove(ButtonObject* b) {
  auto it = std::find_if(buttons_.begin(), buttons_.end(), [&](auto& p) { return p.get() == b; });
  if (it == buttons_.end()) return;
  ComPtr<ButtonObject> keep = *it;
  buttons_.erase(it);
  keep->Detach();
}

void CommandBarObject::Teardown() {
  // The list is emptied before any button is torn down, so code that runs meanwhile sees an empty
  // bar and cannot disturb the loop. The buttons are released when the local list goes.
  auto gone = std::move(buttons_);
  buttons_.clear();
  for (auto& b : gone) b->Teardown();
}

HRESULT CommandBarObject::Lookup(const char16_t* name, DISPID* id) {
  static const win::DispMember kMembers[] = {{u"FindControl", 1}, {u"Controls", 2}, {u"Name", 3}};
  return win::LookupDispId(kMembers, name, id);
}

Variant CommandBarObject::Call(DISPID id, uint16_t flags, const Args& args) {
  if (IsPut(flags)) NoMember();
  switch (id) {
    case 1:
      return AsVariant(Find(args[0], args[1], args[2], args[3]));
    case 2:
      return AsVariant(MakeCom<ControlsObject>(shared_, ComPtr<CommandBarObject>(this)));
    case 3:
      return Variant(name_);
  }
  NoMember();
}

ControlsObject::ControlsObject(std::shared_ptr<Shared> shared, ComPtr<CommandBarObject> bar)
    : DispObject(std::move(shared)), bar_(std::move(bar)) {}

HRESULT ControlsObject::Add(win::VARIANT type, win::VARIANT id, win::VARIANT, win::VARIANT before,
                            win::VARIANT temporary, host::CommandBarControl** out) {
  return win::ComBoundary(
      [&] { return HandOut(bar_->AddButton(type, id, before, temporary), out); });
}

HRESULT ControlsObject::get_Count(LONG* out) {
  return Put(out, static_cast<LONG>(bar_->buttons().size()));
}

HRESULT ControlsObject::Item(win::VARIANT index, host::CommandBarControl** out) {
  return win::ComBoundary([&] { return HandOut(At(index), out); });
}

// Text looks for a caption without regard to case and gives the first match; anything else is
// taken as a position from 1. Unlike CommandBarObject::Find, a miss is an error and not null.
ComPtr<ButtonObject> ControlsObject::At(win::VariantView index) const {
  const auto& buttons = bar_->buttons();
  if (index.value_type() == win::VT_BSTR) {
    Text caption = index.ToText();
    for (auto& b : buttons)
      if (EqualsNoCase(b->data().caption, caption)) return b;
    Raise(kErrInvalidArgument);
  }
  int32_t n = index.ToI4();
  if (n < 1 || static_cast<size_t>(n) > buttons.size()) Raise(kErrInvalidArgument);
  return buttons[static_cast<size_t>(n - 1)];
}

HRESULT ControlsObject::Lookup(const char16_t* name, DISPID* id) {
  static const win::DispMember kMembers[] = {{u"Item", 0}, {u"Add", 1}, {u"Count", 2}};
  return win::LookupDispId(kMembers, name, id);
}

Variant ControlsObject::Call(DISPID id, uint16_t flags, const Args& args) {
  if (IsPut(flags)) NoMember();
  switch (id) {
    case 0:
      args.Require(1);
      return AsVariant(At(args[0]));
    case 1:
      // Argument 2 is skipped because it has no effect here, just as the typed Add leaves its
      // third parameter unnamed.
      return AsVariant(bar_->AddButton(args[0], args[1], args[3], args[4]));
    case 2:
      return Variant(static_cast<int32_t>(bar_->buttons().size()));
  }
  NoMember();
}

CommandBarsObject::CommandBarsObject(std::shared_ptr<Shared> shared, bool with_standard)
    : DispObject(std::move(shared)) {
  // The order sets the numbers callers use: Menu Bar is 1, Standard 2 and Formatting 3. Without
  // the standard bar Formatting moves up to 2. Only Standard shows the stored layout.
  bars_.push_back(MakeCom<CommandBarObject>(shared_, u"Menu Bar", false));
  if (with_standard) bars_.push_back(MakeCom<CommandBarObject>(shared_, u"Standard", true));
  bars_.push_back(MakeCom<CommandBarObject>(shared_, u"Formatting", false));
}

ComPtr<CommandBarObject> CommandBarsObject::Bar(win::VariantView index) const {
  if (index.value_type() == win::VT_BSTR) {
    Text name = index.ToText();
    for (auto& b : bars_)
      if (EqualsNoCase(b->name(), name)) return b;
    Raise(kErrInvalidArgument, u"There is no toolbar named '" + name + u"' in this window");
  }
  int32_t n = index.ToI4();
  if (n < 1 || static_cast<size_t>(n) > bars_.size()) Raise(kErrInvalidArgument);
  return bars_[static_cast<size_t>(n - 1)];
}

// Gives null, not an error, when the window was made without this bar, so callers must check the
// result.
ComPtr<CommandBarObject> CommandBarsObject::Standard() const {
  for (auto& b : bars_)
    if (b->name() == u"Standard") return b;
  return nullptr;
}

HRESULT CommandBarsObject::get_Item(win::VARIANT index, host::CommandBar** out) {
  return win::ComBoundary([&] { return HandOut(Bar(index), out); });
}

// The bars stay in the list and can still be found by name or number; only their buttons go.
void CommandBarsObject::Teardown() {
  for (auto& b : bars_) b->Teardown();
}

HRESULT CommandBarsObject::Lookup(const char16_t* name, DISPID* id) {
  static const win::DispMember kMembers[] = {{u"Item", 0}, {u"Count", 1}};
  return win::LookupDispId(kMembers, name, id);
}

Variant CommandBarsObject::Call(DISPID id, uint16_t flags, const Args& args) {
  if (IsPut(flags)) NoMember();
  if (id == 0) {
    args.Require(1);
    return AsVariant(Bar(args[0]));
  }
  if (id == 1) return Variant(static_cast<int32_t>(bars_.size()));
  NoMember();
}

// ---- Windows ----------------------------------------------------------------

InspectorObject::InspectorObject(std::shared_ptr<Shared> shared, ComPtr<IDispatch> item)
    : EventObject(std::move(shared)), item_(std::move(item)) {
  // Reads the member shared_ because the parameter has already been moved from. bars_ is set here
  // and never cleared, so the other methods use it without a check.
  bars_ = MakeCom<CommandBarsObject>(shared_, !(shared_ && shared_->faults.no_standard_bar));
}

HRESULT InspectorObject::get_CommandBars(host::_CommandBars** out) {
  return HandOut(bars_, out);
}
HRESULT InspectorObject::get_CurrentItem(IDispatch** out) {
  return HandOut(item_, out);
}

// Ends the window but keeps its item, so CurrentItem still answers after closing. The base
// Teardown is named explicitly, because a plain call would come back here through
// InspectorObject::Teardown without end.
void InspectorObject::MarkClosed() {
  open_ = false;
  EventObject::Teardown();
  bars_->Teardown();
}

// Releases the item as well, after which CurrentItem gives null. It may follow an earlier
// MarkClosed, whose steps are then repeated.
void InspectorObject::Teardown() {
  MarkClosed();
  item_.reset();
}

HRESULT InspectorObject::Lookup(const char16_t* name, DISPID* id) {
  static const win::DispMember kMembers[] = {
      {u"CommandBars", 1}, {u"CurrentItem", 2}, {u"Close", 3}};
  return win::LookupDispId(kMembers, name, id);
}

Variant InspectorObject::Call(DISPID id, uint16_t flags, const Args&) {
  if (IsPut(flags)) NoMember();
  switch (id) {
    case 1:
      return AsVariant(bars_);
    case 2:
      return Variant(item_);
    case 3:
      // The client carries out the closing. Once it has shut down, Close does nothing and reports
      // no error.
      if (shared_ && shared_->client) shared_->client->Close(this);
      return {};
  }
  NoMember();
}

InspectorsObject::InspectorsObject(std::shared_ptr<Shared> shared)
    : EventObject(std::move(shared)) {}

HRESULT InspectorsObject::get_Count(LONG* out) {
  return Put(out, static_cast<LONG>(open_.size()));
}

HRESULT InspectorsObject::Item(win::VARIANT index, host::_Inspector** out) {
  return win::ComBoundary([&] {
    int32_t n = win::VariantView(index).ToI4();
    if (n < 1 || static_cast<size_t>(n) > open_.size())
      Raise(kErrSubscript, u"Array index out of bounds.");
    return HandOut(open_[static_cast<size_t>(n - 1)], out);
  });
}

void InspectorsObject::Teardown() {
  EventObject::Teardown();
  open_.clear();
}

HRESULT InspectorsObject::Lookup(const char16_t* name, DISPID* id) {
  static const win::DispMember kMembers[] = {{u"Item", 0}, {u"Count", 1}};
  return win::LookupDispId(kMembers, name, id);
}

Variant InspectorsObject::Call(DISPID id, uint16_t flags, const Args& args) {
  if (IsPut(flags)) NoMember();
  if (id == 0) {
    args.Require(1);
    ComPtr<host::_Inspector> i;
    // Goes through the typed Item, so the range check and its error are the same on both routes.
    win::ThrowIfFailed(Item(args[0].var(), i.put()));
    return AsVariant(i);
  }
  if (id == 1) return Variant(static_cast<int32_t>(open_.size()));
  NoMember();
}

NamespaceObject::NamespaceObject(std::shared_ptr<Shared> shared) : DispObject(std::move(shared)) {}
HRESULT NamespaceObject::get_Type(win::BSTR* out) {
  return Put(out, Text(u"MAPI"));
}
HRESULT NamespaceObject::Lookup(const char16_t* name, DISPID* id) {
  static const win::DispMember kMembers[] = {{u"Type", 1}};
  return win::LookupDispId(kMembers, name, id);
}
Variant NamespaceObject::Call(DISPID id, uint16_t flags, const Args&) {
  if (IsPut(flags) || id != 1) NoMember();
  return Variant(Text(u"MAPI"));
}

ApplicationObject::ApplicationObject(std::shared_ptr<Shared> shared, ComPtr<NamespaceObject> ns,
                                     ComPtr<InspectorsObject> inspectors)
    : DispObject(std::move(shared)), ns_(std::move(ns)), inspectors_(std::move(inspectors)) {}

HRESULT ApplicationObject::GetNamespace(win::BSTR type_in, host::_NameSpace** out) {
  const Text type = win::FromBstr(type_in);
  // The name is compared without regard to case, so "mapi" works too. The fault is checked first
  // and fails the call whatever name was given.
  return win::ComBoundary([&] {
    if (shared_ && shared_->faults.no_namespace)
      Raise(kErrObjectGone, u"The MAPI namespace cannot be opened");
    if (!EqualsNoCase(type, u"MAPI")) Raise(kErrInvalidArgument, u"The only namespace is \"MAPI\"");
    return HandOut(ns_, out);
  });
}

HRESULT ApplicationObject::get_Inspectors(host::_Inspectors** out) {
  return HandOut(inspectors_, out);
}

// Lists the interfaces that stay available when an object is to be used through IDispatch only; a
// true result means that the query may still be answered.
bool AnsweredByDispatchOnly(win::REFIID riid) {
  // The client's own item marker stays: the client asks it of its objects.
  for (const win::IID& iid :
       {win::IidOf<win::IUnknown>(), win::IidOf<win::IDispatch>(),
        win::IidOf<win::IConnectionPointContainer>(), host::kApplicationIid, ISimItem::iid})
    if (win::SameGuid(riid, iid)) return true;
  return false;
}

void ApplicationObject::Teardown() {}

// The cast to IDispatch matters because the result is a void pointer: the caller will use it as an
// interface, so it must point to the IDispatch part and not merely to the object. No reference is
// added here.
void* ApplicationObject::QueryExtra(win::REFIID riid) {
  return win::SameGuid(riid, host::kApplicationIid) ? static_cast<IDispatch*>(this) : nullptr;
}

HRESULT ApplicationObject::Lookup(const char16_t* name, DISPID* id) {
  static const win::DispMember kMembers[] = {
      {u"GetNamespace", 1}, {u"Inspectors", 2}, {u"Name", 3}, {u"Version", 4}};
  return win::LookupDispId(kMembers, name, id);
}

Variant ApplicationObject::Call(DISPID id, uint16_t flags, const Args& args) {
  if (IsPut(flags)) NoMember();
  switch (id) {
    case 1: {
      args.Require(1);
      ComPtr<host::_NameSpace> ns;
      // Uses the typed method, so the name check and the no_namespace fault apply to late-bound
      // callers as well.
      win::ThrowIfFailed(GetNamespace(win::unique_bstr(args[0].ToText()).get(), ns.put()));
      return AsVariant(ns);
    }
    case 2:
      return AsVariant(inspectors_);
    case 3:
      return Variant(Text(u"Nelvik Mail"));
    case 4:
      return Variant(Text(u"9.0"));
  }
  NoMember();
}

}  // namespace nelvik::simhost::detail
