// nelvik sendmail / nelvik filter: the add-in between a Linux mail program
// and the real transfer program. The message read from standard input (or a
// file) is opened by the simulated client as a mail item in a compose window,
// the add-in is loaded from the registry as the client always loads it, its
// toggle is switched on (off for a message with "X-Nelvik: no-zip"), the
// message is sent, and what the client delivers goes on: to the transfer
// program with the same options ($NELVIK_SENDMAIL, else /usr/sbin/sendmail),
// or to standard output (or a file).
//
// Exit status: the transfer program's; 0 for filter; 75 (EX_TEMPFAIL, the
// mail program keeps the message) for anything failing before the hand-over,
// with the reason on standard error. Nothing but the message ever goes to
// standard output.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "addin/addin.h"
#include "cli/command.h"
#include "cli/install.h"
#include "host/host.h"
#include "platform/cleanup.h"
#include "platform/com.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "simhost/client.h"
#include "simhost/held_folder.h"
#include "simhost/mime_message.h"

extern char** environ;

namespace nelvik::cli {
namespace {

namespace fs = std::filesystem;

// Set for the transfer program: a nelvik sendmail that finds it set was
// started by itself (NELVIK_SENDMAIL or /usr/sbin/sendmail leading back to
// nelvik) and refuses to go round again.
constexpr char kHandedOver[] = "NELVIK_HANDED_OVER";
constexpr char kDefaultSendmail[] = "/usr/sbin/sendmail";

// An error before the hand-over: the message is not sent.
[[noreturn]] void Refuse(const std::string& why) {
  Raise(EX_TEMPFAIL, FromUtf8(why));
}

std::string SysError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// The run's own folder in the temporary folder: the message as read, the
// attachments' contents, the message as it leaves. Gone at the end, when the
// process is told to end, and (killed) at the next run.
class Workspace {
 public:
  Workspace() : folder_(UserTempFolder(), "nelvik-mail-") {
    for (const char* sub : {"parts", "outbox"})
      if (::mkdir((dir() + sub).c_str(), 0700) != 0) Refuse(SysError("cannot make " + dir() + sub));
  }
  const std::string& dir() const { return folder_.path(); }

 private:
  simhost::HeldFolder folder_;
};

void CopyFd(int in, int out, const std::string& what) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Refuse(SysError("cannot read " + what));
    if (n == 0) return;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) Refuse(SysError("cannot write " + what));
      done += w;
    }
  }
}

// Standard input, read to its end into the workspace (the message is read
// as a seekable file).
std::string Spool(const Workspace& ws) {
  std::string path = ws.dir() + "in.eml";
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) Refuse(SysError("cannot store the message in " + ws.dir()));
  try {
    CopyFd(STDIN_FILENO, out, "the message");
  } catch (...) {
    ::close(out);
    throw;
  }
  if (::close(out) != 0) Refuse(SysError("cannot store the message in " + ws.dir()));
  return path;
}

void Note(const char* command, const std::string& text) {
  std::fprintf(stderr, "nelvik %s: %s\n", command, text.c_str());
}

// Sets the add-in's toggle in the window to `on`, clicking it when it is not.
// False when the window shows no visible toggle (the settings switch is off).
bool SetToggle(simhost::Client& client, const simhost::Window& window, bool on) {
  win::ComPtr<host::_CommandBarButton> button = window.FindButton(addin::kButtonTag);
  if (!button) Refuse("the add-in put no toggle into the compose window");
  win::VARIANT_BOOL visible = win::VARIANT_FALSE;
  win::ThrowIfFailed(button->get_Visible(&visible));
  if (!visible) return false;
  win::LONG state = host::msoButtonUp;
  win::ThrowIfFailed(button->get_State(&state));
  if ((state == host::msoButtonDown) == on) return true;
  simhost::ClickResult click = client.Click(window, addin::kButtonTag);
  if (click.error) Refuse("the toggle failed: " + ToUtf8(click.error.description));
  win::ThrowIfFailed(button->get_State(&state));
  if ((state == host::msoButtonDown) != on) Refuse("the toggle did not switch");
  return true;
}

std::string ErrorText(const simhost::EventError& e) {
  return ToUtf8(e.description) + " (error " + std::to_string(e.number) + ")";
}

// The whole way from the message in `input` to the message as it leaves:
// returns the POSIX path of the latter, in the workspace. Raises 75 (or the
// error that stopped it) when the message must not go on.
std::string Transform(const char* command, const std::string& input, const Workspace& ws) {
  if (!QueryInstallState().installed()) Refuse("the add-in is not installed (run: nelvik install)");
  std::shared_ptr<simhost::MimeMessage> message;
  try {
    message = simhost::ReadMimeMessage(input, ws.dir() + "parts/");
  } catch (const RuntimeError& e) {
    Refuse("the message cannot be read: " + ToUtf8(e.description()));
  }
  for (const std::string& note : message->notes()) Note(command, note);

  std::string out = ws.dir() + "out.eml";
  auto unchanged = [&] {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) Refuse(SysError("cannot write " + out));
    try {
      message->WriteUnchanged(fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) Refuse(SysError("cannot write " + out));
    return out;
  };
  if (message->sealed()) {
    Note(command,
         "the message is signed or encrypted: it goes on byte for byte, its attachments "
         "not zipped");
    return unchanged();
  }
  std::string header = message->no_zip_header();
  bool zip = true;
  if (EqualsNoCase(FromUtf8(header), u"no-zip"))
    zip = false;
  else if (!header.empty())
    Note(command, "the header X-Nelvik: " + header +
                      " is not understood (only \"no-zip\" is): the attachments are zipped");
  if (message->attachments().empty()) return unchanged();

  simhost::ClientOptions options;
  options.outbox_dir = ws.dir() + "outbox/";
  simhost::Client client(options);
  bool connected = false;
  for (const auto& status : client.StartAddins()) {
    if (status.prog_id != kAddinProgId) continue;
    if (!status.connected) Refuse("the add-in did not load: " + ErrorText(status.error));
    connected = true;
  }
  if (!connected) Refuse("the client did not load the add-in");
  simhost::Window window = client.OpenMessage(message);
  SetToggle(client, window, zip);
  simhost::SendResult result = client.Send(window);
  switch (result.status) {
    case simhost::SendStatus::kSent:
      return result.eml_path;
    case simhost::SendStatus::kCancelled:
      Refuse("the send was cancelled");
    case simhost::SendStatus::kFailed:
      break;
  }
  Refuse("the message was not sent: " + ErrorText(result.error));
}

