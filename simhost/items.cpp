// The client's items and their attachments: mail items and the other item
// classes, the attachments collection and each attachment with its bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/files.h"
#include "simhost/held_file.h"
#include "simhost/object_helpers.h"
#include "simhost/objects.h"

namespace nelvik::simhost::detail {

using win::ComPtr;
using win::LONG;
using win::MakeCom;

namespace {

// Cuts at the last separator of either kind, so Windows and POSIX paths both work: for
// "C:\tmp\a.zip" the cut is 6 and the name "a.zip". A path without a separator comes back whole;
// one that ends with a separator gives an empty name.
Text LeafName(const Text& path) {
  size_t cut = path.find_last_of(u"\\/");
  return cut == Text::npos ? path : path.substr(cut + 1);
}

}  // namespace

// ---- Attachments ------------------------------------------------------------

AttachmentObject::AttachmentObject(std::shared_ptr<Shared> shared, AttachmentsObject* parent,
                                   AttachmentData data)
    : DispObject(std::move(shared)), parent_(parent), data_(std::move(data)) {}

// The store's copy of a large attachment lives as long as the object that refers to it. InStore is
// asked first so that a file outside the store is never deleted here.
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

// Writes the content to the caller's path from whichever of three places holds it. The fault
// counter says how many saves still succeed, negative meaning no fault: with 2, two saves pass (2
// to 1, 1 to 0), the third finds 0 and raises.
void AttachmentObject::Save(const Text& path) {
  if (shared_ && shared_->faults.save_as_file_ok >= 0 && shared_->faults.save_as_file_ok-- == 0) {
    // The test above has just taken the counter to -1, which would switch the fault off; back at
    // 0, every later save fails too.
    shared_->faults.save_as_file_ok = 0;
    Raise(kErrPathFileAccess, u"Cannot save the attachment. (simulated failure)");
  }
  std::string posix = win::ToPosixPath(ToAnsi(path));
#ifndef _WIN32
  if (data_.held) return SaveHeld(*data_.held, posix, path);
#endif
  // An attachment without a held file or a store file has its content in memory, also when that
  // content is empty.
  if (!data_.file.empty()) return CopyContent(data_.file, posix, path);
  WriteContent(data_.bytes, posix, path);
}

// A caller can keep its reference after the attachment has left the collection, so a second Delete
// ends here with an error. The collection does the removal itself, as it owns the list.
void AttachmentObject::Remove() {
  if (!parent_) Raise(kErrObjectGone, u"The attachment has been deleted from its item");
  parent_->Remove(this);
}

HRESULT AttachmentObject::Lookup(const char16_t* name, DISPID* id) {
  static const win::DispMember kMembers[] = {{u"FileName", 1},   {u"DisplayName", 2},
                                             {u"SaveAsFile", 3}, {u"Delete", 4},
                                             {u"Index", 5},      {u"Type", 6}};
  return win::LookupDispId(kMembers, name, id);
}

// Every member is read-only or a method, so a put is refused before the id is looked at. The ids
// are the ones Lookup hands out; FileName and DisplayName give the same text.
Variant AttachmentObject::Call(DISPID id, uint16_t flags, const Args& args) {
  if (IsPut(flags)) NoMember();
  switch (id) {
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
      // Counted from 1; 0 tells that the attachment belongs to no collection.
      return Variant(static_cast<int32_t>(parent_ ? parent_->IndexOf(this) : 0));
    case 6:
      return Variant(host::olByValue);
  }
  NoMember();
}

AttachmentsObject::AttachmentsObject(std::shared_ptr<Shared> shared)
    : DispObject(std::move(shared)) {}

// Callers may still hold attachments when the collection goes; detaching them keeps them from
// reaching back into it.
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

// Chooses where the content lives. A file above kInMemoryLimit is held in place or, failing that,
// copied to a store file; one of exactly the limit or less is read into memory, as is any file
// when `shared` is null. When the size cannot be read, the code goes on to open(), whose error is
// the one reported.
AttachmentData AttachmentsObject::ReadFile(const std::string& posix_path, Text name,
                                           Shared* shared) {
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(posix_path, ec);
  if (!ec && shared && size > Shared::kInMemoryLimit) {
    AttachmentData data{std::move(name), {}};
#ifndef _WIN32
    // Held as it is rather than copied where it can be: see held_file.h.
    if (!shared->faults.no_held_files) {
      data.held = HoldFile(posix_path, Shared::kInMemoryLimit);
      if (data.held) return data;
    }
#endif
    data.file = shared->NewStoreFile();
    // No AttachmentObject exists yet to delete the store file, so a copy that fails must be
    // removed here.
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
  // The error is kept rather than raised on the spot, so that the descriptor is closed first and
  // close() cannot overwrite errno.
  int err = 0;
  int fd = ::open(posix_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
  } else {
    size_t have = 0;
    // For a 10-byte file there is room for 11: the first read can bring all 10, the next returns 0
    // and nothing grows. With an unknown size it starts at 1 byte; it must not be 0, since
    // doubling 0 gives no room and a read of 0 bytes would look like the end.
    bytes.resize((ec ? 0 : static_cast<size_t>(size)) + 1);
    for (;;) {
      if (have == bytes.size()) bytes.resize(bytes.size() * 2);
      ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    ::close(fd);
    // Drops the spare room, and what a file that shrank meanwhile did not fill.
    bytes.resize(have);
  }
  if (err)
    Raise(kErrFileNotFound, u"Cannot attach the file '" + FromUtf8(posix_path) + u"': " +
                                FromUtf8(std::strerror(err)));
  return AttachmentData{std::move(name), std::move(bytes)};
}

// The checks come before the fault counter, so a call with wrong arguments does not use up one of
// the additions that are to succeed. The counter works as in AttachmentObject::Save.
ComPtr<AttachmentObject> AttachmentsObject::AddFrom(win::VariantView source,
                                                    win::VariantView type) {
  if (!type.missing() && type.ToI4() != host::olByValue)
    Raise(kErrInvalidArgument, u"Only attachments by value (type 1) can be added");
  if (source.value_type() != win::VT_BSTR)
    Raise(kErrTypeMismatch, u"The source of an attachment must be a file path");
  Text path = source.ToText();
  if (shared_ && shared_->faults.attachments_add_ok >= 0 &&
      shared_->faults.attachments_add_ok-- == 0) {
    shared_->faults.attachments_add_ok = 0;
    Raise(kErrPathFileAccess, u"Cannot add the attachment. (simulated failure)");
  }
  // The content is copied now: the caller may delete the file at once.
  AttachmentData data = ReadFile(win::ToPosixPath(ToAnsi(path)), LeafName(path), shared_.get());
  // Reached only once the content has been read, so a failed Add leaves the collection as it was.
  Append(std::move(data));
  return items_.back();
}

// The views refer to the data inside the attachments and copy nothing: they must not be used after
// an attachment is gone.
std::vector<AttachmentView> AttachmentsObject::List() const {
  std::vector<AttachmentView> out;
  out.reserve(items_.size());
  for (auto& a : items_) out.push_back(std::cref(a->data()));
  return out;
}

// Finds the attachment by identity, not by name, so two of the same name are told apart.
void AttachmentsObject::Remove(AttachmentObject* a) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](auto& p) { return p.get() == a; });
  if (it == items_.end()) Raise(kErrObjectGone, u"The attachment has been deleted from its item");
  ComPtr<AttachmentObject> keep = *it;  // the caller may hold no reference of its own
  items_.erase(it);
  keep->Detach();
}

