// The client's command bars: the inspector's bars, their controls and the
// buttons on them, kept in the stored toolbar layout.
#include <algorithm>

#include "simhost/object_helpers.h"
#include "simhost/objects.h"

namespace nelvik::simhost::detail {

using win::ComPtr;
using win::LONG;
using win::MakeCom;

// ---- Pictures ---------------------------------------------------------------

ComPtr<host::IPictureDisp> CopyPicture(IDispatch* given) {
  // A null picture is not an error: the null copy makes Call clear the picture or mask and its
  // has_ flag.
  if (!given) return nullptr;
  win::BitmapPixels pixels;
  HRESULT hr = win::ReadBitmapPicture(given, kMaxPictureSide, &pixels);
  // The failures that come from the caller's object become script errors with a readable text.
  // Other failures keep their HRESULT and are thrown by ThrowIfFailed.
  if (hr == win::E_NOINTERFACE || hr == win::DISP_E_TYPEMISMATCH)
    Raise(kErrTypeMismatch, u"A button picture must be a bitmap picture object");
  if (hr == win::E_INVALIDARG)
    Raise(kErrInvalidArgument, u"A button picture must be a bitmap of at most 256 by 256 pixels");
  win::ThrowIfFailed(hr);
  // The new object is built from the pixels just read, so the button holds no reference to the
  // caller's picture.
  ComPtr<host::IPictureDisp> copy;
  win::ThrowIfFailed(win::CreateBitmapPicture(pixels, copy.put()));
  return copy;
}

// ---- Buttons ----------------------------------------------------------------

ButtonObject::ButtonObject(std::shared_ptr<Shared> shared, CommandBarObject* bar, StoredButton data)
    : EventObject(std::move(shared)), bar_(bar), data_(std::move(data)) {}

// Applies one edit to this button's own data and then to its entry in the stored layout. Because f
// may run twice, it must give the same result both times: the setters copy their captured value
// instead of moving it.
template <class F>
void ButtonObject::Change(F&& f) {
  f(data_);
  // A uid of 0 marks a button with no stored entry, such as one added as temporary, so the edit
  // ends with this object.
  if (data_.uid == 0 || !shared_ || !shared_->layout) return;
  // The entry can be gone while this object lives on, for instance after a permanent delete
  // through another object with the same uid. The edit then stays local and the layout is not
  // marked as changed.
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
// Any nonzero value counts as true, so a caller passing 1 gets the same result as one passing
// VARIANT_TRUE (-1).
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
    // An omitted argument means false, so a plain Delete is permanent.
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

void ButtonObject::Remove(bool temporary) {
  // bar_ is null once Teardown has run, so a script still holding the button gets this error
  // instead of a call through a dead pointer.
  if (!bar_) Raise(kErrObjectGone, u"Method 'Delete' of object 'CommandBarButton' failed");
  // A temporary delete takes the button off this toolbar only; otherwise it
  // leaves the stored layout too, so later windows no longer show it.
  if (!temporary && data_.uid != 0 && shared_ && shared_->layout)
    shared_->layout->Remove(data_.uid);
  // This comes last because the bar gives up its reference to this button, which may be the final
  // one. No member is read afterwards.
  bar_->Remove(this);
}

void ButtonObject::Teardown() {
  // Ends the base object's part first, then drops the raw back pointer, which does not keep the
  // bar alive.
  EventObject::Teardown();
  bar_ = nullptr;
}

// The ids given here are the case labels in Call, so the two must be changed together.
HRESULT ButtonObject::Lookup(const char16_t* name, DISPID* id) {
  static const win::DispMember kMembers[] = {
      {u"Caption", 1}, {u"Tag", 2},      {u"TooltipText", 3}, {u"BeginGroup", 4},
      {u"Visible", 5}, {u"Type", 6},     {u"Delete", 7},      {u"Style", 8},
      {u"State", 9},   {u"Picture", 10}, {u"Mask", 11},       {u"Id", 12}};
  HRESULT hr = win::LookupDispId(kMembers, name, id);
  // no_button_picture hides both Picture and Mask, while no_button_mask hides Mask alone. The id
  // is reset because the lookup has already written the real one.
  if (hr == win::S_OK && shared_ &&
      ((*id == 10 && shared_->faults.no_button_picture) ||
       (*id == 11 && (shared_->faults.no_button_picture || shared_->faults.no_button_mask)))) {
    *id = win::DISPID_UNKNOWN;
    return win::DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// Late-bound entry. The first switch serves members that can be read and written, the check after
// it refuses a write to anything else, and the second switch serves Type, Delete and Id. A new
// writable member therefore belongs in the first switch.
Variant ButtonObject::Call(DISPID id, uint16_t flags, const Args& args) {
  bool put = IsPut(flags);
  // The put_ methods report failure as an HRESULT, and this turns it back into an exception for
  // the caller of Call.
  auto check = [](HRESULT hr) { win::ThrowIfFailed(hr); };
  switch (id) {
    case 1:
      // The temporary BSTR lives until the end of the full expression, long enough for put_Caption
      // to take its text. The comma then yields an empty result.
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
      // With this fault set, an assignment by reference (Set in a script) fails as if the member
      // did not exist, while a plain assignment still works.
      if ((flags & win::DISPATCH_PROPERTYPUTREF) && shared_ &&
          shared_->faults.pictures_by_value_only)
        NoMember();
      // The copy is made before Change, so a rejected picture raises with both the button and the
      // layout untouched. The button and its stored entry then share this one copy.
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
  // Each button gets its own copy of the stored data, including the uid. Two bars built from the
  // same layout thus have separate button objects that lead to the same stored entries.
  if (from_layout_ && shared_ && shared_->layout)
    for (const StoredButton& b : shared_->layout->buttons())
      buttons_.push_back(MakeCom<ButtonObject>(shared_, this, b));
}

CommandBarObject::~CommandBarObject() {
  // Buttons point back to the bar without owning it and can outlive it through outside references,
  // so they are detached before it goes.
  for (auto& b : buttons_) b->Detach();
}

namespace {
bool Matches(win::VariantView want, LONG have) {
  // A criterion that was left out accepts every button.
  return want.missing() || want.ToI4() == have;
}
}  // namespace

// Returns the first button, in bar order, that meets all the given criteria, or null. An empty tag
// that is passed matches only untagged buttons, unlike one left out. A visible argument of false
// does not ask for hidden buttons: it merely lets them match too.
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
  // Each call makes a new collection that holds a reference to the bar, so it keeps the bar alive
  // and reads its current buttons.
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
  if (!before.missing()) {
    int32_t n = before.ToI4();
    // Positions count from 1, and one past the end is allowed. With three buttons, 1 puts the new
    // one first, 4 appends it (at becomes 3), and 0 or 5 raises.
    if (n < 1 || static_cast<size_t>(n) > buttons_.size() + 1) Raise(kErrInvalidArgument);
    at = static_cast<size_t>(n - 1);
  }
  StoredButton b;
  b.id = id.missing() ? kCustomControlId : id.ToI4();
  // A built-in id brings its caption, tooltip and style along. The custom id is excluded, so such
  // a button starts with the defaults.
  for (const StoredButton& builtin : ToolbarLayout::BuiltIn())
    if (builtin.id == b.id && b.id != kCustomControlId) {
      b.caption = builtin.caption;
      b.tooltip = builtin.tooltip;
      b.style = builtin.style;
    }
  // Leaving the argument out means the button is kept. Only a bar filled from the layout writes to
  // it; on other bars even a kept button gets no uid.
  bool keep = temporary.missing() || !temporary.ToBool();
  if (keep && from_layout_ && shared_ && shared_->layout) {
    // Placed in the stored layout before the stored button it is placed
    // before here (at the end when that one is temporary or absent).
    uint64_t before_uid = at < buttons_.size() ? buttons_[at]->data().uid : 0;
    // The uid must be set before b is moved into the button, since later edits and deletes find
    // the stored entry by it.
    b.uid = shared_->layout->Insert(b, before_uid);
  }
  auto button = MakeCom<ButtonObject>(shared_, this, std::move(b));
  buttons_.insert(buttons_.begin() + static_cast<std::ptrdiff_t>(at), button);
  return button;
}

// Takes the button off this bar only; the stored entry is the business of ButtonObject::Remove. A
// button that is not here is ignored.
void CommandBarObject::Remove(ButtonObject* b) {
  auto it = std::find_if(buttons_.begin(), buttons_.end(), [&](auto& p) { return p.get() == b; });
  if (it == buttons_.end()) return;
  // The list may hold the last reference, so this one keeps the button alive past the erase until
  // Detach has run.
  ComPtr<ButtonObject> keep = *it;
  buttons_.erase(it);
  keep->Detach();
}

void CommandBarObject::Teardown() {
  // The list is emptied before any button is torn down, so a call back into the bar meanwhile
  // finds no buttons and cannot disturb the loop.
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
  // The unnamed third argument is ignored. Call skips args[2] for the same reason.
  return win::ComBoundary(
      [&] { return HandOut(bar_->AddButton(type, id, before, temporary), out); });
}

HRESULT ControlsObject::get_Count(LONG* out) {
  return Put(out, static_cast<LONG>(bar_->buttons().size()));
}

HRESULT ControlsObject::Item(win::VARIANT index, host::CommandBarControl** out) {
  return win::ComBoundary([&] { return HandOut(At(index), out); });
}

ComPtr<ButtonObject> ControlsObject::At(win::VariantView index) const {
  const auto& buttons = bar_->buttons();
  // A string is always taken as a caption, so "2" looks for a button with that caption, not the
  // second one. Case is ignored, and the first of several equal captions wins.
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
  // Id 0 is the default member in Automation, which lets a script write Controls(1) for
  // Controls.Item(1).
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
      return AsVariant(bar_->AddButton(args[0], args[1], args[3], args[4]));
    case 2:
      return Variant(static_cast<int32_t>(bar_->buttons().size()));
  }
  NoMember();
}

CommandBarsObject::CommandBarsObject(std::shared_ptr<Shared> shared, bool with_standard)
    : DispObject(std::move(shared)) {
  // The order fixes the numeric indexes: Formatting is 3 when Standard is present and 2 when it is
  // not. Standard alone is filled from the stored layout.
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

// Null when the object was made without the standard bar, so callers must check the result.
ComPtr<CommandBarObject> CommandBarsObject::Standard() const {
  for (auto& b : bars_)
    if (b->name() == u"Standard") return b;
  return nullptr;
}

HRESULT CommandBarsObject::get_Item(win::VARIANT index, host::CommandBar** out) {
  return win::ComBoundary([&] { return HandOut(Bar(index), out); });
}

void CommandBarsObject::Teardown() {
  // The bars lose their buttons but stay in the list, so Count and lookups by name give the same
  // answers afterwards.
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

}  // namespace nelvik::simhost::detail
