// A message read and written back after a send, for each way the send can
// leave its attachments: kept, replaced, removed, more added than removed.
#include "simhost/mime_message.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/error.h"

namespace nelvik::simhost {
namespace {

namespace fs = std::filesystem;

// Each test works in a temporary directory of its own. Read puts the input there and opens it;
// Written sends the message to a second file and returns that file's bytes.
class MimeMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the name it made in place of the X's.
    char tmpl[] = "/tmp/nelvik-mime-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    root_ = tmpl;
    fs::create_directories(root_ / "parts");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<MimeMessage> Read(const std::string& input) {
    // Emptied on each call, so that files saved for an earlier case cannot be taken for this
    // one's.
    fs::remove_all(root_ / "parts");
    fs::create_directories(root_ / "parts");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before ReadMimeMessage opens it. The next Read overwrites in.eml, so a message has to
    // be written out before then.
    std::ofstream(root_ / "in.eml", std::ios::binary) << input;
    return ReadMimeMessage((root_ / "in.eml").string(), (root_ / "parts").string());
  }

  // What `message` writes with `sent`, a new multipart boundary shown as W.
  std::string Written(const MimeMessage& message, const std::vector<AttachmentData>& sent) {
    std::vector<AttachmentView> views(sent.begin(), sent.end());
    fs::path out = root_ / "out.eml";
    // Without O_TRUNC a short output would end in the tail of a longer one from the case before.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    message.Write(fd, views);
    ::close(fd);
    std::ostringstream s;
    s << std::ifstream(out, std::ios::binary).rdbuf();
    std::string written = s.str();
    // The 9 characters of the mark and the 24 after it become one W, so a delimiter line reads
    // --W. The loop ends because W does not contain the mark. A boundary of another length needs
    // another number here.
    for (size_t at; (at = written.find("=-nelvik-")) != std::string::npos;)
      written.replace(at, 9 + 24, "W");
    return written;
  }

