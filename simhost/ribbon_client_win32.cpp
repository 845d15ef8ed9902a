// The Windows test client's ribbon (ribbon_client.h), over the system's COM
// run time and its XML parser.
#include <algorithm>
#include <map>
#include <set>

#include "host/ribbon.h"
#include "simhost/objects.h"
#include "simhost/ribbon_client.h"
#include "simhost/ribbon_objects.h"

namespace nelvik::simhost {
namespace {

using win::ComPtr;
using win::HRESULT;
using win::Variant;

std::string Narrow(TextView t) {
  return ToUtf8(Text(t));
}

// ---- Reading the XML ----------------------------------------------------------

struct Element {
  Text name;                        // local name
  std::map<Text, Text> attributes;  // by name
};

// The system's XML parser, made by its ProgID and used by name.
ComPtr<win::IDispatch> NewXmlDocument() {
  // The client's user-interface thread is a single-threaded apartment; a
  // thread that already joined one keeps it.
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  for (const char16_t* prog_id : {u"Msxml2.DOMDocument.6.0", u"Msxml2.DOMDocument.3.0"}) {
    win::CLSID clsid;
    if (win::FAILED(::CLSIDFromProgID(win::AsOle(prog_id), &clsid))) continue;
    ComPtr<win::IDispatch> doc;
    if (win::SUCCEEDED(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                          doc.put_void())))
      return doc;
  }
  Raise(429, u"No XML parser (Msxml2.DOMDocument) is registered");
}

// Depth first, with an element appended before its children, so the list is in document order and
// its first entry is the root. Check and Load rely on that when they read elements[0].
void Collect(win::IDispatch* node, std::vector<Element>* out) {
  const int kElement = 1;
  // The child list also hands out text and comment nodes; they end here and leave no entry.
  if (GetProperty(node, u"nodeType").ToI4() != kElement) return;
  Element e;
  // The base name drops a namespace prefix, so x:customUI is stored as customUI and Check tests
  // the namespace separately. Attributes are keyed by nodeName, which keeps the prefix: x:id is
  // not taken for id.
  e.name = GetProperty(node, u"baseName").ToText();
  // Walked with nextNode, which Wine's parser answers for every node (its
  // item(i) failed past the first one).
  ComPtr<win::IDispatch> attributes = GetProperty(node, u"attributes").ToDispatch();
  CallMethod(attributes.get(), u"reset");
  while (ComPtr<win::IDispatch> a = CallMethod(attributes.get(), u"nextNode").ToDispatch())
    e.attributes[GetProperty(a.get(), u"nodeName").ToText()] =
        GetProperty(a.get(), u"nodeValue").ToText();
  out->push_back(std::move(e));
  ComPtr<win::IDispatch> children = GetProperty(node, u"childNodes").ToDispatch();
  // The walk starts before the first child and ends when nextNode hands back no node, so an
  // element without children adds nothing more.
  CallMethod(children.get(), u"reset");
  while (ComPtr<win::IDispatch> child = CallMethod(children.get(), u"nextNode").ToDispatch())
    Collect(child.get(), out);
}

// The attributes of the customUI schema that name a callback.
bool IsCallback(const Text& attribute) {
  // Goes by prefix rather than by a list: onAction and getVisible match through theirs, while
  // loadImage has neither and is named in full. The comparison is case-sensitive.
  return attribute.starts_with(u"on") || attribute.starts_with(u"get") || attribute == u"loadImage";
}

// Checks `xml` as a ribbon does before it loads it; the elements in
// document order, or the problems found.
std::vector<Element> Check(const Text& xml, win::IDispatch* callbacks,
                           std::vector<std::string>* problems) {
  ComPtr<win::IDispatch> doc = NewXmlDocument();
  // Loading must be finished when the call returns, because the result, the parse error and the
  // tree are read straight after it.
  PutProperty(doc.get(), u"async", Variant::Bool(false));
  if (!CallMethod(doc.get(), u"loadXML", {Variant(xml)}).ToBool()) {
    ComPtr<win::IDispatch> error = GetProperty(doc.get(), u"parseError").ToDispatch();
    problems->push_back("not well-formed: line " +
                        std::to_string(GetProperty(error.get(), u"line").ToI4()) + ": " +
                        Narrow(GetProperty(error.get(), u"reason").ToText()));
    // Text that does not parse gives no tree to inspect, so this is the only problem Check adds
    // for it, and the element list is empty.
    return {};
  }
  ComPtr<win::IDispatch> root = GetProperty(doc.get(), u"documentElement").ToDispatch();
  Text ns = GetProperty(root.get(), u"namespaceURI").ToText();
  std::vector<Element> elements;
  Collect(root.get(), &elements);
  // The empty test comes first because the other conditions read elements[0]. A wrong root does
  // not end the check: ids and callbacks are still examined, so one pass reports all that it
  // finds.
  if (elements.empty() || elements[0].name != u"customUI" ||
      (ns != host::kCustomUiNamespace2006 && ns != host::kCustomUiNamespace2009))
    problems->push_back("the root is not a customUI element of a customUI namespace: " +
                        Narrow(elements.empty() ? Text() : elements[0].name) + " in '" +
                        Narrow(ns) + "'");
  // One set for the whole document, so equal ids clash wherever they stand. Each use after the
  // first is reported: an id used three times gives two problems.
  std::set<Text> ids;
  for (const Element& e : elements) {
    for (const auto& [name, value] : e.attributes) {
      if (name == u"id" && !ids.insert(value).second)
        problems->push_back("the id '" + Narrow(value) + "' is used twice");
      if (!IsCallback(name)) continue;
      Text copy = value;
      win::LPOLESTR names[] = {const_cast<win::LPOLESTR>(win::AsOle(copy.c_str()))};
      win::DISPID id = win::DISPID_UNKNOWN;
      // This only asks whether the name resolves; the callback itself is not run, so checking has
      // no effect through it. The name array points into `copy`, which has to live until the call
      // returns.
      if (win::FAILED(callbacks->GetIDsOfNames(win::kNullIid, names, 1, LOCALE_USER_DEFAULT, &id)))
        problems->push_back("the callback '" + Narrow(value) + "' (" + Narrow(name) + " of " +
                            Narrow(e.name) + ") is unknown to the add-in");
    }
  }
  return elements;
}

}  // namespace

