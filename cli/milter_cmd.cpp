// nelvik milter: the add-in on an organisation's mail relay, as a content
// filter of the milter protocol (Debian's libmilter), run in the foreground
// for a service manager.
//
// Which messages: those the relay marks as its own users' (an authenticated
// sender, {auth_authen}; or a connection to one of the listed services,
// {daemon_name}), and those whose envelope sender is in a listed domain; all
// others are accepted at MAIL FROM and never looked at. The policy is read
// from a small file (/etc/nelvik/milter.conf, see the manual page) at start.
//
// Each message in the policy is written to a spool file as the relay sends
// it (memory stays flat whatever its size), in a folder of its own inside
// this process's private folder of the temporary folder. At the end of the
// message a worker process, `nelvik filter --in SPOOL --out RESULT`, takes it
// the same road as every other message (the client, the add-in, every rule of
// the filter), so a fault in one message ends only its worker. The result is
// then compared with what came: only the headers that changed are changed
// (smfi_chgheader, smfi_addheader) and the body is replaced (smfi_replacebody,
// in pieces read from the file) only when it differs.
//
// Failures: anything failing before the relay has the new message (the spool,
// the worker, a worker that exits non-zero or is killed, a time-out) answers
// a temporary failure, so the relay keeps the message and tries again, unless
// the policy says on_error = accept (the message then goes on as it came). A
// failure once the changes have begun always answers a temporary failure.
#include <dirent.h>
#include <fcntl.h>
#include <libmilter/mfapi.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "cli/command.h"
#include "cli/install.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "simhost/held_folder.h"

extern char** environ;

namespace nelvik::cli {
namespace {

constexpr char kDefaultConfig[] = "/etc/nelvik/milter.conf";

// ---- The policy ---------------------------------------------------------------

struct Policy {
  bool authenticated = true;                     // zip mail of authenticated senders
  std::vector<std::string> daemons{"ORIGINATING"};  // {daemon_name} values, no case
  std::vector<std::string> sender_domains;       // "example.org", ".example.org" for subdomains
  bool accept_on_error = false;                  // on_error = accept
  unsigned workers = 0;                          // messages zipped at once; 0: one per core
  unsigned timeout = 600;                        // seconds a worker may take
};

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t b = s.find_first_not_of(" \t,", i);
    if (b == std::string::npos) break;
    size_t e = s.find_first_of(" \t,", b);
    if (e == std::string::npos) e = s.size();
    out.push_back(s.substr(b, e - b));
    i = e;
  }
  return out;
}

[[noreturn]] void ConfigError(const std::string& where, const std::string& what) {
  Raise(EX_CONFIG, FromUtf8(where + ": " + what));
}

unsigned Number(const std::string& where, const std::string& key, const std::string& value,
                unsigned min, unsigned max) {
  char* end = nullptr;
  errno = 0;
  unsigned long n = std::strtoul(value.c_str(), &end, 10);
  if (value.empty() || *end || errno || value[0] == '-' || n < min || n > max)
    ConfigError(where, key + " must be a number from " + std::to_string(min) + " to " +
                           std::to_string(max) + ", not \"" + value + "\"");
  return static_cast<unsigned>(n);
}

bool YesNo(const std::string& where, const std::string& key, const std::string& value) {
  std::string v = ToLowerAscii(value);
  if (v == "yes" || v == "true" || v == "on") return true;
  if (v == "no" || v == "false" || v == "off") return false;
  ConfigError(where, key + " must be yes or no, not \"" + value + "\"");
}

