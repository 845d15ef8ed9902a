// A message the client opens from RFC 5322 bytes (the mail that Linux mail
// programs hand to a sendmail program), and writes back after its send.
//
// Reading and writing live in the MIME module (libnelvik_mime.so, loaded at
// the first ReadMimeMessage, like the outbox writer): the program's start
// never loads GMime.
//
// Memory: the input is read as a seekable file and the parts stay places in
// it; an attachment's content goes to a file of its own, decoded on the way,
// and is written back from there (or from the input) encoded on the way;
// HTML is looked through a piece at a time. So no attachment, HTML part or
// line is ever held whole in memory, and a header at most up to 1 MiB.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "simhost/client.h"

namespace nelvik::simhost {

// The header that turns zipping off for one message; removed on the way out.
inline constexpr char kNoZipHeader[] = "X-Nelvik";

// What a person would call an attachment, as the client shows it.
struct MimeAttachment {
  Text name;         // the decoded file name (RFC 2231 or RFC 2047), its leaf only
  std::string file;  // POSIX path of its decoded content, in the folder given to ReadMimeMessage
  uint64_t size = 0;
};

class MimeMessage {
 public:
  virtual ~MimeMessage() = default;

  // Recipients (To and Cc), subject and the first plain text body, decoded.
  virtual Text to() const = 0;
  virtual Text subject() const = 0;
  virtual Text body() const = 0;
  // In the order they appear in the message.
  virtual const std::vector<MimeAttachment>& attachments() const = 0;
  // Signed or encrypted somewhere (multipart/signed, multipart/encrypted,
  // application/pkcs7-mime): its bytes must not change.
  virtual bool sealed() const = 0;
  // What a person should be told about the reading (a damaged part that
  // goes on as it is), one line each.
  virtual const std::vector<std::string>& notes() const = 0;
  // The X-Nelvik header's value ("no-zip"), trimmed; empty without one.
  virtual std::string no_zip_header() const = 0;

  // Writes the message to `fd` as it is to leave: `sent` are the item's
  // attachments after the send. An attachment whose origin is still there
  // keeps its part exactly as it came; the first attachment removed is
  // replaced, in its place, by the first new attachment (one of no origin),
  // and so on; new ones left over go at the end of the message's
  // multipart/mixed (one is made around the message when it is none);
  // removed ones left over are gone, with their delimiter lines. Every byte
  // of the input outside the parts replaced or removed stays as it came
  // (header lines, line ends, preamble, epilogue, the bytes between
  // boundaries) but for the X-Nelvik header's lines, and the message's own
  // Content- fields when the message itself was an attachment; new parts are
  // base64 in the line ends of the message's first line. Raises 75 on a
  // write error.
  virtual void Write(int fd, const std::vector<AttachmentView>& sent) const = 0;
  // The input byte for byte, but for the X-Nelvik header's lines.
  virtual void WriteUnchanged(int fd) const = 0;
};

// Reads the message in the file `posix_path` (kept open, and expected to stay
// unchanged, for the message's life) and saves each attachment's content as
// a numbered file in `folder` (which must exist; names of the message never
// reach the file system). Raises 48/453 when the module cannot be loaded, 13
// when the input is not a MIME message, 75 when a part cannot be decoded or
// saved, or when the header of the message or of one part is larger than
// 1 MiB (which is not read into memory: see mime_scan.h).
std::shared_ptr<MimeMessage> ReadMimeMessage(const std::string& posix_path,
                                             const std::string& folder);

}  // namespace nelvik::simhost
