#include "platform/cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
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
