#include "settings/addin_settings.h"

#include "platform/bstr.h"
#include "settings/test_store.h"

namespace nelvik::settings {
namespace {

using testing::Dword;
using testing::kExclamationOk;

constexpr char16_t kKey[] = u"Software\\Microsoft\\Office\\Outlook\\Addins\\Mebrin.Addin";
// Eleven extensions of 4 characters and 10 spaces make 54, and the NUL makes 55. The length is
// given because a plain literal would end at that NUL.
const std::string kDefaultStored(".zip .tar .rar .ace .exe .cab .vcf .vcs .ics .xnk .url\0", 55);

class AddinSettingsTest : public testing::StoreTest {
 protected:
  std::string StoredBytes(const char* name, win::DWORD want_type) {
    win::DWORD type = 0;
    std::string bytes;
    // A marker rather than an empty string, since a value of size 0 is a valid stored state in
    // these tests.
    if (!Stored(name, &type, &bytes)) return "<none>";
    EXPECT_EQ(type, want_type) << name;
    return bytes;
  }
  AddinSettings settings_;
};

// With no key, both quiet reads fail and the probe finds nothing wrong with the store itself.
// Writing the switch's default creates the key, and the ignore default then goes into it.
TEST_F(AddinSettingsTest, TheFirstStartWritesBothDefaultsWithoutABox) {
  ASSERT_FALSE(KeyExists());
  settings_.CheckRegistryValues();
  EXPECT_EQ(settings_.iZipMailItems, 1);
  EXPECT_EQ(settings_.sIgnoreExtensions, kDefaultIgnoreExtensions);
  EXPECT_TRUE(TakeBoxes().empty());
  EXPECT_EQ(StoredBytes("Tamrel", win::REG_DWORD), Dword(1));
  EXPECT_EQ(StoredBytes("Ignore", win::REG_SZ), kDefaultStored);
}

// What the load makes of each stored state, and what it leaves in the store.
TEST_F(AddinSettingsTest, LoadsWhatIsStoredAndReplacesOnlyWhatCannotBeRead) {
  // Longer than the 255-byte buffer of the ordinary read, so this text can only arrive through
  // ReadWholeText.
  const std::string long_text(300, 'e');
  // Rows where the stored bytes differ afterwards are the replaced ones. 40000 exceeds the 16-bit
  // maximum of 32767, so its conversion raises the Overflow box and the default 1 is written. A
  // number under Ignore reads as "0", not "5", because its bytes land in the text buffer while the
  // number buffer stays zero. The binary value is replaced because 300 bytes do not fit the
  // ordinary read and ReadWholeText refuses the type; a short one would have loaded as "1".
  struct Case {
    const char* what;
    std::string tamrel;  // DWORD bytes
    win::DWORD ignore_type;
    std::string ignore;
    int16_t want_switch;
    Text want_ignore;
    std::string stored_tamrel, stored_ignore;  // afterwards
    std::vector<Text> boxes;
  } cases[] = {
      {"both stored",
       Dword(0),
       win::REG_SZ,
       std::string(".a .b\0", 6),
       0,
       u".a .b",
       Dword(0),
       std::string(".a .b\0", 6),
       {}},
      {"switch -1 is on",
       Dword(0xFFFFFFFF),
       win::REG_SZ,
       std::string("\0", 1),
       -1,
       u"",
       Dword(0xFFFFFFFF),
       std::string("\0", 1),
       {}},
      {"switch 40000",
       Dword(40000),
       win::REG_SZ,
       std::string(".a\0", 3),
       1,
       u".a",
       Dword(1),
       std::string(".a\0", 3),
       {u"YourAppName|Overflow"}},
      {"ignore stored as a number",
       Dword(1),
       win::REG_DWORD,
       Dword(5),
       1,
       u"0",
       Dword(1),
       Dword(5),
       {}},
      {"ignore of 300 characters is kept",
       Dword(1),
       win::REG_SZ,
       long_text + '\0',
       1,
       FromAnsi(long_text),
       Dword(1),
       long_text + '\0',
       {}},
      {"ignore without terminator is kept",
       Dword(1),
       win::REG_SZ,
       ".zip .url",
       1,
       u".zip .url",
       Dword(1),
       ".zip .url",
       {}},
      {"ignore of size 0 is empty", Dword(1), win::REG_SZ, "", 1, u"", Dword(1), "", {}},
      {"ignore as binary is replaced",
       Dword(1),
       win::REG_BINARY,
       std::string(300, 'b'),
       1,
       kDefaultIgnoreExtensions,
       Dword(1),
       kDefaultStored,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both values are stored anew for each row, so a default written by the row before does not
    // carry over.
    Store("Tamrel", win::REG_DWORD, c.tamrel);
    Store("Ignore", c.ignore_type, c.ignore);
    // A fresh object starts at 0 and an empty text, so a result cannot be left over from an
    // earlier row.
    AddinSettings s;
    s.CheckRegistryValues();
    EXPECT_EQ(s.iZipMailItems, c.want_switch);
    EXPECT_EQ(s.sIgnoreExtensions, c.want_ignore);
    EXPECT_EQ(StoredBytes("Tamrel", win::REG_DWORD), c.stored_tamrel);
    // A stored text or number is kept as it is; what was replaced is a text.
    win::DWORD ignore_type_after = c.ignore_type == win::REG_DWORD ? win::REG_DWORD : win::REG_SZ;
    std::string ignore_after = StoredBytes("Ignore", ignore_type_after);
#ifdef _WIN32
    // Wine's RegQueryValueExA hands a text stored without its NUL back with one.
    if (ignore_after == c.stored_ignore + '\0') ignore_after.pop_back();
#endif
    EXPECT_EQ(ignore_after, c.stored_ignore);
    // Checked in each row, as the load must stay silent except for the overflow.
    EXPECT_EQ(TakeBoxes(), c.boxes);
  }
}

TEST_F(AddinSettingsTest, AKeyTheUserMayOnlyReadStillGivesItsSettings) {
  Store("Tamrel", win::REG_DWORD, Dword(0));
  Store("Ignore", win::REG_SZ, std::string(".zip .txt\0", 10));
  // The load opens the key with KEY_READ only, so refused write access must not matter while both
  // values are present.
  SetReadOnly(true);
  settings_.CheckRegistryValues();
  EXPECT_EQ(settings_.iZipMailItems, 0);
  EXPECT_EQ(settings_.sIgnoreExtensions, u".zip .txt");
  EXPECT_TRUE(TakeBoxes().empty());

  // What is missing gets its default in the field; writing it is refused.
  SetReadOnly(false);
  // The value is deleted through a key opened here, which needs the store writable for the moment.
  win::unique_hkey k;
  ASSERT_EQ(win::RegOpenKeyExA(win::HKEY_CURRENT_USER, RegistryCmds::kKeyPath, 0,
                               win::KEY_ALL_ACCESS, k.put()),
            0);
  ASSERT_EQ(win::RegDeleteValueA(k.get(), "Ignore"), 0);
  k.reset();
  SetReadOnly(true);
  settings_.CheckRegistryValues();
  EXPECT_EQ(settings_.iZipMailItems, 0);
  EXPECT_EQ(settings_.sIgnoreExtensions, kDefaultIgnoreExtensions);
  // The first box names the whole key path, not the value: CreateRegValue asks for full access and
  // is already refused when opening the key. The second is the load's own report. Code 5 is access
  // denied.
  EXPECT_EQ(TakeBoxes(), (std::vector<Text>{u"Nelvik|Error Creating Registry Key Entry:\r\nKey=" +
                                                Text(kKey) + u"\r\nDLL Returned=5",
                                            u"Nelvik|Unable to create RegistryEntry 'Ignore'."}));
}

// Answers every read with `code` from the value named `name` on, and counts
// the writes that reach it.
class UnreadableStore : public testing::InstalledWrapper {
 public:
  UnreadableStore(win::RegistryService& target, std::string name, win::LONG code)
      : InstalledWrapper(target), name_(std::move(name)), code_(code) {}
#ifdef _WIN32
  win::LONG QueryValue(win::HKEY key, const char* name, win::DWORD* reserved, win::DWORD* type,
                       win::BYTE* data, win::DWORD* size) override {
    if (name && name == name_) broken_ = true;
    return broken_ ? code_ : target_.QueryValue(key, name, reserved, type, data, size);
  }
#else
  win::LONG QueryValue(win::RegKeyId key, std::string_view name, win::RegValue* value) override {
    if (name == name_) broken_ = true;
    return broken_ ? code_ : target_.QueryValue(key, name, value);
  }
#endif
  win::LONG SetValue(win::RegKeyId key, std::string_view name, win::DWORD type,
                     std::string_view data) override {
    ++writes;
    return target_.SetValue(key, name, type, data);
  }
  std::string Location() const override { return "/var/store.db"; }
  int writes = 0;

 private:
  std::string name_;
  win::LONG code_;
  bool broken_ = false;
};

// A store that cannot be read is not a missing value: the defaults are used
// but never written over what may be stored, and the box says why.
TEST_F(AddinSettingsTest, AStoreThatCannotBeReadIsNotWrittenOver) {
  // The stored 0 differs from the default 1, so the wanted switch tells whether the field came
  // from the store or from the default. Rows that break at Tamrel want 1, and the row that breaks
  // at Ignore wants 0.
  Store("Tamrel", win::REG_DWORD, Dword(0));
  Store("Ignore", win::REG_SZ, std::string(".a\0", 3));
  struct Case {
    const char* value;
    win::LONG code;
    int16_t want_switch;
    Text box;
  } cases[] = {
      {"Tamrel", win::ERROR_LOCK_VIOLATION, 1,
       u"the registry store /var/store.db is locked by another program (error 33)"},
      {"Tamrel", win::ERROR_NOT_REGISTRY_FILE, 1,
       u"the registry store /var/store.db is not a registry database (error 1017)"},
      {"Ignore", win::ERROR_REGISTRY_CORRUPT, 0,
       u"the registry store /var/store.db is damaged (error 1015)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    AddinSettings s;
    {
      // Scoped so that the wrapper is gone before the stored bytes are compared below.
      UnreadableStore unreadable(*store_, c.value, c.code);
      s.CheckRegistryValues();
      EXPECT_EQ(unreadable.writes, 0);
    }
    EXPECT_EQ(s.iZipMailItems, c.want_switch);
    EXPECT_EQ(s.sIgnoreExtensions, kDefaultIgnoreExtensions);
    // Exactly one box even when the break comes at the switch, because the load then returns
    // without trying the ignore text.
    EXPECT_EQ(TakeBoxes(), (std::vector<Text>{u"Nelvik|The settings cannot be read: " + c.box +
                                              u". The default settings are used until the next "
                                              u"start; nothing was written."}));
    EXPECT_EQ(StoredBytes("Tamrel", win::REG_DWORD), Dword(0));
    EXPECT_EQ(StoredBytes("Ignore", win::REG_SZ), std::string(".a\0", 3));
  }
}

TEST_F(AddinSettingsTest, AnIgnoreDefaultThatCannotBeWrittenIsStillUsed) {
  Store("Tamrel", win::REG_DWORD, Dword(0));
  // Only writes to Ignore fail, and the key itself still opens. The box therefore names the value,
  // where a refused key would give the path.
  testing::FailingWrites failing(*store_, "Ignore", win::ERROR_ACCESS_DENIED);
  settings_.CheckRegistryValues();
  EXPECT_EQ(settings_.iZipMailItems, 0);
  EXPECT_EQ(settings_.sIgnoreExtensions, kDefaultIgnoreExtensions);
  EXPECT_EQ(TakeBoxes(),
            (std::vector<Text>{
                u"Nelvik|Error Creating Registry Key Entry:\r\nKey=Ignore\r\nDLL Returned=5",
                u"Nelvik|Unable to create RegistryEntry 'Ignore'."}));
}

TEST_F(AddinSettingsTest, SetRegistryValuesWritesTheRecordForTheNextLoad) {
  Store("Tamrel", win::REG_DWORD, Dword(1));
  win::unique_bstr text(u".doc .pdf");
  // The record only borrows the text, so the owner above has to outlive it.
  Tamrel_Settings record{0, text.get()};
  // Fields that differ from the record show that saving does not touch them.
  settings_.iZipMailItems = 1;
  settings_.sIgnoreExtensions = u"loaded";
  settings_.SetRegistryValues(record);
  EXPECT_EQ(record.ZipMailItems, 0);
  EXPECT_EQ(record.IgnoreExtensions, text.get());
  EXPECT_EQ(settings_.iZipMailItems, 1);  // until the next load
  EXPECT_EQ(settings_.sIgnoreExtensions, u"loaded");
  settings_.CheckRegistryValues();
  EXPECT_EQ(settings_.iZipMailItems, 0);
  EXPECT_EQ(settings_.sIgnoreExtensions, u".doc .pdf");

  // True goes in as FF FF FF FF; a null text as an empty one.
  Tamrel_Settings on{-1, nullptr};
  SetRegistryValues(on);
  EXPECT_EQ(StoredBytes("Tamrel", win::REG_DWORD), Dword(0xFFFFFFFF));
  EXPECT_EQ(StoredBytes("Ignore", win::REG_SZ), std::string("\0", 1));
  // The four FF bytes read back as the 32-bit number -1, which fits the 16-bit field, so no
  // overflow box appears.
  settings_.CheckRegistryValues();
  EXPECT_EQ(settings_.iZipMailItems, -1);
  EXPECT_TRUE(TakeBoxes().empty());
}

TEST_F(AddinSettingsTest, SetRegistryValuesMakesTheSecondWriteWhenTheFirstFails) {
  Store("Tamrel", win::REG_DWORD, Dword(1));
  Store("Ignore", win::REG_SZ, std::string(".a\0", 3));
  win::unique_bstr text(u".doc");
  {
    testing::FailingWrites failing(*store_, "Tamrel", win::ERROR_ACCESS_DENIED);
    SetRegistryValues(Tamrel_Settings{0, text.get()});
  }
  EXPECT_EQ(StoredBytes("Tamrel", win::REG_DWORD), Dword(1));
  EXPECT_EQ(StoredBytes("Ignore", win::REG_SZ), std::string(".doc\0", 5));
  // A single box from SetRegValue: unlike the load, the save adds no report of its own. Its title
  // differs from the one CreateRegValue uses.
  EXPECT_EQ(TakeBoxes(),
            (std::vector<Text>{u"Ruviror Ezuravir|Error Setting Registry Key Entry:\r\nKey=Tamrel"
                               u"\r\nDLL Returned=5"}));
}

// Saving opens the key but does not create it. Each of the two writes opens it separately, so the
// same failure, code 2 for not found, is shown twice.
TEST_F(AddinSettingsTest, SetRegistryValuesWithoutTheKeyShowsTwoBoxesAndWritesNothing) {
  win::unique_bstr text(u".doc");
  SetRegistryValues(Tamrel_Settings{0, text.get()});
  const Text opening = u"Ruviror Ezuravir|Error Opening Registry Key Entry:\r\nKey/Path=" +
                       Text(kKey) + u"\r\nDLL Returned=2";
  EXPECT_EQ(TakeBoxes(), (std::vector<Text>{opening, opening}));
  EXPECT_FALSE(KeyExists());
}

}  // namespace
}  // namespace nelvik::settings