// Runs `command` with the common failure rule: 75 and the reason.
template <class F>
int Guarded(const char* command, F&& f) {
  try {
    return f();
  } catch (const RuntimeError& e) {
    Note(command, ToUtf8(e.description()) + "; nothing was sent");
  } catch (const std::exception& e) {
    Note(command, std::string(e.what()) + "; nothing was sent");
  }
  return EX_TEMPFAIL;
}

int RunSendmail(const std::vector<std::string>& args) {
  return Guarded("sendmail", [&] {
    CheckAnsiCodePage();
    if (std::getenv(kHandedOver))
      Refuse(
          "the transfer program is nelvik sendmail itself; set NELVIK_SENDMAIL to the real "
          "one");
    const char* env = std::getenv("NELVIK_SENDMAIL");
    std::string program = env && *env ? env : kDefaultSendmail;
    Workspace ws;
    std::string input = Spool(ws);
    std::string out = Transform("sendmail", input, ws);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, out.c_str(), O_RDONLY, 0);
    std::vector<char*> argv{program.data()};
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::setenv(kHandedOver, "1", 1);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::unsetenv(kHandedOver);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) Refuse("cannot run the transfer program " + program + ": " + std::strerror(rc));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) Refuse(SysError("lost the transfer program " + program));
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    Note("sendmail", "the transfer program " + program + " was ended by signal " +
                         std::to_string(WTERMSIG(status)));
    return EX_TEMPFAIL;
  });
}

struct FilterOptions {
  std::string in, out;
};

// Writes the file `from` to `to` ("-" or empty: standard output). A file is
// written under a temporary name beside it and renamed, so it appears whole
// or not at all.
void Emit(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) Refuse(SysError("cannot read " + from));
  std::unique_ptr<int, void (*)(int*)> close_in(&in, [](int* fd) { ::close(*fd); });
  if (to.empty() || to == "-") return CopyFd(in, STDOUT_FILENO, "the message to standard output");
  struct stat st {};
  if (::stat(to.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    int out = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) Refuse(SysError("cannot write " + to));
    CopyFd(in, out, to);
    ::close(out);
    return;
  }
  std::string tmp = to + ".nelvik-XXXXXX";
  int out = ::mkstemp(tmp.data());
  if (out < 0) Refuse(SysError("cannot write beside " + to));
  TerminationCleanup on_signal([tmp] { ::unlink(tmp.c_str()); });
  try {
    CopyFd(in, out, to);
    if (::fsync(out) != 0 || ::close(out) != 0) Refuse(SysError("cannot write " + to));
    out = -1;
    if (::rename(tmp.c_str(), to.c_str()) != 0) Refuse(SysError("cannot write " + to));
  } catch (...) {
    if (out >= 0) ::close(out);
    ::unlink(tmp.c_str());
    throw;
  }
}

int RunFilter(const FilterOptions& opt) {
  return Guarded("filter", [&] {
    CheckAnsiCodePage();
    Workspace ws;
    std::string input = opt.in.empty() || opt.in == "-" ? Spool(ws) : fs::absolute(opt.in).string();
    Emit(Transform("filter", input, ws), opt.out);
    return 0;
  });
}

void Setup(CLI::App& app, int& exit_code) {
  auto* sendmail = app.add_subcommand(
      "sendmail",
      "nelvik sendmail [SENDMAIL OPTIONS] [--] RECIPIENT...: a sendmail program for mail "
      "programs: reads one message on standard input, zips its attachments through the add-in "
      "and hands it to $NELVIK_SENDMAIL (default /usr/sbin/sendmail) with the same options; "
      "exits with its status, or 75 when the message could not be handled");
  // Every argument belongs to the transfer program, which reads them itself.
  // Only for its help: main hands the arguments to RunSendmail untouched.
  sendmail->set_help_flag("--help", "Print this help message and exit");
  sendmail->callback([&exit_code] { exit_code = RunSendmail({}); });

  static FilterOptions opt;
  auto* filter = app.add_subcommand(
      "filter",
      "The same on a message from standard input (or --in FILE) to standard output (or "
      "--out FILE); exits 0, or 75 when the message could not be handled");
  filter->add_option("--in", opt.in, "Read the message from this file")
      ->check(NonEmpty("the file name"));
  filter->add_option("--out", opt.out, "Write the message to this file")
      ->check(NonEmpty("the file name"));
  // An argument it does not know is a mistake in the filter's setup: the
  // message is kept (75) rather than bounced, as for any other failure.
  filter->allow_extras();
  filter->callback([filter, &exit_code] {
    if (!filter->remaining().empty()) {
      Note("filter", "unknown argument '" + filter->remaining().front() +
                         "' (see nelvik filter --help); nothing was sent");
      exit_code = EX_TEMPFAIL;
      return;
    }
    exit_code = RunFilter(opt);
  });
}

CommandRegistration registration(Setup);
RawCommandRegistration raw_registration("sendmail", RunSendmail);

}  // namespace
}  // namespace nelvik::cli
