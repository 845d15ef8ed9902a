// The client's windows and their root: the inspectors, each inspector with
// its item and bars, the namespace and the application.
#include "simhost/object_helpers.h"
#include "simhost/objects.h"

namespace nelvik::simhost::detail {

using win::ComPtr;
using win::LONG;
using win::MakeCom;

// ---- Windows ----------------------------------------------------------------

InspectorObject::InspectorObject(std::shared_ptr<Shared> shared, ComPtr<IDispatch> item)
    : EventObject(std::move(shared)), item_(std::move(item)) {
  // The shared parameter has been moved from by now, so this reads the base's shared_. The flag
  // asks for a standard bar: it is true without shared state, and false only when the
  // no_standard_bar fault is set.
  bars_ = MakeCom<CommandBarsObject>(shared_, !(shared_ && shared_->faults.no_standard_bar));
}

HRESULT InspectorObject::get_CommandBars(host::_CommandBars** out) {
  return HandOut(bars_, out);
}
HRESULT InspectorObject::get_CurrentItem(IDispatch** out) {
  return HandOut(item_, out);
}

// Keeps item_, so CurrentItem still has the item after closing; Teardown is what lets go of it.
void InspectorObject::MarkClosed() {
  open_ = false;
  EventObject::Teardown();
  bars_->Teardown();
}

void InspectorObject::Teardown() {
  MarkClosed();
  item_.reset();
}

HRESULT InspectorObject::Lookup(const char16_t* name, DISPID* id) {
  // These identifiers are the case labels in Call; a member added here needs its case there.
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
      // Closing is left to the client, which is told which inspector asked. With no client the
      // call does nothing and still succeeds.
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
  // The index conversion may raise as well as the range check, so both run inside the boundary.
  return win::ComBoundary([&] {
    int32_t n = win::VariantView(index).ToI4();
    // Indexes start at 1: with three inspectors open, 3 gives open_[2], while 0 and 4 raise. The
    // test for n < 1 also keeps 0 from turning into a huge position when 1 is subtracted.
    if (n < 1 || static_cast<size_t>(n) > open_.size())
      Raise(kErrSubscript, u"Array index out of bounds.");
    return HandOut(open_[static_cast<size_t>(n - 1)], out);
  });
}

void InspectorsObject::Teardown() {
  EventObject::Teardown();
  // Drops this list's references only; it does not tear the inspectors down.
  open_.clear();
}

HRESULT InspectorsObject::Lookup(const char16_t* name, DISPID* id) {
  // Identifier 0 is the default member in Automation, so a script's Inspectors(1) means
  // Inspectors.Item(1).
  static const win::DispMember kMembers[] = {{u"Item", 0}, {u"Count", 1}};
  return win::LookupDispId(kMembers, name, id);
}

Variant InspectorsObject::Call(DISPID id, uint16_t flags, const Args& args) {
  if (IsPut(flags)) NoMember();
  if (id == 0) {
    args.Require(1);
    ComPtr<host::_Inspector> i;
    // Uses the vtable method, so both routes share one range check; i owns the reference handed
    // out.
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
  return win::ComBoundary([&] {
    // The fault is tested before the name, so with it set even a wrong namespace name gets this
    // error.
    if (shared_ && shared_->faults.no_namespace)
      Raise(kErrObjectGone, u"The MAPI namespace cannot be opened");
    // Case does not matter: "mapi" is accepted too.
    if (!EqualsNoCase(type, u"MAPI")) Raise(kErrInvalidArgument, u"The only namespace is \"MAPI\"");
    return HandOut(ns_, out);
  });
}

HRESULT ApplicationObject::get_Inspectors(host::_Inspectors** out) {
  return HandOut(inspectors_, out);
}

// True for exactly the identifiers listed, false for any other interface.
bool AnsweredByDispatchOnly(win::REFIID riid) {
  // The client's own item marker stays: the client asks it of its objects.
  for (const win::IID& iid :
       {win::IidOf<win::IUnknown>(), win::IidOf<win::IDispatch>(),
        win::IidOf<win::IConnectionPointContainer>(), host::kApplicationIid, ISimItem::iid})
    if (win::SameGuid(riid, iid)) return true;
  return false;
}

// Nothing is released here: ns_ and inspectors_ stay held for as long as the object lives.
void ApplicationObject::Teardown() {}

void* ApplicationObject::QueryExtra(win::REFIID riid) {
  // The cast matters because the result is a void pointer: the caller will use it as an IDispatch,
  // so it must be the address of that base. No reference is added here.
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
      // The temporary BSTR lives until the end of the full statement, so it is still valid while
      // GetNamespace reads it.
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
