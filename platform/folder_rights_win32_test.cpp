// Who may make names in a folder on Windows: its owner and access list as
// the pass reads them, on descriptors made here (the system's own parser,
// SDDL) and on folders of the system's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/files_win32.h"
#include "platform/system_probe_win32.h"
#include "platform/text.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include "platform/windows_names.h"
// clang-format on

namespace nelvik {
namespace {

// The user the descriptors below are read for, and another one.
constexpr char kUser[] = "S-1-5-21-1111-2222-3333-1001";
constexpr char kOther[] = "S-1-5-21-1111-2222-3333-1002";

std::string Sddl(std::string text) {
  for (auto [mark, sid] : {std::pair{"<me>", kUser}, std::pair{"<other>", kOther}})
    for (size_t at; (at = text.find(mark)) != std::string::npos;)
      text.replace(at, std::string(mark).size(), sid);
  return text;
}

FolderRights Read(const std::string& sddl) {
  ::PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(Sddl(sddl).c_str(), SDDL_REVISION_1,
                                                              &sd, nullptr)) {
    ADD_FAILURE() << "not a descriptor: " << sddl;
    return {};
  }
  FolderRights r = FolderRightsFromSecurity(sd, kUser);
  ::LocalFree(sd);
  return r;
}

// The folders a TMP may name, and entries of an access list as Windows
// applies them to the folder itself.
TEST(FolderRightsFromSecurity, OthersAreThoseTheListLetsMakeOrRemoveNames) {
  // Owner, then who may make names, remove others' names, remove the folder.
  enum Owner { kMine, kSystem, kTheirs };
  struct Case {
    const char* why;
    const char* sddl;
    Owner owner;
    bool add, move, remove;
  } cases[] = {
      {"the user's own temporary folder",
       "O:<me>D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;<me>)", kMine, false, false, false},
      {"others may read", "O:<me>D:(A;;FA;;;<me>)(A;OICI;FRFX;;;WD)", kMine, false, false, false},
      {"C:\\Temp, Users may modify", "O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)",
       kSystem, true, false, true},
      {"C:\\ as Windows sets it up: users may add, their own is theirs",
       "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
       "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)(A;;0x100004;;;AU)"
       "(A;OICIIO;SDGXGWGR;;;AU)(A;OICIIO;GA;;;CO)",
       kSystem, true, false, false},
      {"Users with every right", "O:BAD:(A;OICI;FA;;;BU)", kSystem, true, true, true},
      {"generic write", "O:<me>D:(A;;GW;;;WD)", kMine, true, false, false},
      {"generic all", "O:<me>D:(A;;GA;;;AU)", kMine, true, true, true},
      {"another user may change the list", "O:<me>D:(A;;WD;;;<other>)", kMine, true, true, true},
      {"another user may delete children only", "O:<me>D:(A;;0x40;;;<other>)", kMine, false, true,
       false},
      {"an entry for what is made in it only", "O:<me>D:(A;OICIIO;FA;;;WD)", kMine, false, false,
       false},
      {"the creator-owner's entry", "O:<me>D:(A;OICI;FA;;;CO)(A;OICI;FA;;;CG)", kMine, false, false,
       false},
      {"a denial before the grant counts for nothing", "O:<me>D:(D;;FA;;;BU)(A;;FA;;;BU)", kMine,
       true, true, true},
      {"owner rights, the owner being the user", "O:<me>D:(A;;FA;;;OW)", kMine, false, false,
       false},
      {"owner rights, the owner another", "O:<other>D:(A;;FA;;;OW)", kTheirs, true, true, true},
      {"an empty access list", "O:<other>D:P", kTheirs, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FolderRights r = Read(c.sddl);
    EXPECT_EQ(r.mine, c.owner == kMine);
    EXPECT_EQ(r.system, c.owner == kSystem);
    EXPECT_EQ(r.others_add, c.add);
    EXPECT_EQ(r.others_move, c.move);
    EXPECT_EQ(r.others_remove, c.remove);
    EXPECT_EQ(r.mode.empty(), !c.add && !c.move && !c.remove) << r.mode;
  }
}

TEST(FolderRightsFromSecurity, SaysWhoOwnsItAndWhoMayDoWhat) {
  FolderRights r = Read("O:BAD:(A;OICI;0x1301bf;;;BU)(A;;0x40;;;WD)");
  EXPECT_EQ(r.owner, "BUILTIN\\Administrators");
  EXPECT_EQ(r.mode,
            "BUILTIN\\Users may make files and folders in it, delete or rename it; "
            "Everyone may delete what others made in it");
  // An account the system does not know is named by its SID.
  EXPECT_EQ(Read("O:<other>D:(A;;FA;;;<other>)").owner, kOther);

  // No access list at all (not an empty one) lets everyone do anything.
  ::SECURITY_DESCRIPTOR open;
  ASSERT_TRUE(::InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(::SetSecurityDescriptorDacl(&open, 1, nullptr, 0));
  r = FolderRightsFromSecurity(&open, kUser);
  EXPECT_TRUE(r.others_add && r.others_move && r.others_remove);
  EXPECT_FALSE(r.mine || r.system);
  EXPECT_EQ(r.owner, "no one");
  EXPECT_EQ(r.mode, "it has no access list: everyone may do anything with it");
}

// A fresh folder in the system's temporary folder.
class SystemFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[win::MAX_PATH];
    ::DWORD n = ::GetTempPathA(win::MAX_PATH, buf);
    ASSERT_GT(n, 0u);
    dir_ = std::string(buf, n) + "nelvik-rights-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ::RemoveDirectoryA((dir_ + "\\own").c_str());
    ::RemoveDirectoryA(dir_.c_str());
    ASSERT_TRUE(::CreateDirectoryA(dir_.c_str(), nullptr)) << dir_;
  }
  void TearDown() override {
    ::RemoveDirectoryA((dir_ + "\\own").c_str());
    ::RemoveDirectoryA(dir_.c_str());
  }
  std::string dir_;
};

// What the system keeps for a folder is what the pass reads: an access list
// set through the system shows as set (Wine keeps one as the Unix mode it
// stands for: Everyone's rights are what it can hold).
TEST_F(SystemFolder, AnAccessListSetThroughTheSystemIsReadBack) {
  FolderRights r;
  ASSERT_TRUE(DescribeFolderRights(dir_, false, &r));
  EXPECT_TRUE(r.folder);
  EXPECT_TRUE(r.mine) << r.owner;
  EXPECT_FALSE(r.others_add || r.others_move || r.others_remove) << r.mode;

  ASSERT_TRUE(win::probe::SetAccessList(dir_, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;WD)"));
  ASSERT_TRUE(DescribeFolderRights(dir_ + "\\", false, &r));
  EXPECT_TRUE(r.others_add && r.others_move) << r.mode;
  EXPECT_NE(r.mode.find("Everyone may "), std::string::npos) << r.mode;

  FolderRights missing;
  EXPECT_FALSE(DescribeFolderRights(dir_ + "\\none", false, &missing));
  EXPECT_EQ(::GetLastError(), 2u);  // ERROR_FILE_NOT_FOUND
}

// A private folder is the user's with no one else in its access list, made
// so whatever the folder it is in would hand down.
TEST_F(SystemFolder, APrivateFolderGrantsTheUserAlone) {
  std::string own = dir_ + "\\own";
  ASSERT_TRUE(CreatePrivateFolder(own));
  FolderRights r;
  ASSERT_TRUE(DescribeFolderRights(own, true, &r));
  EXPECT_TRUE(r.folder && r.mine) << r.owner;
  EXPECT_FALSE(r.others_add || r.others_move || r.others_remove) << r.mode;
  // Not even a right to look in: every entry is the user's (or, under Wine,
  // which shows one for SYSTEM on every file, the system's).
  ::PSECURITY_DESCRIPTOR sd = nullptr;
  ::PACL dacl = nullptr;
  ::PSID owner = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoA(own.c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                    nullptr, &dacl, nullptr, &sd),
            0u);
  ASSERT_NE(dacl, nullptr);
  for (::DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    auto* allowed = static_cast<::ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    ::PSID sid = &allowed->SidStart;
    EXPECT_TRUE(::EqualSid(sid, owner) || ::IsWellKnownSid(sid, ::WinLocalSystemSid)) << i;
  }
  ::LocalFree(sd);
  // One there already is not made again.
  EXPECT_FALSE(CreatePrivateFolder(own));
  EXPECT_EQ(::GetLastError(), 183u);  // ERROR_ALREADY_EXISTS
}

}  // namespace
}  // namespace nelvik
