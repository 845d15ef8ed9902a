// The archiver library itself misbehaving under the zipping pass: it cannot
// be bound, or it reports success without a proper archive, or reports
// failure. The binding is kept per process, so this executable binds the
// misbehaving test library from its first run on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ostream>
#include <string>

#include "platform/error.h"
#include "platform/library.h"
#include "tests/zipping_support.h"

namespace nelvik::zipping::testing {
namespace {

std::string Bin() {
  const char* bin = std::getenv("NELVIK_BIN");
  return bin ? bin : ".";
}

struct Mode {
  const char* label;
  const char* setting;  // for $NELVIK_BAD_ARCHIVER, followed by the run that goes wrong
  friend void PrintTo(const Mode& m, std::ostream* os) { *os << m.label; }
};

class BadArchiverTest : public PassTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(BadArchiverTest, IsAFailureThatLosesNothing) {
  win::SetLibraryOverride("Dorrin.dll", Bin() + "/libzipping_bad_archiver.so");
  for (const Mix& mix : Mixes()) {
    for (int n = 1; n <= mix.archived; ++n) {
      SCOPED_TRACE(std::string(mix.label) + " / " + GetParam().label + " from run " +
                   std::to_string(n));
      setenv("NELVIK_BAD_ARCHIVER",
             (std::string(GetParam().setting) + " " + std::to_string(n)).c_str(), 1);
      simhost::Window window =
          client().OpenMail({u"to@nelvik.invalid", u"s", u"b", mix.attachments, {}});
      HookPass(window.item().get(), window.item(), kDefaultIgnore);
      int32_t error = ExpectFailureLosesNothing(client(), window, mix.attachments, temp_dir(),
                                                [] { setenv("NELVIK_BAD_ARCHIVER", "ok 1", 1); });
      EXPECT_EQ(error, kErrPathFileAccess);
    }
  }
}

// The archive job reports nothing; what the archiver said goes with the error.
TEST_F(PassTest, TheArchiversReasonGoesWithAFailedArchive) {
  win::SetLibraryOverride("Dorrin.dll", Bin() + "/libzipping_bad_archiver.so");
  setenv("NELVIK_BAD_ARCHIVER", "full 1", 1);
  simhost::Window window =
      client().OpenMail({u"to@nelvik.invalid", u"s", u"b", {{u"hello.txt", "hello"}}, {}});
  HookPass(window.item().get(), window.item(), kDefaultIgnore);
  simhost::SendResult r = client().Send(window);
  setenv("NELVIK_BAD_ARCHIVER", "ok 1", 1);
  ASSERT_EQ(r.status, simhost::SendStatus::kFailed);
  const Text& d = r.error.description;
  EXPECT_NE(d.find(u"was not made from"), Text::npos) << ToUtf8(d);
  EXPECT_NE(d.find(u"could not write " + TempWin() + u"OLZ"), Text::npos) << ToUtf8(d);
  EXPECT_NE(d.find(u"hello.zip: No space left on device"), Text::npos) << ToUtf8(d);
  EXPECT_EQ(TempEntries(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Modes, BadArchiverTest,
    ::testing::Values(Mode{"nothing", "nothing"}, Mode{"garbage", "garbage"}, Mode{"fails", "fail"},
                      Mode{"other_entry_name", "rename"}, Mode{"extra_entry", "extra"},
                      Mode{"entry_cut_short", "short"}, Mode{"one_byte_changed", "flip"},
                      Mode{"disk_full", "full"}, Mode{"data_disagrees_with_its_crc", "corrupt"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace nelvik::zipping::testing
