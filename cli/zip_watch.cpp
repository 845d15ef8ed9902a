#include "cli/zip_watch.h"

#include <map>
#include <utility>

#include "addin/addin.h"
#include "platform/error.h"
#include "settings/addin_settings.h"
#include "settings/registry_cmds.h"
#include "zipping/names.h"

namespace nelvik::cli {
namespace {

// The ignore text as the add-in's settings load reads it (its default when
// none is stored or the store cannot be read), without writing anything.
Text StoredIgnoreText() {
  namespace rc = settings::RegistryCmds;
  Text ignore;
  if (rc::GetRegValue(settings::kIgnoreValueName, rc::kTypeText, ignore, win::VARIANT_FALSE) ||
      rc::ReadWholeText(settings::kIgnoreValueName, ignore))
    return ignore;
  return settings::kDefaultIgnoreExtensions;
}

// The toggle in the window is shown and down.
bool ToggleOn(const simhost::Window& window) {
  win::ComPtr<host::_CommandBarButton> button = window.FindButton(addin::kButtonTag);
  win::VARIANT_BOOL visible = win::VARIANT_FALSE;
  win::LONG state = host::msoButtonUp;
  return button && win::SUCCEEDED(button->get_Visible(&visible)) && visible &&
         win::SUCCEEDED(button->get_State(&state)) && state == host::msoButtonDown;
}

// Whether the add-in leaves the attachment `name` as it is: its extension is
// in the ignore text, found as the add-in finds it.
bool Ignored(const Text& name, const Text& ignore) {
  Text extension = zipping::ExtensionOf(name);
  return !extension.empty() && ignore.find(extension) != Text::npos;
}

}  // namespace

class ZipWatch::Listener final : public win::EventListener<host::ItemEvents> {
 public:
  Listener(std::vector<simhost::AttachmentEntry> before, Text ignore)
      : before_(std::move(before)), ignore_(std::move(ignore)) {}

  win::HRESULT Send(win::VARIANT_BOOL* cancel) override {
    return win::ComBoundary([&] {
      if (*cancel) return;
      // An attachment that is still there, under its name and at its size,
      // was not replaced by its archive (which is always larger).
      std::map<std::pair<Text, uint64_t>, int> after;
      for (const auto& a : simhost::Client::ListingOf(item_)) ++after[{a.name, a.size}];
      for (const auto& a : before_) {
        if (Ignored(a.name, ignore_)) continue;
        auto left = after.find({a.name, a.size});
        if (left == after.end() || left->second == 0) continue;
        --left->second;
        unzipped_.push_back(a.name);
      }
      if (!unzipped_.empty()) *cancel = win::VARIANT_TRUE;
    });
  }

  win::IUnknown* item_ = nullptr;  // set by the watch, which holds the item
  std::vector<Text> unzipped_;

 private:
  std::vector<simhost::AttachmentEntry> before_;
  Text ignore_;
};

ZipWatch::ZipWatch(const simhost::Window& window) : item_(window.mail_item()) {
  if (!item_ || !ToggleOn(window)) return;
  std::vector<simhost::AttachmentEntry> listing = window.listing();
  Text ignore = StoredIgnoreText();
  for (const auto& a : listing)
    if (!Ignored(a.name, ignore)) bytes_to_zip_ += a.size;
  listener_ = win::MakeCom<Listener>(std::move(listing), std::move(ignore));
  listener_->item_ = item_.get();
  win::ThrowIfFailed(win::Advise(item_.get(), host::ItemEvents::iid,
                                 static_cast<win::IDispatch*>(listener_.get()), &cookie_));
}

ZipWatch::~ZipWatch() {
  if (cookie_) win::Unadvise(item_.get(), host::ItemEvents::iid, cookie_);
}

std::string ZipWatch::reason() const {
  if (!listener_ || listener_->unzipped_.empty()) return {};
  std::string names;
  for (const Text& name : listener_->unzipped_) names += (names.empty() ? "" : ", ") + ToUtf8(name);
  const bool one = listener_->unzipped_.size() == 1;
  return "the add-in did not zip " + names +
         " (its message above says why): the message would have gone out with " +
         (one ? "it as it is" : "them as they are");
}

}  // namespace nelvik::cli
