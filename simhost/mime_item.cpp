// Opening a message read from RFC 5322 bytes as a mail item in a compose
// window; the MIME work itself is in the module (mime_import.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/error.h"
#include "platform/library.h"
#include "simhost/held_file.h"
#include "simhost/mime_message.h"
#include "simhost/objects.h"
#include "simhost/outbox.h"

namespace nelvik::simhost {

using ReadFn = int32_t (*)(const std::string*, const std::string*, std::shared_ptr<MimeMessage>*,
                           std::u16string*);

std::shared_ptr<MimeMessage> ReadMimeMessage(const std::string& posix_path,
                                             const std::string& folder) {
  static auto read = reinterpret_cast<ReadFn>(MimeModuleEntry("NelvikReadMessage"));
  std::shared_ptr<MimeMessage> message;
  Text description;
  if (int32_t number = read(&posix_path, &folder, &message, &description))
    Raise(number, description);
  return message;
}

uint64_t AttachmentData::size() const {
  if (held) return held->size;
  if (file.empty()) return bytes.size();
  std::error_code ec;
  uintmax_t n = std::filesystem::file_size(file, ec);
  return ec ? 0 : n;
}

Window Client::OpenMessage(std::shared_ptr<MimeMessage> message) {
  if (!message) Raise(kErrInvalidArgument, u"No message to open");
  MailSpec spec;
  spec.to = message->to();
  spec.subject = message->subject();
  spec.body = message->body();
  auto item = state_->NewItem(host::olMail, spec);
  detail::ItemData* d = detail::ItemDataOf(item.get());
  const auto& parts = message->attachments();
  for (size_t i = 0; i < parts.size(); ++i) {
    AttachmentData a;
    a.name = parts[i].name;
    a.file = parts[i].file;
    a.origin = static_cast<int>(i);
    d->attachments->Append(std::move(a));
  }
  d->message = std::move(message);
  return OpenWindow(item.get());
}

namespace detail {

namespace {

[[noreturn]] void CannotSave(const Text& shown_to, int err) {
  Raise(kErrPathFileAccess,
        u"Cannot save the attachment to '" + shown_to + u"': " + FromUtf8(std::strerror(err)));
}

// Opens `to` for writing, made when missing and emptied only when it holds
// something: ext4 writes a file that was opened with O_TRUNC out to disk as
// soon as it is closed, which for the client's short-lived copies is
// needless work that a later sync then waits for. -1 with errno set.
int OpenToReplace(const std::string& to, mode_t mode) {
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || (st.st_size > 0 && ::ftruncate(fd, 0) != 0))) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Writes all `n` bytes of `data`: 0, or the error.
int WriteAll(int fd, const char* data, size_t n) {
  for (size_t done = 0; done < n;) {
    ssize_t w = ::write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return w < 0 ? errno : EIO;
    done += static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

void WriteContent(std::string_view bytes, const std::string& to, const Text& shown_to) {
  int fd = OpenToReplace(to, 0666);  // as a C++ stream makes it
  if (fd < 0) CannotSave(shown_to, errno);
  int err = WriteAll(fd, bytes.data(), bytes.size());
  if (::close(fd) != 0 && !err) err = errno;
  if (err) CannotSave(shown_to, err);
}

void CopyContent(const std::string& from, const std::string& to, const Text& shown_to) {
  auto fail = [&](int err) { CannotSave(shown_to, err); };
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(errno);
  int out = OpenToReplace(to, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    fail(err);
  }
  static constexpr size_t kPiece = 1 << 20;
  int err = 0;
  // In the kernel where it can (no copy through this process, a shared
  // extent on file systems that have them); by reading and writing where not.
  bool copied = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !copied &&
        (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
         errno == EBADF))
      break;  // not here: the loop below does it
    if (n < 0) err = errno;
    if (n <= 0) {
      copied = true;
      break;
    }
    copied = true;
  }
  std::unique_ptr<char[]> buf(copied ? nullptr : new char[kPiece]);
  while (!copied) {
    ssize_t n = ::read(in, buf.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    if ((err = WriteAll(out, buf.get(), static_cast<size_t>(n)))) break;
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = errno;
  if (err) fail(err);
}

#ifndef _WIN32
void SaveHeld(const HeldFile& held, const std::string& to, const Text& shown_to) {
  int out = OpenToReplace(to, 0600);
  if (out < 0) CannotSave(shown_to, errno);
  char* buf = HeldBuffer();
  HeldReader reader(held);
  int err = 0;
  bool changed = false;
  for (;;) {
    ssize_t n = reader.Next(buf, kHeldBuffer);
    if (n == HeldReader::kChanged) changed = true;
    if (n < 0 && !changed) err = errno;
    if (n <= 0) break;
    if ((err = WriteAll(out, buf, static_cast<size_t>(n)))) break;
  }
  if (::close(out) != 0 && !err) err = errno;
  if (changed) {
    // What was written is not the attachment: it is not left as though it were.
    ::unlink(to.c_str());
    Raise(kErrPathFileAccess,
          u"Cannot save the attachment to '" + shown_to + u"': " + FromUtf8(ChangedText(held)));
  }
  if (err) CannotSave(shown_to, err);
}
#endif

}  // namespace detail
}  // namespace nelvik::simhost
