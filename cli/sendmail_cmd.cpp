// nelvik sendmail / nelvik filter: the add-in between a Linux mail program
// and the real transfer program. The message read from standard input (or a
// file) is opened by the simulated client as a mail item in a compose window,
// the add-in is loaded from the registry as the client always loads it, its
// toggle is switched on (off for a message with "X-Nelvik: no-zip"), the
// message is sent, and what the client delivers goes on: to the transfer
// program with the same options ($NELVIK_SENDMAIL, else /usr/sbin/sendmail),
// or to standard output (or a file).
//
// The hand-over: once the message as it leaves is written, the workspace is
// removed and this process becomes the transfer program (exec), the message
// its standard input. The mail program then waits for the transfer program
// itself and gets its status: there is no moment at which nelvik has ended
// with a failure while the message goes on, and no child for a signal or a
// kill to leave running. The sendmail modes that carry no message (-bp,
// -bv, -bi, -q...) become the transfer program at once; -bs speaks SMTP on
// standard input and output and hands each message on by itself.
//
// Exit status: the transfer program's; 0 for filter; 75 (EX_TEMPFAIL, the
// mail program keeps the message) for anything failing before the hand-over,
// with the reason on standard error; 64 (EX_USAGE) for a command line that
// is wrong and 66 (EX_NOINPUT) for an input file that is not there, which
// trying again would not mend. Nothing but the message (for -bs, the
// dialogue) ever goes to standard output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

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
#include "cli/progress.h"
#include "cli/smtp_server.h"
#include "cli/zip_watch.h"
#include "host/host.h"
#include "platform/cleanup.h"
#include "platform/com.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "simhost/client.h"
#include "simhost/held_folder.h"
#include "simhost/mime_message.h"
#include "simhost/mime_scan.h"

extern char** environ;

namespace nelvik::cli {
namespace {

namespace fs = std::filesystem;

// kHandedOver (cli/command.h) is set for the transfer program: a nelvik
// sendmail that finds it set was started by itself (NELVIK_SENDMAIL or
// /usr/sbin/sendmail leading back to nelvik through a script) and refuses to
// go round again.
constexpr char kDefaultSendmail[] = "/usr/sbin/sendmail";

// An error before the hand-over: the message is not sent.
[[noreturn]] void Refuse(const std::string& why) {
  Raise(EX_TEMPFAIL, FromUtf8(why));
}

// The same for what trying again would not mend: a wrong command line
// (EX_USAGE), an input file that is not there (EX_NOINPUT).
struct Mistake {
  int code;
  std::string why;
};
[[noreturn]] void RefuseAs(int code, const std::string& why) {
  throw Mistake{code, why};
}

// The option letters of sendmail that take a value, attached or the next word.
constexpr char kValueLetters[] = "ABbCDdeFfhLMNOopQRrVX";

std::string SysError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Why a write into `where` failed, saying what is full when something is.
std::string WriteFailure(int err, const std::string& where) {
  std::string system = std::strerror(err);
  switch (err) {
    case ENOSPC:
      return "the disk that holds " + where + " is full (" + system + ")";
    case EDQUOT:
      return "the disk quota for " + where + " is used up (" + system + ")";
    case EFBIG:
      return "the file in " + where + " would pass the size this process may write (ulimit -f; " +
             system + ")";
    default:
      return system;
  }
}

bool DiskFull(int err) {
  return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

void Note(const char* command, const std::string& text) {
  std::fprintf(stderr, "nelvik %s: %s\n", command, text.c_str());
}

// ---- Standard descriptors --------------------------------------------------

struct Standard {
  bool in_closed = false;
  bool out_closed = false;
};

// A mail program may start this one with standard input, output or error
// closed: each is opened on /dev/null, so that no file this program opens
// takes its number (a message written to "standard output" would land in
// it). Says which of input and output were closed.
Standard OpenClosedStandardDescriptors() {
  Standard s;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);  // the lowest free number
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
    if (fd == STDIN_FILENO) s.in_closed = true;
    if (fd == STDOUT_FILENO) s.out_closed = true;
  }
  return s;
}

// A pipe whose reader has gone then fails the write (EPIPE), which is
// reported and cleaned up after, instead of ending the process by SIGPIPE
// with nothing said and the workspace left behind (a file past `ulimit -f`
// likewise: main ignores SIGXFSZ for every command). The transfer program
// gets both at their defaults again.
void ReportFailedWrites() {
  ::signal(SIGPIPE, SIG_IGN);
}

// ---- The workspace ----------------------------------------------------------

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

// Watches the start of a message as it is spooled. Reading it refuses a
// message whose header has not ended (a blank line) within the first
// simhost::kHeaderLimit bytes; this refuses it as soon as a byte past those
// comes, before the rest (perhaps endless: a device, a program writing for
// ever) fills the disk.
class HeaderWatch {
 public:
  void Feed(const char* data, size_t n) {
    for (size_t i = 0; i < n && !ended_; ++i, ++seen_) {
      if (seen_ == simhost::kHeaderLimit)
        Refuse(std::string("a header of the message is larger than ") + simhost::kHeaderLimitText +
               ", the most that is read");
      if (data[i] == '\n') {
        ended_ = line_ == 0 || (line_ == 1 && cr_first_);
        line_ = 0;
      } else if (line_++ == 0) {
        cr_first_ = data[i] == '\r';
      }
    }
  }

