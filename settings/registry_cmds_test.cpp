/*
 * Runs CreateRegValue, GetRegValue and SetRegValue against the store that StoreTest installs, and
 * checks four things: the return value, the caller's field, the raw bytes left in the key, and the
 * boxes shown. Stored and Store reach the key past the routines, so a mistake shared by a writer
 * and the reader still shows. TakeBoxes empties the recorder, so each check covers the boxes since
 * the one before it, in call order. The Case tables hold the expected results and the loops below
 * them do the calls.
 */
#include "settings/registry_cmds.h"

#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "settings/test_store.h"
#ifdef _WIN32
#include "platform/system_probe_win32.h"
#endif

namespace nelvik::settings {
namespace {

using namespace RegistryCmds;
using testing::Dword;
using testing::kExclamationOk;
using win::Variant;

// kKeyPath again as UTF-16, for building the expected box texts. The two must stay equal, or the
// comparisons of the boxes that name the key fail.
constexpr char16_t kKey[] = u"Software\\Microsoft\\Office\\Outlook\\Addins\\Mebrin.Addin";

// Inside this namespace testing means nelvik::settings::testing, so the test framework's own names
// need the leading colons, as in ::testing::Message.
class RegistryCmdsTest : public testing::StoreTest {};

TEST_F(RegistryCmdsTest, AMissingKey) {
  // 7 and "old" are marks: a failed read that still wrote to its destination would replace them.
  int16_t number = 7;
  Text text = u"old";
  EXPECT_EQ(GetRegValue(u"Tamrel", kTypeNumber, number, win::VARIANT_FALSE), 0);
  EXPECT_EQ(GetRegValue(u"Ignore", kTypeText, text, win::VARIANT_FALSE), 0);
  EXPECT_TRUE(TakeBoxes().empty());
  // Code 2 is ERROR_FILE_NOT_FOUND, from opening the key. GetRegValue and SetRegValue show the
  // same text for it, hence the same string twice below.
  const Text opening = u"Ruviror Ezuravir|Error Opening Registry Key Entry:\r\nKey/Path=" +
                       Text(kKey) + u"\r\nDLL Returned=2";
  EXPECT_EQ(GetRegValue(u"Tamrel", kTypeNumber, number, win::VARIANT_TRUE), 0);
  // SetRegValue has no bShowErrors, so its failure is boxed without being asked for.
  EXPECT_EQ(SetRegValue(u"Tamrel", kTypeNumber, Variant(int32_t{1})), 0);
  EXPECT_EQ(TakeBoxes(), (std::vector<Text>{opening, opening}));
  EXPECT_EQ(number, 7);
  EXPECT_EQ(text, u"old");
  EXPECT_FALSE(KeyExists());

  // CreateRegValue makes the key, with class "1", and writes the value.
  EXPECT_EQ(CreateRegValue(kTypeNumber, u"Tamrel", Variant(int16_t{1})), win::VARIANT_TRUE);
  EXPECT_TRUE(TakeBoxes().empty());
  // The class is read by enumerating the parent's subkeys, so it is the parent that gets opened
  // here.
  win::unique_hkey addins;
  ASSERT_EQ(
      win::RegOpenKeyExA(win::HKEY_CURRENT_USER, "Software\\Microsoft\\Office\\Outlook\\Addins", 0,
                         win::KEY_READ, addins.put()),
      0);
  char name[64], klass[8];
  win::DWORD name_size = sizeof name, klass_size = sizeof klass;
  // Index 0 has to be the settings key, so the test relies on no other add-in's key being listed
  // before it. Both sizes are in-out: the buffer's room on entry, the length on return.
  ASSERT_EQ(
      win::RegEnumKeyExA(addins.get(), 0, name, &name_size, nullptr, klass, &klass_size, nullptr),
      0);
  EXPECT_STREQ(name, "Mebrin.Addin");
  EXPECT_STREQ(klass, "1");
  EXPECT_EQ(GetRegValue(u"Tamrel", kTypeNumber, number, win::VARIANT_TRUE), win::VARIANT_TRUE);
  EXPECT_EQ(number, 1);
}

// Writes keep the stored form exact: a text's ANSI bytes and one NUL counted
// in the size, a number's 4 little-endian bytes.
TEST_F(RegistryCmdsTest, WritesStoreTheExactBytes) {
  // Lengths are given to std::string because a plain literal would end at the first NUL: ".zip
  // .exe" is 9 characters, 10 with its NUL. The number -1 is widened with its sign from 16 to 32
  // bits, giving four FF bytes; 40000 is 0x9C40, stored as 40 9C 00 00.
  struct Case {
    int32_t type;
    Variant value;
    win::DWORD stored_type;
    std::string bytes;
  } cases[] = {
      {kTypeText, Variant(u".zip .exe"), win::REG_SZ, std::string(".zip .exe\0", 10)},
      {kTypeText, Variant(u""), win::REG_SZ, std::string("\0", 1)},
      {kTypeText, Variant(int16_t{-5}), win::REG_SZ, std::string("-5\0", 3)},
      {kTypeNumber, Variant(int16_t{-1}), win::REG_DWORD, "\xFF\xFF\xFF\xFF"},
      {kTypeNumber, Variant(int32_t{40000}), win::REG_DWORD, Dword(40000)},
      {kTypeNumber, Variant(u"12"), win::REG_DWORD, Dword(12)},
  };
  // The create pass must come first, as it makes the key that SetRegValue needs. The set pass then
  // starts over the number 12 left by the last case, so it also checks that a write replaces the
  // stored type.
  for (bool create : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << (create ? "create " : "set ") << c.bytes);
      // The two writers take type and name in opposite order.
      auto ok = create ? CreateRegValue(c.type, u"V", c.value) : SetRegValue(u"V", c.type, c.value);
      EXPECT_EQ(ok, win::VARIANT_TRUE);
      win::DWORD type = 0;
      std::string bytes;
      ASSERT_TRUE(Stored("V", &type, &bytes));
      EXPECT_EQ(type, c.stored_type);
      EXPECT_EQ(bytes, c.bytes);
    }
  EXPECT_TRUE(TakeBoxes().empty());
}

// What GetRegValue gives for each stored form, asked for as each type, into
// each kind of destination; the boxes with bShowErrors True and False.
TEST_F(RegistryCmdsTest, ReadsFormTheResultFromTheStoredType) {
  using Result = std::variant<int16_t, Text>;
  // The alternative held by destination selects the GetRegValue overload, and comparing two
  // Results compares the kind as well as the content.
  struct Case {
    const char* what;
    win::DWORD stored_type;  // REG_NONE with no bytes and "missing": not stored
    std::string bytes;
    int32_t asked;
    Result destination;         // its kind and its content before
    std::optional<Result> got;  // nullopt: False, destination unchanged
    Text box;                   // shown only with bShowErrors
    Text error_box;             // shown whatever bShowErrors
  };
  const Text retrieving = u"Ruviror Ezuravir|Error Retrieving Registry Key Entry:\r\nKey=V\r\n";
  // The two sides of the limit: 254 characters and a NUL fill the 255-byte buffer exactly, 255 and
  // a NUL need 256 and fail with 234, ERROR_MORE_DATA.
  const std::string t254(254, 'x'), t255(255, 'x');
  // When a number is asked for, the buffer is 4 bytes: "12" with its NUL takes 3 and is read,
  // giving an empty text that a 16-bit field refuses as a type mismatch, while "12345" takes 6 and
  // fails with 234. The number 40000 is read either way, but exceeds 32767, so it overflows the
  // 16-bit field and fits the text one.
  const Case cases[] = {
      {"text", win::REG_SZ, std::string("abc\0", 4), kTypeText, Text(u"-"), Text(u"abc"), {}, {}},
      {"empty text", win::REG_SZ, std::string("\0", 1), kTypeText, Text(u"-"), Text(), {}, {}},
      {"size 0", win::REG_SZ, "", kTypeText, Text(u"-"), Text(), {}, {}},
      {"no terminator", win::REG_SZ, "abc", kTypeText, Text(u"-"), Text(u"abc"), {}, {}},
      {"254 characters", win::REG_SZ, t254 + '\0', kTypeText, Text(u"-"), FromAnsi(t254), {}, {}},
      {"255 characters",
       win::REG_SZ,
       t255 + '\0',
       kTypeText,
       Text(u"-"),
       std::nullopt,
       retrieving + u"DLL Returned=234",
       {}},
      {"two-byte characters",  // in UTF-8, the stand-in's code page
       win::REG_SZ,
       ToAnsi(u"\u00e9t\u00e9") + std::string(1, '\0'),
       kTypeText,
       Text(u"-"),
       Text(u"\u00e9t\u00e9"),
       {},
       {}},
      {"number", win::REG_DWORD, Dword(0xFFFFFFFF), kTypeNumber, int16_t{7}, int16_t{-1}, {}, {}},
      {"40000",
       win::REG_DWORD,
       Dword(40000),
       kTypeNumber,
       int16_t{7},
       std::nullopt,
       {},
       u"YourAppName|Overflow"},
      {"40000 as text",
       win::REG_DWORD,
       Dword(40000),
       kTypeNumber,
       Text(u"-"),
       Text(u"40000"),
       {},
       {}},
      {"number asked as text", win::REG_DWORD, Dword(9), kTypeText, Text(u"-"), Text(u"0"), {}, {}},
      {"number asked as text, 16-bit",
       win::REG_DWORD,
       Dword(9),
       kTypeText,
       int16_t{7},
       int16_t{0},
       {},
       {}},
      {"short text asked as number",
       win::REG_SZ,
       std::string("12\0", 3),
       kTypeNumber,
       int16_t{7},
       std::nullopt,
       {},
       u"YourAppName|Type mismatch"},
      {"short text asked as number, text",
       win::REG_SZ,
       std::string("12\0", 3),
       kTypeNumber,
       Text(u"-"),
       Text(),
       {},
       {}},
      {"long text asked as number",
       win::REG_SZ,
       std::string("12345\0", 6),
       kTypeNumber,
       int16_t{7},
       std::nullopt,
       retrieving + u"DLL Returned=234",
       {}},
      {"binary", win::REG_BINARY, "\x05\x06", kTypeNumber, int16_t{7}, int16_t{1}, {}, {}},
      {"no type", win::REG_NONE, "", kTypeText, Text(u"-"), Text(u"1"), {}, {}},
      {"missing",
       win::REG_NONE,
       "missing",
       kTypeText,
       Text(u"-"),
       std::nullopt,
       retrieving + u"DLL Returned=2",
       {}},
  };
  for (const auto& c : cases) {
    win::unique_hkey k;
    // The key is made for the "missing" case too, so that its code 2 comes from the value and is
    // boxed as a retrieving error, not an opening one.
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_CURRENT_USER, kKeyPath, 0, "1", 0, win::KEY_ALL_ACCESS,
                                   nullptr, k.put(), nullptr),
              0);
    // Clears what the previous case stored. The result is not checked, since on the first pass
    // there is nothing to delete.
    win::RegDeleteValueA(k.get(), "V");
    if (c.bytes != "missing") Store("V", c.stored_type, c.bytes);
    for (win::VARIANT_BOOL show : {win::VARIANT_TRUE, win::VARIANT_FALSE}) {
      SCOPED_TRACE(::testing::Message() << c.what << (show ? ", boxes" : ", quiet"));
      // A new copy for each pass, so that the quiet read does not start from what the first one
      // wrote.
      Result dest = c.destination;
      win::VARIANT_BOOL ok =
          std::visit([&](auto& d) { return GetRegValue(u"V", c.asked, d, show); }, dest);
      EXPECT_EQ(ok, c.got ? win::VARIANT_TRUE : win::VARIANT_FALSE);
      EXPECT_EQ(dest, c.got ? *c.got : c.destination);
      // No case fills both texts, so at most one box is expected. With bShowErrors False a
      // conversion error is still in the list.
      std::vector<Text> want;
      if (show && !c.box.empty()) want.push_back(c.box);
      if (!c.error_box.empty()) want.push_back(c.error_box);
      EXPECT_EQ(TakeBoxes(), want);
    }
  }
}

