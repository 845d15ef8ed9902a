// The nelvik command end to end, as a user runs it: a fresh registry,
// profile and temporary folder; the real install, settings, send and
// uninstall; the sent message read back by Python's email package and its
// archives checked with zipfile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simhost/testing/read_only.h"
#include "tests/cli_support.h"

namespace {

namespace fs = std::filesystem;

using nelvik::testing::Outcome;
using nelvik::testing::Quote;
using nelvik::testing::Shell;
using nelvik::testing::SortedLines;

class SendCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("NELVIK_BIN");
    const char* source = std::getenv("NELVIK_SOURCE");
    ASSERT_TRUE(bin && source) << "NELVIK_BIN and NELVIK_SOURCE must be set";
    nelvik_ = std::string(bin) + "/nelvik";
    source_ = source;
    char tmpl[] = "/tmp/nelvik-send-cmd-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    root_ = tmpl;
    for (const char* d : {"files", "tmp", "config", "outbox"}) fs::create_directories(root_ / d);
    // The shipped samples, and one name with a blank and a letter beyond ASCII.
    for (const char* f : {"quarterly-report.txt", "site-photo.png", "team-meeting.ics"})
      fs::copy_file(source_ / "samples" / f, root_ / "files" / f);
    fs::copy_file(source_ / "samples" / "sales-2026.csv", root_ / "files" / "Umsatz März.csv");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs nelvik in the files folder, in its own session (no terminal), with
  // the fresh registry, profile and temporary folder.
  Outcome Nelvik(const std::string& args, const std::string& env = "") {
    return Shell("cd " + Quote((root_ / "files").string()) + " && " +
                 NelvikCommand(args, env, "-w"));
  }
  std::string NelvikCommand(const std::string& args, const std::string& env = "",
                            const std::string& setsid_options = "") const {
    return "env -u NELVIK_PROFILE -u NELVIK_ARCHIVER NELVIK_REGISTRY=" +
           Quote((root_ / "registry.db").string()) +
           " XDG_CONFIG_HOME=" + Quote((root_ / "config").string()) +
           " TMPDIR=" + Quote((root_ / "tmp").string()) + " " + env + " setsid " + setsid_options +
           " " + Quote(nelvik_) + " " + args;
  }
  Outcome Send(const std::string& extra = "", const std::string& env = "") {
    return Nelvik("send --to someone@example.com --subject 'Nelvik sample' --outbox " +
                      Quote((root_ / "outbox").string()) + " " + extra +
                      " quarterly-report.txt site-photo.png team-meeting.ics 'Umsatz März.csv'",
                  env);
  }

  // The outbox file a send named, read back: one sorted line per
  // attachment (see cli_read_sent.py).
  std::vector<std::string> Sent(const Outcome& send) {
    size_t at = send.output.find("sent: ");
    if (at == std::string::npos) return {"no 'sent:' line in: " + send.output};
    std::string eml = send.output.substr(at + 6, send.output.find('\n', at) - at - 6);
    if (fs::path(eml).parent_path() != root_ / "outbox") return {"not in the outbox: " + eml};
    Outcome read = Shell("python3 " + Quote((source_ / "tests/cli_read_sent.py").string()) + " " +
                         Quote(eml) + " " + Quote((root_ / "files").string()));
    if (read.exit_code != 0) return {"reader failed: " + read.output};
    return SortedLines(read.output);
  }

