// nelvik sendmail and nelvik filter end to end: a real mail program (mutt in
// batch mode) sending through them into a transfer program that stores what
// it is given; real messages nobody here wrote (Python's e-mail test data);
// and bad input. Messages are read back with Python's email and zipfile.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli_support.h"

namespace {

namespace fs = std::filesystem;

using nelvik::testing::Outcome;
using nelvik::testing::Quote;
using nelvik::testing::Shell;
using nelvik::testing::SortedLines;

// Binary mode keeps CR and LF as they are, which the byte-for-byte comparisons need. A file that
// does not exist reads as an empty string, so a comparison with expected text fails instead of
// throwing.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces what the file held before. The stream closes when the function returns, so a program
// started on the next line reads the whole file.
void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

class SendmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // NELVIK_BIN and NELVIK_SOURCE must be set by whoever starts the tests; there is no default
    // for either.
    nelvik_ = std::string(std::getenv("NELVIK_BIN")) + "/nelvik";
    source_ = std::getenv("NELVIK_SOURCE");
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/nelvik-sendmail-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    root_ = tmpl;
    // "tmp" is kept apart from the files the tests write themselves, so that anything found in it
    // was left there by a program under test.
    for (const char* d : {"files", "tmp", "config", "home"}) fs::create_directories(root_ / d);
    for (const char* f : {"quarterly-report.txt", "site-photo.png"})
      fs::copy_file(source_ / "samples" / f, root_ / "files" / f);
    // An ignored extension on a file mutt sends as it is (it would rewrite
    // the line ends of a text file such as an .ics).
    fs::copy_file(source_ / "samples" / "site-photo.png", root_ / "files" / "photos.rar");
    // The space and the umlaut make this name go through shell quoting, through the encoding of
    // file names in mail headers and into the archive's entry name.
    fs::copy_file(source_ / "samples" / "sales-2026.csv", root_ / "files" / "Umsatz März.csv");
    // The transfer program: stores the message and its arguments.
    WriteFile(root_ / "store.sh", "#!/bin/sh\ncat > " + Quote((root_ / "stored.eml").string()) +
                                      "\nprintf '%s\\n' \"$@\" > " +
                                      Quote((root_ / "args").string()) +
                                      "\nexit ${STORE_EXIT:-0}\n");
    // The transfer program is started as a command, so the script needs its execute bit.
    fs::permissions(root_ / "store.sh", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The start of a shell command that runs a program with this test's own settings. The -u options
  // drop values inherited from whoever runs the tests. `extra` comes last because env lets a later
  // assignment win: a second NELVIK_SENDMAIL there replaces store.sh. It goes in unquoted, so a
  // caller quotes its values.
  std::string Env(const std::string& extra = "") const {
    return "env -u NELVIK_PROFILE -u NELVIK_ARCHIVER -u NELVIK_HANDED_OVER NELVIK_REGISTRY=" +
           Quote((root_ / "registry.db").string()) +
           " XDG_CONFIG_HOME=" + Quote((root_ / "config").string()) +
           " TMPDIR=" + Quote((root_ / "tmp").string()) +
           " HOME=" + Quote((root_ / "home").string()) +
           " NELVIK_SENDMAIL=" + Quote((root_ / "store.sh").string()) + " " + extra + " ";
  }
  // `args` is pasted into the command as shell text, so it can carry a redirection such as " <
  // file", and values with spaces must arrive quoted. The command runs inside "files".
  Outcome Nelvik(const std::string& args, const std::string& env = "") {
    return Shell("cd " + Quote((root_ / "files").string()) + " && " + Env(env) + Quote(nelvik_) +
                 " " + args);
  }

  // mutt in batch mode, sending the four files with `sendmail` set to
  // nelvik sendmail; `rc` adds lines to its configuration.
  Outcome Mutt(const std::string& rc = "", const std::string& env = "") {
    // With `copy` off and `record` empty mutt stores no copy of what it sends. `rc` comes last, so
    // its lines can also override the ones above.
    WriteFile(root_ / "muttrc", "set sendmail=\"" + nelvik_ +
                                    " sendmail\"\nset from=\"Me <me@example.com>\"\n"
                                    "set use_from=yes\nset copy=no\nset record=\"\"\n" +
                                    rc);
    WriteFile(root_ / "body.txt", "Hello,\nthe figures are attached.\n");
    // -n skips the system-wide configuration and -F names the one just written, so the result does
    // not depend on the machine. The -- ends the list that -a begins; without it the address would
    // be taken for another file to attach.
    return Shell("cd " + Quote((root_ / "files").string()) + " && " + Env(env) + "mutt -n -F " +
                 Quote((root_ / "muttrc").string()) +
                 " -s 'Q3 figures' -a quarterly-report.txt site-photo.png photos.rar "
                 "'Umsatz März.csv' -- you@example.com < " +
                 Quote((root_ / "body.txt").string()));
  }

  // The stored message read back: one sorted line per attachment.
  std::vector<std::string> Stored() {
    // The reader gets the folder of originals as well, since "same" in its lines is a comparison
    // with the file that was attached.
    Outcome read =
        Shell("python3 " + Quote((source_ / "tests/cli_read_sent.py").string()) + " " +
              Quote((root_ / "stored.eml").string()) + " " + Quote((root_ / "files").string()));
    // A reader that fails becomes a single line of text, so a comparison with an expected list
    // fails and prints the reason.
    if (read.exit_code != 0) return {"reader failed: " + read.output};
    return SortedLines(read.output);
  }

  static std::vector<std::string> Unchanged() {
    // The entries stand in byte order, capitals before small letters, because they are compared as
    // a list with sorted lines: "Umsatz" comes before "defects".
    return {"Umsatz März.csv\tplain\tsame", "defects 0", "photos.rar\tplain\tsame",
            "quarterly-report.txt\tplain\tsame", "site-photo.png\tplain\tsame"};
  }

  // TMPDIR points here, so a working file left behind after a run shows up, whether the run
  // succeeded or failed.
  bool TempFolderEmpty() const { return fs::is_empty(root_ / "tmp"); }

  // nelvik filter from in.eml to out.eml, `input` written to in.eml first.
  Outcome Filter(const std::string& input) {
    WriteFile(root_ / "in.eml", input);
    // Several cases in one test use the same name. Without this an output from an earlier case
    // could pass for the output of a run that wrote none.
    fs::remove(root_ / "out.eml");
    return Nelvik("filter --in " + Quote((root_ / "in.eml").string()) + " --out " +
                  Quote((root_ / "out.eml").string()));
  }
  // What the Python `code` prints with out.eml read by email as `m`.
  std::string ReadOut(const std::string& code, const std::string& policy = "compat32") {
    // `code` follows on its own line, so it starts unindented. The exit status is dropped: a
    // Python error shows as text that does not match. compat32 is enough for walk and
    // get_filename, while iter_attachments and get_content need the "default" policy.
    return Shell("python3 -c " +
                 Quote("import email,email.policy,io,sys,zipfile\n"
                       "m=email.message_from_binary_file(open(sys.argv[1],'rb'),"
                       "policy=email.policy." +
                       policy + ")\n" + code) +
                 " " + Quote((root_ / "out.eml").string()))
        .output;
  }

  // A message with one attachment, data.bin, of `bytes` random bytes.
  fs::path MessageWithAttachment(const std::string& name, size_t bytes) {
    fs::path path = root_ / name;
    Outcome made =
        Shell("python3 -c " +
              Quote("import email.message,os,sys\nm=email.message.EmailMessage()\n"
                    "m['From']='a@example.com'\nm['To']='b@example.com'\nm['Subject']='data'\n"
                    "m.set_content('see the file')\nm.add_attachment(os.urandom(int(sys.argv[2])),"
                    "maintype='application',subtype='octet-stream',filename='data.bin')\n"
                    "open(sys.argv[1],'wb').write(bytes(m))\n") +
              " " + Quote(path.string()) + " " + std::to_string(bytes));
    EXPECT_EQ(0, made.exit_code) << made.output;
    return path;
  }
  // `script` run by bash (for <(...) and the like) in the files folder.
  Outcome Bash(const std::string& script, const std::string& env = "") {
    return Shell("cd " + Quote((root_ / "files").string()) + " && " + Env(env) + "bash -c " +
                 Quote("N=" + Quote(nelvik_) + "; " + script));
  }
  // A transfer program that is one process (python), taking `seconds` to
  // store what it is given: stored.eml appears whole or not at all, and the
  // program ends at once after it (no interpreter shutdown in between).
  void SlowSingleProcessStore(double seconds) {
    WriteFile(root_ / "store.sh",
              "#!/usr/bin/python3\nimport os,sys,time\n"
              "data=sys.stdin.buffer.read()\ntime.sleep(" +
                  std::to_string(seconds) + ")\nopen(" + PyQuote(root_ / "stored.tmp") +
                  ",'wb').write(data)\n" + "os.rename(" + PyQuote(root_ / "stored.tmp") + "," +
                  PyQuote(root_ / "stored.eml") + ")\nos._exit(0)\n");
  }
  static std::string PyQuote(const fs::path& p) { return "'" + p.string() + "'"; }
  bool ZippedDataBin() {
    return ReadFile(root_ / "stored.eml").find("filename=\"data.zip\"") != std::string::npos;
  }
  // Everything in the temporary folder made older than any grace, as if the
  // runs that left it had been killed long ago.
  void AgeLeftovers() {
    for (const auto& e : fs::directory_iterator(root_ / "tmp"))
      fs::last_write_time(e.path(), fs::last_write_time(e.path()) - std::chrono::minutes(10));
  }

  // Kept as a string because it is pasted into commands, the muttrc and loop.sh; the two paths
  // below are mostly extended with / first.
  std::string nelvik_;
  fs::path source_;
  fs::path root_;
};

TEST_F(SendmailTest, MuttSendsTheAttachmentsZippedAndTheRestAsItWas) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  Outcome mutt = Mutt();
  ASSERT_EQ(0, mutt.exit_code) << mutt.output;
  EXPECT_EQ((std::vector<std::string>{
                "Umsatz März.zip\tzip\tok\t1\tUmsatz März.csv\tsame",
                "defects 0",
                "photos.rar\tplain\tsame",  // on the default ignore list
                "quarterly-report.zip\tzip\tok\t1\tquarterly-report.txt\tsame",
                "site-photo.zip\tzip\tok\t1\tsite-photo.png\tsame",
            }),
            Stored());
  // The leading newline ties a header to the start of its line. Message-ID is matched only up to
  // its bracket, as mutt makes a new value for each message.
  std::string stored = ReadFile(root_ / "stored.eml");
  for (const char* kept : {"\nSubject: Q3 figures\n", "\nTo: you@example.com\n", "\nMessage-ID: <",
                           "From: Me <me@example.com>", "\n\nHello,\nthe figures are attached.\n"})
    EXPECT_NE(std::string::npos, stored.find(kept)) << kept << " in:\n" << stored.substr(0, 800);
  // store.sh writes one argument per line, so this also shows that nothing was added to or dropped
  // from what mutt passed.
  EXPECT_EQ("--\nyou@example.com\n", ReadFile(root_ / "args"));
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(SendmailTest, SwitchedOffOrMarkedNoZipTheMessageGoesOnUnchanged) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  // The setting has to outlast this process: the nelvik that mutt starts later is a separate one
  // and shares only the files named in Env.
  ASSERT_EQ(0, Nelvik("settings --switch off").exit_code);
  Outcome mutt = Mutt();
  ASSERT_EQ(0, mutt.exit_code) << mutt.output;
  EXPECT_EQ(Unchanged(), Stored());