 private:
  uint64_t seen_ = 0;
  size_t line_ = 0;  // bytes of the line so far
  bool cr_first_ = false, ended_ = false;
};

// Copies `in` to `out` to the end of `in`: `what` names the source, `where`
// the place written to, in the messages. `watch`, when given, sees each piece
// before it is written.
void CopyFd(int in, int out, const std::string& what, const std::string& where,
            HeaderWatch* watch = nullptr) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Refuse(SysError("cannot read " + what));
    if (n == 0) return;
    if (watch) watch->Feed(buf.data(), static_cast<size_t>(n));
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        Refuse("cannot write the message to " + where + ": " +
               WriteFailure(w < 0 ? errno : EIO, where));
      done += w;
    }
  }
}

// The message from `in` (standard input, a pipe, a FIFO, a terminal) into
// the workspace, as it comes: it is then read as a seekable file.
std::string Spool(int in, const std::string& what, const Workspace& ws) {
  std::string path = ws.dir() + "in.eml";
  int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) Refuse(SysError("cannot store the message in " + ws.dir()));
  try {
    HeaderWatch watch;
    CopyFd(in, out, what, ws.dir(), &watch);
  } catch (...) {
    ::close(out);
    throw;
  }
  if (::close(out) != 0)
    Refuse("cannot store the message in " + ws.dir() + ": " + WriteFailure(errno, ws.dir()));
  return path;
}

// Standard input, unless it cannot hold a message.
std::string SpoolStandardInput(const Standard& standard, const Workspace& ws) {
  if (standard.in_closed) Refuse("standard input is closed: there is no message to read");
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISDIR(st.st_mode))
    Refuse("standard input is a folder, not a message");
  return Spool(STDIN_FILENO, "the message from standard input", ws);
}

// The file `name` (filter --in): a regular file is read where it is; a pipe,
// a FIFO or a device (/dev/stdin, <(...)) is copied as it comes; a folder is
// refused.
std::string OpenInput(const std::string& name, const Workspace& ws) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR || errno == EACCES))
    RefuseAs(EX_NOINPUT, SysError("cannot read " + name));
  if (fd < 0) Refuse(SysError("cannot read " + name));
  std::unique_ptr<int, void (*)(int*)> close_fd(&fd, [](int* f) { ::close(*f); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) Refuse(SysError("cannot read " + name));
  if (S_ISDIR(st.st_mode)) RefuseAs(EX_NOINPUT, name + " is a folder, not a message");
  if (S_ISREG(st.st_mode)) return fs::absolute(name).string();
  return Spool(fd, name, ws);
}

// ---- Through the client and the add-in --------------------------------------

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
  return ToUtf8(PosixPathsIn(e.description)) + " (error " + std::to_string(e.number) + ")";
}

