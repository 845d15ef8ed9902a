// Linked into every test program: points NELVIK_BIN and NELVIK_SOURCE at this
// build unless the caller already set them, so a test runs the same under
// ctest and when started by hand.
#include <cstdlib>

namespace {
const int kTestEnvironment = [] {
  setenv("NELVIK_BIN", NELVIK_TEST_BIN, 0);
  setenv("NELVIK_SOURCE", NELVIK_TEST_SOURCE, 0);
  return 0;
}();
}  // namespace
