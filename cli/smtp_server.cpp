#include "cli/smtp_server.h"

#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text.h"

namespace nelvik::cli {
namespace {

// Longer command lines are refused (RFC 5321 asks for 512 octets; some
// clients send longer parameter lists).
constexpr size_t kMaxCommandLine = 4096;
constexpr size_t kMaxAddress = 998;
constexpr size_t kMaxRecipients = 1000;

class Input {
 public:
  explicit Input(int fd) : fd_(fd) {}
  // The next byte, or -1 at the end of the input (or when it cannot be read).
  int Get() {
    if (pos_ == len_) {
      ssize_t n;
      do n = ::read(fd_, buf_, sizeof buf_);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return -1;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    return static_cast<unsigned char>(buf_[pos_++]);
  }

 private:
  int fd_;
  char buf_[1 << 16];
  size_t pos_ = 0, len_ = 0;
};

// What a message's lines are written through: buffered; after the first
// failure it only remembers why.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  void Put(char c) {
    if (error_) return;
    buf_[len_++] = c;
    if (len_ == sizeof buf_) Flush();
  }
  // The errno of the first failed write, 0 if none.
  int Finish() {
    Flush();
    return error_;
  }

 private:
  void Flush() {
    for (size_t done = 0; !error_ && done < len_;) {
      ssize_t w = ::write(fd_, buf_ + done, len_ - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0)
        error_ = w < 0 ? errno : EIO;
      else
        done += static_cast<size_t>(w);
    }
    len_ = 0;
  }
  int fd_;
  int error_ = 0;
  char buf_[1 << 16];
  size_t len_ = 0;
};

enum class Line { kOk, kTooLong, kEnd };

// One command line without its line end (CR LF, or LF alone).
Line ReadCommand(Input& in, std::string& line) {
  line.clear();
  bool too_long = false;
  for (;;) {
    int c = in.Get();
    if (c < 0) return Line::kEnd;
    if (c == '\n') break;
    if (line.size() < kMaxCommandLine + 1)
      line += static_cast<char>(c);
    else
      too_long = true;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return too_long || line.size() > kMaxCommandLine ? Line::kTooLong : Line::kOk;
}

// A message's lines up to the line "." alone, into `out`: the leading dot of
// any other line that has one is dropped (it was doubled by the client), CR
// LF becomes LF, a lone CR stays. False when the input ends first.
bool ReadData(Input& in, Output& out) {
  enum { kLineStart, kAfterDot, kInLine } at = kLineStart;
  bool cr = false;
  for (;;) {
    int c = in.Get();
    if (c < 0) return false;
    if (cr) {
      cr = false;
      if (c == '\n') {
        if (at == kAfterDot) return true;
        out.Put('\n');
        at = kLineStart;
        continue;
      }
      out.Put('\r');
      at = kInLine;
    }
    if (c == '\r') {
      cr = true;
    } else if (c == '\n') {
      if (at == kAfterDot) return true;
      out.Put('\n');
      at = kLineStart;
    } else if (at == kLineStart && c == '.') {
      at = kAfterDot;
    } else {
      out.Put(static_cast<char>(c));
      at = kInLine;
    }
  }
}

std::string TrimLeft(const std::string& s) {
  size_t i = s.find_first_not_of(' ');
  return i == std::string::npos ? std::string() : s.substr(i);
}

struct Path {
  std::string address;
  std::string params;      // what follows it
  SmtpReply error{0, ""};  // code 0: none
};

// "<address> params" after "FROM:" or "TO:" (blanks before it allowed).
Path ParsePath(const std::string& text) {
  Path p;
  std::string rest = TrimLeft(text);
  size_t end = 0;
  if (!rest.empty() && rest[0] == '<') {
    bool quoted = false;
    size_t i = 1;
    for (; i < rest.size(); ++i) {
      if (quoted && rest[i] == '\\') {
        ++i;
      } else if (rest[i] == '"') {
        quoted = !quoted;
      } else if (!quoted && rest[i] == '>') {
        break;
      }
    }
    if (i >= rest.size()) {
      p.error = {501, "5.1.7 the address has no closing >"};
      return p;
    }
    p.address = rest.substr(1, i - 1);
    end = i + 1;
  } else {
    // Without brackets, as some clients write it: up to the first blank.
    end = rest.find(' ');
    if (end == std::string::npos) end = rest.size();
    p.address = rest.substr(0, end);
  }
  p.params = TrimLeft(rest.substr(end));
  // A source route (@a,@b:user@host) is passed over, as RFC 5321 allows.
  if (!p.address.empty() && p.address[0] == '@') {
    size_t colon = p.address.find(':');
    p.address = colon == std::string::npos ? std::string() : p.address.substr(colon + 1);
  }
  if (p.address.size() > kMaxAddress) {
    p.error = {501, "5.1.7 the address is too long"};
  } else if (!p.address.empty() && p.address[0] == '-') {
    // It is handed to the transfer program as an argument.
    p.error = {553, "5.1.7 an address may not begin with \"-\""};
  } else {
    for (unsigned char c : p.address)
      if (c < 0x20 || c == 0x7F) p.error = {501, "5.1.7 the address holds a control character"};
  }
  return p;
}

// MAIL's parameters: those of the extensions offered (8BITMIME's BODY; SIZE,
// which any client may send); anything else is refused.
SmtpReply CheckMailParams(const std::string& params) {
  std::istringstream words(params);
  for (std::string word; words >> word;) {
    std::string key = ToUpperAscii(word.substr(0, word.find('=')));
    if (key != "BODY" && key != "SIZE")
      return {555, "5.5.4 the parameter " + key + " is not supported"};
  }
  return {0, ""};
}

class Dialogue {
 public:
  Dialogue(int in, int out, std::string host, SmtpHandler& handler)
      : in_(in), out_(out), host_(std::move(host)), handler_(handler) {}

  int Run() {
    if (!Reply(220, host_ + " ESMTP nelvik sendmail ready")) return EX_TEMPFAIL;
    std::string line;
    for (;;) {
      Line got = ReadCommand(in_, line);
      if (got == Line::kEnd) return 0;
      bool ok = got == Line::kTooLong ? Reply(500, "5.5.2 the line is too long") : Command(line);
      if (!ok) return EX_TEMPFAIL;
      if (quit_) return 0;
      if (cut_off_) return EX_TEMPFAIL;
    }
  }

 private:
  bool Reply(int code, const std::string& text, bool more = false) {
    std::string line = std::to_string(code) + (more ? "-" : " ");
    // One line: whatever the text holds, no line end reaches the client.
    for (char c : text.substr(0, 400)) line += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    line += "\r\n";
    for (size_t done = 0; done < line.size();) {
      ssize_t w = ::write(out_, line.data() + done, line.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    return true;
  }
  bool Reply(const SmtpReply& r) { return Reply(r.code, r.text); }

  void Reset() {
    have_sender_ = false;
    sender_.clear();
    recipients_.clear();
  }

  bool Command(const std::string& line) {
    size_t blank = line.find(' ');
    std::string verb = ToUpperAscii(line.substr(0, blank));
    std::string arg = blank == std::string::npos ? std::string() : TrimLeft(line.substr(blank + 1));
    if (verb == "HELO" || verb == "EHLO") {
      if (arg.empty()) return Reply(501, "5.5.4 " + verb + " needs a domain");
      Reset();
      if (verb == "HELO") return Reply(250, host_);
      return Reply(250, host_, true) && Reply(250, "8BITMIME", true) &&
             Reply(250, "PIPELINING", true) && Reply(250, "ENHANCEDSTATUSCODES", true) &&
             Reply(250, "HELP");
    }
    if (verb == "MAIL") return Mail(arg);
    if (verb == "RCPT") return Recipient(arg);
    if (verb == "DATA") return Data(arg);
    if (verb == "RSET") {
      Reset();
      return Reply(250, "2.0.0 reset");
    }
    if (verb == "NOOP") return Reply(250, "2.0.0 ok");
    if (verb == "QUIT") {
      quit_ = true;
      return Reply(221, "2.0.0 " + host_ + " closing the connection");
    }
    if (verb == "HELP")
      return Reply(214, "2.0.0 commands: HELO EHLO MAIL RCPT DATA RSET NOOP QUIT VRFY HELP");
    if (verb == "VRFY")
      return Reply(252, "2.5.2 cannot verify the user, but will take mail for it");
    if (verb == "EXPN" || verb == "ETRN" || verb == "TURN" || verb == "AUTH" ||
        verb == "STARTTLS" || verb == "BDAT")
      return Reply(502, "5.5.1 " + verb + " is not implemented");
    if (verb.empty()) return Reply(500, "5.5.2 an empty command");
    return Reply(500, "5.5.2 the command is not recognised");
  }

  bool Mail(const std::string& arg) {
    if (ToUpperAscii(arg.substr(0, 5)) != "FROM:")
      return Reply(501, "5.5.4 the syntax is MAIL FROM:<address>");
    if (have_sender_) return Reply(503, "5.5.1 the sender is given already");
    Path p = ParsePath(arg.substr(5));
    if (p.error.code) return Reply(p.error);
    if (SmtpReply r = CheckMailParams(p.params); r.code) return Reply(r);
    have_sender_ = true;
    sender_ = p.address;
    return Reply(250, "2.1.0 sender ok");
  }

  bool Recipient(const std::string& arg) {
    if (ToUpperAscii(arg.substr(0, 3)) != "TO:")
      return Reply(501, "5.5.4 the syntax is RCPT TO:<address>");
    if (!have_sender_) return Reply(503, "5.5.1 MAIL comes first");
    Path p = ParsePath(arg.substr(3));
    if (p.error.code) return Reply(p.error);
    if (p.address.empty()) return Reply(501, "5.1.3 the recipient is empty");
    if (!p.params.empty()) return Reply(555, "5.5.4 RCPT takes no parameters here");
    if (recipients_.size() >= kMaxRecipients) return Reply(452, "4.5.3 too many recipients");
    recipients_.push_back(p.address);
    return Reply(250, "2.1.5 recipient ok");
  }

  bool Data(const std::string& arg) {
    if (!arg.empty()) return Reply(501, "5.5.4 DATA takes no parameters");
    if (!have_sender_) return Reply(503, "5.5.1 MAIL comes first");
    if (recipients_.empty()) return Reply(554, "5.5.1 no valid recipients");
    std::string why;
    int fd = handler_.OpenMessage(why);
    if (fd < 0) {
      Reset();
      return Reply(451, "4.3.0 the message cannot be taken now: " + why);
    }
    if (!Reply(354, "end the message with a line holding only \".\"")) {
      handler_.Abandon();
      return false;
    }
    Output out(fd);
    bool whole = ReadData(in_, out);
    int write_error = out.Finish();
    if (!whole) {
      handler_.Abandon();
      cut_off_ = true;
      return true;
    }
    SmtpReply r = handler_.Deliver(sender_, recipients_, write_error);
    Reset();
    return Reply(r);
  }

  Input in_;
  int out_;
  std::string host_;
  SmtpHandler& handler_;
  bool have_sender_ = false;
  std::string sender_;
  std::vector<std::string> recipients_;
  bool quit_ = false;
  bool cut_off_ = false;
};

}  // namespace

int ServeSmtp(int in, int out, const std::string& host_name, SmtpHandler& handler) {
  Dialogue dialogue(in, out, host_name, handler);
  return dialogue.Run();
}

}  // namespace nelvik::cli