bool SaysDiskFull(const Text& description) {
  for (int err : {ENOSPC, EDQUOT, EFBIG})
    if (description.find(FromUtf8(std::strerror(err))) != Text::npos) return true;
  return false;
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
    // Reading writes only the attachments' contents, into the workspace.
    if (SaysDiskFull(e.description()))
      Refuse("the attachments cannot be saved in " + ws.dir() +
             "parts/: " + ToUtf8(e.description()));
    Refuse("the message cannot be read: " + ToUtf8(e.description()));
  }
  for (const std::string& note : message->notes()) Note(command, note);

  std::string out = ws.dir() + "out.eml";
  auto unchanged = [&] {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) Refuse(SysError("cannot write " + out));
    try {
      message->WriteUnchanged(fd);
    } catch (const RuntimeError& e) {
      ::close(fd);
      Refuse("cannot write the message to " + out + ": " + ToUtf8(e.description()));
    }
    if (::close(fd) != 0)
      Refuse("cannot write the message to " + out + ": " + WriteFailure(errno, ws.dir()));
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
  ZipWatch watch(window);
  simhost::SendResult result;
  {
    // On a terminal: the bytes zipped of the bytes in all, and the time.
    ZipProgress progress(command, watch.bytes_to_zip());
    result = client.Send(window);
  }
  switch (result.status) {
    case simhost::SendStatus::kSent:
      return result.eml_path;
    case simhost::SendStatus::kCancelled:
      if (std::string why = watch.reason(); !why.empty()) Refuse(why);
      Refuse("the send was cancelled");
    case simhost::SendStatus::kFailed:
      break;
  }
  Refuse("the message was not sent: " + ErrorText(result.error));
}

// ---- The transfer program ---------------------------------------------------

// $NELVIK_SENDMAIL, else /usr/sbin/sendmail; refused when it leads back to
// this program: by file identity, through any links, or (a script that runs
// nelvik sendmail) by the mark the hand-over leaves in the environment.
std::string TransferProgram() {
  const char* env = std::getenv("NELVIK_SENDMAIL");
  std::string program = env && *env ? env : kDefaultSendmail;
  const std::string loop = "the transfer program " + program +
                           " is nelvik sendmail itself; set NELVIK_SENDMAIL to the real one";
  if (std::getenv(kHandedOver)) Refuse(loop);
  struct stat self {};
  struct stat it {};
  if (::stat("/proc/self/exe", &self) == 0 && ::stat(program.c_str(), &it) == 0 &&
      self.st_dev == it.st_dev && self.st_ino == it.st_ino)
    Refuse(loop);
  if (::access(program.c_str(), X_OK) != 0)
    Refuse(SysError("cannot run the transfer program " + program));
  return program;
}

std::vector<char*> Argv(const std::string& program, std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// The signals a transfer program must start with at their defaults: the
// ones this process blocks for its cleanup, and the ones it ignores.
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  return set;
}

// Becomes the transfer program, with the file open at `message` (-1: the
// standard input as it is) as its standard input. Returns only by raising,
// when the program cannot be run: nothing was sent.
[[noreturn]] void HandOver(const std::string& program, std::vector<std::string> args, int message) {
  std::vector<char*> argv = Argv(program, args);
  if (message >= 0 && message != STDIN_FILENO && ::dup2(message, STDIN_FILENO) < 0)
    Refuse(SysError("cannot hand the message over"));
  if (message >= 0) ::lseek(STDIN_FILENO, 0, SEEK_SET);
  ::setenv(kHandedOver, "1", 1);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGXFSZ, SIG_DFL);
  sigset_t set = TerminationSignals();
  // A signal already waiting ends this process here, before the program
  // runs: nothing is sent, and the mail program sees the signal.
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::execv(program.c_str(), argv.data());
  int err = errno;
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::unsetenv(kHandedOver);
  errno = err;
  Refuse(SysError("cannot run the transfer program " + program));
}

// Runs the transfer program with the file open at `message` as its standard
// input and standard error as its standard output, and waits for it: for a
// dialogue that goes on after each message. Returns its wait status.
int RunTransfer(const std::string& program, std::vector<std::string> args, int message) {
  std::vector<char*> argv = Argv(program, args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, message, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask, defaults;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&mask, s);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGXFSZ}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::lseek(message, 0, SEEK_SET);
  ::setenv(kHandedOver, "1", 1);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::unsetenv(kHandedOver);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Refuse("cannot run the transfer program " + program + ": " + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) Refuse(SysError("lost the transfer program " + program));
  return status;
}

// The message in the workspace, open for the transfer program; the workspace
// then goes (the open file stays readable until the program is done).
int OpenForHandOver(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Refuse(SysError("cannot read " + path));
  return fd;
}

// ---- The sendmail modes -----------------------------------------------------

