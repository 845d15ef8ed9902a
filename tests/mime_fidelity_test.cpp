// nelvik filter keeps every byte of a message that is not a zipped
// attachment: real messages nobody here wrote (the test data of two mail
// libraries), small messages that show one fault each, inline pictures,
// multiparts of any depth, and headers past what is read. mime_fidelity.py
// says what is checked.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/cli_support.h"

namespace {

namespace fs = std::filesystem;

using nelvik::testing::Outcome;
using nelvik::testing::Quote;
using nelvik::testing::ReadFile;
using nelvik::testing::Shell;
using nelvik::testing::SortedLines;
using nelvik::testing::WriteFile;

// Messages of the test data Debian ships with Python and with a Go MIME
// library (scripts/deps.sh installs both).
constexpr char kPythonMessages[] = "/usr/lib/python3.11/test/test_email/data";
constexpr char kGoMessages[] = "/usr/share/gocode/src/github.com/jhillyerd/enmime/testdata";

class MimeFidelityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    nelvik_ = std::string(std::getenv("NELVIK_BIN")) + "/nelvik";
    source_ = std::getenv("NELVIK_SOURCE");
    char tmpl[] = "/tmp/nelvik-fidelity-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    root_ = tmpl;
    for (const char* d : {"tmp", "config", "home", "work", "messages"})
      fs::create_directories(root_ / d);
    ASSERT_EQ(0, Nelvik("install").exit_code);
    // Every attachment is zipped, whatever its extension.
    ASSERT_EQ(0, Nelvik("settings --ignore ''").exit_code);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Env() const {
    return "env -u NELVIK_PROFILE -u NELVIK_ARCHIVER -u NELVIK_HANDED_OVER NELVIK_REGISTRY=" +
           Quote((root_ / "registry.db").string()) +
           " XDG_CONFIG_HOME=" + Quote((root_ / "config").string()) +
           " TMPDIR=" + Quote((root_ / "tmp").string()) +
           " HOME=" + Quote((root_ / "home").string()) + " ";
  }
  Outcome Nelvik(const std::string& args) { return Shell(Env() + Quote(nelvik_) + " " + args); }

  // mime_fidelity.py over the files the globs name: file name -> verdict.
  std::map<std::string, std::string> Check(const std::vector<std::string>& globs) {
    std::string command = Env() + "python3 " +
                          Quote((source_ / "tests/mime_fidelity.py").string()) + " " +
                          Quote(nelvik_) + " " + Quote((root_ / "work").string());
    for (const std::string& g : globs) command += " " + Quote(g);
    Outcome run = Shell(command);
    EXPECT_EQ(0, run.exit_code) << run.output;
    std::map<std::string, std::string> verdicts;
    for (const std::string& line : SortedLines(run.output)) {
      size_t tab = line.find('\t');
      verdicts[line.substr(0, tab)] = tab == std::string::npos ? line : line.substr(tab + 1);
    }
    return verdicts;
  }

  // Writes each message into messages/ and checks all it holds.
  void ExpectKept(const std::vector<std::pair<std::string, std::string>>& messages) {
    for (const auto& [name, bytes] : messages) WriteFile(root_ / "messages" / name, bytes);
    std::map<std::string, std::string> verdicts = Check({(root_ / "messages/*").string()});
    size_t files = std::distance(fs::directory_iterator(root_ / "messages"), {});
    EXPECT_EQ(files, verdicts.size());
    for (const auto& [name, verdict] : verdicts) EXPECT_EQ("ok", verdict) << name;
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  }

  // nelvik filter from in.eml (holding `input`) to out.eml.
  Outcome Filter(const std::string& input, const std::string& wrap = "") {
    WriteFile(root_ / "in.eml", input);
    fs::remove(root_ / "out.eml");
    return Shell(Env() + wrap + Quote(nelvik_) + " filter --in " +
                 Quote((root_ / "in.eml").string()) + " --out " +
                 Quote((root_ / "out.eml").string()));
  }

  std::string nelvik_;
  fs::path source_;
  fs::path root_;
};

