#include "simhost/outbox.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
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

std::string RenderMessage(const OutgoingMessage& m) {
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

std::string WriteToOutbox(const std::string& outbox_dir, const OutgoingMessage& message) {
  std::string bytes = RenderMessage(message);
  std::string dir = outbox_dir.empty() || outbox_dir.back() == '/' ? outbox_dir : outbox_dir + "/";
  auto fail = [&](const std::string& what, int err) {
    Raise(kErrPathFileAccess, u"Cannot write the message to the outbox '" + FromUtf8(dir) + u"': " +
                                  FromUtf8(what) + u": " + FromUtf8(std::strerror(err)));
  };
  // Written under a temporary name, then linked to a name that must be new,
  // so a reader never sees half a message and no message replaces another.
  static std::atomic<unsigned> counter{0};
  std::string tmp =
      dir + ".sending-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail("create", errno);
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      fail("write", err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail("write", err);
  }
  char stamp[32];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  for (int n = 1;; ++n) {
    std::string path = dir + stamp + "-" + std::to_string(n) + ".eml";
    if (::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return path;
    }
    if (errno != EEXIST) {
      int err = errno;
      ::unlink(tmp.c_str());
      fail("link", err);
    }
  }
}

}  // namespace nelvik::simhost