  // Switched on again so that in the next step the header alone is what keeps the message from
  // being zipped.
  ASSERT_EQ(0, Nelvik("settings --switch on").exit_code);
  mutt = Mutt("my_hdr X-Nelvik: no-zip\n");
  ASSERT_EQ(0, mutt.exit_code) << mutt.output;
  EXPECT_EQ(Unchanged(), Stored());
  // The header is an instruction to nelvik and is taken out even when nothing else in the message
  // changes.
  EXPECT_EQ(std::string::npos, ReadFile(root_ / "stored.eml").find("X-Nelvik")) << "header kept";

  // The toggle is per message: the next one is zipped again.
  mutt = Mutt();
  ASSERT_EQ(0, mutt.exit_code) << mutt.output;
  EXPECT_NE(Unchanged(), Stored());
}

// Anything failing before the hand-over: mutt is told (exit 75, "Deferred"),
// the reason is on standard error and nothing reaches the transfer program.
TEST_F(SendmailTest, AFailureBeforeTheHandOverKeepsTheMessageInTheMailProgram) {
  struct Case {
    const char* what;
    bool install;
    std::string env;
    const char* reason;
  } cases[] = {
      {"not installed", false, "", "the add-in is not installed"},
      {"the pass fails", true, "NELVIK_ARCHIVER=/nonexistent/libDorrin.so",
       "Error in loading DLL: Dorrin.dll"},
      {"the transfer program is missing", true, "NELVIK_SENDMAIL=/nonexistent/sendmail",
       "cannot run the transfer program /nonexistent/sendmail"},
  };
  // The cases share one registry, so "not installed" must stay first: once a later case has
  // installed the add-in it stays installed. The last case installs a second time, which has to
  // succeed as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.install) {
      ASSERT_EQ(0, Nelvik("install").exit_code);
    }
    // The case's setting lands after the ones in Env, so it replaces store.sh in the last case.
    Outcome mutt = Mutt("", c.env);
    EXPECT_NE(0, mutt.exit_code) << mutt.output;
    EXPECT_TRUE(mutt.Has("75")) << mutt.output;
    EXPECT_TRUE(mutt.Has(c.reason)) << mutt.output;
    // This holds for the whole loop because no case gets as far as store.sh, which would create
    // the file.
    EXPECT_FALSE(fs::exists(root_ / "stored.eml"));
    EXPECT_TRUE(TempFolderEmpty());
  }
}

TEST_F(SendmailTest, TheTransferProgramGetsTheSameArgumentsAndItsStatusIsReturned) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  WriteFile(root_ / "plain.eml", "From: a@example.com\nTo: b@example.com\nSubject: hi\n\nhi\n");
  std::string in = " < " + Quote((root_ / "plain.eml").string());
  Outcome run = Nelvik("sendmail -oi -oem -f a@example.com -F 'A B' -t -- b@example.com" + in,
                       "STORE_EXIT=67");
  EXPECT_EQ(67, run.exit_code) << run.output;
  EXPECT_EQ("-oi\n-oem\n-f\na@example.com\n-F\nA B\n-t\n--\nb@example.com\n",
            ReadFile(root_ / "args"));
  EXPECT_EQ(ReadFile(root_ / "plain.eml"), ReadFile(root_ / "stored.eml"));

  // A transfer program that leads back to nelvik sendmail is refused, not
  // run round and round.
  WriteFile(root_ / "loop.sh", "#!/bin/sh\nexec " + Quote(nelvik_) + " sendmail \"$@\"\n");
  fs::permissions(root_ / "loop.sh", fs::perms::owner_all);
  // nelvik filter given what it does not know: a mistake, not worth a retry.
  run = Nelvik("filter --bogus" + in);
  EXPECT_EQ(64, run.exit_code) << run.output;
  EXPECT_TRUE(run.Has("unknown argument '--bogus'")) << run.output;

  run = Nelvik("sendmail b@example.com" + in,
               "NELVIK_SENDMAIL=" + Quote((root_ / "loop.sh").string()));
  EXPECT_EQ(75, run.exit_code) << run.output;
  EXPECT_TRUE(run.Has("is nelvik sendmail itself")) << run.output;
}

