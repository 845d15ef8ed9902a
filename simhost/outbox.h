// Delivery of a sent message: an RFC 5322 / MIME message written to the
// outbox folder, so that any mail tool can open it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/library.h"
#include "simhost/client.h"

namespace nelvik::simhost {

struct OutgoingMessage {
  Text from_name;
  Text from_address;
  Text to;  // recipients separated by ";" or ","
  Text subject;
  Text body;
  std::vector<AttachmentView> attachments;  // not copied: they must outlive the message
};

// An entry point of the MIME module (libnelvik_mime.so), which is loaded at
// the first call and kept. Raises 48 when the module cannot be loaded, 453
// when it lacks the entry.
win::FARPROC MimeModuleEntry(const char* name);

// Writes the message to `fd` as MIME bytes (CRLF line ends): From, To, Subject, Date,
// Message-ID; a text/plain UTF-8 body; with attachments, multipart/mixed
// with one base64 part per attachment carrying its name in Content-Type
// (name=) and Content-Disposition (filename=). A name that is not short
// printable ASCII is encoded (RFC 2047 in name=, RFC 2231 in filename*=), so
// no name, whatever it holds, breaks a header. Raises 5 when `to` is not
// blank and holds no address, 75 when it cannot be written. An attachment
// held in a file is read and encoded piece by piece.
void RenderMessage(const OutgoingMessage& message, int fd);

// Writes the rendered message as a new file <outbox>/<UTC timestamp>-<n>.eml
// (n the first number that makes the name new; never overwrites) and returns
// its POSIX path. The file appears whole or not at all: it is written as
// <outbox>/.sending-<pid>-<n> first, which SIGINT and SIGTERM remove (with
// InstallTerminationCleanup) and which the next delivery to the folder
// removes once no live process holds it and it is older than
// kAbandonedGrace (what a killed process left). Raises 75 when it cannot be
// written.
//
// The grace only has to cover the moment between creating the partial file
// and holding it; a live writer holds it from then on.
inline constexpr std::chrono::seconds kAbandonedGrace{10};
std::string WriteToOutbox(const std::string& outbox_dir, const OutgoingMessage& message);

// The same for a message the client opened (mime_message.h), written back
// with the item's attachments as sent (MimeMessage::Write).
class MimeMessage;
std::string WriteMessageToOutbox(const std::string& outbox_dir, const MimeMessage& message,
                                 const std::vector<AttachmentView>& sent);

}  // namespace nelvik::simhost
