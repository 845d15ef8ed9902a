// nelvik send: the main job. Installs the add-in when it is missing, starts
// the simulated mail client (which loads its add-ins from the registry),
// opens a new mail, turns the add-in's toolbar toggle on, attaches the files,
// sends, and reports the attachments before and after and the outbox file the
// message was delivered to.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "addin/addin.h"
#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/install.h"
#include "cli/paths.h"
#include "cli/progress.h"
#include "cli/zip_watch.h"
#include "host/host.h"
#include "platform/com.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "simhost/client.h"

namespace nelvik::cli {
namespace {

namespace fs = std::filesystem;
using simhost::AttachmentEntry;

struct SendOptions {
  std::string to;
  std::string subject;
  std::string outbox = "outbox";
  bool no_toggle = false;
  bool no_install = false;
  std::vector<std::string> files;
};

int Fail(const std::string& message, int code = kExitFailure) {
  std::fprintf(stderr, "nelvik send: %s\n", message.c_str());
  return code;
}

std::string ErrorText(const simhost::EventError& e) {
#ifdef _WIN32
  return ToUtf8(e.description) + " (error " + std::to_string(e.number) + ")";
#else
  return ToUtf8(PosixPathsIn(e.description)) + " (error " + std::to_string(e.number) + ")";
#endif
}

void PrintTable(const char* title, const std::vector<AttachmentEntry>& attachments) {
  std::printf("%s\n", title);
  size_t width = 4;
  for (const auto& a : attachments) width = std::max(width, ToUtf8(a.name).size());
  std::printf("  %-*s  %12s\n", static_cast<int>(width), "name", "bytes");
  for (const auto& a : attachments)
    std::printf("  %-*s  %12llu\n", static_cast<int>(width), ToUtf8(a.name).c_str(),
                static_cast<unsigned long long>(a.size));
  if (attachments.empty()) std::printf("  (none)\n");
}

// Makes sure the add-in's toggle in the window is on; says what it found.
void ToggleOn(simhost::Client& client, const simhost::Window& window) {
  win::ComPtr<host::_CommandBarButton> button = window.FindButton(addin::kButtonTag);
  if (!button) {
    std::printf("toggle: no add-in button in the compose window\n");
    return;
  }
  win::VARIANT_BOOL visible = win::VARIANT_FALSE;
  win::ThrowIfFailed(button->get_Visible(&visible));
  if (!visible) {
    std::printf("toggle: hidden, the settings switch is off (attachments go out as they are)\n");
    return;
  }
  win::LONG state = host::msoButtonUp;
  win::ThrowIfFailed(button->get_State(&state));
  if (state == host::msoButtonDown) {
    std::printf("toggle: already on\n");
    return;
  }
  simhost::ClickResult click = client.Click(window, addin::kButtonTag);
  if (click.error) Raise(click.error.number, u"the toggle failed: " + click.error.description);
  win::ThrowIfFailed(button->get_State(&state));
  std::printf("toggle: %s\n", state == host::msoButtonDown ? "on" : "clicked, but still off");
}

void Attach(host::_MailItem* mail, const Text& windows_path) {
  win::ComPtr<win::IDispatch> list;
  win::ThrowIfFailed(mail->get_Attachments(list.put()));
  auto attachments = list.As<host::Attachments>();
  if (!attachments) Raise(kErrTypeMismatch, u"the mail item has no attachments collection");
  win::ComPtr<win::IDispatch> added;
  win::ThrowIfFailed(attachments->Add(win::Variant(windows_path).var(),
                                      win::Variant(static_cast<int32_t>(host::olByValue)).var(),
                                      added.put()));
}

int RunSend(const SendOptions& opt) {
  std::vector<Text> files;  // as the client is given them
  for (const auto& f : opt.files) {
    std::string path = AbsolutePath(f);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
      return Fail(
          (fs::exists(path, ec) ? "not a file: " : "no such file: ") + f + "; nothing was sent",
          kExitNoInput);
    try {
      files.push_back(WindowsPathText(path));
    } catch (const RuntimeError& e) {
      return Fail(ToUtf8(e.description()) + "; nothing was sent", kExitUsage);
    }
  }

  // The pass would only say that it has no temporary folder; say why here.
  try {
    WindowsPathText(UserTempFolder());
  } catch (const RuntimeError& e) {
    return Fail(ToUtf8(e.description()) + "; nothing was sent");
  }

  bool installed = QueryInstallState().installed();
  if (!installed && !opt.no_install) {
    for (const auto& line : InstallAddin()) std::printf("%s\n", line.c_str());
    installed = true;
  }

  simhost::ClientOptions client_options;
  std::error_code ec;
  client_options.outbox_dir = AbsolutePath(opt.outbox);
  simhost::Client client(client_options);

  bool connected = false;
  for (const auto& status : client.StartAddins()) {
    if (status.prog_id != kAddinProgId) continue;
    if (!status.connected)
      return Fail("the add-in did not load: " + ErrorText(status.error) + "; nothing was sent");
    connected = true;
  }
  if (installed && !connected) return Fail("the client did not load the add-in; nothing was sent");
  std::printf("add-in: %s\n",
              connected ? "Nelvik connected" : "not installed (attachments go out as they are)");

  simhost::MailSpec spec;
  spec.to = TypedText(opt.to).value_or(FromUtf8(opt.to));
  spec.subject = TypedText(opt.subject).value_or(FromUtf8(opt.subject));
  spec.body = u"Sent with nelvik.";
  simhost::Window window = client.OpenMail(spec);
  win::ComPtr<host::_MailItem> mail = window.mail_item();
  // The toggle first: the toolbar layout it stores is synced to disk, which
  // costs far less before the attachments' copies are written.
  if (!opt.no_toggle && connected) ToggleOn(client, window);
  for (const auto& f : files) Attach(mail.get(), f);
  PrintTable("attachments before sending:", window.listing());

  simhost::SendResult result;
  ZipWatch watch(window);
  {
    // On a terminal: the bytes zipped of the bytes in all, and the time.
    ZipProgress progress("sending", watch.bytes_to_zip());
    result = client.Send(window);
  }
  switch (result.status) {
    case simhost::SendStatus::kSent:
      break;
    case simhost::SendStatus::kCancelled:
      if (std::string why = watch.reason(); !why.empty())
        return Fail("the message was not sent: " + why);
      return Fail("the send was cancelled; the message was not sent");
    case simhost::SendStatus::kFailed:
      return Fail("the message was not sent: " + ErrorText(result.error));
  }
  PrintTable("attachments as sent:", simhost::Client::ListingOf(mail.get()));
#ifdef _WIN32
  // The system's own form of the path (the client keeps it in POSIX form);
  // here the message is a folder.
  std::string sent = result.eml_path;
  if (sent.size() > 1 && sent.back() == '/') sent.pop_back();
  std::printf("sent: %s\n", ToAnsi(WindowsPathText(sent)).c_str());
#else
  std::printf("sent: %s\n", result.eml_path.c_str());
#endif
  return 0;
}

void Setup(CLI::App& app, int& exit_code) {
  static SendOptions opt;
  auto* cmd = app.add_subcommand(
      "send",
      "Send a new mail with the files attached through the simulated mail client and the add-in "
#ifdef _WIN32
      // The Windows client writes no MIME: each attachment as sent, and a list.
      "(installed when missing); the sent message is left in the outbox as a folder "
      "sent-<n> of its attachments with manifest.txt");
#else
      "(installed when missing); the sent message is left in the outbox as an .eml file");
#endif
  cmd->add_option("--to", opt.to, "Recipient addresses, separated by ; or ,")
      ->check(NonEmpty("the address list"));
  cmd->add_option("--subject", opt.subject, "Subject of the message");
  cmd->add_option("--outbox", opt.outbox, "Folder the sent message is written to")
      ->capture_default_str()
      ->check(NonEmpty("the folder name"));
  cmd->add_flag("--no-toggle", opt.no_toggle, "Leave the add-in's toolbar toggle as it is");
  cmd->add_flag("--no-install", opt.no_install,
                "Do not install the add-in when it is missing (send without it)");
  cmd->add_option("FILE", opt.files, "Files to attach")->required()->check(NonEmpty("a file name"));
  cmd->callback([&exit_code] { exit_code = RunSend(opt); });
}

CommandRegistration registration(Setup);

}  // namespace
}  // namespace nelvik::cli
