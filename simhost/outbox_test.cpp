#include "simhost/outbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/cleanup.h"
#include "platform/error.h"

namespace nelvik::simhost {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Partial(const fs::path& dir) {
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".sending-", 0) == 0)
      names.insert(e.path().filename().string());
  return names;
}

void MakeOld(const fs::path& p) {
  timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// A delivery stopped while it writes leaves no partial message for good:
// SIGINT and SIGTERM remove it on the way out; what SIGKILL left goes at the
// next delivery to the folder, while partial messages that a live process
// holds, or that are too young to tell, stay.
TEST(Outbox, AStoppedDeliveryLeavesNoPartialMessageBehind) {
  char tmpl[] = "/tmp/nelvik-outbox-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  OutgoingMessage big{u"Me", u"me@example.org", u"you@example.org", u"big", u"", {}};
  big.attachments.push_back({u"big.bin", std::string(48u << 20, 'x')});

  for (int signal_number : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal_number));
    pid_t child = ::fork();
    if (child == 0) {
      InstallTerminationCleanup();
      try {
        WriteToOutbox(dir.string(), big);
      } catch (...) {
      }
      _exit(0);
    }
    // Stopped as soon as its partial message has its first bytes.
    auto started = [&] {
      for (const std::string& name : Partial(dir)) {
        std::error_code ec;
        if (fs::file_size(dir / name, ec) > 0 && !ec) return true;
      }
      return false;
    };
    bool writing = false;
    int status = 0;
    while (!(writing = started()) && ::waitpid(child, &status, WNOHANG) == 0) ::usleep(100);
    if (writing) {
      ::kill(child, signal_number);
      ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(writing) << "the delivery ended before it could be stopped";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_EQ(Partial(dir).size(), signal_number == SIGKILL ? 1u : 0u);
  }

  std::string killed = *Partial(dir).begin();
  MakeOld(dir / killed);
  std::ofstream(dir / ".sending-held") << "partial";
  std::ofstream(dir / ".sending-young") << "partial";
  MakeOld(dir / ".sending-held");
  int held = ::open((dir / ".sending-held").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(held >= 0 && HoldWhileOpen(held));

  OutgoingMessage small{u"Me", u"me@example.org", u"you@example.org", u"small", u"hi", {}};
  std::string sent = WriteToOutbox(dir.string(), small);
  EXPECT_TRUE(fs::exists(sent));
  EXPECT_EQ(Partial(dir), (std::set<std::string>{".sending-held", ".sending-young"}));

  // A process with the id of one that left recent partial messages passes
  // over their names.
  pid_t child = ::fork();
  if (child == 0) {
    for (int n = 1; n <= 60; ++n)
      std::ofstream(dir / (".sending-" + std::to_string(::getpid()) + "-" + std::to_string(n)));
    try {
      WriteToOutbox(dir.string(), small);
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Partial(dir).size(), 62u);
  ::close(held);
  fs::remove_all(dir);
}

// A delivery that cannot read an attachment, or cannot write the message
// (here the file-size limit stops it halfway), fails with the reason and
// leaves nothing in the outbox.
TEST(Outbox, AnAttachmentOrAMessageThatCannotBeWrittenLeavesNothing) {
  char tmpl[] = "/tmp/nelvik-outbox-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  fs::create_directory(dir / "a folder");
  fs::create_directory(dir / "out");
  struct Case {
    const char* what;
    AttachmentData attachment;
    rlim_t size_limit;
    const char* reason;
  } cases[] = {
      {"unreadable", {u"a.bin", "", (dir / "a folder").string()}, RLIM_INFINITY, "Is a directory"},
      {"too large", {u"b.bin", std::string(3u << 20, 'b')}, 1u << 20, "File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{c.size_limit, c.size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
      OutgoingMessage m{u"Me", u"me@example.org", u"you@example.org", u"s", u"", {c.attachment}};
      try {
        WriteToOutbox(dir.string() + "/out", m);
      } catch (...) {
        RuntimeError e = CurrentError();
        _exit(e.number() == kErrPathFileAccess &&
                      ToUtf8(e.description()).find(c.reason) != std::string::npos
                  ? 0
                  : 2);
      }
      _exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(fs::is_empty(dir / "out"));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nelvik::simhost