  // Starts a send of files/big.txt (made first, some tens of MB) in the
  // background and returns the process, once the pass has saved its copy.
  pid_t StartBigSend() {
    std::ofstream big(root_ / "files" / "big.txt", std::ios::binary);
    std::string block;
    for (unsigned i = 0; block.size() < (1u << 20); ++i)
      block += std::to_string(i * 2654435761u % 100003) + (i % 7 ? " " : "\n");
    for (int i = 0; i < 48; ++i) big << block;
    big.close();
    std::string command = "cd " + Quote((root_ / "files").string()) +
                          " && exec env -u NELVIK_PROFILE -u NELVIK_ARCHIVER NELVIK_REGISTRY=" +
                          Quote((root_ / "registry.db").string()) +
                          " XDG_CONFIG_HOME=" + Quote((root_ / "config").string()) +
                          " TMPDIR=" + Quote((root_ / "tmp").string()) + " " + Quote(nelvik_) +
                          " send --outbox " + Quote((root_ / "outbox").string()) + " big.txt >" +
                          Quote((root_ / "big-send.log").string()) + " 2>&1";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && !CopySaved())
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return pid;
  }
  bool CopySaved() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / "tmp", ec))
      if (fs::exists(e.path() / "1" / "big.txt", ec)) return true;
    return false;
  }
  std::vector<std::string> TempEntries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "tmp"))
      out.push_back(e.path().lexically_relative(root_ / "tmp").string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Starts the store breaker holding a lock on the store (mode "lock" or
  // "lock exclusive"); it keeps it until the returned pipe is closed.
  FILE* HoldLock(const std::string& mode) {
    fs::path said = root_ / "locked";
    FILE* holder =
        ::popen(("python3 " + Quote((source_ / "tests/cli_break_store.py").string()) + " " +
                 Quote((root_ / "registry.db").string()) + " " + mode + " >" + Quote(said.string()))
                    .c_str(),
                "w");
    std::error_code ec;
    for (int i = 0; holder && i < 500 && !(fs::file_size(said, ec) > 0 && !ec); ++i)
      ::usleep(10000);
    return holder;
  }

  size_t OutboxCount() const {
    return std::distance(fs::directory_iterator(root_ / "outbox"), fs::directory_iterator());
  }
  bool TempFolderEmpty() const { return fs::is_empty(root_ / "tmp"); }

  static std::vector<std::string> Unchanged() {
    return {"Umsatz März.csv\tplain\tsame", "defects 0", "quarterly-report.txt\tplain\tsame",
            "site-photo.png\tplain\tsame", "team-meeting.ics\tplain\tsame"};
  }

  // With the default settings and the toggle on.
  static std::vector<std::string> ZippedButIgnored() {
    return {
        "Umsatz März.zip\tzip\tok\t1\tUmsatz März.csv\tsame",
        "defects 0",
        "quarterly-report.zip\tzip\tok\t1\tquarterly-report.txt\tsame",
        "site-photo.zip\tzip\tok\t1\tsite-photo.png\tsame",
        "team-meeting.ics\tplain\tsame",  // .ics is on the default ignore list
    };
  }

  std::string nelvik_;
  fs::path source_;
  fs::path root_;
};

TEST_F(SendCommandTest, InstalledAddinZipsEachAttachmentButTheIgnoredOnes) {
  Outcome install = Nelvik("install");
  ASSERT_EQ(0, install.exit_code) << install.output;
  EXPECT_TRUE(install.Has("registered Nelvik.Addin")) << install.output;
  // The library by its POSIX path, as everything the command says here.
  EXPECT_TRUE(
      install.Has("} -> " + fs::canonical(nelvik_).parent_path().string() + "/libnelvik.so\n"))
      << install.output;
  EXPECT_FALSE(install.Has("Z:\\")) << install.output;

  Outcome send = Send();
  ASSERT_EQ(0, send.exit_code) << send.output;
  EXPECT_TRUE(send.Has("add-in: Nelvik connected")) << send.output;
  EXPECT_TRUE(send.Has("toggle: on")) << send.output;
  EXPECT_TRUE(send.Has("quarterly-report.txt         24058")) << send.output;  // the size table
  EXPECT_EQ(ZippedButIgnored(), Sent(send));
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(SendCommandTest, SettingsChangeWhatTheNextSendDoes) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  Outcome off = Nelvik("settings --switch off");
  ASSERT_EQ(0, off.exit_code) << off.output;
  EXPECT_TRUE(off.Has("switch: off")) << off.output;
  Outcome send = Send();
  ASSERT_EQ(0, send.exit_code) << send.output;
  EXPECT_TRUE(send.Has("toggle: hidden")) << send.output;
  EXPECT_EQ(Unchanged(), Sent(send));

  Outcome on = Nelvik("settings --switch on --ignore '.png .csv'");
  ASSERT_EQ(0, on.exit_code) << on.output;
  Outcome show = Nelvik("settings");
  EXPECT_EQ(0, show.exit_code);
  EXPECT_EQ("switch: on\nignore: .png .csv\n", show.output);
  send = Send();
  ASSERT_EQ(0, send.exit_code) << send.output;
  EXPECT_EQ((std::vector<std::string>{
                "Umsatz März.csv\tplain\tsame",
                "defects 0",
                "quarterly-report.zip\tzip\tok\t1\tquarterly-report.txt\tsame",
                "site-photo.png\tplain\tsame",
                "team-meeting.zip\tzip\tok\t1\tteam-meeting.ics\tsame",
            }),
            Sent(send));

  // The toggle left off: nothing is zipped, whatever the settings say.
  send = Send("--no-toggle");
  ASSERT_EQ(0, send.exit_code) << send.output;
  EXPECT_EQ(Unchanged(), Sent(send));
}

// The user may read the settings key but not write it: the stored settings
// still hold, and nothing is written over them.
TEST_F(SendCommandTest, AReadOnlySettingsKeyKeepsTheStoredSettings) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  const std::string key = "HKCU\\Software\\Microsoft\\Office\\Outlook\\Addins\\Mebrin.Addin";
  for (const char* settings :
       {"--switch off --ignore '.zip .txt'", "--switch on --ignore '.txt'"}) {
    SCOPED_TRACE(settings);
    ASSERT_EQ(0, Nelvik(std::string("settings ") + settings).exit_code);
    ASSERT_EQ(0, Nelvik("reg readonly " + Quote(key) + " on").exit_code);
    Outcome send = Send();
    ASSERT_EQ(0, send.exit_code) << send.output;
    if (std::string(settings).find("off") != std::string::npos) {
      EXPECT_TRUE(send.Has("toggle: hidden")) << send.output;
      EXPECT_EQ(Unchanged(), Sent(send));
    } else {
      EXPECT_EQ((std::vector<std::string>{
                    "Umsatz März.zip\tzip\tok\t1\tUmsatz März.csv\tsame",
                    "defects 0",
                    "quarterly-report.txt\tplain\tsame",
                    "site-photo.zip\tzip\tok\t1\tsite-photo.png\tsame",
                    "team-meeting.zip\tzip\tok\t1\tteam-meeting.ics\tsame",
                }),
                Sent(send));
    }
    EXPECT_FALSE(send.Has("Unable to create")) << send.output;
    Outcome show = Nelvik("settings");
    EXPECT_EQ(0, show.exit_code);
    EXPECT_TRUE(show.Has(
        std::string("ignore: ") +
        (std::string(settings).find("off") != std::string::npos ? ".zip .txt\n" : ".txt\n")))
        << show.output;
    ASSERT_EQ(0, Nelvik("reg readonly " + Quote(key) + " off").exit_code);
  }
}