  fs::path root_;
};

// An attachment the send left alone, known by its origin only: in kMixed 0 is a.pdf and 1 is
// b.pdf.
AttachmentData Kept(int origin) {
  AttachmentData a;
  a.origin = origin;
  return a;
}

AttachmentData New(const char* name, const char* bytes) {
  AttachmentData a;
  a.name = FromUtf8(name);
  a.bytes = bytes;
  return a;
}

// What is expected of a new part. No line end follows the base64, since the one before a delimiter
// line belongs to that delimiter; the cases add it.
std::string ZipPart(const std::string& name, const std::string& base64, const char* nl = "\n") {
  return "Content-Type: application/zip; name=\"" + name + "\"" + nl +
         "Content-Disposition: attachment; filename=\"" + name + "\"" + nl +
         "Content-Transfer-Encoding: base64" + nl + nl + base64;
}

const std::string kMixed =
    "From: a@example.com\nSubject: two\nX-Nelvik: zip\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"B\"\n\npreamble\n"
    "--B\nContent-Type: text/plain\n\nhi\n"
    "--B\nContent-Type: application/pdf; name=\"a.pdf\"\n\n%PDF a\n"
    "--B\nContent-Type: application/pdf; name=\"b.pdf\"\n\n%PDF b\n"
    "--B--\nepilogue\n";
// Stops after the text part; each case appends the rest it expects.
const std::string kMixedOut =  // kMixed as it leaves, X-Nelvik gone
    "From: a@example.com\nSubject: two\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"B\"\n\npreamble\n"
    "--B\nContent-Type: text/plain\n\nhi\n";

// Outputs are compared whole. With {Kept(1), New z.zip}, origin 0 is absent, so z.zip takes the
// place of a.pdf and comes before b.pdf although listed after it. Where the closing delimiter is
// missing, b.pdf runs to the end of the input with its last line end as content, so another is
// expected before the new --B.
TEST_F(MimeMessageTest, WhatTheSendLeftIsWrittenAroundTheMessagesOwnBytes) {
  // The message is itself the attachment, CRLF throughout.
  const std::string single =
      "From: a@example.com\r\nSubject: one\r\nContent-Type: application/pdf; name=\"s.pdf\"\r\n"
      "Content-ID: <s@x>\r\n\r\n%PDF s\r\n";
  // Has no multipart/mixed, so an added part wraps the whole: the Content-Type line moves into the
  // new multipart's first part, while From and MIME-Version stay on top.
  const std::string related =
      "From: a@example.com\nMIME-Version: 1.0\nContent-Type: multipart/related; boundary=\"R\"\n\n"
      "--R\nContent-Type: text/html\n\n<p>hi</p>\n"
      "--R\nContent-Type: application/pdf; name=\"r.pdf\"\n\n%PDF r\n--R--\n";
  struct Case {
    const char* what;
    // The temporary from kMixed.substr can be bound here, because one bound in the braces of an
    // aggregate lives as long as cases does.
    const std::string& input;
    std::vector<AttachmentData> sent;
    std::string output;
  } cases[] = {
      {"all kept",
       kMixed,
       {Kept(0), Kept(1)},
       kMixedOut + kMixed.substr(kMixed.find("--B\nContent-Type: application/pdf; name=\"a"))},
      {"one replaced in its place",
       kMixed,
       {Kept(1), New("z.zip", "zz")},
       kMixedOut + "--B\n" + ZipPart("z.zip", "eno=") +
           "\n--B\nContent-Type: application/pdf; name=\"b.pdf\"\n\n%PDF b\n--B--\nepilogue\n"},
      {"one removed, with its delimiter line",
       kMixed,
       {Kept(0)},
       kMixedOut +
           "--B\nContent-Type: application/pdf; name=\"a.pdf\"\n\n%PDF a\n--B--\nepilogue\n"},
      {"one more at the end of the multipart/mixed",
       kMixed,
       {Kept(0), Kept(1), New("x.zip", "xx")},
       kMixedOut +
           "--B\nContent-Type: application/pdf; name=\"a.pdf\"\n\n%PDF a\n"
           "--B\nContent-Type: application/pdf; name=\"b.pdf\"\n\n%PDF b\n"
           "--B\n" +
           ZipPart("x.zip", "eHg=") + "\n--B--\nepilogue\n"},
      {"one more where the closing delimiter is missing",
       kMixed.substr(0, kMixed.find("--B--")),
       {Kept(0), Kept(1), New("x.zip", "xx")},
       kMixedOut +
           "--B\nContent-Type: application/pdf; name=\"a.pdf\"\n\n%PDF a\n"
           "--B\nContent-Type: application/pdf; name=\"b.pdf\"\n\n%PDF b\n\n"
           "--B\n" +
           ZipPart("x.zip", "eHg=") + "\n--B--\n"},
      {"the message that is the attachment replaced",
       single,
       {New("z.zip", "zz")},
       "From: a@example.com\r\nSubject: one\r\nMIME-Version: 1.0\r\n" +
           ZipPart("z.zip", "eno=\r\n", "\r\n")},
      {"the message that is the attachment replaced, one more wrapped with it",
       single,
       {New("z.zip", "zz"), New("y.zip", "yy")},
       "From: a@example.com\r\nSubject: one\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=\"W\"\r\n\r\n--W\r\n" +
           ZipPart("z.zip", "eno=", "\r\n") + "\r\n--W\r\n" + ZipPart("y.zip", "eXk=", "\r\n") +
           "\r\n--W--\r\n"},
      {"the message that is the attachment removed",
       single,
       {},
       "From: a@example.com\r\nSubject: one\r\nMIME-Version: 1.0\r\n"
       "Content-Type: text/plain; charset=us-ascii\r\n\r\n"},
      {"one more and no multipart/mixed: one made around the message",
       related,
       {Kept(0), New("x.zip", "xx")},
       "From: a@example.com\nMIME-Version: 1.0\n"
       "Content-Type: multipart/mixed; boundary=\"W\"\n\n--W\n" +
           related.substr(related.find("Content-Type: multipart/related")) + "\n--W\n" +
           ZipPart("x.zip", "eHg=") + "\n--W--\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<MimeMessage> message = Read(c.input);
    EXPECT_EQ(c.output, Written(*message, c.sent));
  }
}

}  // namespace
}  // namespace nelvik::simhost