// Reads `path` ("key = value" lines, "#" starts a comment). A file that is
// not there gives the defaults when `required` is false. Raises 78
// (EX_CONFIG) naming the file and line of anything it does not understand.
Policy ReadPolicy(const std::string& path, bool required) {
  Policy p;
  std::ifstream in(path);
  if (!in) {
    if (!required && errno == ENOENT) return p;
    ConfigError(path, std::string("cannot read it: ") + std::strerror(errno));
  }
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    std::string where = path + ":" + std::to_string(n);
    if (size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    line = Trim(line);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) ConfigError(where, "expected \"name = value\"");
    std::string key = ToLowerAscii(Trim(line.substr(0, eq)));
    std::string value = Trim(line.substr(eq + 1));
    if (key == "authenticated") {
      p.authenticated = YesNo(where, key, value);
    } else if (key == "daemons") {
      p.daemons = Words(value);
    } else if (key == "sender_domains") {
      p.sender_domains.clear();
      for (const std::string& d : Words(value)) {
        if (d.find('@') != std::string::npos || d == ".")
          ConfigError(where, "\"" + d + "\" is not a domain");
        p.sender_domains.push_back(ToLowerAscii(d));
      }
    } else if (key == "on_error") {
      std::string v = ToLowerAscii(value);
      if (v != "tempfail" && v != "accept")
        ConfigError(where, "on_error must be tempfail or accept, not \"" + value + "\"");
      p.accept_on_error = v == "accept";
    } else if (key == "workers") {
      p.workers = Number(where, key, value, 0, 1024);
    } else if (key == "timeout") {
      p.timeout = Number(where, key, value, 1, 86400);
    } else {
      ConfigError(where, "unknown setting \"" + key + "\"");
    }
  }
  if (in.bad()) ConfigError(path, std::string("cannot read it: ") + std::strerror(errno));
  return p;
}

// The domain of an envelope sender as MAIL FROM gives it ("<a@B.org>",
// source routes and all), in lower case; empty for the null sender.
std::string SenderDomain(const char* from) {
  std::string s = from ? from : "";
  if (!s.empty() && s.front() == '<') s.erase(0, 1);
  if (!s.empty() && s.back() == '>') s.pop_back();
  size_t at = s.rfind('@');
  return at == std::string::npos ? "" : ToLowerAscii(s.substr(at + 1));
}

bool DomainListed(const Policy& p, const std::string& domain) {
  if (domain.empty()) return false;
  for (const std::string& d : p.sender_domains) {
    if (d.front() == '.') {
      if (domain.size() > d.size() && domain.compare(domain.size() - d.size(), d.size(), d) == 0)
        return true;
    } else if (domain == d) {
      return true;
    }
  }
  return false;
}

// ---- The process's state --------------------------------------------------------

struct Milter {
  Policy policy;
  std::string self;                 // this program, for the workers
  std::vector<std::string> env;     // the workers' environment, without TMPDIR
  std::unique_ptr<simhost::HeldFolder> spool;
  std::unique_ptr<std::counting_semaphore<>> slots;  // one per worker at once
  std::mutex log_mutex;
};
Milter* g_milter = nullptr;

void Log(const std::string& id, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_milter->log_mutex);
  std::fprintf(stderr, "nelvik milter: %s%s%s\n", id.c_str(), id.empty() ? "" : ": ",
               text.c_str());
  std::fflush(stderr);
}

std::string SysError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

struct Header {
  std::string name, value;  // value as the relay gave it, "\r\n" made "\n"
};