// Python's e-mail test messages, each through nelvik filter (see
// sendmail_corpus.py for what is checked).
TEST_F(SendmailTest, MessagesNobodyHereWroteComeThroughIntact) {
  const char* data = "/usr/lib/python3.11/test/test_email/data";
  // Checked before anything is installed, so a machine without the test data reports a skip and
  // not a failure.
  if (!fs::is_directory(data)) GTEST_SKIP() << "libpython3.11-testsuite is not installed";
  ASSERT_EQ(0, Nelvik("install").exit_code);
  fs::create_directories(root_ / "out");
  // Env stands in front of python3, and the nelvik processes the script starts inherit its
  // settings.
  Outcome check =
      Shell(Env() + "python3 " + Quote((source_ / "tests/sendmail_corpus.py").string()) + " " +
            Quote(nelvik_) + " " + data + " " + Quote((root_ / "out").string()));
  ASSERT_EQ(0, check.exit_code) << check.output;
  std::vector<std::string> wrong;
  size_t checked = 0;
  for (const std::string& line : SortedLines(check.output)) {
    ++checked;
    // msg_19 is a bare body with no header at all: refused as not a message.
    if (!line.ends_with(" ok") && line != "msg_19.txt refused") wrong.push_back(line);
  }
  // With no output at all `wrong` would be empty too, so the count guards against a run that
  // checked nothing.
  EXPECT_GE(checked, 40u);
  // The lines are collected and compared at the end, so one failure lists all the messages that
  // went wrong.
  EXPECT_EQ(std::vector<std::string>{}, wrong);
  EXPECT_TRUE(TempFolderEmpty());
}

// One part of a message whose boundary is B. `headers` comes without a final newline. The newline
// after `body` belongs to the next boundary line under MIME rules, so the part's content does not
// end in one: "hi" stays two bytes.
std::string Part(const std::string& headers, const std::string& body) {
  return "--B\n" + headers + "\n\n" + body + "\n";
}

// Closes the message with --B--, so `parts` must use boundary B at the top level. Multiparts
// nested inside need another one; the tests use A, R and F.
std::string Mixed(const std::string& parts) {
  return "From: a@example.com\nTo: b@example.com\nSubject: parts\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"B\"\n\n" +
         parts + "--B--\n";
}

// "hello world\n" in base64.
constexpr char kHello[] = "aGVsbG8gd29ybGQK";

TEST_F(SendmailTest, BadInputGetsAClearErrorOrASafeNameAndLosesNothing) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  struct Case {
    const char* what;
    // A std::string because the first case holds zero bytes, at which a plain literal would end.
    // Its length is given as 16: eight bytes of PNG signature, two zeros and the six letters of
    // "binary".
    std::string input;
    // 75 is for input that is no mail message, and then no output may exist. A damaged or signed
    // message still gives 0, since it goes on as it came with the reason reported.
    int exit_code;
    const char* says;     // on standard error
    bool same;            // the output is the input byte for byte
    const char* archive;  // an archive of this name holds hello world, under `entry`
    // Only the last step of a path survives. The Windows case reads ..\..\C:\win.ini once C++ and
    // the mail header have each removed a layer of backslashes, and leaves win.ini. In the CR LF
    // case the CR, the LF and the colon each turn into an underscore, giving "evil__X-Injected_
    // 1.txt".
    const char* entry;
  } cases[] = {
      {"not a message", std::string("\x89PNG\r\n\x1a\n\0\0binary", 16), 75, "not a mail message",
       false, nullptr, nullptr},
      {"empty", "", 75, "not a mail message", false, nullptr, nullptr},
      {"truncated base64",
       Mixed(Part("Content-Type: text/plain", "hi") +
             Part("Content-Type: application/pdf; name=\"cut.pdf\"\n"
                  "Content-Transfer-Encoding: base64",
                  "JVBERi0xLjQKJcf")),  // cut inside a group
       0, "is damaged", true, nullptr, nullptr},
      {"base64 going on after its padding",  // "hello" and " world" encoded apart
       Mixed(Part("Content-Type: application/octet-stream; name=\"joined.bin\"\n"
                  "Content-Transfer-Encoding: base64",
                  "aGVsbG8=\nIHdvcmxk")),
       0, "is damaged", true, nullptr, nullptr},
      {"uuencoded",
       Mixed(Part("Content-Type: application/octet-stream; name=\"uu.txt\"\n"
                  "Content-Transfer-Encoding: x-uuencode",
                  "begin 644 uu.txt\n/:&5L;&\\@=V]R;&0@=74*\n`\nend")),
       0, "", true, nullptr, nullptr},
      {"CR LF in the name",
       Mixed(Part("Content-Type: application/octet-stream\nContent-Disposition: attachment; "
                  "filename*=utf-8''evil%0D%0AX-Injected%3A%201.txt\n"
                  "Content-Transfer-Encoding: base64",
                  kHello)),
       0, "", false, "evil__X-Injected_ 1.zip", "evil__X-Injected_ 1.txt"},
      {"dot dot path",
       Mixed(Part("Content-Type: text/plain; name=\"../../../escape.txt\"\n"
                  "Content-Disposition: attachment; filename=\"../../../escape.txt\"\n"
                  "Content-Transfer-Encoding: base64",
                  kHello)),
       0, "", false, "escape.zip", "escape.txt"},
      {"absolute and Windows paths",
       Mixed(Part("Content-Type: application/octet-stream\n"
                  "Content-Disposition: attachment; filename=\"..\\\\..\\\\C:\\\\win.ini\"\n"
                  "Content-Transfer-Encoding: base64",
                  kHello)),
       0, "", false, "win.zip", "win.ini"},
      {"signed",
       "From: a@example.com\nMIME-Version: 1.0\nContent-Type: multipart/signed; "
       "protocol=\"application/pgp-signature\"; micalg=pgp-sha256; boundary=\"B\"\n\n" +
           Part("Content-Type: application/octet-stream; name=\"a.bin\"\n"
                "Content-Disposition: attachment; filename=\"a.bin\"",
                "data") +
           Part("Content-Type: application/pgp-signature", "sig") + "--B--\n",
       0, "signed or encrypted", true, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path out = root_ / "out.eml";
    Outcome run = Filter(c.input);
    EXPECT_EQ(c.exit_code, run.exit_code) << run.output;
    EXPECT_TRUE(run.Has(c.says)) << run.output;
    if (c.exit_code != 0) {
      EXPECT_FALSE(fs::exists(out));
    }
    if (c.same) {
      EXPECT_EQ(c.input, ReadFile(out));
    }
    if (c.archive) {
      std::string got = ReadFile(out);
      // Had the decoded CR LF been written into a header, the rest of the name would begin a line
      // of its own here.
      EXPECT_EQ(std::string::npos, got.find("\nX-Injected")) << got;
      // Of the two newlines at the end one is in the decoded "hello world\n" and the other comes
      // from print. A second attachment would print a further line and fail the comparison.
      EXPECT_EQ(std::string(c.archive) + "|" + c.entry + "|hello world\n\n",
                ReadOut("for p in m.iter_attachments():\n"
                        " z=zipfile.ZipFile(io.BytesIO(p.get_content()))\n"
                        " i=z.infolist()[0]\n"
                        " print(p.get_filename()+'|'+i.filename+'|'+z.read(i).decode())",
                        "default"));
    }
    EXPECT_TRUE(TempFolderEmpty());
    // Searches the whole test folder, so a file unpacked under its own name is found wherever
    // below root_ it landed.
    for (const char* escaped : {"escape.txt", "win.ini"}) {
      for (const auto& e : fs::recursive_directory_iterator(root_))
        EXPECT_NE(escaped, e.path().filename()) << e.path();
    }
  }
}

