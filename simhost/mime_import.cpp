// The MIME reader (in libnelvik_mime.so): a message read from a file, its
// attachments saved to files, and the message written back after the send.
// clang-format off
// Before GLib's headers, whose TRUE and FALSE macros would clash.
#include "simhost/mime_message.h"
// clang-format on

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "simhost/mime_gmime.h"

namespace nelvik::simhost {
namespace {

constexpr size_t kPiece = 1 << 16;
// Plain text and HTML bodies are read whole (for the item's body, and to
// find the cid: references of HTML) only up to this size.
constexpr gint64 kTextLimit = 8 << 20;

[[noreturn]] void Fail(int32_t number, const std::string& what) {
  Raise(number, FromUtf8(what));
}

void WriteAll(int fd, const char* data, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      Fail(kErrPathFileAccess, std::string("write: ") + std::strerror(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
}

bool IsType(GMimeObject* o, const char* type, const char* subtype) {
  GMimeContentType* ct = g_mime_object_get_content_type(o);
  return ct && g_mime_content_type_is_type(ct, type, subtype);
}

bool IsSealed(GMimeObject* o) {
  return IsType(o, "multipart", "signed") || IsType(o, "multipart", "encrypted") ||
         IsType(o, "application", "pkcs7-mime") || IsType(o, "application", "x-pkcs7-mime");
}

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The name after its last separator, the way mail programs save a file.
std::string Leaf(const std::string& name) {
  size_t cut = name.find_last_of("/\\");
  if (cut == std::string::npos || cut + 1 == name.size()) return name;
  return name.substr(cut + 1);
}

// Reads a part's encoded content from the input, `chunk` called with each
// piece of it decoded. False when the encoded form is damaged (base64 cut
// short, holding what base64 cannot, or going on after its padding), so the
// part can be left as it is.
template <class Chunk>
bool Decode(GMimePart* part, Chunk&& chunk) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return true;
  GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
  GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  bool decode = encoding == GMIME_CONTENT_ENCODING_BASE64 ||
                encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
  GMimeEncoding state;
  if (decode) g_mime_encoding_init_decode(&state, encoding);
  g_mime_stream_reset(raw);
  std::vector<char> in(kPiece), out;
  size_t base64_chars = 0;
  bool base64_bad = false, padded = false;
  // A bounded stream answers a read at its end with an error: eos first.
  while (!g_mime_stream_eos(raw)) {
    ssize_t n = g_mime_stream_read(raw, in.data(), in.size());
    if (n < 0) Fail(kErrPathFileAccess, "the message could not be read");
    if (n == 0) break;
    if (encoding == GMIME_CONTENT_ENCODING_BASE64) {
      for (ssize_t i = 0; i < n; ++i) {
        // The decoder stops at the first padding: data after it (pieces
        // encoded one by one and joined) would be lost.
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '=') {
          padded = true;
          ++base64_chars;
        } else if (g_ascii_isalnum(c) || c == '+' || c == '/') {
          ++base64_chars;
          if (padded) base64_bad = true;
        } else if (!g_ascii_isspace(c)) {
          base64_bad = true;
        }
      }
    }
    if (!decode) {
      chunk(in.data(), static_cast<size_t>(n));
      continue;
    }
    out.resize(g_mime_encoding_outlen(&state, static_cast<size_t>(n)));
    chunk(out.data(), g_mime_encoding_step(&state, in.data(), static_cast<size_t>(n), out.data()));
  }
  if (decode) {
    out.resize(g_mime_encoding_outlen(&state, 0) + 16);
    chunk(out.data(), g_mime_encoding_flush(&state, nullptr, 0, out.data()));
  }
  return !(base64_bad || base64_chars % 4 != 0);
}

// The decoded text of a small text part, in UTF-8; empty when larger.
std::string SmallText(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content || !GMIME_IS_TEXT_PART(part)) return {};
  gint64 length = g_mime_stream_length(g_mime_data_wrapper_get_stream(content));
  if (length < 0 || length > kTextLimit) return {};
  gchar* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
  if (!text) return {};
  std::string out(text);
  g_free(text);
  return out;
}

// Every "cid:" reference in an HTML text, as Content-IDs (URL escapes
// undone).
void CollectCids(const std::string& html, std::set<std::string>* cids) {
  for (size_t at = 0; (at = html.find("cid:", at)) != std::string::npos;) {
    at += 4;
    size_t end = html.find_first_of("\"'>) \t\r\n", at);
    std::string id = html.substr(at, end == std::string::npos ? std::string::npos : end - at);
    cids->insert(id);
    if (gchar* plain = g_uri_unescape_string(id.c_str(), nullptr)) {
      cids->insert(plain);
      g_free(plain);
    }
  }
}

class Message final : public MimeMessage {
 public:
  Message(const std::string& path, const std::string& folder) : path_(path) {
    InitMime();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      Fail(kErrFileNotFound, "cannot open the message: " + std::string(std::strerror(errno)));
    // The first line tells a message from anything else: it is a header
    // field. A leading mbox envelope line ("From sender date") is kept as it
    // is and the message read after it.
    char head[2000];
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    std::string_view first(head, n > 0 ? static_cast<size_t>(n) : 0);
    if (first.starts_with("From ") && first.find('\n') != std::string_view::npos) {
      envelope_ = std::string(first.substr(0, first.find('\n') + 1));
      first.remove_prefix(envelope_.size());
    }
    first = first.substr(0, first.find('\n'));
    crlf_ = !first.empty() && first.back() == '\r';
    size_t colon = first.find(':');
    bool field = colon != std::string_view::npos && colon > 0 &&
                 std::all_of(first.begin(), first.begin() + colon,
                             [](char c) { return c > ' ' && c < 127; });
    if (!field) {
      ::close(fd);
      Fail(kErrTypeMismatch, "not a mail message: its first line is not a header field");
    }
    GPtr<GMimeStream> stream(  // owns fd
        g_mime_stream_fs_new_with_bounds(fd, static_cast<gint64>(envelope_.size()), -1));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_persist_stream(parser.get(), TRUE);
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    message_.reset(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message_ || !g_mime_message_get_mime_part(message_.get()))
      Fail(kErrTypeMismatch, "not a mail message: it could not be read as MIME");
    input_ = std::move(stream);

    Walk(g_mime_message_get_mime_part(message_.get()), nullptr);
    if (sealed_) return;
    std::set<std::string> cids;
    for (GMimePart* html : html_) CollectCids(SmallText(html), &cids);
    for (const Candidate& c : candidates_) {
      const char* id = g_mime_object_get_content_id(GMIME_OBJECT(c.part));
      if (!c.disposed && id && cids.count(id)) continue;  // shown inside the HTML
      std::string file = folder + (folder.empty() || folder.back() == '/' ? "" : "/") +
                         std::to_string(attachments_.size() + 1);
      uint64_t size = 0;
      if (!Save(c.part, file, &size)) {
        notes_.push_back(
            "the attachment '" + c.name +
            "' is damaged (its base64 is cut short or goes on after its end) and goes on as it is");
        continue;
      }
      attachments_.push_back(MimeAttachment{FromUtf8(Leaf(c.name)), file, size});
      parts_.push_back(c);
    }
  }

