// nelvik-client: the simulated mail client as a program, for driving a real
// add-in library end to end. It starts the way the mail client does (every
// add-in with LoadBehavior 3 is created and connected), opens one compose
// window on a new mail with the files given attached, clicks the toolbar
// button tagged "Nelvik" when asked, sends, and closes, disconnecting the
// add-ins.
//
//   nelvik-client --outbox DIR [--profile DIR] [--toggle] [--to ADDRESS]
//                 [--subject TEXT] [--name NAME] [--ribbon] [--press ID] FILE...
//
// --ribbon makes it a client with a ribbon (ribbon_client.h): the add-ins'
// compose-window customizations are loaded and checked, and the window's
// ribbon toggle buttons shown ("ribbon PROGID: loaded" or "...: none", or
// "...: refused: PROBLEM" for each problem; "ribbon toggle ID: visible|hidden,
// down|up | SCREENTIP | SUPERTIP" and "ribbon image ID: WxH RRGGBB...", or
// AARRGGBB... for a picture with an alpha channel). --press ID (with
// --ribbon) presses that toggle after the --toggle click, if any ("press ID:
// button down|up|none" with the command-bar button's state then). After the click and after the
// press, "ribbon invalidated: ID..." names the controls the add-ins
// invalidated, which are then shown again.
//
// --name gives the next FILE's attachment name instead of the file's own
// leaf name, as UTF-8 with %XX escapes for any byte (so a name can hold what
// no command line or file name can: "a%5Cb.txt", "x%0D%0Ay", a character
// the ANSI code page lacks). Such files are read into memory.
//
// Prints what happened, one line each ("add-in ...", "startup: N ms" for
// loading and connecting the add-ins, "button: up, style 3" or "button:
// none", the button's "button picture: ..." and "button mask: ..." pixels,
// "click ...", "sent DIR" with the folder the message was delivered
// to; when it was not sent, one line for each attachment still on the item:
// "kept SIZE FNV NAME", FNV the 64-bit FNV-1a hash of its bytes in hex, NAME
// %XX-escaped UTF-8 as --name takes it). Exits 0 when the
// message was sent, 1 when it was not, 2 on bad usage. Message boxes are
// printed to standard error and answered with their first button.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "host/picture.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "simhost/client.h"
#include "simhost/objects.h"
#include "simhost/ribbon_client.h"

