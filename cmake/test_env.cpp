// Linked into every test program: points NELVIK_BIN and NELVIK_SOURCE at this
// build unless the caller already set them, so a test runs the same under
// ctest and when started by hand; and gives the program a temporary folder of
// its own ($TMPDIR, made fresh below the one it was given and removed with
// what is left in it when the program ends), so no test leaves files in the
// machine's shared temporary folder or sees another test's. (On Windows the
// tests run in a throwaway Wine prefix, whose temporary folder is theirs.)
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

void SetDefault(const char* name, const char* value) {
#ifdef _WIN32
  if (!std::getenv(name)) _putenv_s(name, value);
#else
  setenv(name, value, 0);
#endif
}

#ifndef _WIN32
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
#endif

const int kTestEnvironment = [] {
  SetDefault("NELVIK_BIN", NELVIK_TEST_BIN);
  SetDefault("NELVIK_SOURCE", NELVIK_TEST_SOURCE);
  return 0;
}();
#ifndef _WIN32
const PrivateTempFolder kTempFolder;
#endif

}  // namespace
