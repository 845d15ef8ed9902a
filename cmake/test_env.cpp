// Linked into every test program: points NELVIK_BIN and NELVIK_SOURCE at this
// build unless the caller already set them, so a test runs the same under
// ctest and when started by hand; and gives the program a temporary folder of
// its own ($TMPDIR, made fresh below the one it was given and removed with
// what is left in it when the program ends), so no test leaves files in the
// machine's shared temporary folder or sees another test's.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateTempFolder {
 public:
  PrivateTempFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/nelvik-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) return;  // the tests then find out for themselves
    path_ = tmpl;
    owner_ = getpid();
    setenv("TMPDIR", path_.c_str(), 1);
  }
  ~PrivateTempFolder() {
    if (path_.empty() || getpid() != owner_) return;  // a forked child that exits normally
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::string path_;
  pid_t owner_ = 0;
};

const int kTestEnvironment = [] {
  setenv("NELVIK_BIN", NELVIK_TEST_BIN, 0);
  setenv("NELVIK_SOURCE", NELVIK_TEST_SOURCE, 0);
  return 0;
}();
const PrivateTempFolder kTempFolder;

}  // namespace