  Text to() const override {
    GPtr<InternetAddressList> all(g_mime_message_get_all_recipients(message_.get()));
    if (!all) return {};
    gchar* text = internet_address_list_to_string(all.get(), nullptr, FALSE);
    Text out = FromUtf8(text ? text : "");
    g_free(text);
    return out;
  }
  Text subject() const override {
    const char* s = g_mime_message_get_subject(message_.get());
    return FromUtf8(s ? s : "");
  }
  Text body() const override { return FromUtf8(body_); }
  const std::vector<MimeAttachment>& attachments() const override { return attachments_; }
  bool sealed() const override { return sealed_; }
  const std::vector<std::string>& notes() const override { return notes_; }
  std::string no_zip_header() const override {
    const char* v = g_mime_object_get_header(GMIME_OBJECT(message_.get()), kNoZipHeader);
    if (!v) return {};
    gchar* copy = g_strstrip(g_strdup(v));
    std::string out(copy);
    g_free(copy);
    return out;
  }

  void Write(int fd, const std::vector<AttachmentData>& sent) const override {
    std::vector<bool> kept(parts_.size(), false);
    std::vector<const AttachmentData*> added;
    for (const AttachmentData& a : sent) {
      if (a.origin >= 0 && static_cast<size_t>(a.origin) < kept.size())
        kept[a.origin] = true;
      else
        added.push_back(&a);
    }
    if (added.empty() && std::all_of(kept.begin(), kept.end(), [](bool k) { return k; }))
      return WriteUnchanged(fd);
    GPtr<GMimeStream> out = SinkStream(fd);

    size_t next = 0;
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (kept[i]) continue;
      const Candidate& c = parts_[i];
      GMimeObject* old = GMIME_OBJECT(c.part);
      if (next < added.size()) {
        GPtr<GMimePart> fresh = AttachmentPart(*added[next++], crlf_, out.get());
        if (c.parent) {
          int at = g_mime_multipart_index_of(c.parent, old);
          GMimeObject* gone = g_mime_multipart_replace(c.parent, at, GMIME_OBJECT(fresh.get()));
          if (gone) g_object_unref(gone);
        } else {
          g_mime_message_set_mime_part(message_.get(), GMIME_OBJECT(fresh.get()));
        }
      } else if (c.parent) {
        g_mime_multipart_remove(c.parent, old);
      } else {
        // The whole message was the attachment, and it is gone: an empty text.
        GPtr<GMimeTextPart> empty(g_mime_text_part_new_with_subtype("plain"));
        g_mime_text_part_set_text(empty.get(), "");
        g_mime_message_set_mime_part(message_.get(), GMIME_OBJECT(empty.get()));
      }
    }
    if (next < added.size()) {
      GMimeObject* top = g_mime_message_get_mime_part(message_.get());
      GMimeMultipart* mixed = nullptr;
      if (GMIME_IS_MULTIPART(top) && IsType(top, "multipart", "mixed")) {
        mixed = GMIME_MULTIPART(top);
      } else {
        GPtr<GMimeMultipart> wrap(g_mime_multipart_new_with_subtype("mixed"));
        g_mime_multipart_add(wrap.get(), top);
        g_mime_message_set_mime_part(message_.get(), GMIME_OBJECT(wrap.get()));
        mixed = wrap.get();
      }
      for (; next < added.size(); ++next)
        g_mime_multipart_add(mixed,
                             GMIME_OBJECT(AttachmentPart(*added[next], crlf_, out.get()).get()));
    }
    while (g_mime_object_remove_header(GMIME_OBJECT(message_.get()), kNoZipHeader)) {
    }

    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(
        options, crlf_ ? GMIME_NEWLINE_FORMAT_DOS : GMIME_NEWLINE_FORMAT_UNIX);
    g_mime_format_options_set_param_encoding_method(options, GMIME_PARAM_ENCODING_METHOD_RFC2231);
    if (!envelope_.empty() &&
        g_mime_stream_write(out.get(), envelope_.data(), envelope_.size()) < 0)
      Fail(kErrPathFileAccess,
           std::string("the message could not be written: ") + std::strerror(errno ? errno : EIO));
    ssize_t written =
        g_mime_object_write_to_stream(GMIME_OBJECT(message_.get()), options, out.get());
    g_mime_format_options_free(options);
    if (written < 0 || g_mime_stream_flush(out.get()) != 0)
      Fail(kErrPathFileAccess,
           std::string("the message could not be written: ") + std::strerror(errno ? errno : EIO));
  }