// Runs the checks that Load applies to the compose customization, but keeps no elements and does
// not call onLoad.
std::vector<std::string> CheckCustomUI(const Text& xml, win::IDispatch* callbacks) {
  std::vector<std::string> problems;
  Check(xml, callbacks, &problems);
  return problems;
}

// ---- The ribbon -----------------------------------------------------------------

struct RibbonClient::Impl {
  explicit Impl(Client& c) : client(c) {}
  // Held by reference, so the client must outlive the ribbon.
  Client& client;
  // A single object is handed to each onLoad, so invalidations from different add-ins gather in
  // the same list, with nothing to tell which add-in asked.
  ComPtr<RibbonUIObject> ui = win::MakeCom<RibbonUIObject>();
  // A customization that passed its checks and its onLoad. The pointer keeps a reference to the
  // add-in until Unload.
  struct Loaded {
    ComPtr<host::IRibbonExtensibility> ribbon;
    std::vector<Element> toggles;
  };
  std::vector<Loaded> loaded;

  // Calls `callback` of a toggle with a control of `window`; the result.
  Variant Call(const Loaded& l, const Element& toggle, const Window& window,
               const char16_t* attribute, std::vector<Variant> more = {}) {
    auto at = toggle.attributes.find(attribute);
    // An attribute the toggle lacks gives an empty Variant without any call to the add-in; Show
    // uses this to keep a default.
    if (at == toggle.attributes.end()) return Variant();
    auto tag = toggle.attributes.find(u"tag");
    ComPtr<win::IDispatch> context = win::QueryAs<win::IDispatch>(window.inspector().get());
    ComPtr<win::IDispatch> control(static_cast<win::IDispatch*>(
        win::MakeCom<RibbonControlObject>(toggle.attributes.at(u"id"),
                                          tag == toggle.attributes.end() ? Text() : tag->second,
                                          context)
            .get()));
    // The control goes first and `more` follows in order: a getter gets (control), onAction gets
    // (control, new state).
    std::vector<Variant> args{Variant(control)};
    for (Variant& v : more) args.push_back(std::move(v));
    return CallMethodOn(l.ribbon.get(), at->second, std::move(args));
  }
};

RibbonClient::RibbonClient(Client& client) : impl_(std::make_unique<Impl>(client)) {}

RibbonClient::~RibbonClient() {
  Unload();
}

