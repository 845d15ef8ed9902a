// The zipping pass when the archiver library cannot be bound. The binding is
// kept per process once it succeeds, so this executable starts without one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/error.h"
#include "platform/library.h"
#include "tests/zipping_support.h"

namespace nelvik::zipping::testing {
namespace {

// No library to bind: every run fails with error 48 until one can be bound.
TEST_F(PassTest, AnArchiverThatCannotBeBoundLosesNothing) {
  win::SetLibraryOverride("Dorrin.dll", root_ + "/missing/libDorrin.so");
  const Mix mix = Mixes()[2];
  simhost::Window window =
      client().OpenMail({u"to@nelvik.invalid", u"s", u"b", mix.attachments, {}});
  HookPass(window.item().get(), window.item(), kDefaultIgnore);
  int32_t error = ExpectFailureLosesNothing(client(), window, mix.attachments, temp_dir(), [] {
    win::SetLibraryOverride("Dorrin.dll", std::string(std::getenv("NELVIK_BIN")) + "/libDorrin.so");
  });
  EXPECT_EQ(error, kErrLibraryNotLoaded);
}

}  // namespace
}  // namespace nelvik::zipping::testing
