#include "simhost/client.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace nelvik::simhost {
namespace {

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("simhost-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  ClientOptions Options() const {
    ClientOptions o;
    o.profile_dir = (dir_ / "profile").string();
    return o;
  }
  std::filesystem::path dir_;
};

TEST_F(ClientTest, OpensAMailWindow) {
  Client client(Options());
  MailSpec spec;
  spec.attachments = {{u"a.txt", "abc"}};
  Window w = client.OpenMail(spec);
  ASSERT_TRUE(w.is_open());
  EXPECT_EQ(w.attachments(), (std::vector<AttachmentData>{{u"a.txt", "abc"}}));
}

}  // namespace
}  // namespace nelvik::simhost