// The writers ask for every right on the key, the reader for reading alone:
// a key the user may only read, or (on Windows) one whose access lacks any
// right the writers ask for (removing it, changing its owner), is still
// read, and both writers fail with the platform's access-denied code,
// changing nothing.
TEST_F(RegistryCmdsTest, AKeyNotGrantingEveryRightIsReadButRefusesBothWriters) {
  struct Case {
    const char* what;
    std::function<void()> restrict;
  };
  std::vector<Case> cases = {{"read-only", [] { SetReadOnly(true); }}};
#ifdef _WIN32
  // Each mask includes KEY_READ, so the read succeeds, but falls short of KEY_ALL_ACCESS, so an
  // open asking for that is refused.
  for (auto [lacking, rights] : {
           std::pair{"DELETE", win::KEY_READ | win::KEY_WRITE | win::WRITE_DAC | win::WRITE_OWNER},
           std::pair{"WRITE_OWNER", win::KEY_READ | win::KEY_WRITE | win::DELETE | win::WRITE_DAC},
           std::pair{"KEY_CREATE_LINK", win::KEY_ALL_ACCESS & ~win::KEY_CREATE_LINK},
       })
    cases.push_back({lacking, [rights = rights] {
                       // The closure holds its own copy of rights, because it runs in the loop
                       // below, after this one has ended.
                       ASSERT_TRUE(win::probe::GrantOnlyOnUserKey(RegistryCmds::kKeyPath, rights));
                     }});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The value goes in before the restriction, as Store itself opens the key with full access.
    Store("Tamrel", win::REG_DWORD, Dword(0));
    c.restrict();
    int16_t number = 7;
    EXPECT_EQ(GetRegValue(u"Tamrel", kTypeNumber, number, win::VARIANT_TRUE), win::VARIANT_TRUE);
    EXPECT_EQ(number, 0);
    EXPECT_EQ(SetRegValue(u"Tamrel", kTypeNumber, Variant(int32_t{1})), 0);
    EXPECT_EQ(CreateRegValue(kTypeNumber, u"Tamrel", Variant(int32_t{1})), 0);
    // Code 5 is ERROR_ACCESS_DENIED. Both writers fail at the key, before the value, so
    // CreateRegValue's box names the key's path where a failed write names the value.
    EXPECT_EQ(TakeBoxes(),
              (std::vector<Text>{
                  u"Ruviror Ezuravir|Error Opening Registry Key Entry:\r\nKey/Path=" + Text(kKey) +
                      u"\r\nDLL Returned=5",
                  u"Nelvik|Error Creating Registry Key Entry:\r\nKey=" + Text(kKey) +
                      u"\r\nDLL Returned=5"}));
    win::DWORD type;
    std::string bytes;
    ASSERT_TRUE(Stored("Tamrel", &type, &bytes));
    EXPECT_EQ(bytes, Dword(0));
    // Lifts the restriction and removes the key, so that the next case's Store makes a new one.
    ASSERT_EQ(win::SetRegKeyReadOnly(win::HKEY_CURRENT_USER, RegistryCmds::kKeyPath, false), 0);
    ASSERT_EQ(win::RegDeleteTreeA(win::HKEY_CURRENT_USER, RegistryCmds::kKeyPath), 0);
  }
}