// Looked up anew each time, because a removal moves the later ones down: with the first of three
// gone, the former second has index 1.
long AttachmentsObject::IndexOf(const AttachmentObject* a) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == a) return static_cast<long>(i + 1);
  return 0;
}

ComPtr<AttachmentObject> AttachmentsObject::At(win::VariantView index) const {
  int32_t n = index.ToI4();
  // Indexes run from 1, so with three items 1 to 3 pass; 0 must be stopped before the subtraction
  // below.
  if (n < 1 || static_cast<size_t>(n) > items_.size())
    Raise(kErrSubscript, u"Array index out of bounds.");
  return items_[static_cast<size_t>(n - 1)];
}

HRESULT AttachmentsObject::Lookup(const char16_t* name, DISPID* id) {
  // Id 0 is COM's default member, which lets a script write Attachments(1) for
  // Attachments.Item(1).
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
      auto a = At(args[0]);
      Remove(a.get());
      return {};
    }
  }
  NoMember();
}

// ---- Items ------------------------------------------------------------------

ItemData* ItemDataOf(win::IUnknown* item) {
  // The reference QueryInterface gives is released on return, so the pointer handed back is good
  // only while the caller keeps the item alive. It is null for a null item or an object that is
  // not an ISimItem.
  ComPtr<ISimItem> sim;
  if (!item || win::FAILED(item->QueryInterface(ISimItem::iid, sim.put_void())) || !sim)
    return nullptr;
  return &sim->item_data();
}

namespace {

// Shared by both item classes; the ids must match the cases in ItemCall.
const win::DispMember kItemMembers[] = {{u"Class", 1}, {u"Attachments", 2}, {u"Subject", 3},
                                        {u"To", 4},    {u"Body", 5},        {u"MessageClass", 6},
                                        {u"Send", 7},  {u"Sent", 8}};

// Used for the Class property alone: MessageClass is worked out from item_class directly and stays
// readable under this fault.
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

// Serves both item classes. Subject, To and Body are handled first, being the only members that
// can be set; a put of anything else is refused before the switch.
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
      // OtherItemObject::Lookup hides the name "Send", but a caller can still invoke id 7
      // directly.
      if (d.item_class != host::olMail) NoMember();
      if (!shared || !shared->client) Raise(kErrObjectGone, u"The client has shut down");
      SendResult r = shared->client->SendItem(self);
      // Only kFailed becomes an error for the caller; any other status returns normally.
      if (r.status == SendStatus::kFailed) Raise(r.error.number, r.error.description);
      return {};
    }
  }
  NoMember();
}

}  // namespace

MailItemObject::MailItemObject(std::shared_ptr<Shared> shared, ItemData data)
    : EventObject(std::move(shared)), data_(std::move(data)) {}

// ReadClass can raise, so it runs inside the boundary, and *out is written only when it succeeds.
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

// Uses the shared table, then takes "Send" back out, so that a script asking for it on such an
// item gets the same answer as for a name that does not exist.
HRESULT OtherItemObject::Lookup(const char16_t* name, DISPID* id) {
  HRESULT hr = win::LookupDispId(kItemMembers, name, id);
  if (hr == win::S_OK && *id == 7) {  // only mail items are sent
    *id = win::DISPID_UNKNOWN;
    return win::DISP_E_UNKNOWNNAME;
  }
  return hr;
}
Variant OtherItemObject::Call(DISPID id, uint16_t flags, const Args& args) {
  return ItemCall(shared_.get(), data_, this, id, flags, args);
}

}  // namespace nelvik::simhost::detail