// Every message of both folders, through the same check. What is not "ok"
// is here, with the reason.
TEST_F(MimeFidelityTest, MessagesNobodyHereWroteKeepTheirBytes) {
  ASSERT_TRUE(fs::is_directory(kPythonMessages)) << "run scripts/deps.sh";
  ASSERT_TRUE(fs::is_directory(kGoMessages)) << "run scripts/deps.sh";
  const std::string refused =
      "refused: nelvik filter: the message cannot be read: not a mail message: its first line "
      "is not a header field; nothing was sent";
  const std::map<std::string, std::string> expected = {
      {"data/msg_19.txt", refused},                   // a body without any header
      {"mail/erroneous.raw", refused},                // no message at all
      {"low-quality/bad-header-start.raw", refused},  // its first line begins with a blank
      // A part's header holds a line without a colon (its name= parameter,
      // not folded): Python's parser ends the header there, so to it the
      // part has no file name, while GMime reads past that line to the
      // Content-Disposition and so the part is an attachment, zipped.
      {"low-quality/bad-header-wrap.raw",
       "a part that is no attachment changed: b'Content-Transfer-Encoding: base64\\n"
       "Content-Type: application/x-zip-compressed; x-unix-mode=0600;\\n"
       "name=\"7DDA4_foo_9E5D72.zip\"\\nContent-Disposition: attachment; fil'"},
  };
  std::map<std::string, std::string> verdicts =
      Check({std::string(kPythonMessages) + "/msg_*.txt", std::string(kGoMessages) + "/*/*.raw"});
  EXPECT_GE(verdicts.size(), 120u);
  for (const auto& [name, verdict] : verdicts) {
    auto it = expected.find(name);
    EXPECT_EQ(it == expected.end() ? "ok" : it->second, verdict) << name;
  }
  for (const auto& [name, verdict] : expected) EXPECT_TRUE(verdicts.count(name)) << name;
  EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
}

std::string Message(const std::string& header, const std::string& body, const char* nl = "\n") {
  return "From: a@example.com" + std::string(nl) + "To: b@example.com" + nl + header + nl + body;
}

// Each message holds an attachment, so that it is written anew, and one
// thing that must come out as it went in.
TEST_F(MimeFidelityTest, HeadersLineEndsAndTheBytesBetweenBoundariesStay) {
  const std::string mixed = "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n";
  const std::string pdf =
      "--B\nContent-Type: application/pdf; name=\"a.pdf\"\n"
      "Content-Disposition: attachment; filename=\"a.pdf\"\n\n%PDF-1.4 a\n";
  const std::string text = "--B\nContent-Type: text/plain\n\nhello\n";
  const std::string alternative =
      "--B\nContent-Type: multipart/alternative; boundary=\"A\"\n\n"
      "--A\nContent-Type: text/plain\n\nhi\n--A\nContent-Type: text/html\n\n<p>hi</p>\n--A--\n";
  ExpectKept({
      {"nul-in-headers.eml",
       Message(std::string("Subject: t\0x\n", 12) + mixed + std::string("X-Odd: a\0\0b\n", 12),
               text + pdf + "--B--\n")},
      {"lines-without-a-colon.eml",
       Message(mixed + "this line has no colon\n",
               "--B\nContent-Type: text/plain\nneither has this one\n\nhello\n" + pdf + "--B--\n")},
      {"crlf-part-in-lf-message.eml",  // what mutt does with an .ics file
       Message(mixed,
               "--B\r\nContent-Type: text/calendar; method=REQUEST\r\n\r\nBEGIN:VCALENDAR\r\n"
               "END:VCALENDAR\r\n" +
                   pdf + "--B--\n")},
      {"lf-part-in-crlf-message.eml",
       Message("MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n",
               "--B\r\nContent-Type: text/plain\r\n\r\nline one\nline two\n\r\n"
               "--B\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n\r\n%PDF\r\n--B--\r\n",
               "\r\n")},
      {"crlf-preamble-and-epilogue.eml",
       Message(mixed, "preamble\r\n\r\n" + text + pdf + "--B--\r\n\r\nepilogue\r\n")},
      {"nested-multipart-closed-just-before-the-next-delimiter.eml",
       Message(mixed, alternative + pdf + "--B--\n")},
      {"nested-multipart-with-an-epilogue.eml",
       Message(mixed, alternative + "its epilogue\n\n" + pdf + "--B--")},
      {"delimiters-with-blanks-after-them.eml",
       Message(mixed,
               "--B \t\nContent-Type: text/plain\n\nhi\n--B\t\n" + pdf.substr(4) + "--B--  \n")},
      {"no-closing-delimiter.eml", Message(mixed, text + pdf)},
      {"mbox-envelope-line.eml",
       "From a@example.com Mon Jan  1 00:00:00 2024\n" + Message(mixed, text + pdf + "--B--\n")},
  });
}