  void WriteUnchanged(int fd) const override {
    FILE* in = std::fopen(path_.c_str(), "rbe");
    if (!in)
      Fail(kErrFileNotFound, "cannot open the message: " + std::string(std::strerror(errno)));
    std::string out;
    char* line = nullptr;
    size_t cap = 0;
    bool dropping = false;
    ssize_t n;
    // Header lines, the X-Nelvik field (and its folded lines) left out.
    while ((n = ::getline(&line, &cap, in)) > 0) {
      std::string_view l(line, static_cast<size_t>(n));
      bool blank = l == "\n" || l == "\r\n";
      bool folded = !blank && (l[0] == ' ' || l[0] == '\t');
      if (!folded) {
        size_t colon = l.find(':');
        std::string_view name = l.substr(0, colon == std::string_view::npos ? 0 : colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        dropping = !blank && EqualsAsciiNoCase(name, kNoZipHeader);
      }
      if (!dropping) out.append(l);
      if (out.size() >= kPiece) {
        WriteAll(fd, out.data(), out.size());
        out.clear();
      }
      if (blank) break;
    }
    std::free(line);
    WriteAll(fd, out.data(), out.size());
    std::vector<char> buf(kPiece);
    size_t got;
    while ((got = std::fread(buf.data(), 1, buf.size(), in)) > 0) WriteAll(fd, buf.data(), got);
    bool bad = std::ferror(in);
    std::fclose(in);
    if (bad) Fail(kErrPathFileAccess, "the message could not be read again");
  }

 private:
  struct Candidate {
    GMimePart* part;
    GMimeMultipart* parent;  // null: the message's own part
    std::string name;        // UTF-8, as the message gives it
    bool disposed;           // Content-Disposition: attachment
  };

  void Walk(GMimeObject* o, GMimeMultipart* parent) {
    if (IsSealed(o)) {
      sealed_ = true;
      return;
    }
    // An attached message stays a message: neither zipped nor looked into.
    // So do the other message types (a reference to a file elsewhere, a
    // delivery report, a piece of a split message): none is a file.
    if (GMIME_IS_MESSAGE_PART(o) || IsType(o, "message", "*")) return;
    if (GMIME_IS_MULTIPART(o)) {
      GMimeMultipart* mp = GMIME_MULTIPART(o);
      for (int i = 0; i < g_mime_multipart_get_count(mp); ++i)
        Walk(g_mime_multipart_get_part(mp, i), mp);
      return;
    }
    if (!GMIME_IS_PART(o)) return;
    GMimePart* part = GMIME_PART(o);
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(o);
    bool disposed = disposition && g_mime_content_disposition_is_attachment(disposition);
    const char* name = g_mime_part_get_filename(part);
    if (!name || !*name) {
      // No name: a body, or something no one can save under a name.
      if (!disposed && IsType(o, "text", "html")) html_.push_back(part);
      if (!disposed && body_.empty() && IsType(o, "text", "plain")) body_ = SmallText(part);
      return;
    }
    // A TNEF file is unpacked by the reader's client, which knows it by its
    // type and name: it goes as it is.
    if (IsType(o, "application", "ms-tnef") || IsType(o, "application", "vnd.ms-tnef") ||
        EqualsAsciiNoCase(Leaf(name), "winmail.dat"))
      return;
    // uuencoded content carries its own begin and end lines, which the
    // decoder does not look for: such a part (rare now) goes as it is
    // rather than risk its bytes.
    if (g_mime_part_get_content_encoding(part) == GMIME_CONTENT_ENCODING_UUENCODE) return;
    candidates_.push_back(Candidate{part, parent, name, disposed});
  }

  // Decodes the part into a new file. False (and no file) when damaged.
  static bool Save(GMimePart* part, const std::string& file, uint64_t* size) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      Fail(kErrPathFileAccess,
           "cannot save an attachment to '" + file + "': " + std::strerror(errno));
    bool ok;
    try {
      ok = Decode(part, [&](const char* data, size_t n) {
        WriteAll(fd, data, n);
        *size += n;
      });
    } catch (...) {
      ::close(fd);
      ::unlink(file.c_str());
      throw;
    }
    if (::close(fd) != 0) {
      int err = errno;
      ::unlink(file.c_str());
      Fail(kErrPathFileAccess,
           "cannot save an attachment to '" + file + "': " + std::strerror(err));
    }
    if (!ok) ::unlink(file.c_str());
    return ok;
  }

  std::string path_;
  std::string envelope_;  // an mbox "From " line before the message, with its line end
  bool crlf_ = false;
  bool sealed_ = false;
  GPtr<GMimeStream> input_;
  GPtr<GMimeMessage> message_;
  std::vector<GMimePart*> html_;
  std::string body_;
  std::vector<Candidate> candidates_;
  std::vector<Candidate> parts_;  // one per attachment
  std::vector<MimeAttachment> attachments_;
  std::vector<std::string> notes_;
};

}  // namespace
}  // namespace nelvik::simhost

// 0 with the message in *out; otherwise the error's number with its
// description. Nothing throws across it.
extern "C" int32_t NelvikReadMessage(const std::string* path, const std::string* folder,
                                     std::shared_ptr<nelvik::simhost::MimeMessage>* out,
                                     std::u16string* description) noexcept {
  return nelvik::simhost::EntryBoundary(
      description, [&] { *out = std::make_shared<nelvik::simhost::Message>(*path, *folder); });
}
