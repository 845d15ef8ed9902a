// The Windows test client's ribbon: what a client with a ribbon does with
// its add-ins for compose windows, driven from C++.
//
// Load asks every connected add-in object for IRibbonExtensibility and, from
// those that have it, the compose window's customization (GetCustomUI with
// "Microsoft.Outlook.Mail.Compose"), which it checks as a ribbon client
// does before it shows anything: the XML well-formed (read by the system's
// XML parser, MSXML), its root a customUI element of a customUI namespace,
// every id unique, every callback it names answering GetIDsOfNames on the
// interface's IDispatch. The other window kinds are asked too; each must get
// nothing. A customization that passes gets its onLoad called with the
// client's IRibbonUI.
//
// Show gives the toggle buttons of the loaded customizations in a window as
// the ribbon draws them, each of their getters called with an
// IRibbonControl whose Context is that window's inspector; Press calls a
// toggle's onAction with the state it does not show. An add-in's
// InvalidateControl is recorded (TakeInvalidated), not answered at once: a
// ribbon asks again when it next draws, after the add-in's call returned.
//
// Thread: the client's. Release the ribbon (Unload) before the client shuts
// down: it holds references to the add-ins.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/picture.h"
#include "platform/text.h"
#include "simhost/client.h"

namespace nelvik::simhost {

struct RibbonLoad {
  std::string prog_id;
  bool extensible = false;  // the object has IRibbonExtensibility
  Text xml;                 // for the compose window; empty when none
  // What makes the customization unacceptable; empty when it is loaded.
  std::vector<std::string> problems;
};

struct RibbonToggle {
  Text id;
  bool visible = true;
  bool pressed = false;
  Text screentip, supertip;
  bool has_image = false;
  win::BitmapPixels image;  // when has_image
  EventError error;         // a getter that failed
};

// What a ribbon client finds wrong with a customization `xml` whose
// callbacks are called through `callbacks`; empty when it loads it.
std::vector<std::string> CheckCustomUI(const Text& xml, win::IDispatch* callbacks);

class RibbonClient {
 public:
  explicit RibbonClient(Client& client);
  ~RibbonClient();
  RibbonClient(const RibbonClient&) = delete;
  RibbonClient& operator=(const RibbonClient&) = delete;

  std::vector<RibbonLoad> Load();
  std::vector<RibbonToggle> Show(const Window& window);
  // False when no loaded customization has a toggle with that id.
  bool Press(const Window& window, const Text& id, EventError* error);
  std::vector<Text> TakeInvalidated();
  void Unload();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nelvik::simhost