// What is zipped and what a person would not call an attachment: the HTML's
// own pictures (by cid:), a TNEF winmail.dat, an attached message (and what
// it holds), a part without a name.
TEST_F(SendmailTest, OnlyWhatAPersonCallsAnAttachmentIsZipped) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  // The HTML refers to the picture by its Content-ID. That makes logo.png part of the text
  // although it has a file name, unlike photo.png further down.
  std::string related =
      "Content-Type: multipart/related; boundary=\"R\"\n\n"
      "--R\nContent-Type: text/html\n\n<p>Hi <img src=\"cid:logo@example.com\"></p>\n"
      "--R\nContent-Type: image/png; name=\"logo.png\"\nContent-ID: <logo@example.com>\n"
      "Content-Disposition: inline; filename=\"logo.png\"\nContent-Transfer-Encoding: base64\n\n" +
      std::string(kHello) + "\n--R--\n";
  // `related` begins with its own Content-Type header, so it follows the --A line directly. The
  // nesting is B around A around R.
  std::string alternative =
      "Content-Type: multipart/alternative; boundary=\"A\"\n\n"
      "--A\nContent-Type: text/plain\n\nHi\n--A\n" +
      related + "--A--\n";
  std::string attached_message =
      "From: c@example.com\nSubject: forwarded\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"F\"\n\n--F\nContent-Type: text/plain\n\nold\n"
      "--F\nContent-Type: application/pdf; name=\"inner.pdf\"\n"
      "Content-Disposition: attachment; filename=\"inner.pdf\"\n\n%PDF\n--F--\n";
  // The first part is joined by hand because `alternative` already holds its headers, blank line
  // and body; Part would add another blank line. photo.png has a name but no Content-Disposition,
  // and is expected to be zipped all the same.
  std::string input = Mixed(
      "--B\n" + alternative + "\n" +
      Part("Content-Type: image/png; name=\"photo.png\"\nContent-Transfer-Encoding: base64",
           kHello) +
      Part("Content-Type: application/ms-tnef; name=\"winmail.dat\"\n"
           "Content-Disposition: attachment; filename=\"winmail.dat\"",
           "tnef") +
      Part("Content-Type: message/rfc822\nContent-Disposition: attachment; filename=\"fw.eml\"",
           attached_message) +
      Part("Content-Type: application/octet-stream\nContent-Disposition: attachment", "nameless") +
      Part("Content-Type: application/pdf; name=\"report.pdf\"\n"
           "Content-Disposition: attachment; filename=\"report.pdf\"",
           "%PDF report"));
  Outcome run = Filter(input);
  ASSERT_EQ(0, run.exit_code) << run.output;
  // walk goes through the parts in message order, and containers are left out. The attached
  // message counts as a container, so its text and inner.pdf are listed in its place, and
  // inner.pdf must still be a PDF.
  EXPECT_EQ(
      "text/plain None\n"
      "text/html None\n"
      "image/png logo.png\n"
      "application/zip photo.zip\n"
      "application/ms-tnef winmail.dat\n"
      "text/plain None\n"  // the attached message, as it was
      "application/pdf inner.pdf\n"
      "application/octet-stream None\n"
      "application/zip report.zip\n",
      ReadOut("for p in m.walk():\n"
              " if not p.is_multipart(): print(p.get_content_type(), p.get_filename())\n"));
}

// Every header stays as it came, folding and all, when an attachment is
// zipped; only X-Nelvik goes.
TEST_F(SendmailTest, HeadersStayAsTheyCame) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  // Doubled spaces, a fold with a space, a fold with a tab and two encoded words would each change
  // if the headers were parsed and written out again.
  std::string headers =
      "From: =?utf-8?q?J=C3=B6rg?= <j@example.com>\nTo: b@example.com\nBcc: hidden@example.com\n"
      "Message-ID: <1@example.com>\nIn-Reply-To: <0@example.com>\n"
      "References: <a@example.com>\n <0@example.com>\nX-Unknown:  kept   as it is\n"
      "\tand folded\nSubject: =?iso-8859-1?q?M=E4rz?=\nMIME-Version: 1.0\n";
  // Starts with the Content-Type header, so X-Nelvik can be put between `headers` and this, and
  // the expected output is the same text without that line.
  std::string body = "Content-Type: multipart/mixed; boundary=\"B\"\n\n" +
                     Part(
                         "Content-Type: text/plain; charset=iso-8859-1\n"
                         "Content-Transfer-Encoding: quoted-printable",
                         "Gr=FC=DFe") +
                     Part(
                         "Content-Type: application/pdf; name=\"a.pdf\"\n"
                         "Content-Disposition: attachment; filename=\"a.pdf\"",
                         "%PDF") +
                     "--B--\n";
  WriteFile(root_ / "in.eml", headers + "X-Nelvik: yes\n" + body);
  // Without --out the message goes to standard output, and run.output holds it after the notice.
  Outcome run = Nelvik("filter --in " + Quote((root_ / "in.eml").string()));
  ASSERT_EQ(0, run.exit_code) << run.output;
  // A value that is not known is reported and otherwise ignored: the attachment is still zipped.
  EXPECT_TRUE(run.Has("X-Nelvik: yes is not understood")) << run.output;
  // Beginning the search at the end of the notice shows that nothing is written ahead of the first
  // header. It stops at the archive's name, before the archive's own bytes.
  EXPECT_NE(std::string::npos,
            run.output.find("are zipped\n" + headers +
                            "Content-Type: multipart/mixed; boundary=\"B\"\n\n" +
                            Part("Content-Type: text/plain; charset=iso-8859-1\n"
                                 "Content-Transfer-Encoding: quoted-printable",
                                 "Gr=FC=DFe") +
                            "--B\nContent-Type: application/zip; name=\"a.zip\""))
      << run.output;
}

TEST_F(SendmailTest, TenThousandPartsAllComeThrough) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  std::string parts = Part("Content-Type: text/plain", "body");
  // Calendar files are not zipped, so these parts test the walk through the message without making
  // ten thousand archives.
  for (int i = 0; i < 10000; ++i)
    parts += Part("Content-Type: text/calendar; name=\"m" + std::to_string(i) +
                      ".ics\"\nContent-Disposition: attachment",
                  "ics " + std::to_string(i));
  parts += Part("Content-Type: text/plain; name=\"last.txt\"\nContent-Disposition: attachment",
                "the last one");
  Outcome run = Filter(Mixed(parts));
  ASSERT_EQ(0, run.exit_code) << run.output;
  // 10002 is the body, the 10000 calendar parts and last.txt. That the final part became last.zip
  // shows the pass reached the end of the message. get_filename('') gives the unnamed body an
  // empty string, as None has no endswith.
  EXPECT_EQ("10002 10000 last.zip\n",
            ReadOut("ps=[p for p in m.walk() if not p.is_multipart()]\n"
                    "print(len(ps), sum(1 for p in ps if p.get_filename('').endswith('.ics')),"
                    " [p.get_filename() for p in ps][-1])"));
}

// An attachment is never held whole in memory, neither reading the message
// nor in the client nor writing it back: a 96 MiB attachment goes through in
// far less.
TEST_F(SendmailTest, ALargeAttachmentIsNeverHeldInMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory hides what is measured";
#endif
  ASSERT_EQ(0, Nelvik("install").exit_code);
  fs::path in = root_ / "large.eml";
  // Each block is 3<<18 bytes, 768 KiB, and 128 of them make 96 MiB. The size is a multiple of 3,
  // so no block ends in base64 padding and together they form one valid encoding; padding in the
  // middle would count as damage. Python writes block by block, so the test does not hold the
  // message either.
  Outcome made = Shell(
      "python3 -c " +
      Quote("import base64,os,sys\nf=open(sys.argv[1],'wb')\n"
            "f.write(b'From: a@example.com\\nMIME-Version: 1.0\\n"
            "Content-Type: multipart/mixed; boundary=\"B\"\\n\\n--B\\nContent-Type: text/plain"
            "\\n\\nhi\\n--B\\nContent-Type: application/octet-stream\\n"
            "Content-Disposition: attachment; filename=\"big.img\"\\n"
            "Content-Transfer-Encoding: base64\\n\\n')\n"
            "for i in range(128): f.write(base64.encodebytes(os.urandom(3<<18)))\n"
            "f.write(b'\\n--B--\\n')\n") +
      " " + Quote(in.string()));
  ASSERT_EQ(0, made.exit_code) << made.output;
  // GNU time prints the peak resident size in kilobytes on standard error when the program ends.
  // It has to stand directly before nelvik, which is why the Nelvik helper is not used.
  Outcome run = Shell(Env() + "/usr/bin/time -f 'peak %M' " + Quote(nelvik_) + " filter --in " +
                      Quote(in.string()) + " --out " + Quote((root_ / "out.eml").string()));
  ASSERT_EQ(0, run.exit_code) << run.output;
  // The last match is taken because time writes its line after the program's own output. "peak "
  // is five characters, and stol stops at the end of the digits.
  size_t at = run.output.rfind("peak ");
  ASSERT_NE(std::string::npos, at) << run.output;
  long kb = std::stol(run.output.substr(at + 5));
  // 65536 KB is 64 MiB, below the 96 MiB of the decoded attachment, so holding it whole even once
  // would exceed the limit.
  EXPECT_LT(kb, 64 * 1024) << "peak " << kb << " KB";
  // Random bytes do not compress, so the output must be larger than the raw 96 MiB. A smaller file
  // would mean data was lost, and a low peak would then prove nothing.
  EXPECT_GT(fs::file_size(root_ / "out.eml"), 128u * (3 << 18));
  EXPECT_TRUE(TempFolderEmpty());
}