std::vector<RibbonLoad> RibbonClient::Load() {
  std::vector<RibbonLoad> out;
  for (const AddinStatus& a : impl_->client.addins()) {
    RibbonLoad load;
    load.prog_id = a.prog_id;
    ComPtr<host::IRibbonExtensibility> ribbon =
        win::QueryAs<host::IRibbonExtensibility>(impl_->client.AddinObject(a.prog_id).get());
    load.extensible = static_cast<bool>(ribbon);
    if (ribbon) {
      // Names the stage under way, so that the catch below can report, for example, "onLoad
      // failed: " and the reason. The try is per add-in: one that fails does not stop the rest
      // from loading.
      const char* step = "GetCustomUI";
      try {
        // A non-empty answer for one of these windows counts as a problem, and so also keeps the
        // compose customization from being loaded below.
        for (const char16_t* other : {host::kRibbonExplorer, host::kRibbonMailRead}) {
          win::unique_bstr id(other), xml;
          win::ThrowIfFailed(ribbon->GetCustomUI(id.get(), xml.put()));
          if (!win::FromBstr(xml.get()).empty())
            load.problems.push_back("a customization for " + Narrow(other));
        }
        win::unique_bstr id(host::kRibbonMailCompose), xml;
        win::ThrowIfFailed(ribbon->GetCustomUI(id.get(), xml.put()));
        load.xml = win::FromBstr(xml.get());
        // No compose customization is not a problem: the add-in is reported with empty text and
        // nothing is loaded for it.
        if (!load.xml.empty()) {
          step = "reading the XML";
          std::vector<Element> elements = Check(load.xml, ribbon.get(), &load.problems);
          step = "onLoad";
          // With no problems there is at least a root, since Check reports an empty list;
          // elements[0] below depends on this.
          if (load.problems.empty()) {
            Impl::Loaded l{ribbon, {}};
            for (Element& e : elements)
              if (e.name == u"toggleButton") l.toggles.push_back(e);
            auto on_load = elements[0].attributes.find(u"onLoad");
            if (on_load != elements[0].attributes.end())
              CallMethodOn(ribbon.get(), on_load->second,
                           {Variant(ComPtr<win::IDispatch>(impl_->ui.get()))});
            // Kept only after onLoad returned. If it raises, the add-in's toggles are not added
            // and the failure is listed among its problems.
            impl_->loaded.push_back(std::move(l));
          }
        }
      } catch (...) {
        load.problems.push_back(std::string(step) +
                                " failed: " + Narrow(CurrentError().description()));
      }
    }
    out.push_back(std::move(load));
  }
  return out;
}

std::vector<RibbonToggle> RibbonClient::Show(const Window& window) {
  std::vector<RibbonToggle> out;
  for (const Impl::Loaded& l : impl_->loaded) {
    for (const Element& e : l.toggles) {
      RibbonToggle t;
      t.id = e.attributes.at(u"id");
      try {
        auto get = [&](const char16_t* attribute) { return impl_->Call(l, e, window, attribute); };
        // An empty result, as from a toggle without getVisible, leaves `visible` at its default of
        // true.
        if (Variant v = get(u"getVisible"); v.value_type() != win::VT_EMPTY) t.visible = v.ToBool();
        t.pressed = get(u"getPressed").ToBool();
        t.screentip = get(u"getScreentip").ToText();
        t.supertip = get(u"getSupertip").ToText();
        if (ComPtr<win::IUnknown> image = get(u"getImage").ToUnknown()) {
          win::ThrowIfFailed(win::ReadBitmapPicture(image.get(), 256, &t.image));
          t.has_image = true;
        }
      } catch (...) {
        // The toggle is still listed: values read before the failure stay, and the getters after
        // it are not called, leaving their defaults.
        t.error = detail::CurrentEventError();
      }
      out.push_back(std::move(t));
    }
  }
  return out;
}

bool RibbonClient::Press(const Window& window, const Text& id, EventError* error) {
  for (const Impl::Loaded& l : impl_->loaded) {
    for (const Element& e : l.toggles) {
      // Ids are checked for uniqueness within one customization only, so when two add-ins share an
      // id, the one loaded first gets the press.
      if (e.attributes.at(u"id") != id) continue;
      *error = {};
      try {
        // The state is asked for afresh instead of being taken from an earlier Show: if getPressed
        // answers false, onAction receives true.
        bool pressed = impl_->Call(l, e, window, u"getPressed").ToBool();
        impl_->Call(l, e, window, u"onAction", {Variant::Bool(!pressed)});
      } catch (...) {
        *error = detail::CurrentEventError();
      }
      // True means the toggle was found, even when its callback failed; the failure is in `error`,
      // which is left untouched when false is returned.
      return true;
    }
  }
  return false;
}

std::vector<Text> RibbonClient::TakeInvalidated() {
  // A control invalidated twice since the last look is read again once.
  std::vector<Text> out;
  for (Text& id : impl_->ui->controls)
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  // The texts were moved out above, so the list has to be emptied before new ids are recorded.
  impl_->ui->controls.clear();
  // Stands for an invalidation of the whole ribbon and comes last: a, b, a and then everything
  // gives a, b, *.
  if (impl_->ui->everything) out.push_back(u"*");
  impl_->ui->everything = false;
  return out;
}

// Lets go of the add-ins and their toggles; a second call finds an empty list, so the destructor
// may follow an explicit Unload. Invalidations not yet taken stay recorded.
void RibbonClient::Unload() {
  impl_->loaded.clear();
}

}  // namespace nelvik::simhost