enum class Mode {
  kMessage,    // -bm, the default: a message on standard input
  kSmtp,       // -bs: SMTP on standard input and output
  kNoMessage,  // -bp, -bv, -bi, -q...: the transfer program's own business
};

// Reads the mode from sendmail's options as its own parser does: clustered
// letters, of which these take a value, attached or the next argument;
// options end at "--" or the first argument that is not one.
Mode ModeOf(const std::vector<std::string>& args) {
  static const std::string kWithValue = kValueLetters;
  Mode mode = Mode::kMessage;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--" || a.size() < 2 || a[0] != '-') break;
    for (size_t j = 1; j < a.size(); ++j) {
      char letter = a[j];
      // -q[VALUE]: a queue run, its value attached or none; -I: -bi's old name.
      if (letter == 'q' || letter == 'I') {
        mode = Mode::kNoMessage;
        break;
      }
      if (kWithValue.find(letter) == std::string::npos) continue;
      std::string value =
          j + 1 < a.size() ? a.substr(j + 1) : (i + 1 < args.size() ? args[++i] : "");
      if (letter == 'b') {
        if (value == "m")
          mode = Mode::kMessage;
        else if (value == "s")
          mode = Mode::kSmtp;
        else if (value.size() == 1 && std::string("pvidDthHP").find(value[0]) != std::string::npos)
          mode = Mode::kNoMessage;
        else
          RefuseAs(EX_USAGE, "the mode -b" + value + " is not one nelvik sendmail knows");
      }
      break;
    }
  }
  return mode;
}

// -bs: each message the dialogue brings goes the whole way and on to the
// transfer program as `-i -f SENDER -- RECIPIENT...`; the reply says what
// became of it, a 4xx whenever it was not sent, so the client keeps it.
class SmtpDelivery final : public SmtpHandler {
 public:
  explicit SmtpDelivery(std::string program) : program_(std::move(program)) {}

  int OpenMessage(std::string& why) noexcept override {
    try {
      ws_ = std::make_unique<Workspace>();
      std::string path = ws_->dir() + "in.eml";
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ < 0) Refuse(SysError("cannot store the message in " + ws_->dir()));
      return fd_;
    } catch (const RuntimeError& e) {
      why = ToUtf8(e.description());
    } catch (const std::exception& e) {
      why = e.what();
    }
    Abandon();
    return -1;
  }

  SmtpReply Deliver(const std::string& sender, const std::vector<std::string>& recipients,
                    int write_error) noexcept override {
    SmtpReply reply;
    try {
      if (write_error == 0 && ::close(fd_) != 0) write_error = errno;
      fd_ = -1;
      if (write_error)
        Refuse("cannot store the message in " + ws_->dir() + ": " +
               WriteFailure(write_error, ws_->dir()));
      std::string out = Transform("sendmail", ws_->dir() + "in.eml", *ws_);
      int message = OpenForHandOver(out);
      ws_.reset();
      std::vector<std::string> args{"-i", "-f", sender.empty() ? "<>" : sender, "--"};
      args.insert(args.end(), recipients.begin(), recipients.end());
      int status = -1;
      try {
        status = RunTransfer(program_, args, message);
      } catch (...) {
        ::close(message);
        throw;
      }
      ::close(message);
      reply = ReplyFor(status);
    } catch (const RuntimeError& e) {
      reply = {451, "4.3.0 " + ToUtf8(e.description()) + "; nothing was sent"};
    } catch (const std::exception& e) {
      reply = {451, std::string("4.3.0 ") + e.what() + "; nothing was sent"};
    }
    if (reply.code != 250) Note("sendmail", std::to_string(reply.code) + " " + reply.text);
    Abandon();
    return reply;
  }

  void Abandon() noexcept override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ws_.reset();
  }

 private:
  // The transfer program's status as a reply: only what is plainly
  // permanent is a 5xx; anything else may pass, so the client keeps the
  // message and tries again.
  SmtpReply ReplyFor(int status) const {
    if (WIFEXITED(status)) {
      int code = WEXITSTATUS(status);
      if (code == 0) return {250, "2.0.0 the message is handed on"};
      std::string text =
          "the transfer program " + program_ + " ended with status " + std::to_string(code);
      switch (code) {
        case EX_DATAERR:
          return {554, "5.6.0 " + text + " (the message was refused)"};
        case EX_NOUSER:
        case EX_NOHOST:
          return {550, "5.1.1 " + text + " (a recipient was refused)"};
        case EX_NOPERM:
          return {554, "5.7.1 " + text + " (not permitted)"};
        default:
          return {451, "4.3.0 " + text};
      }
    }
    return {451, "4.3.0 the transfer program " + program_ + " was ended by signal " +
                     std::to_string(WTERMSIG(status))};
  }

  std::string program_;
  std::unique_ptr<Workspace> ws_;
  int fd_ = -1;
};