// What cmake --install lays out runs from where it lands: the program finds
// its add-in, archiver and MIME module beside itself, and the manual page is
// there.
TEST_F(SendmailTest, TheInstalledProgramWorksFromItsOwnFolder) {
  fs::path prefix = root_ / "prefix";
  Outcome install =
      Shell("cmake --install " + Quote(NELVIK_BUILD_DIR) + " --prefix " + Quote(prefix.string()));
  ASSERT_EQ(0, install.exit_code) << install.output;
  EXPECT_TRUE(fs::exists(prefix / "share/man/man1/nelvik.1.gz"));
  std::string installed = Quote((prefix / "bin/nelvik").string());
  ASSERT_EQ(0, Shell(Env() + installed + " install").exit_code);
  WriteFile(root_ / "in.eml", Mixed(Part("Content-Type: text/plain", "hi") +
                                    Part("Content-Type: text/plain; name=\"notes.txt\"\n"
                                         "Content-Disposition: attachment",
                                         "notes")));
  Outcome run = Shell(Env() + installed + " filter < " + Quote((root_ / "in.eml").string()));
  EXPECT_EQ(0, run.exit_code) << run.output;
  EXPECT_TRUE(run.Has("filename=\"notes.zip\"")) << run.output;
}

// The mail program waits for the transfer program itself: nelvik becomes it
// (the same process), so a kill at any moment never leaves a failure
// reported while a child goes on and delivers, and a later run removes
// whatever the killed one left.
TEST_F(SendmailTest, AKillAtAnyMomentNeverReportsAFailureWhileTheMessageGoesOn) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  fs::path message = MessageWithAttachment("in.eml", 2 << 20);
  SlowSingleProcessStore(0.15);
  std::string command = "cd " + Quote((root_ / "files").string()) + " && exec " + Env() +
                        Quote(nelvik_) + " sendmail b@example.com < " + Quote(message.string()) +
                        " >/dev/null 2>&1";
  std::mt19937 random(17);
  int failed = 0, delivered = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    fs::remove(root_ / "stored.eml");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid, pid);
    int window_ms = round % 2 ? 300 : 60;  // half of them while nelvik itself runs
    ::usleep(std::uniform_int_distribution<useconds_t>(0, window_ms * 1000)(random));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    // Nothing of the run is left in its process group to go on.
    bool left_running = ::kill(-pid, 0) == 0;
    EXPECT_FALSE(left_running) << "a process of the killed run goes on";
    if (left_running) {
      ::usleep(500000);
      ::kill(-pid, SIGKILL);
    }
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_EQ(ok, fs::exists(root_ / "stored.eml")) << "status " << status;
    (ok ? delivered : failed) += 1;
  }
  EXPECT_GT(failed, 0);
  // What the killed runs left goes with the next one (the pass's workspace
  // and a half-made working folder once they are past their grace).
  AgeLeftovers();
  Outcome next = Nelvik("sendmail b@example.com < " + Quote(message.string()));
  ASSERT_EQ(0, next.exit_code) << next.output;
  EXPECT_TRUE(ZippedDataBin());
  EXPECT_TRUE(TempFolderEmpty()) << ::testing::PrintToString(
      SortedLines(Shell("cd " + Quote((root_ / "tmp").string()) + " && find .").output));
}

// The transfer program starts as the mail program would have started it:
// as the process the mail program waits for, with no signal blocked and
// SIGPIPE at its default, whatever nelvik did with them.
TEST_F(SendmailTest, TheTransferProgramIsTheProcessTheMailProgramWaitsFor) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  fs::path message = MessageWithAttachment("in.eml", 1000);
  WriteFile(root_ / "store.sh", "#!/bin/sh\ncat > " + Quote((root_ / "stored.eml").string()) +
                                    "\necho $PPID > " + Quote((root_ / "parent").string()) +
                                    "\ngrep -E '^Sig(Blk|Ign)' /proc/self/status > " +
                                    Quote((root_ / "signals").string()) + "\n");
  Outcome run = Bash("echo $$ > ../shell; trap '' PIPE; $N sendmail b@example.com < " +
                     Quote(message.string()) + "; exit $?");
  ASSERT_EQ(0, run.exit_code) << run.output;
  EXPECT_TRUE(ZippedDataBin());
  EXPECT_EQ(ReadFile(root_ / "shell"), ReadFile(root_ / "parent"));
  std::string signals = ReadFile(root_ / "signals");
  EXPECT_NE(std::string::npos, signals.find("SigBlk:\t0000000000000000")) << signals;
  size_t ign = signals.find("SigIgn:\t");
  ASSERT_NE(std::string::npos, ign) << signals;
  unsigned long long ignored = std::stoull(signals.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(0u, ignored & (1ull << (SIGPIPE - 1))) << signals;
}

// nelvik as its own transfer program, by any name that leads to it: refused
// with 75 before anything is read, never run with the transfer program's
// options.
TEST_F(SendmailTest, NelvikItselfIsRefusedAsTheTransferProgramByAnyName) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  fs::create_symlink(nelvik_, root_ / "sendmail-link");
  fs::create_symlink(root_ / "sendmail-link", root_ / "link-to-link");
  WriteFile(root_ / "loop.sh", "#!/bin/sh\nexec " + Quote(nelvik_) + " sendmail \"$@\"\n");
  fs::permissions(root_ / "loop.sh", fs::perms::owner_all);
  std::vector<fs::path> names{nelvik_, root_ / "sendmail-link", root_ / "link-to-link",
                              root_ / "loop.sh"};
  std::error_code ec;
  fs::create_hard_link(nelvik_, root_ / "hard-link", ec);
  if (!ec) names.push_back(root_ / "hard-link");  // only on the same file system
  WriteFile(root_ / "plain.eml", "From: a@example.com\nTo: b@example.com\nSubject: hi\n\nhi\n");
  for (const fs::path& name : names) {
    SCOPED_TRACE(name);
    Outcome run = Nelvik("sendmail -oi b@example.com < " + Quote((root_ / "plain.eml").string()),
                         "NELVIK_SENDMAIL=" + Quote(name.string()));
    EXPECT_EQ(75, run.exit_code) << run.output;
    EXPECT_TRUE(run.Has("is nelvik sendmail itself")) << run.output;
  }
  // A copy is another file: it is handed the message, and knows it for one
  // that went round (not a wrong command line, 64, which a mail program may
  // take for a failure for good).
  fs::copy_file(nelvik_, root_ / "copy");
  std::string bin = fs::path(nelvik_).parent_path().string();
  Outcome run = Nelvik(
      "sendmail -oi b@example.com < " + Quote((root_ / "plain.eml").string()),
      "NELVIK_SENDMAIL=" + Quote((root_ / "copy").string()) + " LD_LIBRARY_PATH=" + Quote(bin));
  EXPECT_EQ(75, run.exit_code) << run.output;
  EXPECT_TRUE(run.Has("is nelvik itself (a copy of it)")) << run.output;
  EXPECT_TRUE(TempFolderEmpty());
}

