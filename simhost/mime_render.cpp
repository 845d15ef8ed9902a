// The MIME writer, a module of its own (libnelvik_mime.so) that the client
// loads at its first delivery: GMime and the GLib stack beneath it cost more
// to load than everything else a start of the nelvik command needs.
// clang-format off
// Before GLib's headers, whose TRUE and FALSE macros would clash.
#include "simhost/outbox.h"
// clang-format on
#include <fcntl.h>
#include <gmime/gmime.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "simhost/mime_gmime.h"

namespace nelvik::simhost {

// Render calls this before its first GMime call, as the library must be initialised first;
// call_once makes repeated or concurrent calls harmless.
void InitMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

namespace {

// A name that can stand as a quoted string in a header as it is.
bool PlainName(const std::string& name) {
  // The limit counts UTF-8 bytes, not characters. An empty name passes as plain, so the encoded
  // forms below have at least one piece to write.
  if (name.size() > 60) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

// Splits UTF-8 text into pieces of at most `limit` bytes, never inside a
// character, so that each piece can be encoded on its own.
std::vector<std::string> Pieces(const std::string& text, size_t limit) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = std::min(text.size(), at + limit);
    // Steps back while the next piece would start with a continuation byte (10xxxxxx). With limit
    // 2, "aé" (61 C3 A9) first ends before A9, moves back to C3, and gives "a" and "é". Stopping
    // at at + 1 keeps each piece non-empty, so the outer loop advances even on malformed text.
    while (end < text.size() && end > at + 1 &&
           (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      --end;
    out.push_back(text.substr(at, end - at));
    at = end;
  }
  return out;
}

std::string Base64(const std::string& bytes) {
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(b64);
  g_free(b64);
  return out;
}

}  // namespace

// Returns a raw header value, with its leading space, folds and final newline, for SetRawHeader.
std::string TypeHeader(const std::string& type, const std::string& name) {
  if (PlainName(name)) return " " + type + "; name=\"" + name + "\"\n";
  std::string out = " " + type + ";\n name=\"";
  bool first = true;
  // 45 bytes become 60 base64 characters, 72 with the =?utf-8?b? and ?= around them, within the 75
  // that RFC 2047 allows an encoded word. Decoders drop the fold between two such words, so the
  // name joins up again.
  for (const std::string& piece : Pieces(name, 45)) {
    if (!first) out += "\n ";
    out += "=?utf-8?b?" + Base64(piece) + "?=";
    first = false;
  }
  return out + "\"\n";
}

// A name that is not plain takes the RFC 2231 form: "é.zip" gives filename*=utf-8''%C3%A9.zip. A
// name of several pieces gives filename*0*=, filename*1*= and so on, with the charset on the first
// only. A piece of 20 bytes takes at most 60 characters, when each byte is escaped.
std::string DispositionHeader(const std::string& name) {
  if (PlainName(name)) return " attachment; filename=\"" + name + "\"\n";
  static const char kHex[] = "0123456789ABCDEF";
  std::vector<std::string> pieces = Pieces(name, 20);
  std::string out = " attachment";
  for (size_t i = 0; i < pieces.size(); ++i) {
    out += ";\n filename*";
    if (pieces.size() > 1) out += std::to_string(i) + "*";
    out += "=";
    if (i == 0) out += "utf-8''";
    for (unsigned char c : pieces[i]) {
      // The quote, the asterisk and the percent sign are escaped too, since they have a meaning of
      // their own in this form.
      if (g_ascii_isalnum(c) ||
          std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  return out + "\n";
}

// Replaces the value of a header that must exist already; it adds none, and raises when there is
// none.
void SetRawHeader(GMimeObject* object, const char* name, const std::string& raw) {
  GMimeHeader* header = g_mime_header_list_get_header(g_mime_object_get_header_list(object), name);
  if (!header) Raise(kErrPathFileAccess, u"The message could not be rendered");
  g_mime_header_set_raw_value(header, raw.c_str());
}

// Goes by the last dot, in any case of letters: "a.ZIP" is zip, "a.zip.bak" and a bare "zip" are
// octet-stream.
std::string ContentSubtype(const Text& name) {
  size_t dot = name.rfind(u'.');
  if (dot != Text::npos && EqualsNoCase(name.substr(dot), u".zip")) return "zip";
  return "octet-stream";
}

// -1 is no error: it says that the attachment has no file and its content is in memory. A file
// that cannot be opened raises.
int OpenContent(const AttachmentData& a) {
  if (a.file.empty()) return -1;
  int fd = ::open(a.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    Raise(kErrPathFileAccess,
          u"Cannot read the attachment '" + a.name + u"': " + FromUtf8(std::strerror(errno)));
  return fd;
}

GPtr<GMimePart> AttachmentPart(const AttachmentData& a, bool crlf, GMimeStream* sink) {
  std::string subtype = ContentSubtype(a.name);
  GPtr<GMimePart> part(g_mime_part_new_with_type("application", subtype.c_str()));
  // Marked as base64 already, so GMime does not encode it again.
  GPtr<GMimeStream> stream = Base64Stream(OpenContent(a), a.held.get(), &a.bytes, crlf, sink);
  GPtr<GMimeDataWrapper> content(
      g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_BASE64));
  g_mime_part_set_content(part.get(), content.get());
  g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
  std::string name = ToUtf8(a.name);
  // Has to come before the raw headers: it creates the Content-Disposition that SetRawHeader looks
  // up, and its own form of the name is then overwritten.
  g_mime_part_set_filename(part.get(), name.c_str());
  SetRawHeader(GMIME_OBJECT(part.get()), "Content-Type",
               TypeHeader("application/" + subtype, name));
  SetRawHeader(GMIME_OBJECT(part.get()), "Content-Disposition", DispositionHeader(name));
  return part;
}

static void Render(const OutgoingMessage& m, int fd) {
  InitMime();
  GPtr<GMimeStream> out = SinkStream(fd);
  GPtr<GMimeMessage> message(g_mime_message_new(TRUE));
  std::string from = ToUtf8(m.from_address);
  g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, ToUtf8(m.from_name).c_str(),
                             from.c_str());

  std::string to = ToUtf8(m.to);
  for (char& c : to)
    if (c == ';') c = ',';
  // Text of only blanks and separators leaves the message without recipients; anything else must
  // yield an address or the render fails.
  if (to.find_first_not_of(" \t,") != std::string::npos) {
    GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, to.c_str()));
    if (!list || internet_address_list_length(list.get()) == 0)
      Raise(kErrInvalidArgument, u"No recipient address could be read from '" + m.to + u"'");
    internet_address_list_append(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO),
                                 list.get());
  }
  g_mime_message_set_subject(message.get(), ToUtf8(m.subject).c_str(), "utf-8");
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(message.get(), now);
  g_date_time_unref(now);
  // The Message-ID takes the sender's domain, or a name under the reserved .invalid when the
  // address has no @.
  size_t at = from.rfind('@');
  std::string domain = at == std::string::npos ? "nelvik.invalid" : from.substr(at + 1);
  char* id = g_mime_utils_generate_message_id(domain.c_str());
  g_mime_message_set_message_id(message.get(), id);
  g_free(id);

