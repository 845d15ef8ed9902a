#include "simhost/held_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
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
  // Files but no .held: not one of these.
  fs::create_directories(parent / "work-not-ours");
  std::FILE* f = std::fopen((parent / "work-not-ours" / "mine.txt").c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fclose(f);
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

// A process killed at any moment while it removes its folder leaves nothing
// that the next look does not remove.
TEST(HeldFolderTest, WhatAKilledRemovalLeftGoesAtTheNextLook) {
  fs::path parent = fs::temp_directory_path() / ("held-folder-kill-" + std::to_string(::getpid()));
  fs::remove_all(parent);
  fs::create_directories(parent);
  std::string dir = parent.string() + "/";
  std::mt19937 random(20260);
  int cut_short = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    pid_t child = ::fork();
    if (child == 0) {
      {
        HeldFolder folder(dir, "work-");
        for (int i = 0; i < 3000; ++i) {
          fs::path sub = fs::path(folder.path()) / std::to_string(i % 30);
          fs::create_directories(sub);
          std::FILE* f = std::fopen((sub / std::to_string(i)).c_str(), "w");
          std::fclose(f);
        }
        ::write(ready[1], "x", 1);
      }  // removed here, while the parent kills it
      _exit(0);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    ::close(ready[0]);
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 20000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) ++cut_short;
    RemoveAbandonedFolders(dir, "work-");
    EXPECT_TRUE(fs::is_empty(parent)) << fs::directory_iterator(parent)->path();
  }
  EXPECT_GT(cut_short, 0) << "no removal was cut short";
  fs::remove_all(parent);
}

// Each state a killed run can leave, by hand: all go, the live and the
// foreign stay.
TEST(HeldFolderTest, EachLeftoverStateIsRemoved) {
  fs::path parent = fs::temp_directory_path() / ("held-folder-left-" + std::to_string(::getpid()));
  fs::remove_all(parent);
  fs::create_directories(parent);
  std::string dir = parent.string() + "/";
  auto make = [&](const std::string& name, bool held_file, bool content, bool old) {
    fs::create_directories(parent / name / "sub");
    if (content)
      std::fclose(std::fopen((parent / name / "sub" / "f").c_str(), "w"));
    else
      fs::remove(parent / name / "sub");
    if (held_file) std::fclose(std::fopen((parent / name / ".held").c_str(), "w"));
    if (old) {
      auto t = fs::last_write_time(parent / name) - std::chrono::minutes(5);
      fs::last_write_time(parent / name, t);
    }
  };
  make("work-partly-removed", true, true, false);  // its .held no one holds
  make("work-emptied", false, false, false);       // killed between the mark and the folder
  make(".work-half-made", true, false, true);      // killed before its rename
  make(".work-half-made-bare", false, false, true);
  make(".work-being-made", false, false, false);  // a live run's, a moment ago
  make("work-foreign", false, true, false);       // files, no .held: someone else's
  RemoveAbandonedFolders(dir, "work-");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(parent)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{".work-being-made", "work-foreign"}), left);
  fs::remove_all(parent);
}

}  // namespace
}  // namespace nelvik::simhost