// A store that is locked, not a database, or damaged is never read as an
// empty one: each command says what is wrong and where, exits non-zero, and
// nothing goes out unzipped.
TEST_F(SendCommandTest, AStoreThatCannotBeReadStopsEveryCommand) {
  const std::string store = (root_ / "registry.db").string();
  const std::string breaker = Quote((source_ / "tests/cli_break_store.py").string());
  struct Case {
    const char* mode;
    std::string says;
  } cases[] = {
      {"lock exclusive", "is locked by another program (error 33)"},
      {"garbage", "is not a registry database (error 1017)"},
      {"truncated", "is damaged (error 1015)"},
      {"corrupt", "is damaged (error 1015)"},
      {"foreign", "is a database of another kind, not a registry (error 1009)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(store);
    fs::remove(store + "-wal");
    fs::remove(store + "-shm");
    ASSERT_EQ(0, Nelvik("install").exit_code);
    ASSERT_EQ(0, Nelvik("settings --switch off").exit_code);
    FILE* holder = nullptr;
    if (std::string(c.mode).starts_with("lock")) {
      holder = HoldLock(c.mode);
      ASSERT_NE(holder, nullptr);
    } else {
      ASSERT_EQ(0, Shell("python3 " + breaker + " " + Quote(store) + " " + c.mode).exit_code);
    }
    const std::string says = "registry store " + store + " " + c.says;
    for (const char* command : {"settings", "install", "reg query 'HKCU\\Software'"}) {
      Outcome o = Nelvik(command, "NELVIK_REGISTRY_WAIT=1");
      EXPECT_EQ(1, o.exit_code) << command;
      EXPECT_TRUE(o.Has(says)) << command << ": " << o.output;
    }
    Outcome send = Send("--no-install", "NELVIK_REGISTRY_WAIT=1");
    EXPECT_EQ(1, send.exit_code);
    EXPECT_TRUE(send.Has(says)) << send.output;
    if (holder) {
      EXPECT_TRUE(send.Has("is locked by another program; waiting up to 1 s")) << send.output;
      ::pclose(holder);
    }
    EXPECT_EQ(0u, OutboxCount());
    EXPECT_TRUE(TempFolderEmpty());
  }
  // The other program's database was not given a registry's tables.
  EXPECT_EQ(0, Shell("python3 -c \"import sqlite3, sys; sys.exit(len(sqlite3.connect(sys.argv[1])"
                     ".execute('SELECT name FROM sqlite_master WHERE name LIKE \\'reg%\\'')"
                     ".fetchall()))\" " +
                     Quote(store))
                   .exit_code);
}

// A store another program is writing is still read: reading needs no lock.
// Only a change has to wait for it, says so, and fails when the wait runs out.
TEST_F(SendCommandTest, AStoreBeingWrittenIsReadAndAChangeWaitsForIt) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  ASSERT_EQ(0, Nelvik("settings --switch off").exit_code);
  FILE* holder = HoldLock("lock");
  ASSERT_NE(holder, nullptr);

  Outcome show = Nelvik("settings", "NELVIK_REGISTRY_WAIT=1");
  EXPECT_EQ(0, show.exit_code);
  EXPECT_EQ("switch: off\nignore: .zip .tar .rar .ace .exe .cab .vcf .vcs .ics .xnk .url\n",
            show.output);
  Outcome send = Send("", "NELVIK_REGISTRY_WAIT=1");
  EXPECT_EQ(0, send.exit_code) << send.output;
  EXPECT_EQ(Unchanged(), Sent(send));
  Outcome change = Nelvik("settings --switch on", "NELVIK_REGISTRY_WAIT=1");
  EXPECT_EQ(1, change.exit_code);
  EXPECT_TRUE(change.Has("is locked by another program; waiting up to 1 s")) << change.output;
  EXPECT_TRUE(change.Has("DLL Returned=33")) << change.output;
  ::pclose(holder);
  EXPECT_TRUE(Nelvik("settings").Has("switch: off"));
}