  GPtr<GMimeTextPart> body(g_mime_text_part_new_with_subtype("plain"));
  g_mime_text_part_set_text(body.get(), ToUtf8(m.body).c_str());
  if (m.attachments.empty()) {
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(body.get()));
  } else {
    GPtr<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
    g_mime_multipart_add(mixed.get(), GMIME_OBJECT(body.get()));
    for (const auto& a : m.attachments) {
      // Asks for CRLF in the base64 lines, to match the DOS newline format set for the rest below.
      GPtr<GMimePart> part = AttachmentPart(a, true, out.get());
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
    }
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
  }

  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  g_mime_format_options_set_param_encoding_method(options, GMIME_PARAM_ENCODING_METHOD_RFC2231);
  ssize_t written = g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), options, out.get());
  // Freed before the result is looked at, so that raising does not leak it.
  g_mime_format_options_free(options);
  // The flush is checked as well, since a write error may show only there.
  if (written < 0 || g_mime_stream_flush(out.get()) != 0) {
    std::string why = SinkFailure(out.get());
    // The sink's own reason comes first, then errno; EIO stands in for an errno of 0, whose text
    // would speak of success.
    Raise(kErrPathFileAccess, u"The message could not be written: " +
                                  FromUtf8(why.empty() ? std::strerror(errno ? errno : EIO) : why));
  }
}

}  // namespace nelvik::simhost

// Writes the message to `fd`. 0 on success; otherwise the error's number,
// with its description in *description. Nothing throws across it.
extern "C" int32_t NelvikRenderMessage(const nelvik::simhost::OutgoingMessage* message, int fd,
                                       std::u16string* description) noexcept {
  // An exception leaving this noexcept function would end the program, so Render runs inside the
  // boundary, which turns an error into the returned number.
  return nelvik::simhost::EntryBoundary(description,
                                        [&] { nelvik::simhost::Render(*message, fd); });
}