int ServeSmtpOnStandardStreams(const std::string& program) {
  // Each transfer program is waited for: a SIGCHLD ignored by whoever
  // started this process would reap it unseen, and its status be lost.
  ::signal(SIGCHLD, SIG_DFL);
  // The dialogue has standard output to itself: anything else that would
  // write there (the add-in, the client, a library) writes to standard error.
  int dialogue = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (dialogue < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
    Refuse(SysError("cannot set up the dialogue"));
  char host[256] = "localhost";
  if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  SmtpDelivery delivery(program);
  int code = ServeSmtp(STDIN_FILENO, dialogue, host, delivery);
  ::close(dialogue);
  return code;
}

// Runs `command` with the common failure rule: 75 and the reason (64 or 66
// for a mistake).
template <class F>
int Guarded(const char* command, F&& f) {
  try {
    return f();
  } catch (const Mistake& m) {
    Note(command, m.why + "; nothing was sent");
    return m.code;
  } catch (const RuntimeError& e) {
    Note(command, ToUtf8(PosixPathsIn(e.description())) + "; nothing was sent");
  } catch (const std::exception& e) {
    Note(command, std::string(e.what()) + "; nothing was sent");
  }
  return EX_TEMPFAIL;
}

int RunSendmail(const std::vector<std::string>& args) {
  Standard standard = OpenClosedStandardDescriptors();
  return Guarded("sendmail", [&] {
    CheckAnsiCodePage();
    ReportFailedWrites();
    Mode mode = ModeOf(args);
    std::string program = TransferProgram();
    if (mode == Mode::kNoMessage) HandOver(program, args, -1);
    if (standard.in_closed) Refuse("standard input is closed: there is no message to read");
    if (mode == Mode::kSmtp) {
      if (standard.out_closed) Refuse("standard output is closed: there is no one to answer");
      return ServeSmtpOnStandardStreams(program);
    }
    int message = -1;
    {
      Workspace ws;
      message = OpenForHandOver(Transform("sendmail", SpoolStandardInput(standard, ws), ws));
    }
    HandOver(program, args, message);
  });
}

// ---- nelvik filter ----------------------------------------------------------

struct FilterOptions {
  std::string in, out;
};

// Writes the open file `in` (from its start) to `out` at offset 0 and cuts
// `out` there: `to` names it in the messages. The space is taken first, so
// that a full disk leaves the file as it was.
void Overwrite(int in, int out, const std::string& to) {
  struct stat st {};
  if (::fstat(in, &st) != 0) Refuse(SysError("cannot read the message"));
  if (st.st_size > 0 && ::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0 &&
      DiskFull(errno))
    Refuse("cannot write the message to " + to + ": " + WriteFailure(errno, FolderOf(to)) +
           "; it is left as it was");
  if (::lseek(out, 0, SEEK_SET) != 0) Refuse(SysError("cannot write " + to));
  try {
    CopyFd(in, out, "the message", to);
  } catch (const RuntimeError& e) {
    Refuse(ToUtf8(e.description()) + "; it is left partly written");
  }
  if (::ftruncate(out, st.st_size) != 0 || ::fsync(out) != 0)
    Refuse("cannot write the message to " + to + ": " + WriteFailure(errno, FolderOf(to)));
}

// Writes the file `from` to `to` ("-" or empty: standard output) where the
// path leads, as a shell redirection does: through symbolic links, into the
// very file, whose hard links, mode and owner stay. A file that is not there
// yet is written under a temporary name beside it and renamed (mode as the
// umask gives), so it appears whole or not at all.
void Emit(const std::string& from, const std::string& to, const Standard& standard) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) Refuse(SysError("cannot read " + from));
  std::unique_ptr<int, void (*)(int*)> close_in(&in, [](int* fd) { ::close(*fd); });
  if (to.empty() || to == "-") {
    if (standard.out_closed) Refuse("standard output is closed: the message has nowhere to go");
    return CopyFd(in, STDOUT_FILENO, "the message", "standard output");
  }
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    // There already (a link perhaps, even one to a file not made yet).
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (out < 0 && errno == EISDIR)
      Refuse(to + " is a folder: the message cannot be written there");
    if (out < 0) Refuse(SysError("cannot write " + to));
    std::unique_ptr<int, void (*)(int*)> close_out(&out, [](int* fd) { ::close(*fd); });
    if (::fstat(out, &st) == 0 && S_ISREG(st.st_mode)) return Overwrite(in, out, to);
    return CopyFd(in, out, "the message", to);  // a FIFO, a device
  }
  std::string tmp = to + ".nelvik-XXXXXX";
  int out = ::mkstemp(tmp.data());
  if (out < 0) Refuse(SysError("cannot write beside " + to));
  TerminationCleanup on_signal([tmp] { ::unlink(tmp.c_str()); });
  try {
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(out, 0666 & ~mask);
    CopyFd(in, out, "the message", to);
    if (::fsync(out) != 0 || ::close(out) != 0)
      Refuse("cannot write the message to " + to + ": " + WriteFailure(errno, FolderOf(to)));
    out = -1;
    if (::rename(tmp.c_str(), to.c_str()) != 0) Refuse(SysError("cannot write " + to));
  } catch (...) {
    if (out >= 0) ::close(out);
    ::unlink(tmp.c_str());
    throw;
  }
}