// One message on its way through: its folder, its spool file, its headers.
struct Message {
  std::string dir;  // ends with "/"
  int fd = -1;      // the spool, open while the message comes
  std::vector<Header> headers;
  uint64_t size = 0, body_offset = 0;
  std::string error;  // the spool could not be written: answered at the end
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  ~Message() {
    if (fd >= 0) ::close(fd);
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
  void Write(const char* data, size_t n) {
    if (!error.empty()) return;
    for (size_t done = 0; done < n;) {
      ssize_t w = ::write(fd, data + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = SysError("cannot write the spool file in " + dir);
        return;
      }
      done += static_cast<size_t>(w);
    }
    size += n;
  }
  void Write(const std::string& s) { Write(s.data(), s.size()); }
};

struct Connection {
  std::string daemon;  // {daemon_name}
  bool leading_space = false;  // header values come with the blank after the colon
  unsigned long no_reply = 0;  // SMFIP_NR_*: the steps answered with SMFIS_NOREPLY
  sfsistat Go(unsigned long step) const { return no_reply & step ? SMFIS_NOREPLY : SMFIS_CONTINUE; }
  std::unique_ptr<Message> message;
};

Connection* Conn(SMFICTX* ctx) { return static_cast<Connection*>(smfi_getpriv(ctx)); }

std::string Macro(SMFICTX* ctx, const char* name) {
  const char* v = smfi_getsymval(ctx, const_cast<char*>(name));
  return v ? v : "";
}

std::string QueueId(SMFICTX* ctx) {
  std::string id = Macro(ctx, "i");
  return id.empty() ? "(no queue id)" : id;
}

// A failure before any change: tempfail, or accept as it came when the
// policy says so.
sfsistat Fail(SMFICTX* ctx, const std::string& why) {
  bool accept = g_milter->policy.accept_on_error;
  Log(QueueId(ctx), why + (accept ? "; the message goes on unzipped (on_error = accept)"
                                  : "; answered with a temporary failure"));
  if (accept) return SMFIS_ACCEPT;
  smfi_setreply(ctx, const_cast<char*>("451"), const_cast<char*>("4.3.0"),
                const_cast<char*>("Attachments could not be zipped, try again later"));
  return SMFIS_TEMPFAIL;
}

// A failure once the changes have begun: the message must not go on half
// changed.
sfsistat FailChanging(SMFICTX* ctx, const std::string& why) {
  Log(QueueId(ctx), why + "; answered with a temporary failure");
  smfi_setreply(ctx, const_cast<char*>("451"), const_cast<char*>("4.3.0"),
                const_cast<char*>("Attachments could not be zipped, try again later"));
  return SMFIS_TEMPFAIL;
}

// ---- The worker -------------------------------------------------------------------

// Runs `nelvik filter` on the message's spool file into its result file,
// keeping the relay informed (smfi_progress) while it waits for a free slot
// and for the worker. Returns an empty text when the worker exited 0, else
// what went wrong.
std::string RunWorker(SMFICTX* ctx, const Message& m) {
  using namespace std::chrono;
  constexpr auto kProgressEvery = seconds(10);
  while (!g_milter->slots->try_acquire_for(kProgressEvery)) smfi_progress(ctx);
  struct Slot {
    ~Slot() { g_milter->slots->release(); }
  } slot;

  std::string in = m.dir + "in.eml", out = m.dir + "out.eml", err = m.dir + "worker.log";
  // The result goes to standard output, a file of the message's folder: no
  // sync and rename needed for a file that lives as long as the answer.
  std::vector<std::string> args{g_milter->self, "filter", "--in", in};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = g_milter->env;
  env.push_back("TMPDIR=" + m.dir);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (err_fd < 0) return SysError("cannot make " + err);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (null_fd < 0 || out_fd < 0) {
    std::string why = SysError("cannot open the worker's files");
    for (int fd : {err_fd, null_fd, out_fd})
      if (fd >= 0) ::close(fd);
    return why;
  }

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The worker dies with this
    // thread (a killed milter leaves no worker behind), and gets the signals
    // that the milter's threads keep blocked for libmilter.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(EX_TEMPFAIL);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int fork_errno = errno;
  ::close(err_fd);
  ::close(null_fd);
  ::close(out_fd);
  if (pid < 0) {
    errno = fork_errno;
    return SysError("cannot start a worker");
  }

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  auto deadline = steady_clock::now() + seconds(g_milter->policy.timeout);
  bool timed_out = false;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (pidfd >= 0) ::close(pidfd);
      std::string why;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
      if (timed_out)
        why = "the worker took longer than " + std::to_string(g_milter->policy.timeout) +
              " s and was stopped";
      else if (WIFEXITED(status))
        why = "the worker exited with status " + std::to_string(WEXITSTATUS(status));
      else
        why = "the worker was ended by signal " + std::to_string(WTERMSIG(status));
      // What the worker said, for the log.
      std::ifstream log(err);
      for (std::string line; std::getline(log, line);)
        if (!line.empty()) why += "\n  " + line;
      return why;
    }
    if (r < 0 && errno != EINTR) {
      if (pidfd >= 0) ::close(pidfd);
      return SysError("lost the worker");
    }
    if (!timed_out && steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      timed_out = true;
      continue;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(duration_cast<milliseconds>(kProgressEvery).count()));
    } else {
      ::usleep(10000);
    }
    smfi_progress(ctx);
  }
}

// ---- Comparing the result with what came -----------------------------------------