// When the add-in's pass ends without zipping (every workspace name is
// taken: it says so in its box and lets the message go), the commands do not
// call that success: sendmail and filter keep the message (75), nothing goes
// on.
TEST_F(SendmailTest, AMessageTheAddinLeftUnzippedDoesNotGoOn) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  fs::path message = MessageWithAttachment("in.eml", 1000);
  char name[16];
  for (unsigned n = 1; n <= 0xFFFF; ++n) {
    std::snprintf(name, sizeof name, "OLZ%X", n);
    fs::create_directory(root_ / "tmp" / name);
  }
  Outcome run = Nelvik("sendmail b@example.com < " + Quote(message.string()));
  EXPECT_EQ(75, run.exit_code) << run.output;
  EXPECT_TRUE(run.Has("already exists")) << run.output;
  EXPECT_TRUE(run.Has("did not zip data.bin")) << run.output;
  EXPECT_FALSE(fs::exists(root_ / "stored.eml"));

  run = Nelvik("filter --in " + Quote(message.string()) + " --out " +
               Quote((root_ / "out.eml").string()));
  EXPECT_EQ(75, run.exit_code) << run.output;
  EXPECT_TRUE(run.Has("did not zip data.bin")) << run.output;
  EXPECT_FALSE(fs::exists(root_ / "out.eml"));

  // Marked no-zip, nothing was to be zipped: that goes on.
  WriteFile(root_ / "no-zip.eml", "X-Nelvik: no-zip\n" + ReadFile(message));
  run = Nelvik("sendmail b@example.com < " + Quote((root_ / "no-zip.eml").string()));
  EXPECT_EQ(0, run.exit_code) << run.output;
  EXPECT_TRUE(fs::exists(root_ / "stored.eml"));
}

// Where a message may come from: a pipe, a FIFO, a process substitution are
// read as they come; a folder or a closed input is named for what it is.
TEST_F(SendmailTest, MessagesArriveThroughPipesAndFifosAndBadInputsAreNamed) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  fs::path message = MessageWithAttachment("in.eml", 1000);
  std::string in = Quote(message.string());
  ASSERT_EQ(0, ::mkfifo((root_ / "fifo").c_str(), 0600));
  struct Case {
    const char* what;
    std::string script;
    int exit_code;
    const char* says;  // zipped output when empty
  } cases[] = {
      {"process substitution", "$N filter --in <(cat " + in + ")", 0, ""},
      {"/dev/stdin on a pipe", "cat " + in + " | $N filter --in /dev/stdin", 0, ""},
      {"a FIFO", "cat " + in + " > ../fifo & $N filter --in ../fifo; s=$?; wait; exit $s", 0, ""},
      {"standard input a pipe", "cat " + in + " | $N filter", 0, ""},
      {"a folder", "$N filter --in ..", 66, ".. is a folder, not a message"},
      {"standard input a folder", "$N filter < ..", 75, "standard input is a folder"},
      {"standard input closed", "$N sendmail b@example.com <&-", 75, "standard input is closed"},
      {"standard output closed", "$N filter --in " + in + " >&-", 75, "standard output is closed"},
      {"no such file", "$N filter --in nothere.eml", 66,
       "cannot read nothere.eml: No such file or directory"},
      // Endless input is refused once its header has passed the limit, not
      // copied until the disk is full (the file limit keeps a failing run
      // from doing that here).
      {"an endless device", "ulimit -f 51200; $N filter --in /dev/zero", 75,
       "a header of the message is larger than 1 MiB"},
      {"an endless pipe", "ulimit -f 51200; yes | $N sendmail b@example.com", 75,
       "a header of the message is larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome run = Bash(c.script);
    EXPECT_EQ(c.exit_code, run.exit_code) << run.output;
    if (*c.says) {
      EXPECT_TRUE(run.Has(c.says)) << run.output;
      EXPECT_FALSE(fs::exists(root_ / "stored.eml"));
    } else {
      EXPECT_TRUE(run.Has("filename=\"data.zip\"")) << run.output;
    }
    EXPECT_TRUE(TempFolderEmpty());
  }
  // Through a pipe a header is taken or refused as it is in a file: one whose
  // blank line ends at the limit is read, one a byte longer is not.
  for (size_t header : {size_t{1} << 20, (size_t{1} << 20) + 1}) {
    std::string field = "X-Long: ";
    field += std::string(header - field.size() - std::strlen("\nSubject: s\n\n"), 'a');
    WriteFile(root_ / "long.eml", field + "\nSubject: s\n\nhello\n");
    std::string file = Quote((root_ / "long.eml").string());
    Outcome read = Bash("$N filter --in " + file + " >/dev/null");
    Outcome piped = Bash("cat " + file + " | $N filter >/dev/null");
    EXPECT_EQ(read.exit_code, header == size_t{1} << 20 ? 0 : 75) << header << read.output;
    EXPECT_EQ(piped.exit_code, read.exit_code) << header << piped.output;
    EXPECT_TRUE(TempFolderEmpty());
  }
}

// --out writes where the path leads, as > does: through a symbolic link
// into its target, into a hard-linked file for every name it has, keeping
// the file's mode; a new file gets the umask's mode. An existing file is
// only written once the message is whole.
TEST_F(SendmailTest, OutWritesWhereThePathLeadsKeepingTheFile) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  fs::path message = MessageWithAttachment("in.eml", 1000);
  fs::path dir = root_ / "out";
  struct Case {
    const char* what;
    std::function<void()> make;  // sets up dir/target and the name written to
    std::string name;
    const char* target;             // the file that must hold the message
    fs::perms mode;                 // its mode afterwards
    std::vector<const char*> same;  // other names that must show the same bytes
  } cases[] = {
      {"a symbolic link",
       [&] {
         WriteFile(dir / "target.eml", "old");
         fs::permissions(dir / "target.eml", fs::perms(0640));
         fs::create_symlink("target.eml", dir / "link.eml");
       },
       "link.eml",
       "target.eml",
       fs::perms(0640),
       {"link.eml"}},
      {"a hard link",
       [&] {
         WriteFile(dir / "target.eml", "old");
         fs::permissions(dir / "target.eml", fs::perms(0604));
         fs::create_hard_link(dir / "target.eml", dir / "second.eml");
       },
       "target.eml",
       "target.eml",
       fs::perms(0604),
       {"second.eml"}},
      {"a dangling link",
       [&] { fs::create_symlink("target.eml", dir / "link.eml"); },
       "link.eml",
       "target.eml",
       fs::perms(0640),
       {"link.eml"}},
      {"a new file", [] {}, "target.eml", "target.eml", fs::perms(0640), {}},
      {"a longer file",
       [&] {
         WriteFile(dir / "target.eml", std::string(1 << 20, 'x'));
         fs::permissions(dir / "target.eml", fs::perms(0600));
       },
       "target.eml",
       "target.eml",
       fs::perms(0600),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    fs::create_directories(dir);
    c.make();
    Outcome run = Bash("umask 027; $N filter --in " + Quote(message.string()) + " --out " +
                       Quote((dir / c.name).string()));
    ASSERT_EQ(0, run.exit_code) << run.output;
    std::string written = ReadFile(dir / c.target);
    EXPECT_NE(std::string::npos, written.find("filename=\"data.zip\""));
    EXPECT_TRUE(written.ends_with("--\n"))
        << "cut or padded: " << written.substr(written.size() - 40);
    EXPECT_EQ(c.mode, fs::status(dir / c.target).permissions() & fs::perms::all);
    for (const char* other : c.same) EXPECT_EQ(written, ReadFile(dir / other)) << other;
    if (std::string(c.what).find("link") != std::string::npos && c.name == "link.eml") {
      EXPECT_TRUE(fs::is_symlink(dir / "link.eml"));
    }
  }
  // The input itself as the output: read whole before it is written.
  fs::copy_file(message, dir / "both.eml");
  Outcome run = Nelvik("filter --in " + Quote((dir / "both.eml").string()) + " --out " +
                       Quote((dir / "both.eml").string()));
  ASSERT_EQ(0, run.exit_code) << run.output;
  EXPECT_NE(std::string::npos, ReadFile(dir / "both.eml").find("filename=\"data.zip\""));

  run = Nelvik("filter --in " + Quote(message.string()) + " --out " + Quote(dir.string()));
  EXPECT_EQ(75, run.exit_code);
  EXPECT_TRUE(run.Has("is a folder")) << run.output;
}