// Pictures that an HTML part shows (cid:, in any case, escaped or not) are
// no attachments, however large the HTML; a picture it does not show is.
TEST_F(MimeFidelityTest, PicturesTheHtmlShowsAreNotZipped) {
  const std::string picture =
      "--R\nContent-Type: image/png; name=\"{name}.png\"\nContent-ID: <{name}@example.com>\n"
      "Content-Disposition: inline; filename=\"{name}.png\"\nContent-Transfer-Encoding: base64\n"
      "\naGk=\n";
  const std::string related =
      "From: a@example.com\nMIME-Version: 1.0\nContent-Type: multipart/related; boundary=\"R\"\n\n";
  // More than 8 MiB of HTML in base64 that ends in 3000 references close
  // together, more than any piece the HTML is read in: some reference lies
  // across two pieces.
  Outcome made =
      Shell("python3 -c " +
            Quote("import base64,sys\n"
                  "picture,related=sys.argv[2],sys.argv[3]\n"
                  "ids=['p%d' % i for i in range(3000)]\n"
                  "html=('x'*99+'\\n')*(95<<10)+''.join('<img src=\"cid:%s@example.com\">' % i "
                  "for i in ids)\n"
                  "with open(sys.argv[1],'w') as f:\n"
                  " f.write(related+'--R\\nContent-Type: text/html\\nContent-Transfer-Encoding: "
                  "base64\\n\\n')\n"
                  " f.write(base64.encodebytes(html.encode()).decode())\n"
                  " for i in ids+['other']: f.write(picture.replace('{name}',i))\n"
                  " f.write('--R--\\n')\n") +
            " " + Quote((root_ / "messages/large.eml").string()) + " " + Quote(picture) + " " +
            Quote(related));
  ASSERT_EQ(0, made.exit_code) << made.output;
  auto named = [&](const char* name) {
    std::string p = picture;
    for (size_t at; (at = p.find("{name}")) != std::string::npos;) p.replace(at, 6, name);
    return p;
  };
  ExpectKept({
      {"small.eml",
       related +
           "--R\nContent-Type: text/html; charset=utf-8\n"
           "Content-Transfer-Encoding: quoted-printable\n\n"
           "<img src=3D\"CID:logo@example.com\"><img src=3D'Cid:pic%40example.com'>\n" +
           named("logo") + named("pic") + named("other") + "--R--\n"},
  });
}

// However deep the multiparts, the attachment is found and zipped, and the
// rest stays as it was.
TEST_F(MimeFidelityTest, AnAttachmentIsZippedAtAnyDepth) {
  const int depth = 100000;
  std::string in =
      "From: a@example.com\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"L0\"\n\n";
  for (int i = 1; i < depth; ++i)
    in += "--L" + std::to_string(i - 1) + "\nContent-Type: multipart/mixed; boundary=\"L" +
          std::to_string(i) + "\"\n\n";
  in += "--L" + std::to_string(depth - 1) + "\n";
  size_t part = in.size();
  in +=
      "Content-Type: application/octet-stream; name=\"deep.bin\"\n"
      "Content-Transfer-Encoding: base64\n\naGVsbG8gd29ybGQK";
  size_t after = in.size();
  for (int i = depth - 1; i >= 0; --i) in += "\n--L" + std::to_string(i) + "--";
  in += "\n";
  Outcome run = Filter(in);
  ASSERT_EQ(0, run.exit_code) << run.output;
  std::string out = ReadFile(root_ / "out.eml");
  ASSERT_GT(out.size(), part + in.size() - after);
  EXPECT_EQ(in.substr(0, part), out.substr(0, part));
  EXPECT_EQ(in.substr(after), out.substr(out.size() - (in.size() - after)));
  WriteFile(root_ / "part.eml", out.substr(part, out.size() - (in.size() - after) - part));
  Outcome zip =
      Shell("python3 -c " +
            Quote("import email,io,sys,zipfile\n"
                  "p=email.message_from_binary_file(open(sys.argv[1],'rb'))\n"
                  "z=zipfile.ZipFile(io.BytesIO(p.get_payload(decode=True)))\n"
                  "print(p.get_content_type(), p.get_filename(), [(i.filename, z.read(i)) for i in "
                  "z.infolist()])") +
            " " + Quote((root_ / "part.eml").string()));
  EXPECT_EQ("application/zip deep.zip [('deep.bin', b'hello world\\n')]\n", zip.output);
}

