#include "platform/cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Runs `body` in a child process that has opted in, then sends it `signal_number`
// once it has said it is ready; returns the child's wait status.
template <typename Body>
int RunAndSignal(int signal_number, Body body) {
  int ready[2];
  EXPECT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    nelvik::InstallTerminationCleanup();
    body();
    char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(90);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  EXPECT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  kill(child, signal_number);
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

TEST(TerminationCleanup, LiveActionsRunAndTheProcessEndsByTheSignal) {
  fs::path dir = fs::path(testing::TempDir()) / "cleanup_test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    fs::path live = dir / "live", released = dir / "released";
    std::ofstream(live).put('x');
    std::ofstream(released).put('x');
    int status = RunAndSignal(signal_number, [&] {
      new nelvik::TerminationCleanup([live] { fs::remove(live); });
      auto* done = new nelvik::TerminationCleanup([released] { fs::remove(released); });
      done->Release();
      new nelvik::TerminationCleanup([] { throw 1; });  // dropped, the others still run
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << signal_number;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_FALSE(fs::exists(live)) << signal_number;
    EXPECT_TRUE(fs::exists(released)) << signal_number;
  }
  fs::remove_all(dir);
}

}  // namespace

// A file is abandoned only when no live process holds it, it is old enough,
// it is a regular file of this user's, and it is not reached through a link.
TEST(Abandoned, OnlyFilesNoLiveProcessHolds) {
  char tmpl[] = "/tmp/nelvik-abandoned-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string file = dir + "/ARCHIVE.zip.a1b2c3d4";
  std::ofstream(file) << "partial";
  using std::chrono::seconds;

  EXPECT_TRUE(nelvik::Abandoned(file, seconds(-1)));
  EXPECT_FALSE(nelvik::Abandoned(file, seconds(3600))) << "younger than the grace";
  EXPECT_FALSE(nelvik::Abandoned(dir + "/missing", seconds(-1)));

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    char byte = fd >= 0 && nelvik::HoldWhileOpen(fd);
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    for (;;) pause();
  }
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  ASSERT_TRUE(held);
  EXPECT_FALSE(nelvik::Abandoned(file, seconds(-1))) << "its holder lives";
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_TRUE(nelvik::Abandoned(file, seconds(-1))) << "its holder was killed";

  ASSERT_EQ(symlink(file.c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
  for (const char* name : {"/link", "/fifo", ""})
    EXPECT_FALSE(nelvik::Abandoned(dir + name, seconds(-1))) << name;
  close(ready[0]);
  close(ready[1]);
  fs::remove_all(dir);
}
