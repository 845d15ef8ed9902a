// The nelvik command's exit codes, after sysexits.h: what a script or a mail
// program can tell from each kind of failure (64 a wrong command line, 66 an
// input that is not there, 75 try again later, 1 anything else).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/cli_support.h"

namespace {

namespace fs = std::filesystem;
using nelvik::testing::Outcome;
using nelvik::testing::Quote;
using nelvik::testing::Shell;

// Runs the nelvik command once per table row through the shell and checks both its exit code and a
// piece of its output. All rows share one fresh temporary folder, which holds the registry and
// configuration, and none of them installs the add-in. The sendmail row depends on that: it
// expects 75 because the add-in is missing.
TEST(ExitCodes, EachKindOfFailureHasItsCode) {
  char tmpl[] = "/tmp/nelvik-exit-codes-XXXXXX";
  // mkdtemp writes the final name over the X's, so tmpl has to be a writable array.
  ASSERT_NE(nullptr, ::mkdtemp(tmpl));
  fs::path root = tmpl;
  fs::create_directories(root / "tmp");
  const std::string bin = std::getenv("NELVIK_BIN");
  // The relative registry and config paths resolve inside root because of the cd, and /bin/true
  // stands in for the mail program.
  const std::string env = "cd " + Quote(root.string()) +
                          " && env -u NELVIK_PROFILE NELVIK_REGISTRY=registry.db "
                          "XDG_CONFIG_HOME=config TMPDIR=" +
                          Quote((root / "tmp").string()) + " NELVIK_SENDMAIL=/bin/true ";
  struct Case {
    const char* args;
    int code;
    const char* says;
  } cases[] = {
      {"--version", 0, "nelvik " NELVIK_VERSION "\n"},
      {"--help", 0, "66  an input file is missing"},
      {"", 64, "A subcommand is required"},
      {"frob", 64, "frob is not a command"},
      {"zip --frob a.zip b", 64, "--frob"},
      {"settings --switch maybe", 64, "maybe"},
      {"send", 64, "FILE is required"},
      {"send nothere.txt", 66, "no such file: nothere.txt"},
      {"zip out.zip nothere.txt", 66, "name not matched: nothere.txt"},
      {"filter --frob < /dev/null", 64, "unknown argument '--frob'"},
      {"filter --in nothere.eml", 66, "cannot read nothere.eml"},
      {"sendmail -bz < /dev/null", 64, "the mode -bz"},
      {"sendmail b@example.com < /dev/null", 75, "the add-in is not installed"},
      {"reg query HKLM\\\\Software", 64, "Invalid key name"},
      {"reg query HKCU\\\\Software\\\\Missing", 1, "unable to find"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The arguments go in unquoted so that the shell splits them and handles redirections. It also
    // halves backslashes: four in the source are two in the string and one for nelvik.
    Outcome run = Shell(env + Quote(bin + "/nelvik") + " " + c.args);
    EXPECT_EQ(c.code, run.exit_code) << run.output;
    EXPECT_TRUE(run.Has(c.says)) << run.output;
  }
  fs::remove_all(root);
}

}  // namespace
