// Linked into every test program: points NELVIK_BIN and NELVIK_SOURCE at this
// build unless the caller already set them, so a test runs the same under
// ctest and when started by hand.
#include <cstdlib>

namespace {
void SetDefault(const char* name, const char* value) {
#ifdef _WIN32
  if (!std::getenv(name)) _putenv_s(name, value);
#else
  setenv(name, value, 0);
#endif
}

const int kTestEnvironment = [] {
  SetDefault("NELVIK_BIN", NELVIK_TEST_BIN);
  SetDefault("NELVIK_SOURCE", NELVIK_TEST_SOURCE);
  return 0;
}();
}  // namespace