// Reads a file in blocks.
class Reader {
 public:
  explicit Reader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) Raise(EX_TEMPFAIL, FromUtf8(SysError("cannot read " + path)));
  }
  ~Reader() { ::close(fd_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  // The next bytes, at most `max`; empty at the end.
  std::string_view Next(size_t max = kBlock) {
    if (pos_ == end_) Fill();
    size_t n = std::min(max, end_ - pos_);
    std::string_view v(buf_.data() + pos_, n);
    pos_ += n;
    return v;
  }
  // Puts back the last `n` bytes taken.
  void Unget(size_t n) { pos_ -= n; }
  // Where the next byte taken lies in the file.
  uint64_t Offset() const { return file_pos_ - (end_ - pos_); }
  void Seek(uint64_t offset) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0)
      Raise(EX_TEMPFAIL, FromUtf8(SysError("cannot read a message file")));
    pos_ = end_ = 0;
    file_pos_ = offset;
  }
  // A line with its end ("\n"), or what is left at the end of the file.
  std::string Line() {
    std::string line;
    for (;;) {
      std::string_view v = Next();
      if (v.empty()) return line;
      size_t nl = v.find('\n');
      if (nl != std::string_view::npos) {
        line.append(v.substr(0, nl + 1));
        Unget(v.size() - nl - 1);
        return line;
      }
      line.append(v);
    }
  }

 private:
  static constexpr size_t kBlock = 1 << 16;
  void Fill() {
    pos_ = end_ = 0;
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Raise(EX_TEMPFAIL, FromUtf8(SysError("cannot read a message file")));
      end_ = static_cast<size_t>(n);
      file_pos_ += end_;
      return;
    }
  }
  int fd_;
  std::vector<char> buf_ = std::vector<char>(kBlock);
  size_t pos_ = 0, end_ = 0;
  uint64_t file_pos_ = 0;
};

std::string Unfolded(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// The header fields of the result, up to the blank line; the reader is left
// at the start of the body.
std::vector<Header> ReadHeaders(Reader& r) {
  std::vector<Header> out;
  for (;;) {
    std::string line = r.Line();
    if (line.empty() || line == "\n" || line == "\r\n") return out;
    if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
      out.back().value += line;
      continue;
    }
    size_t colon = line.find(':');
    Header h;
    h.name = line.substr(0, colon == std::string::npos ? line.size() : colon);
    h.value = colon == std::string::npos ? "" : line.substr(colon + 1);
    out.push_back(std::move(h));
  }
}

void Finish(std::vector<Header>& headers, bool leading_space) {
  for (Header& h : headers) {
    h.value = Unfolded(h.value);
    while (!h.value.empty() && h.value.back() == '\n') h.value.pop_back();
    if (!leading_space && !h.value.empty() && h.value[0] == ' ') h.value.erase(0, 1);
  }
}

bool SameName(const std::string& a, const std::string& b) {
  return ToLowerAscii(a) == ToLowerAscii(b);
}

// True when the rest of `a` and of `b` hold the same bytes.
bool SameRest(Reader& a, Reader& b) {
  for (;;) {
    std::string_view x = a.Next();
    if (x.empty()) return b.Next(1).empty();
    std::string_view y = b.Next(x.size());
    if (y.size() < x.size()) {
      if (y.empty() || x.substr(0, y.size()) != y) return false;
      a.Unget(x.size() - y.size());
      continue;
    }
    if (x != y) return false;
  }
}

// Hands the rest of `r` to the relay as the new body, in pieces, every line
// ending with "\r\n" as the protocol has it.
bool ReplaceBody(SMFICTX* ctx, Reader& r) {
  std::string piece;
  bool cr = false;  // the last byte handed on was "\r"
  for (;;) {
    std::string_view v = r.Next();
    if (v.empty()) break;
    piece.clear();
    for (size_t i = 0; i < v.size();) {
      size_t nl = v.find('\n', i);
      if (nl == std::string_view::npos) {
        piece.append(v.substr(i));
        break;
      }
      piece.append(v.substr(i, nl - i));
      bool after_cr = nl > 0 ? v[nl - 1] == '\r' : cr;
      if (!after_cr) piece += '\r';
      piece += '\n';
      i = nl + 1;
    }
    cr = v.back() == '\r';
    // (libmilter cuts what it is given into pieces the protocol allows.)
    if (smfi_replacebody(ctx, reinterpret_cast<unsigned char*>(piece.data()),
                         static_cast<int>(piece.size())) != MI_SUCCESS)
      return false;
  }
  return true;
}

// ---- The callbacks ----------------------------------------------------------------