// A header (the message's or a part's) larger than 1 MiB is refused, and
// the mail program keeps the message, without its being read into memory;
// one up to the limit, in whatever shape, takes some tens of MB at most; a
// long line elsewhere is no header, and goes through in little memory.
TEST_F(MimeFidelityTest, AHeaderPastTheLimitIsRefusedAndNothingIsHeldWhole) {
  const std::string mixed = "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"B\"\n";
  const std::string pdf = "--B\nContent-Type: application/pdf; name=\"a.pdf\"\n\n%PDF-1.4 a\n";
  std::string folded;  // a 5 MiB header field, folded
  for (int i = 0; i < 50000; ++i) folded += " x" + std::string(100, 'y') + "\n";
  const size_t under = (1 << 20) - 300;  // with the rest of the header, just under the limit
  std::string fields, content_fields, recipients = "To: ";
  while (fields.size() < under) fields += "x: y\n";
  while (content_fields.size() < under) content_fields += "Content-X: y\n";
  for (int i = 0; recipients.size() < under; ++i)
    recipients += (i ? ", u" : "u") + std::to_string(1000000 + i) + "@example.com";
  struct Case {
    const char* what;
    std::string input;
    int exit_code;
  } cases[] = {
      {"a message header of 24 MiB on one line",
       Message("Subject: " + std::string(24 << 20, 's') + "\n" + mixed, pdf + "--B--\n"), 75},
      {"a part header of 5 MiB, folded",
       Message(mixed,
               "--B\nContent-Type: text/plain\nX-Long:" + folded + "\nhi\n" + pdf + "--B--\n"),
       75},
      {"a message header of half a MiB",
       Message("Received:" + folded.substr(0, 1 << 19) + mixed, pdf + "--B--\n"), 0},
      {"a message header of short fields up to the limit", Message(fields + mixed, pdf + "--B--\n"),
       0},
      {"the same of Content- fields, all of which GMime reads",
       Message(content_fields + mixed, pdf + "--B--\n"), 0},
      {"a recipient list up to the limit", Message(recipients + "\n" + mixed, pdf + "--B--\n"), 0},
      {"a body line of 16 MiB",
       Message(mixed, "--B\nContent-Type: text/plain\n\n" + std::string(16 << 20, 'b') + "\n" +
                          pdf + "--B--\n"),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome run = Filter(c.input, "/usr/bin/time -f 'peak %M' ");
    EXPECT_EQ(c.exit_code, run.exit_code) << run.output.substr(0, 500);
    if (c.exit_code == 75) {
      EXPECT_TRUE(run.Has("is larger than 1 MiB, the most that is read; nothing was sent"))
          << run.output.substr(0, 500);
      EXPECT_FALSE(fs::exists(root_ / "out.eml"));
    } else {
      EXPECT_TRUE(ReadFile(root_ / "out.eml").find("name=\"a.zip\"") != std::string::npos);
    }
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's own memory would hide it
    size_t at = run.output.rfind("peak ");
    ASSERT_NE(std::string::npos, at) << run.output.substr(0, 500);
    EXPECT_LT(std::stol(run.output.substr(at + 5)), 80 * 1024) << "KB";
#endif
    EXPECT_TRUE(fs::is_empty(root_ / "tmp"));
  }
}

}  // namespace