// A full disk (a small file system of its own, in a mount namespace) or the
// file-size limit: each failure says what is full and where, and nothing is
// sent; a file --out names is left as it was.
TEST_F(SendmailTest, AFullDiskIsNamedWithItsPlace) {
  if (::geteuid() != 0 || Shell("unshare -m true").exit_code != 0)
    GTEST_SKIP() << "needs a mount namespace to mount a small file system";
  ASSERT_EQ(0, Nelvik("install").exit_code);
  fs::path message = MessageWithAttachment("in.eml", 3 << 20);
  std::string in = Quote(message.string());
  fs::path full = root_ / "full";
  fs::create_directories(full);
  std::string f = Quote(full.string());
  struct Case {
    const char* what;
    const char* size;    // of the small file system
    std::string script;  // runs with it mounted at `full`
    std::vector<std::string> says;
  } cases[] = {
      {"the message, spooled",
       "64k",
       "TMPDIR=" + f + " $N sendmail b@example.com < " + in,
       {"cannot write the message to " + full.string() + "/nelvik-mail-", "is full"}},
      {"the attachments, saved",
       "5m",
       "TMPDIR=" + f + " $N sendmail b@example.com < " + in,
       {"cannot be saved in " + full.string() + "/nelvik-mail-", "No space left on device"}},
      {"the filter's output",
       "5m",
       "echo old > " + f + "/out.eml; head -c 4500000 /dev/zero > " + f + "/filler; " +
           "$N filter --in " + in + " --out " + f + "/out.eml; s=$?; cat " + f +
           "/out.eml; exit $s",
       {"cannot write the message to " + full.string() + "/out.eml", "is full", "left as it was",
        "\nold\n"}},
      {"a new output file",
       "1m",
       "$N filter --in " + in + " --out " + f + "/new.eml",
       {"cannot write the message to " + full.string() + "/new.eml", "is full"}},
      {"the sent message in the outbox",
       "16k",
       "$N send --outbox " + f + " " + Quote((root_ / "files" / "quarterly-report.txt").string()) +
           " " + Quote((root_ / "files" / "site-photo.png").string()) + "; s=$?; ls " + f +
           "; exit $s",
       {"Cannot write the message to the outbox '" + full.string() + "/'",
        "No space left on device"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome run = Shell(Env() + "unshare -m bash -c " +
                        Quote("mount -t tmpfs -o size=" + std::string(c.size) + " tmpfs " + f +
                              " && cd " + Quote((root_ / "files").string()) +
                              " && N=" + Quote(nelvik_) + " && { " + c.script + "; }"));
    EXPECT_NE(0, run.exit_code) << run.output;
    if (run.exit_code != 1) {
      EXPECT_EQ(75, run.exit_code) << run.output;
    }
    for (const std::string& text : c.says)
      EXPECT_TRUE(run.Has(text)) << text << " in " << run.output;
    EXPECT_FALSE(fs::exists(root_ / "stored.eml"));
  }
  Outcome limited = Bash("ulimit -f 100; $N sendmail b@example.com < " + in);
  EXPECT_EQ(75, limited.exit_code) << limited.output;
  EXPECT_TRUE(limited.Has("ulimit -f")) << limited.output;
  EXPECT_FALSE(fs::exists(root_ / "stored.eml"));
  // The other commands under the limit: the failure said (not a silent end by
  // SIGXFSZ), and no part of an archive or message left behind.
  fs::path out = root_ / "limited";
  fs::create_directories(out);
  for (const std::string& script : {"$N zip " + Quote((out / "big.zip").string()) + " " + in,
                                    "$N zip --each " + Quote(out.string()) + " " + in,
                                    "$N send --outbox " + Quote(out.string()) + " " + in}) {
    Outcome r = Bash("ulimit -f 100; " + script);
    EXPECT_EQ(1, r.exit_code) << script << ": " << r.output;
    EXPECT_TRUE(r.Has("File too large")) << script << ": " << r.output;
    EXPECT_TRUE(fs::is_empty(out)) << script;
  }
}

// Mail programs that put their own options first (s-nail runs its mta as
// `MTA -i -- RECIPIENT`), and those that take a program path rather than a
// command line (the link nelvik-sendmail): the options reach the transfer
// program in their order, the message zipped.
TEST_F(SendmailTest, OptionsBeforeTheCommandAndTheNelvikSendmailLink) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  fs::path message = MessageWithAttachment("one.eml", 4000);
  const std::string link = Quote(std::string(std::getenv("NELVIK_BIN")) + "/nelvik-sendmail");
  struct Case {
    std::string command;
    const char* args;  // as the transfer program got them
  } cases[] = {
      {Quote(nelvik_) + " -i sendmail -- b@example.com", "-i\n--\nb@example.com\n"},
      {Quote(nelvik_) + " -oi -f me@example.com -t sendmail", "-oi\n-f\nme@example.com\n-t\n"},
      {link + " -i -- b@example.com", "-i\n--\nb@example.com\n"},
      {link + " -t -i", "-t\n-i\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    fs::remove(root_ / "stored.eml");
    Outcome run = Shell(Env() + c.command + " < " + Quote(message.string()));
    ASSERT_EQ(0, run.exit_code) << run.output;
    EXPECT_EQ(c.args, ReadFile(root_ / "args"));
    EXPECT_NE(std::string::npos, ReadFile(root_ / "stored.eml").find("data.zip"));
  }
  // A word before the command that is no option of sendmail's is a mistake.
  EXPECT_EQ(64, Shell(Env() + Quote(nelvik_) + " b@example.com sendmail < /dev/null").exit_code);

  // s-nail itself, its mta the link. Run by root it hands its mta TMPDIR=/tmp
  // whatever ours says, so the pass works in the user's own folder there:
  // it must be left empty, and goes with the test if the test made it.
  const fs::path own = fs::path("/tmp") / ("nelvik-" + std::to_string(::getuid()));
  const bool own_before = fs::exists(own);
  WriteFile(root_ / "body.txt", "Hello,\nthe report is attached.\n");
  Outcome mail = Shell("cd " + Quote((root_ / "files").string()) + " && " + Env() +
                       "s-nail -n -Snosave -Sv15-compat -Sttycharset=utf-8 -Smta=" + link +
                       " -Sfrom=me@example.com -s 'Q3' -a quarterly-report.txt you@example.com < " +
                       Quote((root_ / "body.txt").string()));
  ASSERT_EQ(0, mail.exit_code) << mail.output;
  EXPECT_EQ(std::vector<std::string>(
                {"defects 0", "quarterly-report.zip\tzip\tok\t1\tquarterly-report.txt\tsame"}),
            Stored());
  EXPECT_NE(std::string::npos, ReadFile(root_ / "args").find("you@example.com"));
  EXPECT_TRUE(TempFolderEmpty());
  if (fs::is_directory(own)) {
    EXPECT_TRUE(fs::is_empty(own)) << own;
    if (!own_before) fs::remove(own);
  }
}

// On a terminal sendmail shows the bytes zipped of the bytes in all; the
// mail programs that capture its standard error get nothing of it.
TEST_F(SendmailTest, ShowsItsProgressOnATerminalOnly) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  fs::path message = MessageWithAttachment("in.eml", 2000000);
  Outcome run =
      Shell("python3 " + Quote((source_ / "tests/on_terminal.py").string()) + " " +
            Quote(Env() + Quote(nelvik_) + " sendmail b@example.com < " + Quote(message.string())));
  ASSERT_EQ(0, run.exit_code) << run.output;
  EXPECT_TRUE(run.Has("zipping data.bin: 0.0 of 2.0 MB (0%)")) << run.output;
  EXPECT_TRUE(run.Has("sendmail: 2.0 of 2.0 MB zipped (100%)")) << run.output;
  Outcome piped = Nelvik("sendmail b@example.com < " + Quote(message.string()));
  ASSERT_EQ(0, piped.exit_code) << piped.output;
  EXPECT_FALSE(piped.Has("zipping")) << piped.output;
}

// The sendmail modes that carry no message are the transfer program's own
// business: it runs at once with the same arguments and the input as it is.
TEST_F(SendmailTest, ModesWithoutAMessageGoStraightToTheTransferProgram) {
  for (const char* args : {"-bp", "-bv b@example.com", "-q", "-q1h", "-bi", "-oi -bp", "-b p",
                           "-qRexample.com", "-I"}) {
    SCOPED_TRACE(args);
    fs::remove(root_ / "stored.eml");
    Outcome run = Bash("echo untouched | $N sendmail " + std::string(args), "STORE_EXIT=3");
    EXPECT_EQ(3, run.exit_code) << run.output;
    EXPECT_EQ("untouched\n", ReadFile(root_ / "stored.eml"));
    std::string want;
    std::istringstream words(args);
    for (std::string w; words >> w;) want += w + "\n";
    EXPECT_EQ(want, ReadFile(root_ / "args"));
  }
  Outcome unknown = Bash("echo x | $N sendmail -bz");
  EXPECT_EQ(64, unknown.exit_code);
  EXPECT_TRUE(unknown.Has("the mode -bz is not one nelvik sendmail knows")) << unknown.output;
}

// -bs: the SMTP dialogue, scripted. Each line sent gets the reply code it
// should; each message accepted is handed on zipped as -i -f SENDER --
// RECIPIENTS, with its dot-stuffing undone; one that cannot be zipped gets a
// 4xx and goes nowhere.
TEST_F(SendmailTest, SmtpOnStandardInputHandsEachMessageOnZipped) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  // Each delivery appended, with its arguments.
  WriteFile(root_ / "store.sh",
            "#!/bin/sh\n{ printf 'ARGS'; printf ' %s' \"$@\"; echo; cat; } >> " +
                Quote((root_ / "stored.eml").string()) + "\n");
  std::string attachment = ReadFile(MessageWithAttachment("in.eml", 600));
  std::string body;  // CR LF line ends, dots doubled, as a client sends it
  for (size_t at = 0; at < attachment.size();) {
    size_t end = attachment.find('\n', at);
    std::string line = attachment.substr(at, end - at);
    body += (line.starts_with(".") ? "." : "") + line + "\r\n";
    at = end + 1;
  }
  std::string dotted = "From: a@example.com\r\nSubject: dots\r\n\r\n..one\r\n...two\r\n.\r\n";
  struct Case {
    const char* what;
    std::string dialogue;
    std::string codes;  // one per reply
    std::string env;
    int exit_code;
  } cases[] = {
      {"a message with an attachment, then one without, pipelined",
       "EHLO client.example.com\r\nMAIL FROM:<a@example.com> BODY=8BITMIME\r\n"
       "RCPT TO:<b@example.com>\r\nRCPT TO:<c@example.com>\r\nDATA\r\n" +
           body +
           ".\r\n"
           "MAIL FROM:<>\r\nRCPT TO:<d@example.com>\r\nDATA\r\n" +
           dotted + "QUIT\r\n",
       "220 250 250 250 250 354 250 250 250 354 250 221", "", 0},
      {"out of order and malformed",
       "HELO\r\nRCPT TO:<b@example.com>\r\nDATA\r\nMAIL TO:<a@example.com>\r\n"
       "MAIL FROM:<a@example.com>\r\nMAIL FROM:<a@example.com>\r\nDATA\r\n"
       "RCPT TO:<-oQ/tmp/x>\r\nRCPT TO:<b@example.com> NOTIFY=NEVER\r\nRCPT TO:<>\r\n"
       "RCPT TO:<b@example.com\r\nMAIL FROM:<x@example.com>\r\nRSET\r\n"
       "MAIL FROM:<x@example.com> AUTH=<>\r\nDATA\r\n"
       "NOOP\r\nVRFY b\r\nEXPN list\r\nSTARTTLS\r\nWHAT\r\n\r\n" +
           std::string(5000, 'N') + "\r\nQUIT\r\n",
       "220 501 503 503 501 250 503 554 553 555 501 501 503 250 555 503 250 252 502 502 500 500 "
       "500 221",
       "", 0},
      {"LF line ends and lower case",
       "helo me\nmail from:<a@example.com>\nrcpt to:<b@example.com>\n"
       "data\n" +
           std::string("From: a@example.com\n\nhi\n.\nquit\n"),
       "220 250 250 250 354 250 221", "", 0},
      {"zipping fails",
       "EHLO me\r\nMAIL FROM:<a@example.com>\r\nRCPT TO:<b@example.com>\r\nDATA\r\n" + body +
           ".\r\nNOOP\r\nQUIT\r\n",
       "220 250 250 250 354 451 250 221", "NELVIK_ARCHIVER=" + Quote((root_ / "none.so").string()),
       0},
      {"the transfer program refuses",
       "HELO me\r\nMAIL FROM:<a@example.com>\r\n"
       "RCPT TO:<b@example.com>\r\nDATA\r\nSubject: x\r\n\r\nx\r\n.\r\nQUIT\r\n",
       "220 250 250 250 354 451 221", "NELVIK_SENDMAIL=/bin/false", 0},
      {"cut off inside the message",
       "HELO me\r\nMAIL FROM:<a@example.com>\r\n"
       "RCPT TO:<b@example.com>\r\nDATA\r\nSubject: x\r\n\r\npart",
       "220 250 250 250 354", "", 75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root_ / "stored.eml");
    WriteFile(root_ / "dialogue", c.dialogue);
    // The replies alone: what nelvik says besides goes to standard error.
    Outcome run = Shell("{ cd " + Quote((root_ / "files").string()) + " && " + Env(c.env) +
                        Quote(nelvik_) + " sendmail -bs -odb -oem < " +
                        Quote((root_ / "dialogue").string()) + " 2>/dev/null; }");
    EXPECT_EQ(c.exit_code, run.exit_code) << run.output;
    std::string codes;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.ends_with("\r")) << line;
      if (line.size() > 3 && line[3] == '-') continue;  // a reply's first lines
      codes += (codes.empty() ? "" : " ") + line.substr(0, 3);
    }
    EXPECT_EQ(c.codes, codes) << run.output;
    std::string stored = fs::exists(root_ / "stored.eml") ? ReadFile(root_ / "stored.eml") : "";
    if (c.codes.find("354 250") == std::string::npos) {
      EXPECT_EQ("", stored);
      continue;
    }
    if (std::string(c.what).starts_with("LF")) {
      EXPECT_EQ("ARGS -i -f a@example.com -- b@example.com\nFrom: a@example.com\n\nhi\n", stored);
      continue;
    }
    // The first message zipped, its lines as they were; the second with the
    // null sender, its dots undone.
    size_t second = stored.find("ARGS -i -f <> -- d@example.com\n");
    ASSERT_NE(std::string::npos, second) << stored;
    EXPECT_TRUE(stored.starts_with("ARGS -i -f a@example.com -- b@example.com c@example.com\n"))
        << stored.substr(0, 200);
    WriteFile(root_ / "out.eml",
              stored.substr(stored.find('\n') + 1, second - stored.find('\n') - 1));
    EXPECT_EQ("data.zip\n",
              ReadOut("for p in m.iter_attachments(): print(p.get_filename())", "default"));
    EXPECT_EQ("From: a@example.com\nSubject: dots\n\n.one\n..two\n",
              stored.substr(second + std::string("ARGS -i -f <> -- d@example.com\n").size()));
  }
  EXPECT_TRUE(TempFolderEmpty());
}