sfsistat OnNegotiate(SMFICTX* ctx, unsigned long f0, unsigned long f1, unsigned long, unsigned long,
                     unsigned long* pf0, unsigned long* pf1, unsigned long* pf2,
                     unsigned long* pf3) {
  constexpr unsigned long kActions = SMFIF_ADDHDRS | SMFIF_CHGHDRS | SMFIF_CHGBODY;
  if ((f0 & kActions) != kActions) {
    Log("", "the relay does not let a filter change headers and bodies: its connection is refused");
    return SMFIS_REJECT;
  }
  *pf0 = kActions;
  // Steps it has no use for are not sent, and the headers and the body go
  // without a reply each (the relay streams them): the answer comes at the
  // end of the message.
  *pf1 = f1 & (SMFIP_NOHELO | SMFIP_NORCPT | SMFIP_NOUNKNOWN | SMFIP_NODATA | SMFIP_HDR_LEADSPC |
               SMFIP_NR_HDR | SMFIP_NR_EOH | SMFIP_NR_BODY);
  *pf2 = *pf3 = 0;
  auto* c = new Connection;
  c->leading_space = (*pf1 & SMFIP_HDR_LEADSPC) != 0;
  c->no_reply = *pf1 & (SMFIP_NR_HDR | SMFIP_NR_EOH | SMFIP_NR_BODY);
  smfi_setpriv(ctx, c);
  return SMFIS_CONTINUE;
}

sfsistat OnConnect(SMFICTX* ctx, char*, _SOCK_ADDR*) {
  Connection* c = Conn(ctx);
  if (!c) {
    // A relay that does not negotiate options.
    c = new Connection;
    smfi_setpriv(ctx, c);
  }
  c->daemon = Macro(ctx, "{daemon_name}");
  return SMFIS_CONTINUE;
}

sfsistat OnEnvFrom(SMFICTX* ctx, char** argv) {
  Connection* c = Conn(ctx);
  if (!c) return SMFIS_ACCEPT;
  c->message.reset();
  const Policy& p = g_milter->policy;
  bool ours = (p.authenticated && !Macro(ctx, "{auth_authen}").empty()) ||
              std::any_of(p.daemons.begin(), p.daemons.end(),
                          [&](const std::string& d) { return SameName(d, c->daemon); }) ||
              DomainListed(p, SenderDomain(argv ? argv[0] : nullptr));
  if (!ours) return SMFIS_ACCEPT;

  auto m = std::make_unique<Message>();
  std::string tmpl = g_milter->spool->path() + "m-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return Fail(ctx, SysError("cannot make a spool folder"));
  m->dir = tmpl + "/";
  m->fd = ::open((m->dir + "in.eml").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (m->fd < 0) return Fail(ctx, SysError("cannot make a spool file in " + m->dir));
  c->message = std::move(m);
  return SMFIS_CONTINUE;
}

sfsistat OnHeader(SMFICTX* ctx, char* name, char* value) {
  Connection* c = Conn(ctx);
  if (!c) return SMFIS_CONTINUE;
  if (!c->message) return c->Go(SMFIP_NR_HDR);
  Message& m = *c->message;
  std::string v = value ? value : "";
  std::string line = std::string(name ? name : "") + (c->leading_space ? ":" : ": ");
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\n' && (i == 0 || v[i - 1] != '\r')) line += '\r';
    line += v[i];
  }
  line += "\r\n";
  m.Write(line);
  m.headers.push_back({name ? name : "", v});
  return c->Go(SMFIP_NR_HDR);
}

sfsistat OnEndOfHeaders(SMFICTX* ctx) {
  Connection* c = Conn(ctx);
  if (!c) return SMFIS_CONTINUE;
  if (!c->message) return c->Go(SMFIP_NR_EOH);
  c->message->Write("\r\n");
  c->message->body_offset = c->message->size;
  return c->Go(SMFIP_NR_EOH);
}

sfsistat OnBody(SMFICTX* ctx, unsigned char* data, size_t n) {
  Connection* c = Conn(ctx);
  if (!c) return SMFIS_CONTINUE;
  if (c->message) c->message->Write(reinterpret_cast<const char*>(data), n);
  return c->Go(SMFIP_NR_BODY);
}