int RunFilter(const FilterOptions& opt) {
  Standard standard = OpenClosedStandardDescriptors();
  return Guarded("filter", [&] {
    CheckAnsiCodePage();
    ReportFailedWrites();
    Workspace ws;
    std::string input =
        opt.in.empty() || opt.in == "-" ? SpoolStandardInput(standard, ws) : OpenInput(opt.in, ws);
    Emit(Transform("filter", input, ws), opt.out, standard);
    return 0;
  });
}

void Setup(CLI::App& app, int& exit_code) {
  auto* sendmail = app.add_subcommand(
      "sendmail",
      "nelvik sendmail [SENDMAIL OPTIONS] [--] RECIPIENT...: a sendmail program for mail "
      "programs: reads one message on standard input, zips its attachments through the add-in "
      "and hands it to $NELVIK_SENDMAIL (default /usr/sbin/sendmail) with the same options; "
      "exits with its status, or 75 when the message could not be handled (64: a mode it does "
      "not know). -bs speaks SMTP on standard input and output; the modes that carry no "
      "message (-bp, -bv, -bi, -bd, -bD, -bt, -bh, -bH, -bP, -I and -q) go straight to the "
      "transfer program. Its options may also come before the word sendmail "
      "(nelvik -i sendmail -- RECIPIENT), and the link nelvik-sendmail is this command under a "
      "program name of its own, for mail programs that take a program path");
  // Every argument belongs to the transfer program, which reads them itself.
  // Only for its help: main hands the arguments to RunSendmail untouched.
  sendmail->set_help_flag("--help", "Print this help message and exit");
  sendmail->callback([&exit_code] { exit_code = RunSendmail({}); });

  static FilterOptions opt;
  auto* filter = app.add_subcommand(
      "filter",
      "The same on a message from standard input (or --in FILE) to standard output (or "
      "--out FILE); exits 0, or 75 when the message could not be handled (64: an unknown "
      "argument, 66: no --in FILE to read)");
  filter->add_option("--in", opt.in, "Read the message from this file (a pipe or FIFO too)")
      ->check(NonEmpty("the file name"));
  filter
      ->add_option("--out", opt.out,
                   "Write the message to this file, where the path leads, as > would")
      ->check(NonEmpty("the file name"));
  // An argument it does not know is a mistake in the filter's setup, which
  // trying again would not mend (64); it is said in the filter's own words.
  filter->allow_extras();
  filter->callback([filter, &exit_code] {
    if (!filter->remaining().empty()) {
      Note("filter", "unknown argument '" + filter->remaining().front() +
                         "' (see nelvik filter --help); nothing was sent");
      exit_code = EX_USAGE;
      return;
    }
    exit_code = RunFilter(opt);
  });
}

CommandRegistration registration(Setup);
RawCommandRegistration raw_registration("sendmail", RunSendmail, kValueLetters, "nelvik-sendmail");

}  // namespace
}  // namespace nelvik::cli