// A real program that submits by SMTP on a sendmail -bs's standard input
// and output (swaks, through a pipe to the program it starts).
TEST_F(SendmailTest, SwaksSubmitsThroughSmtpOnAPipe) {
  if (Shell("command -v swaks").exit_code != 0) GTEST_SKIP() << "swaks is not installed";
  ASSERT_EQ(0, Nelvik("install").exit_code);
  Outcome run = Shell("cd " + Quote((root_ / "files").string()) + " && " + Env() + "swaks --pipe " +
                      Quote(Quote(nelvik_) + " sendmail -bs -odb -oem") +
                      " --from me@example.com --to you@example.com,them@example.com"
                      " --attach quarterly-report.txt --body 'Hello\n.the figures'");
  ASSERT_EQ(0, run.exit_code) << run.output;
  EXPECT_TRUE(run.Has("<-  250 2.0.0")) << run.output;
  EXPECT_EQ("-i\n-f\nme@example.com\n--\nyou@example.com\nthem@example.com\n",
            ReadFile(root_ / "args"));
  fs::copy_file(root_ / "stored.eml", root_ / "out.eml");
  EXPECT_EQ("quarterly-report.zip\n",
            ReadOut("for p in m.iter_attachments(): print(p.get_filename())", "default"));
  EXPECT_NE(std::string::npos, ReadFile(root_ / "stored.eml").find("\n.the figures"));
  EXPECT_TRUE(TempFolderEmpty());
}

}  // namespace