TEST_F(SendCommandTest, UninstalledAddinIsNotLoadedUntilSendInstallsItAgain) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  for (const char* expected : {"removed the add-in entry", "no add-in entry to remove"}) {
    Outcome uninstall = Nelvik("uninstall");
    EXPECT_EQ(0, uninstall.exit_code) << uninstall.output;
    EXPECT_TRUE(uninstall.Has(expected)) << uninstall.output;
  }
  Outcome send = Send("--no-install");
  ASSERT_EQ(0, send.exit_code) << send.output;
  EXPECT_TRUE(send.Has("add-in: not installed")) << send.output;
  EXPECT_EQ(Unchanged(), Sent(send));

  send = Send();
  ASSERT_EQ(0, send.exit_code) << send.output;
  EXPECT_TRUE(send.Has("registered Nelvik.Addin")) << send.output;
  EXPECT_EQ(ZippedButIgnored(), Sent(send));
}

// The client cannot save its toolbars in a read-only profile folder: it
// keeps them for the run, says so once, and the add-in's button still works.
TEST_F(SendCommandTest, AReadOnlyProfileFolderStillZipsWithOneWarning) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  fs::create_directories(root_ / "config" / "nelvik");
  nelvik::simhost::testing::ReadOnlyFolder read_only((root_ / "config" / "nelvik").string());
  if (!read_only.ok()) GTEST_SKIP() << "cannot make a folder read-only here";
  Outcome send = Send();
  ASSERT_EQ(0, send.exit_code) << send.output;
  EXPECT_TRUE(send.Has("toggle: on")) << send.output;
  EXPECT_EQ(ZippedButIgnored(), Sent(send));
  size_t first = send.output.find("Cannot save the toolbar layout");
  EXPECT_NE(first, std::string::npos) << send.output;
  EXPECT_EQ(send.output.find("Cannot save the toolbar layout", first + 1), std::string::npos)
      << "warned once: " << send.output;
  EXPECT_TRUE(TempFolderEmpty());
}