sfsistat EndOfMessage(SMFICTX* ctx, Connection& c) {
  Message& m = *c.message;
  if (!m.error.empty()) return Fail(ctx, m.error);
  if (m.body_offset == 0) {  // no end of the headers was seen
    m.Write("\r\n");
    m.body_offset = m.size;
  }
  // Not synced: the relay holds the message until it has our answer.
  int fd = m.fd;
  m.fd = -1;
  if (::close(fd) != 0) return Fail(ctx, SysError("cannot write the spool file in " + m.dir));

  using std::chrono::steady_clock;
  auto ms = [](steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  auto received = steady_clock::now();
  if (std::string why = RunWorker(ctx, m); !why.empty()) return Fail(ctx, why);
  auto zipped = steady_clock::now();

  std::vector<Header> before = m.headers, after;
  bool same_body = false;
  std::optional<Reader> result;
  try {
    result.emplace(m.dir + "out.eml");
    after = ReadHeaders(*result);
    // A result without a header is no message: never hand it on for this one.
    if (after.empty()) return Fail(ctx, "the worker's result holds no message");
    uint64_t body_start = result->Offset();
    Finish(before, true);
    Finish(after, c.leading_space);
    Reader spool(m.dir + "in.eml");
    spool.Seek(m.body_offset);
    same_body = SameRest(spool, *result);
    result->Seek(body_start);
  } catch (const RuntimeError& e) {
    return Fail(ctx, ToUtf8(e.description()));
  }

  // Header by header, each name's fields in order: changed, removed (last
  // first, so the numbers of the others stay), added.
  std::vector<std::string> names;
  for (const auto* list : {&before, &after})
    for (const Header& h : *list)
      if (std::none_of(names.begin(), names.end(),
                       [&](const std::string& n) { return SameName(n, h.name); }))
        names.push_back(h.name);
  int changes = 0;
  for (const std::string& name : names) {
    std::vector<const Header*> o, n;
    for (const Header& h : before)
      if (SameName(h.name, name)) o.push_back(&h);
    for (const Header& h : after)
      if (SameName(h.name, name)) n.push_back(&h);
    for (size_t i = 0; i < std::min(o.size(), n.size()); ++i) {
      if (o[i]->value == n[i]->value && o[i]->name == n[i]->name) continue;
      std::string v = n[i]->value;
      if (smfi_chgheader(ctx, const_cast<char*>(n[i]->name.c_str()), static_cast<int>(i + 1),
                         v.data()) != MI_SUCCESS)
        return FailChanging(ctx, "cannot change the header " + name);
      ++changes;
    }
    for (size_t i = o.size(); i > n.size(); --i) {
      if (smfi_chgheader(ctx, const_cast<char*>(o[i - 1]->name.c_str()), static_cast<int>(i),
                         nullptr) != MI_SUCCESS)
        return FailChanging(ctx, "cannot remove the header " + name);
      ++changes;
    }
    for (size_t i = o.size(); i < n.size(); ++i) {
      std::string v = n[i]->value;
      if (smfi_addheader(ctx, const_cast<char*>(n[i]->name.c_str()), v.data()) != MI_SUCCESS)
        return FailChanging(ctx, "cannot add the header " + name);
      ++changes;
    }
  }
  if (!same_body) {
    try {
      if (!ReplaceBody(ctx, *result)) return FailChanging(ctx, "cannot hand back the new body");
    } catch (const RuntimeError& e) {
      return FailChanging(ctx, ToUtf8(e.description()));
    }
  }
  if (!same_body || changes)
    Log(QueueId(ctx), std::string(same_body ? "" : "body replaced, ") + std::to_string(changes) +
                          " header field(s) changed (received in " + ms(received - m.start) +
                          " ms, worker " + ms(zipped - received) + " ms, handed back in " +
                          ms(steady_clock::now() - zipped) + " ms)");
  return SMFIS_CONTINUE;
}

sfsistat OnEndOfMessage(SMFICTX* ctx) {
  Connection* c = Conn(ctx);
  if (!c || !c->message) return SMFIS_CONTINUE;
  sfsistat r = EndOfMessage(ctx, *c);
  c->message.reset();
  return r;
}

sfsistat OnAbort(SMFICTX* ctx) {
  if (Connection* c = Conn(ctx)) c->message.reset();
  return SMFIS_CONTINUE;
}

sfsistat OnClose(SMFICTX* ctx) {
  delete Conn(ctx);
  smfi_setpriv(ctx, nullptr);
  return SMFIS_CONTINUE;
}

// ---- The command ------------------------------------------------------------------

// libmilter keeps its listening socket to itself. Connections accepted on a
// TCP one take TCP_NODELAY from it, so that an answer in two packets (the
// new body, then the reply) goes out at once instead of waiting for the
// relay's acknowledgement of the first (Nagle's algorithm; up to 40 ms a
// message on loopback).
void NoDelayOnListeningSockets() {
  for (int fd = 3; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
      continue;
    sockaddr_storage address{};
    socklen_t address_len = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_len) != 0 ||
        (address.ss_family != AF_INET && address.ss_family != AF_INET6))
      continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

struct MilterOptions {
  std::string socket, config;
};

int RunMilter(const MilterOptions& opt) {
  try {
    CheckAnsiCodePage();
    Milter milter;
    milter.policy = ReadPolicy(opt.config.empty() ? kDefaultConfig : opt.config,
                               !opt.config.empty());
    if (!QueryInstallState().installed()) {
      std::fprintf(stderr,
                   "nelvik milter: the add-in is not installed for this user (run nelvik "
                   "install as this user)\n");
      return EX_CONFIG;
    }
    std::error_code ec;
    milter.self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) Raise(EX_OSERR, FromUtf8("cannot find this program: " + ec.message()));
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) milter.env.emplace_back(*e);
    milter.spool = std::make_unique<simhost::HeldFolder>(UserTempFolder(), "nelvik-milter-");
    unsigned workers = milter.policy.workers;
    if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
    milter.slots = std::make_unique<std::counting_semaphore<>>(workers);
    g_milter = &milter;

    smfiDesc desc{};
    desc.xxfi_name = const_cast<char*>("nelvik");
    desc.xxfi_version = SMFI_VERSION;
    desc.xxfi_flags = SMFIF_ADDHDRS | SMFIF_CHGHDRS | SMFIF_CHGBODY;
    desc.xxfi_connect = OnConnect;
    desc.xxfi_envfrom = OnEnvFrom;
    desc.xxfi_header = OnHeader;
    desc.xxfi_eoh = OnEndOfHeaders;
    desc.xxfi_body = OnBody;
    desc.xxfi_eom = OnEndOfMessage;
    desc.xxfi_abort = OnAbort;
    desc.xxfi_close = OnClose;
    desc.xxfi_negotiate = OnNegotiate;
    std::string conn = opt.socket;
    if (smfi_setconn(conn.data()) != MI_SUCCESS || smfi_register(desc) != MI_SUCCESS) {
      std::fprintf(stderr, "nelvik milter: cannot use the socket %s\n", conn.c_str());
      return EX_CONFIG;
    }
    // The relay may wait for a long message's worker: the read time-out is
    // the worker's, and the socket is opened (an old one removed) before the
    // service counts as started.
    smfi_settimeout(static_cast<int>(milter.policy.timeout) + 60);
    if (smfi_opensocket(true) != MI_SUCCESS) {
      std::fprintf(stderr, "nelvik milter: cannot listen on %s\n", conn.c_str());
      return EX_UNAVAILABLE;
    }
    NoDelayOnListeningSockets();
    Log("", "listening on " + conn + " (" + std::to_string(workers) + " worker(s) at once)");
    int rc = smfi_main();
    g_milter = nullptr;
    return rc == MI_SUCCESS ? 0 : EX_SOFTWARE;
  } catch (const RuntimeError& e) {
    std::fprintf(stderr, "nelvik milter: %s\n", ToUtf8(e.description()).c_str());
    return e.number() == EX_CONFIG ? EX_CONFIG : EX_UNAVAILABLE;
  }
}

void Setup(CLI::App& app, int& exit_code) {
  static MilterOptions opt;
  auto* cmd = app.add_subcommand(
      "milter",
      "A content filter for a mail relay (Postfix, Sendmail): zips the attachments of the "
      "relay's own users' messages through the add-in; runs in the foreground");
  cmd->add_option("--socket", opt.socket,
                  "Where the relay connects: unix:PATH or inet:PORT@ADDRESS")
      ->required()
      ->check(NonEmpty("the socket"));
  cmd->add_option("--config", opt.config,
                  std::string("The policy file (default ") + kDefaultConfig +
                      ", which may be missing)")
      ->check(NonEmpty("the file name"));
  cmd->callback([&exit_code] { exit_code = RunMilter(opt); });
}

CommandRegistration registration(Setup);

}  // namespace
}  // namespace nelvik::cli