TEST_F(RegistryCmdsTest, FailedWritesAndRunTimeErrors) {
  {
    // Current for this block alone; its destructor puts the former service back. Opening and
    // creating keys still reach the real store, so the failure comes at the value write, with code
    // 1016.
    testing::FailingWrites failing(*store_, "Tamrel", win::ERROR_REGISTRY_IO_FAILED);
    EXPECT_EQ(CreateRegValue(kTypeNumber, u"Tamrel", Variant(int32_t{1})), 0);
    EXPECT_TRUE(KeyExists());  // the key it made stays
    EXPECT_EQ(SetRegValue(u"Tamrel", kTypeNumber, Variant(int32_t{1})), 0);
  }
  // A value that does not convert is a run-time error: its description, the
  // application title for CreateRegValue, "YourAppName" for the other two.
  EXPECT_EQ(CreateRegValue(kTypeNumber, u"Tamrel", Variant(u"abc")), 0);
  // Gets as far as the conversion because the key made by the first call is still there.
  EXPECT_EQ(SetRegValue(u"Tamrel", kTypeNumber, Variant(u"abc")), 0);
  EXPECT_EQ(TakeBoxes(),
            (std::vector<Text>{
                u"Nelvik|Error Creating Registry Key Entry:\r\nKey=Tamrel\r\nDLL Returned=1016",
                u"Ruviror Ezuravir|Error Setting Registry Key Entry:\r\nKey=Tamrel\r\nDLL "
                u"Returned=1016",
                u"Nelvik|Type mismatch",
                u"YourAppName|Type mismatch",
            }));
  win::DWORD type;
  std::string bytes;
  // Neither the refused writes nor the failed conversions left a value behind.
  EXPECT_FALSE(Stored("Tamrel", &type, &bytes));
}

}  // namespace
}  // namespace nelvik::settings