// A send killed while it writes the message leaves a partial file in the
// outbox; the next send removes it, since no live process holds it.
TEST_F(SendCommandTest, WhatAKilledSendLeftInTheOutboxGoesWithTheNextSend) {
  {
    std::ofstream big(root_ / "files" / "big.bin", std::ios::binary);
    std::string chunk(1 << 20, 'b');
    for (int i = 0; i < 64; ++i) big << chunk;
  }
  std::string outbox = Quote((root_ / "outbox").string());
  // Killed as soon as its partial message shows (without -w, setsid runs
  // nelvik in its own place, so $! is nelvik).
  Outcome killed = Shell("cd " + Quote((root_ / "files").string()) + " && { " +
                         NelvikCommand("send --no-install --outbox " + outbox + " big.bin") +
                         " >/dev/null 2>&1 & pid=$!; until set -- " + outbox +
                         "/.sending-*; [ -e \"$1\" ]; do kill -0 $pid 2>/dev/null || exit 3; "
                         "done; kill -9 $pid; wait $pid; echo \"left $1\"; }");
  ASSERT_TRUE(killed.Has("left ")) << "the send ended before it could be killed: " << killed.output;
  std::string left = killed.output.substr(killed.output.find("left ") + 5);
  left.erase(left.find('\n'));
  ASSERT_TRUE(fs::exists(left));
  ASSERT_EQ(0, Shell("touch -d '1 hour ago' " + Quote(left)).exit_code);

  Outcome send = Send("--no-install");
  ASSERT_EQ(0, send.exit_code) << send.output;
  EXPECT_EQ(Unchanged(), Sent(send));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(1u, OutboxCount());
}

TEST_F(SendCommandTest, FailuresExitNonZeroAndSendNothing) {
  Outcome settings = Nelvik("settings --switch off");
  EXPECT_NE(0, settings.exit_code);
  EXPECT_TRUE(settings.Has("nelvik install")) << settings.output;

  Outcome missing = Nelvik("send --outbox " + Quote((root_ / "outbox").string()) + " nothere.txt");
  EXPECT_EQ(66, missing.exit_code);
  EXPECT_TRUE(missing.Has("no such file: nothere.txt")) << missing.output;

  // The archiver cannot be loaded: the add-in fails the send, and the
  // message stays unsent rather than going out unzipped.
  Outcome broken = Send("", "NELVIK_ARCHIVER=" + Quote((root_ / "no-such-lib.so").string()));
  EXPECT_NE(0, broken.exit_code);
  EXPECT_TRUE(broken.Has("the message was not sent")) << broken.output;
  EXPECT_EQ(0u, OutboxCount());
  EXPECT_TRUE(TempFolderEmpty());
}

