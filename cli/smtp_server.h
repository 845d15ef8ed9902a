// The server side of an SMTP dialogue (RFC 5321) on a pair of descriptors:
// what `sendmail -bs` speaks on its standard input and output to a mail
// program that submits that way (alpine does by default).
//
// Commands: HELO, EHLO (8BITMIME, PIPELINING), MAIL FROM, RCPT TO, DATA,
// RSET, NOOP, QUIT, HELP, VRFY (252); anything else is refused with its code.
// A message's lines are written, as they come and never held whole, with
// their dot-stuffing undone and CR LF line ends made LF, to the descriptor
// the handler gives; then the handler says what became of it, and that is
// the reply. Addresses that would read as an option to a program (a leading
// "-") or hold control characters are refused.
//
// Thread: one, the caller's.
#pragma once

#include <string>
#include <vector>

namespace nelvik::cli {

struct SmtpReply {
  int code = 250;
  std::string text;  // one line, without the code
};

class SmtpHandler {
 public:
  virtual ~SmtpHandler() = default;
  // Where the next message goes: a descriptor open for writing, which the
  // handler owns; -1 and the reason in `why` refuse the DATA with a 451.
  virtual int OpenMessage(std::string& why) noexcept = 0;
  // The message is written to the descriptor (unless `write_error`, an
  // errno value, says why it could not be): what became of it. `sender` is
  // empty for the null sender <>. Must not raise.
  virtual SmtpReply Deliver(const std::string& sender, const std::vector<std::string>& recipients,
                            int write_error) noexcept = 0;
  // A message cut off by the end of the input: drop it.
  virtual void Abandon() noexcept = 0;
};

// Speaks the dialogue from `in` to `out` until QUIT or the end of the input.
// Returns 0 after QUIT or an end between messages, 75 (EX_TEMPFAIL) when the
// input ended inside one or the replies cannot be written.
int ServeSmtp(int in, int out, const std::string& host_name, SmtpHandler& handler);

}  // namespace nelvik::cli
