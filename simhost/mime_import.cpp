// The MIME reader (in libnelvik_mime.so): a message read from a file, its
// attachments saved to files, and the message written back after the send.
//
// Where each part lies is found by the boundary scan (mime_scan.h); what each
// part is, by GMime from the part's header. The message is written back as
// its own bytes, only the parts that change replaced: every header line, line
// end and byte between boundaries of the rest stays as it came.
// clang-format off
// Before GLib's headers, whose TRUE and FALSE macros would clash.
#include "simhost/mime_message.h"
// clang-format on

#include <fcntl.h>
#include <sys/stat.h>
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
#include "simhost/mime_scan.h"

namespace nelvik::simhost {
namespace {

// Content is read this much at a time. Text is looked through in pieces of
// this size, so that no part of any size is held whole.
constexpr size_t kPiece = 1 << 16;
constexpr size_t kCopyPiece = 1 << 20;
// The item's body is the first plain text part up to this size.
constexpr uint64_t kTextLimit = 8 << 20;

[[noreturn]] void Fail(int32_t number, const std::string& what) {
  Raise(number, FromUtf8(what));
}

std::string ErrnoText() {
  return std::strerror(errno ? errno : EIO);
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

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

// The name after its last separator, the way mail programs save a file.
std::string Leaf(const std::string& name) {
  size_t cut = name.find_last_of("/\\");
  if (cut == std::string::npos || cut + 1 == name.size()) return name;
  return name.substr(cut + 1);
}

// ---- Header lines ----------------------------------------------------------

// Calls `f(name, bytes)` for each field of a header, its bytes with its
// folded lines as they are in the input. A line that is no field (no colon)
// stands alone, with an empty name.
template <class F>
void ForEachField(std::string_view header, F&& f) {
  std::string_view name, field;
  while (!header.empty()) {
    size_t cut = header.find('\n');
    size_t size = cut == std::string_view::npos ? header.size() : cut + 1;
    std::string_view line = header.substr(0, size);
    header.remove_prefix(size);
    if (!field.empty() && (line[0] == ' ' || line[0] == '\t')) {
      field = std::string_view(field.data(), field.size() + size);
      continue;
    }
    if (!field.empty()) f(name, field);
    size_t colon = line.find(':');
    name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    field = line;
  }
  if (!field.empty()) f(name, field);
}

bool IsContentField(std::string_view name) {
  return name.size() >= 8 && EqualsAsciiNoCase(name.substr(0, 8), "Content-");
}

// The header's bytes without the X-Nelvik field: with all its other fields,
// without its Content- fields, or with only those.
enum class ContentFields { kAll, kWithout, kOnly };
std::string Header(std::string_view header, ContentFields which) {
  std::string out;
  ForEachField(header, [&](std::string_view name, std::string_view bytes) {
    bool content = IsContentField(name);
    if (EqualsAsciiNoCase(name, kNoZipHeader) || (which == ContentFields::kWithout && content) ||
        (which == ContentFields::kOnly && !content))
      return;
    out.append(bytes);
  });
  return out;
}

bool HasField(std::string_view header, std::string_view name) {
  bool found = false;
  ForEachField(header, [&](std::string_view n, std::string_view) {
    found = found || EqualsAsciiNoCase(n, name);
  });
  return found;
}

// Reads the headers the scan finds with GMime, one parser for all of them.
// GMime is handed only the fields whose meaning is read (what a part is;
// for the message also its recipients, subject and X-Nelvik): what it makes
// of a field takes many times the field's bytes.
class HeaderParser {
 public:
  HeaderParser() : parser_(g_mime_parser_new()) {}

  // A parser at the start of those fields of `header` (NUL bytes, which
  // GMime's header values cannot hold, made blanks), valid until the next
  // Start.
  GMimeParser* Start(std::string_view header, bool message) {
    text_.clear();
    ForEachField(header, [&](std::string_view name, std::string_view bytes) {
      if (IsContentField(name) ||
          (message && (EqualsAsciiNoCase(name, "To") || EqualsAsciiNoCase(name, "Cc") ||
                       EqualsAsciiNoCase(name, "Bcc") || EqualsAsciiNoCase(name, "Subject") ||
                       EqualsAsciiNoCase(name, kNoZipHeader))))
        text_.append(bytes);
    });
    std::replace(text_.begin(), text_.end(), '\0', ' ');
    std::string_view end = header.ends_with("\r\n") ? "\r\n" : "\n";
    if (!text_.empty() && text_.back() != '\n') text_ += end;
    text_ += end;
    GPtr<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
    array_.data = reinterpret_cast<guint8*>(text_.data());
    array_.len = static_cast<guint>(text_.size());
    g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(stream.get()), &array_);
    g_mime_parser_init_with_stream(parser_.get(), stream.get());
    return parser_.get();
  }

 private:
  GPtr<GMimeParser> parser_;
  std::string text_;
  GByteArray array_{};  // not owned by the stream: text_'s bytes
};

// ---- Content ---------------------------------------------------------------

// Reads [from, to) of `fd`, `chunk` called with each piece decoded from
// `encoding`. False when the encoded form is damaged (base64 cut short,
// holding what base64 cannot, or going on after its padding), so the part can
// be left as it is.
template <class Chunk>
bool Decode(int fd, uint64_t from, uint64_t to, GMimeContentEncoding encoding, Chunk&& chunk) {
  bool decode = encoding == GMIME_CONTENT_ENCODING_BASE64 ||
                encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
  GMimeEncoding state;
  if (decode) g_mime_encoding_init_decode(&state, encoding);
  std::vector<char> in(static_cast<size_t>(std::min<uint64_t>(kPiece, to - std::min(from, to)))),
      out;
  size_t base64_chars = 0;
  bool base64_bad = false, padded = false;
  for (uint64_t at = from; at < to;) {
    ssize_t n = ::pread(fd, in.data(), static_cast<size_t>(std::min<uint64_t>(kPiece, to - at)),
                        static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail(kErrPathFileAccess, "the message could not be read: " + ErrnoText());
    at += static_cast<uint64_t>(n);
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

// A text part's content, decoded and in UTF-8 (as it is when its charset is
// unknown), handed to `chunk` a piece at a time.
template <class Chunk>
void DecodeText(int fd, uint64_t from, uint64_t to, GMimeContentEncoding encoding,
                const std::string& charset, Chunk&& chunk) {
  GPtr<GMimeFilter> convert;
  if (!charset.empty() && !EqualsAsciiNoCase(charset, "utf-8") &&
      !EqualsAsciiNoCase(charset, "us-ascii"))
    convert.reset(g_mime_filter_charset_new(charset.c_str(), "UTF-8"));
  auto text = [&](const char* data, size_t n) {
    if (!convert) return chunk(data, n);
    char* out = nullptr;
    size_t out_len = 0, out_prespace = 0;
    g_mime_filter_filter(convert.get(), const_cast<char*>(data), n, 0, &out, &out_len,
                         &out_prespace);
    chunk(out, out_len);
  };
  Decode(fd, from, to, encoding, text);
  if (convert) {
    char none = 0, *out = nullptr;
    size_t out_len = 0, out_prespace = 0;
    g_mime_filter_complete(convert.get(), &none, 0, 0, &out, &out_len, &out_prespace);
    chunk(out, out_len);
  }
}

// Collects every "cid:" reference (the scheme in any case) of an HTML text
// handed over in pieces, as lower-case Content-IDs, URL escapes undone too.
class CidFinder {
 public:
  explicit CidFinder(std::set<std::string>* cids) : cids_(cids) {}
  void Add(const char* data, size_t n) {
    pending_.append(data, n);
    Scan(false);
  }
  void Finish() { Scan(true); }

 private:
  static constexpr size_t kLongest = 998;  // a reference longer than a line is cut there

  void Scan(bool last) {
    size_t at = 0;
    for (;;) {
      size_t hit = Find(at);
      if (hit == std::string::npos) break;
      size_t start = hit + 4;
      size_t end = pending_.find_first_of("\"'>) \t\r\n", start);
      if (end == std::string::npos) {
        if (!last && pending_.size() - start < kLongest) {
          pending_.erase(0, hit);  // the rest comes with the next piece
          return;
        }
        end = std::min(pending_.size(), start + kLongest);
      }
      Insert(pending_.substr(start, end - start));
      at = end;
    }
    // A "cid:" cut between two pieces.
    pending_.erase(0, std::max(at, pending_.size() - std::min<size_t>(pending_.size(), 3)));
  }

  size_t Find(size_t from) const {
    for (size_t i = from; i + 4 <= pending_.size(); ++i)
      if (g_ascii_strncasecmp(pending_.data() + i, "cid:", 4) == 0) return i;
    return std::string::npos;
  }

  void Insert(const std::string& id) {
    cids_->insert(AsciiLower(id));
    if (gchar* plain = g_uri_unescape_string(id.c_str(), nullptr)) {
      cids_->insert(AsciiLower(plain));
      g_free(plain);
    }
  }

  std::set<std::string>* cids_;
  std::string pending_;
};

// ---- Writing ---------------------------------------------------------------

// The message as it leaves: bytes of the input copied, new parts written.
class Output {
 public:
  Output(int in, int out, bool crlf) : in_(in), sink_(SinkStream(out)), crlf_(crlf) {}

  const char* nl() const { return crlf_ ? "\r\n" : "\n"; }

  void Write(std::string_view bytes) {
    if (!bytes.empty() && g_mime_stream_write(sink_.get(), bytes.data(), bytes.size()) < 0)
      Failed();
  }

  // [from, to) of the input as it is.
  void Copy(uint64_t from, uint64_t to) {
    if (from >= to) return;
    if (buf_.empty()) buf_.resize(kCopyPiece);
    while (from < to) {
      ssize_t n =
          ::pread(in_, buf_.data(), static_cast<size_t>(std::min<uint64_t>(kCopyPiece, to - from)),
                  static_cast<off_t>(from));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail(kErrPathFileAccess, "the message could not be read again: " + ErrnoText());
      Write(std::string_view(buf_.data(), static_cast<size_t>(n)));
      from += static_cast<uint64_t>(n);
    }
  }

  // A new attachment part, its header and its content in base64, its last
  // line ended only when `last_line_end`.
  void Part(const AttachmentData& a, bool last_line_end) {
    std::string name = ToUtf8(a.name);
    std::string subtype = ContentSubtype(a.name);
    Write("Content-Type:" + Lines(TypeHeader("application/" + subtype, name)));
    Write("Content-Disposition:" + Lines(DispositionHeader(name)));
    Write(std::string("Content-Transfer-Encoding: base64") + nl() + nl());
    int fd = OpenContent(a);
    int written = WriteBase64(fd, a.held.get(), &a.bytes, crlf_, last_line_end, sink_.get());
    int err = errno;
    if (fd >= 0) ::close(fd);
    errno = err;
    if (written < 0) Failed();
  }

  void Flush() {
    if (g_mime_stream_flush(sink_.get()) != 0) Failed();
  }

 private:
  // A header value in GMime's raw form (lines joined by "\n") with the
  // message's line ends.
  std::string Lines(const std::string& raw) const {
    if (!crlf_) return raw;
    std::string out;
    for (char c : raw) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  }

  [[noreturn]] void Failed() const {
    std::string why = SinkFailure(sink_.get());
    Fail(kErrPathFileAccess,
         "the message could not be written: " + (why.empty() ? ErrnoText() : why));
  }

  int in_;
  GPtr<GMimeStream> sink_;
  bool crlf_;
  std::vector<char> buf_;
};

std::string NewBoundary() {
  char b[40];
  std::snprintf(b, sizeof b, "=-nelvik-%08x%08x%08x", g_random_int(), g_random_int(),
                g_random_int());
  return b;
}

// ---- The message -----------------------------------------------------------

class Message final : public MimeMessage {
 public:
  Message(const std::string& path, const std::string& folder) {
    InitMime();
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
      Fail(kErrFileNotFound, "cannot open the message: " + std::string(std::strerror(errno)));
    try {
      Read(folder);
    } catch (...) {
      ::close(fd_);
      throw;
    }
  }
  ~Message() override { ::close(fd_); }

  Text to() const override { return FromUtf8(to_); }
  Text subject() const override { return FromUtf8(subject_); }
  Text body() const override { return FromUtf8(body_); }
  const std::vector<MimeAttachment>& attachments() const override { return attachments_; }
  bool sealed() const override { return sealed_; }
  const std::vector<std::string>& notes() const override { return notes_; }
  std::string no_zip_header() const override { return no_zip_; }

  void Write(int fd, const std::vector<AttachmentView>& sent) const override {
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

    // Each attachment removed is replaced by the next new one, or goes.
    struct Edit {
      const Entity* entity;
      const AttachmentData* with;  // null: removed
    };
    std::vector<Edit> edits;
    size_t next = 0;
    for (size_t i = 0; i < parts_.size(); ++i)
      if (!kept[i])
        edits.push_back(
            {&entities_[parts_[i].entity], next < added.size() ? added[next++] : nullptr});
    std::vector<const AttachmentData*> leftover(added.begin() + static_cast<long>(next),
                                                added.end());

    const Entity& top = entities_[0];
    bool top_edited = !edits.empty() && edits.front().entity == &top;
    // New ones left over go at the end of the message's multipart/mixed,
    // made around what the message holds when it has none.
    bool wrap = !leftover.empty() && top_mixed_.empty();
    Output out(fd_, fd, crlf_);
    out.Write(envelope_);
    std::string header = ReadHeader(top);
    if (!wrap && !top_edited) {
      out.Write(Header(header, ContentFields::kAll));
      CopyBody(out, top.separator, edits, leftover);
      return out.Flush();
    }
    // The message's own Content- fields are written anew: they mean
    // something only under a MIME-Version.
    out.Write(Header(header, ContentFields::kWithout));
    if (!HasField(header, "MIME-Version")) out.Write(std::string("MIME-Version: 1.0") + out.nl());
    std::string boundary;
    if (wrap) {
      boundary = NewBoundary();
      out.Write("Content-Type: multipart/mixed; boundary=\"" + boundary + "\"" + out.nl() +
                out.nl() + "--" + boundary + out.nl());
    }
    if (top_edited && edits.front().with) {
      out.Part(*edits.front().with, !wrap);
    } else if (top_edited) {
      // The whole message was the attachment, and it is gone: an empty text.
      out.Write(std::string("Content-Type: text/plain; charset=us-ascii") + out.nl() + out.nl());
    } else {
      out.Write(Header(header, ContentFields::kOnly));
      CopyBody(out, top.separator, edits, {});
    }
    if (wrap) {
      for (const AttachmentData* a : leftover) {
        out.Write(out.nl() + ("--" + boundary) + out.nl());
        out.Part(*a, false);
      }
      out.Write(out.nl() + ("--" + boundary + "--") + out.nl());
    }
    out.Flush();
  }

  void WriteUnchanged(int fd) const override {
    Output out(fd_, fd, crlf_);
    out.Write(envelope_);
    out.Write(Header(ReadHeader(entities_[0]), ContentFields::kAll));
    out.Copy(entities_[0].separator, size_);
    out.Flush();
  }

 private:
  struct Candidate {
    size_t entity;
    std::string name;        // UTF-8, as the message gives it
    std::string content_id;  // lower case
    bool disposed;           // Content-Disposition: attachment
    GMimeContentEncoding encoding;
  };
  struct TextPart {
    size_t entity;
    bool html;
    GMimeContentEncoding encoding;
    std::string charset;
  };

  void Read(const std::string& folder) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
      Fail(kErrPathFileAccess, "cannot read the message: " + std::string(std::strerror(errno)));
    size_ = static_cast<uint64_t>(st.st_size);
    // The first line tells a message from anything else: it is a header
    // field. A leading mbox envelope line ("From sender date") is kept as it
    // is and the message read after it.
    char head[2000];
    ssize_t n = ::pread(fd_, head, sizeof head, 0);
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
    if (!field) Fail(kErrTypeMismatch, "not a mail message: its first line is not a header field");
    if (::lseek(fd_, static_cast<off_t>(envelope_.size()), SEEK_SET) < 0)
      Fail(kErrPathFileAccess, "cannot read the message: " + std::string(std::strerror(errno)));

    ScanEntities(
        fd_, envelope_.size(),
        [this](size_t entity, std::string_view header) { return ReadPart(entity, header); },
        &entities_);
    if (sealed_) return;

    std::set<std::string> cids;
    for (const TextPart& t : texts_) {
      const Entity& e = entities_[t.entity];
      if (t.html) {
        CidFinder finder(&cids);
        DecodeText(fd_, e.body, e.content_end(), t.encoding, t.charset,
                   [&](const char* data, size_t size) { finder.Add(data, size); });
        finder.Finish();
      } else if (body_.empty() && e.content_end() - e.body <= kTextLimit) {
        DecodeText(fd_, e.body, e.content_end(), t.encoding, t.charset,
                   [&](const char* data, size_t size) { body_.append(data, size); });
      }
    }
    for (const Candidate& c : candidates_) {
      if (!c.disposed && !c.content_id.empty() && cids.count(c.content_id))
        continue;  // shown inside the HTML
      std::string file = folder + (folder.empty() || folder.back() == '/' ? "" : "/") +
                         std::to_string(attachments_.size() + 1);
      uint64_t size = 0;
      if (!Save(c, file, &size)) {
        notes_.push_back(
            "the attachment '" + c.name +
            "' is damaged (its base64 is cut short or goes on after its end) and goes on as it is");
        continue;
      }
      attachments_.push_back(MimeAttachment{FromUtf8(Leaf(c.name)), file, size});
      parts_.push_back(c);
    }
  }

  // What one entity is, from its header: see ScanEntities.
  HeaderVerdict ReadPart(size_t entity, std::string_view header) {
    GMimeParser* parser = headers_.Start(header, entity == 0);
    GPtr<GMimeObject> part;
    GPtr<GMimeMessage> message;
    GMimeObject* o = nullptr;
    if (entity == 0) {
      g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
      message.reset(g_mime_parser_construct_message(parser, nullptr));
      if (!message || !(o = g_mime_message_get_mime_part(message.get())))
        Fail(kErrTypeMismatch, "not a mail message: it could not be read as MIME");
      ReadMessageHeader(message.get());
    } else {
      part.reset(g_mime_parser_construct_part(parser, nullptr));
      if (!(o = part.get())) return {};
    }
    if (IsSealed(o)) {
      sealed_ = true;
      return {.boundary = {}, .stop = true};
    }
    // An attached message stays a message: neither zipped nor looked into.
    // So do the other message types (a reference to a file elsewhere, a
    // delivery report, a piece of a split message): none is a file.
    if (IsType(o, "message", "*")) return {};
    if (IsType(o, "multipart", "*")) {
      const char* boundary = g_mime_object_get_content_type_parameter(o, "boundary");
      if (entity == 0 && boundary && IsType(o, "multipart", "mixed")) top_mixed_ = boundary;
      return {.boundary = boundary ? boundary : "", .stop = false};
    }
    if (!GMIME_IS_PART(o)) return {};
    GMimePart* p = GMIME_PART(o);
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(o);
    bool disposed = disposition && g_mime_content_disposition_is_attachment(disposition);
    GMimeContentEncoding encoding = g_mime_part_get_content_encoding(p);
    const char* name = g_mime_part_get_filename(p);
    if (!name || !*name) {
      // No name: a body, or something no one can save under a name.
      bool html = IsType(o, "text", "html");
      if (!disposed && (html || IsType(o, "text", "plain"))) {
        const char* charset = g_mime_object_get_content_type_parameter(o, "charset");
        texts_.push_back(TextPart{entity, html, encoding, charset ? charset : ""});
      }
      return {};
    }
    // A TNEF file is unpacked by the reader's client, which knows it by its
    // type and name: it goes as it is.
    if (IsType(o, "application", "ms-tnef") || IsType(o, "application", "vnd.ms-tnef") ||
        EqualsAsciiNoCase(Leaf(name), "winmail.dat"))
      return {};
    // uuencoded content carries its own begin and end lines, which the
    // decoder does not look for: such a part (rare now) goes as it is
    // rather than risk its bytes.
    if (encoding == GMIME_CONTENT_ENCODING_UUENCODE) return {};
    const char* id = g_mime_object_get_content_id(o);
    candidates_.push_back(Candidate{entity, name, AsciiLower(id ? id : ""), disposed, encoding});
    return {};
  }

  void ReadMessageHeader(GMimeMessage* message) {
    if (GPtr<InternetAddressList> all{g_mime_message_get_all_recipients(message)}) {
      gchar* text = internet_address_list_to_string(all.get(), nullptr, FALSE);
      to_ = text ? text : "";
      g_free(text);
    }
    const char* s = g_mime_message_get_subject(message);
    subject_ = s ? s : "";
    if (const char* v = g_mime_object_get_header(GMIME_OBJECT(message), kNoZipHeader)) {
      gchar* copy = g_strstrip(g_strdup(v));
      no_zip_ = copy;
      g_free(copy);
    }
  }

  // An entity's header bytes, its blank line left out.
  std::string ReadHeader(const Entity& e) const {
    std::string out(e.separator - e.begin, '\0');
    for (size_t done = 0; done < out.size();) {
      ssize_t n =
          ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(e.begin + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Fail(kErrPathFileAccess, "the message could not be read again: " + ErrnoText());
      done += static_cast<size_t>(n);
    }
    return out;
  }

  // The input from `from` to its end with the edits made; the new parts
  // left over added at the end of the message's multipart/mixed.
  template <class Edits>
  void CopyBody(Output& out, uint64_t from, const Edits& edits,
                const std::vector<const AttachmentData*>& leftover) const {
    const Entity& top = entities_[0];
    uint64_t at = from;
    for (const auto& edit : edits) {
      const Entity& e = *edit.entity;
      if (&e == &top) continue;
      if (edit.with) {
        out.Copy(at, e.begin);
        out.Part(*edit.with, false);
        // Its line end was the next delimiter's, or there was none.
        if (e.end == e.next) out.Write(out.nl());
        at = e.end;
      } else {
        out.Copy(at, e.open);  // its delimiter line goes with it
        at = e.next;
      }
    }
    if (leftover.empty()) return out.Copy(at, size_);
    std::string delimiter = "--" + top_mixed_;
    if (top.close != kNowhere) {
      out.Copy(at, top.close);
      for (const AttachmentData* a : leftover) {
        out.Write(delimiter + out.nl());
        out.Part(*a, false);
        out.Write(out.nl());
      }
      return out.Copy(top.close, size_);
    }
    // No closing delimiter: the new parts and one go at the end.
    out.Copy(at, size_);
    for (const AttachmentData* a : leftover) {
      out.Write(out.nl() + delimiter + out.nl());
      out.Part(*a, false);
    }
    out.Write(out.nl() + delimiter + "--" + out.nl());
  }

  // Decodes the candidate into a new file. False (and no file) when damaged.
  bool Save(const Candidate& c, const std::string& file, uint64_t* size) const {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      Fail(kErrPathFileAccess,
           "cannot save an attachment to '" + file + "': " + std::strerror(errno));
    const Entity& e = entities_[c.entity];
    bool ok;
    try {
      ok = Decode(fd_, e.body, e.content_end(), c.encoding, [&](const char* data, size_t n) {
        for (size_t done = 0; done < n;) {
          ssize_t w = ::write(fd, data + done, n - done);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0)
            Fail(kErrPathFileAccess, "cannot save an attachment to '" + file + "': " + ErrnoText());
          done += static_cast<size_t>(w);
        }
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

  int fd_ = -1;
  uint64_t size_ = 0;
  HeaderParser headers_;
  std::string envelope_;  // an mbox "From " line before the message, with its line end
  bool crlf_ = false;
  bool sealed_ = false;
  std::string top_mixed_;  // the boundary of the message, when it is a multipart/mixed
  std::string to_, subject_, no_zip_, body_;
  std::vector<Entity> entities_;
  std::vector<TextPart> texts_;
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