// On a terminal the send shows the bytes zipped of the bytes the add-in is to
// zip (not the ignored ones); on a pipe, nothing.
TEST_F(SendCommandTest, ShowsItsProgressOnATerminalOnly) {
  ASSERT_EQ(
      0, Shell("head -c 3M /dev/urandom > " + Quote((root_ / "files/big.bin").string())).exit_code);
  std::string send =
      "send --outbox " + Quote((root_ / "outbox").string()) + " big.bin team-meeting.ics";
  Outcome run =
      Shell("cd " + Quote((root_ / "files").string()) + " && python3 " +
            Quote((source_ / "tests/on_terminal.py").string()) + " " + Quote(NelvikCommand(send)));
  ASSERT_EQ(0, run.exit_code) << run.output;
  EXPECT_TRUE(run.Has("zipping big.bin: 0.0 of 3.1 MB (0%)")) << run.output;
  EXPECT_TRUE(run.Has("sending: 3.1 of 3.1 MB zipped (100%)")) << run.output;
  Outcome piped = Nelvik(send);
  ASSERT_EQ(0, piped.exit_code) << piped.output;
  EXPECT_FALSE(piped.Has("zipping")) << piped.output;
}

// A send ended by a signal leaves nothing when it could clean up (SIGINT,
// SIGTERM); killed outright, it leaves its workspace, which the next send
// removes once the marker is past its grace.
TEST_F(SendCommandTest, ASendEndedMidPassLeavesNoWorkspaceForLong) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    pid_t pid = StartBigSend();
    ASSERT_TRUE(CopySaved()) << "the pass never saved its copy";
    ASSERT_EQ(0, ::kill(pid, sig));
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status)) << "the send finished before the signal";
    EXPECT_EQ(sig, WTERMSIG(status));
    EXPECT_EQ(0u, OutboxCount());
    if (sig != SIGKILL) {
      EXPECT_TRUE(TempFolderEmpty()) << ::testing::PrintToString(TempEntries());
      continue;
    }
    std::vector<std::string> left = TempEntries();
    auto marker = std::find_if(left.begin(), left.end(),
                               [](const std::string& e) { return e.ends_with(".TMP"); });
    ASSERT_NE(marker, left.end()) << ::testing::PrintToString(left);
    // Only the marker's age counts: make it older than the grace.
    timespec old[2];
    clock_gettime(CLOCK_REALTIME, &old[0]);
    old[0].tv_sec -= 600;
    old[1] = old[0];
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, (root_ / "tmp" / *marker).c_str(), old, 0));
    fs::remove(root_ / "files" / "big.txt");
    Outcome next = Send();
    ASSERT_EQ(0, next.exit_code) << next.output;
    EXPECT_TRUE(TempFolderEmpty()) << ::testing::PrintToString(TempEntries());
  }
}

// Each name through `nelvik send` under a code page: the file arrives under
// its own name, or the send is refused, naming it, and nothing is sent. The
// files a misread name would point at are there too.
TEST_F(SendCommandTest, EachNameArrivesAsItIsOrIsRefused) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  fs::path files = root_ / "files";
  fs::create_directories(files / "in");
  fs::create_directories(files / "a");
  std::ofstream(files / "a" / "b.txt") << "decoy";
  struct Case {
    const char* code_page;
    std::string name;  // as the user types it, relative to the files folder
    bool sent;
  };
  const Case cases[] = {
      {"UTF-8", "caf\u00e9.txt", true},
      {"UTF-8", "a\\b.txt", false},
      {"UTF-8", "in/..\\..\\..\\..\\etc\\passwd", false},
      {"UTF-8", "bad\xff.txt", false},
      {"CP1252", "caf\u00e9.txt", true},
      {"CP1252", "\u65e5\u672c.txt", false},
      {"SHIFT_JIS", "\u8868.txt", true},  // its second byte in code page 932 is "\"
      {"SHIFT_JIS", "\u65e5\u672c.txt", true},
      {"SHIFT_JIS", "caf\u00e9.txt", false},
      {"SHIFT_JIS", "\u00a5.txt", false},  // iconv would write it as "\"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code_page) + " " + c.name);
    std::ofstream(files / c.name) << "the file named " << c.name;
    size_t before = OutboxCount();
    Outcome send =
        Nelvik("send --outbox " + Quote((root_ / "outbox").string()) + " " + Quote(c.name),
               "NELVIK_ANSI_CODEPAGE=" + std::string(c.code_page));
    std::string leaf = fs::path(c.name).filename().string();
    if (c.sent) {
      ASSERT_EQ(0, send.exit_code) << send.output;
      std::string base = leaf.substr(0, leaf.rfind('.'));
      EXPECT_EQ(SortedLines(base + ".zip\tzip\tok\t1\t" + leaf + "\tsame\ndefects 0\n"),
                Sent(send));
    } else {
      EXPECT_NE(0, send.exit_code);
      EXPECT_TRUE(send.Has("cannot be used")) << send.output;
      EXPECT_TRUE(send.Has("nothing was sent")) << send.output;
      EXPECT_EQ(before, OutboxCount());
    }
    EXPECT_TRUE(TempFolderEmpty());
    fs::remove(files / c.name);
  }
}

