// nelvik install / uninstall run as a user runs them, several at once
// against one store.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli_support.h"

namespace {

namespace fs = std::filesystem;
using nelvik::testing::Outcome;
using nelvik::testing::Quote;
using nelvik::testing::Shell;

class InstallCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("NELVIK_BIN");
    ASSERT_TRUE(bin) << "NELVIK_BIN is not set";
    nelvik_ = std::string(bin) + "/nelvik";
    char tmpl[] = "/tmp/nelvik-install-cmd-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Env(const std::string& extra = "") const {
    return "env NELVIK_REGISTRY=" + Quote(dir_ + "/registry.db") +
           " XDG_CONFIG_HOME=" + Quote(dir_ + "/config") + " " + extra + " ";
  }
  Outcome Nelvik(const std::string& args, const std::string& env = "") const {
    return Shell(Env(env) + Quote(nelvik_) + " " + args);
  }
  // Starts every command of `commands` at once; their outcomes, in order.
  std::vector<Outcome> AtOnce(const std::vector<std::string>& commands) const {
    std::string script;
    for (size_t i = 0; i < commands.size(); ++i) {
      std::string out = Quote(dir_ + "/out" + std::to_string(i));
      script += "(" + Env() + Quote(nelvik_) + " " + commands[i] + " >" + out + " 2>&1; echo $? >" +
                Quote(dir_ + "/rc" + std::to_string(i)) + ") & ";
    }
    Shell(script + "wait");
    std::vector<Outcome> outcomes;
    for (size_t i = 0; i < commands.size(); ++i) {
      Outcome o;
      std::ifstream(dir_ + "/rc" + std::to_string(i)) >> o.exit_code;
      std::ifstream f(dir_ + "/out" + std::to_string(i));
      o.output.assign(std::istreambuf_iterator<char>(f), {});
      outcomes.push_back(o);
    }
    return outcomes;
  }
  static int CountSaying(const std::vector<Outcome>& outcomes, const std::string& text) {
    return static_cast<int>(std::count_if(outcomes.begin(), outcomes.end(),
                                          [&](const Outcome& o) { return o.Has(text); }));
  }

  std::string nelvik_;
  std::string dir_;
};

// Several at once: every run succeeds, and what each says it did is what
// happened (the entry is removed, or written first, by exactly one of them).
TEST_F(InstallCommandTest, ManyAtOnceAllSucceedAndSayWhatTheyDid) {
  constexpr int kRounds = 4, kAtOnce = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(0, Nelvik("install").exit_code);
    std::vector<Outcome> out = AtOnce(std::vector<std::string>(kAtOnce, "uninstall"));
    for (const Outcome& o : out) EXPECT_EQ(0, o.exit_code) << o.output;
    EXPECT_EQ(1, CountSaying(out, "removed the add-in entry")) << out[0].output;
    EXPECT_EQ(kAtOnce - 1, CountSaying(out, "no add-in entry to remove"));
    EXPECT_EQ(1, CountSaying(out, "unregistered Nelvik.Addin"));

    out = AtOnce(std::vector<std::string>(kAtOnce, "install"));
    for (const Outcome& o : out) EXPECT_EQ(0, o.exit_code) << o.output;
    EXPECT_EQ(1, CountSaying(out, "\nwrote the add-in entry"));
    EXPECT_EQ(kAtOnce - 1, CountSaying(out, "rewrote the add-in entry"));

    // Mixed: each runs whole, so the last one decides what is left.
    out = AtOnce({"install", "uninstall", "install", "uninstall"});
    for (const Outcome& o : out) EXPECT_EQ(0, o.exit_code) << o.output;
    Outcome last = Nelvik("uninstall");
    EXPECT_EQ(0, last.exit_code) << last.output;
  }
  Outcome again = Nelvik("uninstall");
  EXPECT_TRUE(again.Has("no add-in entry to remove")) << again.output;
  EXPECT_TRUE(again.Has("Nelvik.Addin was not registered")) << again.output;
}

// A run that never lets go (stopped, say) is waited for, said, and given up
// on with a clear error; nothing is changed.
TEST_F(InstallCommandTest, AHeldRegistrationIsWaitedForThenRefused) {
  ASSERT_EQ(0, Nelvik("install").exit_code);
  int fd = ::open((dir_ + "/registry.db.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "the lock file is beside the store";
  ASSERT_EQ(0, ::flock(fd, LOCK_EX));
  for (const char* command : {"uninstall", "install"}) {
    Outcome o = Nelvik(command, "NELVIK_REGISTRY_WAIT=1");
    EXPECT_EQ(1, o.exit_code) << command;
    EXPECT_TRUE(o.Has("another program is changing the add-in's registration")) << o.output;
    EXPECT_TRUE(o.Has("the add-in's registration cannot be changed now: another program has held " +
                      dir_ + "/registry.db.lock"))
        << o.output;
  }
  ::close(fd);
  Outcome o = Nelvik("uninstall");
  EXPECT_TRUE(o.Has("removed the add-in entry")) << o.output;
}

}  // namespace
