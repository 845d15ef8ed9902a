#include "simhost/held_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace nelvik::simhost {
namespace {

namespace fs = std::filesystem;

// A folder a killed process left goes at the next look; a live one, and
// anything else of the name, stays.
TEST(HeldFolderTest, OnlyWhatNoLiveProcessHoldsIsRemoved) {
  fs::path parent = fs::temp_directory_path() / ("held-folder-test-" + std::to_string(::getpid()));
  fs::remove_all(parent);
  fs::create_directories(parent);
  std::string dir = parent.string() + "/";
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  pid_t child = ::fork();
  if (child == 0) {
    HeldFolder dead(dir, "work-");
    ::write(ready[1], "x", 1);
    ::pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(1, ::read(ready[0], &c, 1));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  fs::create_directories(parent / "work-not-ours");  // no .held: not one of these
  {
    HeldFolder live(dir, "work-");
    fs::path mine = fs::path(live.path()).parent_path();
    RemoveAbandonedFolders(dir, "work-");
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(parent)) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    std::vector<std::string> want{mine.filename().string(), "work-not-ours"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, left);
  }
  EXPECT_EQ(1, std::distance(fs::directory_iterator(parent), fs::directory_iterator()));
  fs::remove_all(parent);
}

}  // namespace
}  // namespace nelvik::simhost