namespace {

using nelvik::FromAnsi;
using nelvik::Text;
using nelvik::ToUtf8;
using nelvik::simhost::Client;

class PrintedMessageBoxes : public win::MessageBoxPresenter {
 public:
  int Show(const std::string& text, const std::string& caption, win::UINT type) override {
    std::fprintf(stderr, "message box [%s]: %s\n", caption.c_str(), text.c_str());
    return (type & 0xF) == win::MB_YESNO ? win::IDYES : win::IDOK;
  }
};

int Usage() {
  std::fprintf(stderr,
               "usage: nelvik-client --outbox DIR [--profile DIR] [--toggle] [--to ADDRESS] "
               "[--subject TEXT] [--ribbon] [--press ID] FILE...\n");
  return 2;
}

std::string Hex(const win::BitmapPixels& pixels) {
  std::string hex;
  char rgb[12];
  for (uint32_t p : pixels.rgb) {
    std::snprintf(rgb, sizeof rgb, pixels.alpha ? "%08X" : "%06X", static_cast<unsigned>(p));
    hex += rgb;
  }
  return hex;
}

void PrintToggles(nelvik::simhost::RibbonClient& ribbon, const nelvik::simhost::Window& window) {
  for (const nelvik::simhost::RibbonToggle& t : ribbon.Show(window)) {
    if (t.error) {
      std::printf("ribbon toggle %s: failed: %s\n", ToUtf8(t.id).c_str(),
                  ToUtf8(t.error.description).c_str());
      continue;
    }
    std::printf("ribbon toggle %s: %s, %s | %s | %s\n", ToUtf8(t.id).c_str(),
                t.visible ? "visible" : "hidden", t.pressed ? "down" : "up",
                ToUtf8(t.screentip).c_str(), ToUtf8(t.supertip).c_str());
    if (t.has_image)
      std::printf("ribbon image %s: %dx%d %s\n", ToUtf8(t.id).c_str(),
                  static_cast<int>(t.image.width), static_cast<int>(t.image.height),
                  Hex(t.image).c_str());
  }
}

// What the add-ins invalidated since the last time, shown again.
void Refresh(nelvik::simhost::RibbonClient& ribbon, const nelvik::simhost::Window& window) {
  std::vector<Text> ids = ribbon.TakeInvalidated();
  std::string names;
  for (const Text& id : ids) names += " " + ToUtf8(id);
  std::printf("ribbon invalidated:%s\n", names.c_str());
  if (!ids.empty()) PrintToggles(ribbon, window);
}

// "%XX" escapes decoded, then read as UTF-8; false on a bad escape.
bool DecodeName(const char* in, Text* out) {
  std::string bytes;
  for (const char* p = in; *p; ++p) {
    if (*p != '%') {
      bytes += *p;
      continue;
    }
    auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    if (!p[1] || !p[2] || hex(p[1]) < 0 || hex(p[2]) < 0) return false;
    bytes += static_cast<char>(hex(p[1]) * 16 + hex(p[2]));
    p += 2;
  }
  *out = nelvik::FromUtf8(bytes);
  return true;
}

void PrintKept(const nelvik::simhost::AttachmentData& a) {
  uint64_t hash = 14695981039346656037ull;
  auto add = [&](const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
      hash = (hash ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  };
  if (a.file.empty()) {
    add(a.bytes.data(), a.bytes.size());
  } else {
    std::ifstream in(a.file, std::ios::binary);
    char block[65536];
    while (in.read(block, sizeof block) || in.gcount() > 0)
      add(block, static_cast<size_t>(in.gcount()));
  }
  std::string name;
  for (unsigned char c : ToUtf8(a.name)) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    name += std::isalnum(c) || c == '.' || c == '_' || c == '-'
                ? std::string(1, static_cast<char>(c))
                : hex;
  }
  std::printf("kept %llu %016llx %s\n", static_cast<unsigned long long>(a.size()),
              static_cast<unsigned long long>(hash), name.c_str());
}

const char* StateName(win::LONG state) {
  return state == host::msoButtonDown ? "down" : state == host::msoButtonUp ? "up" : "other";
}

// "button picture: 16x16 RRGGBB..." with every pixel row by row from the
// top, as the button's picture object gives them through its bitmap;
// "button picture: none" when it has none.
void PrintPicture(win::IDispatch* button, nelvik::TextView member, const char* label) {
  win::ComPtr<win::IDispatch> picture;
  try {
    picture = nelvik::GetProperty(button, member).ToDispatch();
  } catch (const nelvik::RuntimeError& e) {
    std::printf("button %s: error %d\n", label, e.number());
    return;
  }
  win::BitmapPixels pixels;
  win::HRESULT hr = picture ? win::ReadBitmapPicture(picture.get(), 256, &pixels) : win::S_OK;
  if (!picture) {
    std::printf("button %s: none\n", label);
  } else if (win::FAILED(hr)) {
    std::printf("button %s: unreadable (0x%08X)\n", label, static_cast<unsigned>(hr));
  } else {
    std::string hex;
    char rgb[8];
    for (uint32_t p : pixels.rgb) {
      std::snprintf(rgb, sizeof rgb, "%06X", static_cast<unsigned>(p));
      hex += rgb;
    }
    std::printf("button %s: %dx%d %s\n", label, static_cast<int>(pixels.width),
                static_cast<int>(pixels.height), hex.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  nelvik::simhost::ClientOptions options;
  nelvik::simhost::MailSpec spec;
  spec.to = u"someone@nelvik.invalid";
  spec.subject = u"Files";
  bool toggle = false, with_ribbon = false;
  std::optional<Text> press;
  // Files named with --name: every file is then read into memory, in order.
  std::vector<std::pair<std::string, std::optional<Text>>> files;
  std::optional<Text> next_name;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--outbox" || a == "--profile" || a == "--to" || a == "--subject") {
      const char* v = value();
      if (!v) return Usage();
      if (a == "--outbox") options.outbox_dir = v;
      if (a == "--profile") options.profile_dir = v;
      if (a == "--to") spec.to = FromAnsi(v);
      if (a == "--subject") spec.subject = FromAnsi(v);
    } else if (a == "--name") {
      const char* v = value();
      Text name;
      if (!v || !DecodeName(v, &name)) return Usage();
      next_name = std::move(name);
    } else if (a == "--toggle") {
      toggle = true;
    } else if (a == "--ribbon") {
      with_ribbon = true;
    } else if (a == "--press") {
      const char* v = value();
      if (!v) return Usage();
      press = FromAnsi(v);
    } else if (a.starts_with("--")) {
      return Usage();
    } else {
      files.emplace_back(a, std::move(next_name));
      next_name.reset();
    }
  }
  if (options.outbox_dir.empty() || next_name || (press && !with_ribbon)) return Usage();
  bool named =
      std::any_of(files.begin(), files.end(), [](auto& f) { return f.second.has_value(); });

  PrintedMessageBoxes boxes;
  win::SetMessageBoxPresenter(&boxes);
  int status = 1;
  try {
    Client client(options);
    for (auto& [file, name] : files) {
      if (!named) {
        spec.attachment_files.push_back(file);
        continue;
      }
      std::string path = win::ToPosixPath(file);
      spec.attachments.push_back(nelvik::simhost::detail::AttachmentsObject::ReadFile(
          path, name ? *name : FromAnsi(file.substr(file.find_last_of("\\/") + 1)), nullptr));
    }
    // Library load, class object, OnConnection (with the add-in's settings
    // load) and OnStartupComplete: what the client's limit for a slow
    // add-in measures.
    auto start = std::chrono::steady_clock::now();
    auto started = client.StartAddins();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    for (const auto& a : started)
      std::printf(
          "add-in %s: %s\n", a.prog_id.c_str(),
          a.connected ? "connected" : ("not connected: " + ToUtf8(a.error.description)).c_str());
    std::printf("startup: %.2f ms\n", took.count());
    // Declared after the client, so it lets go of the add-ins first.
    std::optional<nelvik::simhost::RibbonClient> ribbon;
    if (with_ribbon) {
      ribbon.emplace(client);
      for (const nelvik::simhost::RibbonLoad& l : ribbon->Load()) {
        if (!l.problems.empty()) {
          for (const std::string& p : l.problems)
            std::printf("ribbon %s: refused: %s\n", l.prog_id.c_str(), p.c_str());
        } else {
          std::printf("ribbon %s: %s\n", l.prog_id.c_str(), l.xml.empty() ? "none" : "loaded");
        }
      }
    }
    nelvik::simhost::Window window = client.OpenMail(spec);
    if (ribbon) PrintToggles(*ribbon, window);
    auto button = window.FindButton(u"Nelvik");
    win::LONG state = 0, style = 0;
    if (button) button->get_State(&state), button->get_Style(&style);
    if (button) {
      std::printf("button: %s, style %d\n", StateName(state), static_cast<int>(style));
      PrintPicture(button.get(), u"Picture", "picture");
      PrintPicture(button.get(), u"Mask", "mask");
    } else {
      std::printf("button: none\n");
    }
    if (toggle) {
      nelvik::simhost::ClickResult click = client.Click(window, u"Nelvik");
      if (button) button->get_State(&state);
      std::printf("click: %s\n", !click.found ? "no button"
                                 : click.error
                                     ? ("failed: " + ToUtf8(click.error.description)).c_str()
                                     : StateName(state));
      if (ribbon) Refresh(*ribbon, window);
    }
    if (press) {
      nelvik::simhost::EventError error;
      bool found = ribbon->Press(window, *press, &error);
      if (button) button->get_State(&state);
      std::printf("press %s: %s\n", ToUtf8(*press).c_str(),
                  !found   ? "no toggle"
                  : error  ? ("failed: " + ToUtf8(error.description)).c_str()
                  : button ? (std::string("button ") + StateName(state)).c_str()
                           : "button none");
      Refresh(*ribbon, window);
    }
    nelvik::simhost::SendResult sent = client.Send(window);
    if (sent.status != nelvik::simhost::SendStatus::kSent && window.is_open())
      for (const auto& a : window.attachments()) PrintKept(a);
    switch (sent.status) {
      case nelvik::simhost::SendStatus::kSent:
        std::printf("sent %s\n", sent.eml_path.c_str());
        status = 0;
        break;
      case nelvik::simhost::SendStatus::kCancelled:
        std::printf("cancelled\n");
        break;
      case nelvik::simhost::SendStatus::kFailed:
        std::printf("not sent: error %d: %s\n", sent.error.number,
                    ToUtf8(sent.error.description).c_str());
        break;
    }
    ribbon.reset();
    client.Shutdown();
  } catch (...) {
    nelvik::RuntimeError e = nelvik::CurrentError();
    std::fprintf(stderr, "nelvik-client: error %d: %s\n", e.number(),
                 ToUtf8(e.description()).c_str());
    status = 1;
  }
  win::SetMessageBoxPresenter(nullptr);
  std::fflush(stdout);
  return status;
}
