// The MIME writer, a module of its own (libnelvik_mime.so) that the client
// loads at its first delivery: GMime and the GLib stack beneath it cost more
// to load than everything else a start of the nelvik command needs.
// (Before GLib's headers, whose TRUE and FALSE macros would clash.)
#include "simhost/outbox.h"

#include <gmime/gmime.h>

#include <memory>
#include <mutex>

#include "platform/error.h"

namespace nelvik::simhost {
namespace {

void InitMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

std::string ContentSubtype(const Text& name) {
  size_t dot = name.rfind(u'.');
  if (dot != Text::npos && EqualsNoCase(name.substr(dot), u".zip")) return "zip";
  return "octet-stream";
}

}  // namespace

static std::string Render(const OutgoingMessage& m) {
  InitMime();
  GPtr<GMimeMessage> message(g_mime_message_new(TRUE));
  std::string from = ToUtf8(m.from_address);
  g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, ToUtf8(m.from_name).c_str(),
                             from.c_str());

  std::string to = ToUtf8(m.to);
  for (char& c : to)
    if (c == ';') c = ',';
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
      GPtr<GMimePart> part(
          g_mime_part_new_with_type("application", ContentSubtype(a.name).c_str()));
      g_mime_part_set_filename(part.get(), ToUtf8(a.name).c_str());
      GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(a.bytes.data(), a.bytes.size()));
      GPtr<GMimeDataWrapper> content(
          g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
      g_mime_part_set_content(part.get(), content.get());
      g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
      g_mime_multipart_add(mixed.get(), GMIME_OBJECT(part.get()));
    }
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(mixed.get()));
  }

  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  g_mime_format_options_set_param_encoding_method(options, GMIME_PARAM_ENCODING_METHOD_RFC2231);
  GPtr<GMimeStream> out(g_mime_stream_mem_new());
  ssize_t written = g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), options, out.get());
  g_mime_format_options_free(options);
  if (written < 0) Raise(kErrPathFileAccess, u"The message could not be rendered");
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace nelvik::simhost

// The module's one entry. 0 on success with the message in *out; otherwise
// the error's number, with its description in *description. Nothing throws
// across it.
extern "C" int32_t NelvikRenderMessage(const nelvik::simhost::OutgoingMessage* message,
                                       std::string* out, std::u16string* description) noexcept {
  try {
    *out = nelvik::simhost::Render(*message);
    return 0;
  } catch (...) {
    nelvik::RuntimeError e = nelvik::CurrentError();
    try {
      *description = e.description();
    } catch (...) {
    }
    return e.number() != 0 ? e.number() : nelvik::kErrInvalidArgument;
  }
}