TEST_F(SendCommandTest, EmptyArgumentsAreRefusedBeforeAnythingIsSent) {
  for (const char* args : {"--outbox '' quarterly-report.txt", "--to '' quarterly-report.txt", "''",
                           "quarterly-report.txt ''"}) {
    SCOPED_TRACE(args);
    Outcome send = Nelvik(std::string("send ") + args);
    EXPECT_NE(0, send.exit_code);
    EXPECT_TRUE(send.Has("is empty")) << send.output;
  }
  EXPECT_FALSE(fs::exists(root_ / "files" / "outbox"));
  EXPECT_FALSE(fs::exists(root_ / "config" / "nelvik" / "outbox"));
  EXPECT_FALSE(fs::exists(root_ / "registry.db"));  // not even installed
}

// Without $TMPDIR the pass works in the user's own folder under the cache
// folder, and refuses one that another user owns.
TEST_F(SendCommandTest, WithoutTmpdirTheTemporaryFolderIsTheUsersOwn) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  fs::path temp = root_ / "cache" / "nelvik" / "tmp";
  std::string env = "TMPDIR= XDG_CACHE_HOME=" + Quote((root_ / "cache").string());
  Outcome send = Send("", env);
  ASSERT_EQ(0, send.exit_code) << send.output;
  EXPECT_EQ(ZippedButIgnored(), Sent(send));
  EXPECT_EQ(fs::perms::owner_all, fs::status(temp).permissions());
  EXPECT_TRUE(fs::is_empty(temp));

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  ASSERT_EQ(0, ::chown(temp.c_str(), 65534, 65534));
  size_t before = OutboxCount();
  send = Send("", env);
  EXPECT_NE(0, send.exit_code);
  EXPECT_TRUE(send.Has("belongs to another user (uid 65534)")) << send.output;
  EXPECT_TRUE(send.Has("nothing was sent")) << send.output;
  EXPECT_EQ(before, OutboxCount());
}

// The add-in's pass ends without zipping when every workspace name is taken
// (it says so in its box and lets the message go, as it should inside a mail
// client); the send command does not report that as a success: it fails,
// says which attachments were not zipped, and nothing reaches the outbox.
TEST_F(SendCommandTest, ASendTheAddinLeftUnzippedFailsAndSaysWhy) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  char name[16];
  for (unsigned n = 1; n <= 0xFFFF; ++n) {
    std::snprintf(name, sizeof name, "OLZ%X", n);
    fs::create_directory(root_ / "tmp" / name);
  }
  Outcome send = Send();
  EXPECT_EQ(1, send.exit_code) << send.output;
  EXPECT_TRUE(send.Has("already exists")) << send.output;
  EXPECT_TRUE(send.Has("Temp Folder '" + (root_ / "tmp").string() + "/OLZ")) << send.output;
  EXPECT_FALSE(send.Has("Z:\\")) << send.output;
  EXPECT_TRUE(
      send.Has("the message was not sent: the add-in did not zip quarterly-report.txt, "
               "site-photo.png, Umsatz März.csv"))
      << send.output;
  EXPECT_EQ(0u, OutboxCount());

  // With the toggle left off, nothing was to be zipped: that is sent.
  send = Send("--no-toggle");
  EXPECT_EQ(0, send.exit_code) << send.output;
  EXPECT_EQ(Unchanged(), Sent(send));
}

}  // namespace
