#include "zipping/names.h"

#include <gtest/gtest.h>

#include <string>

namespace nelvik::zipping {
namespace {

// Chooses the ANSI code page for one test.
struct CodePage {
  explicit CodePage(const std::string& name) : before(AnsiCodePage()) { SetAnsiCodePage(name); }
  ~CodePage() { SetAnsiCodePage(before); }
  std::string before;
};

TEST(Names, ExtensionAndBaseName) {
  struct Case {
    Text name, ext, base;
  } cases[] = {
      {u"report.doc", u".doc", u"report"}, {u"a.b.txt", u".txt", u"a.b"},
      {u".profile", u".profile", u""},     {u"name.", u".", u"name"},
      {u"README", u"", u"README"},         {u"", u"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtensionOf(c.name), c.ext) << ToUtf8(c.name);
    EXPECT_EQ(BaseNameOf(c.name), c.base) << ToUtf8(c.name);
  }
}

// An archive is named after its file's base name, unless that would leave no
// name at all.
TEST(Names, ArchiveName) {
  struct Case {
    Text name, archive;
  } cases[] = {
      {u"report.doc", u"report.zip"}, {u"a.b.txt", u"a.b.zip"},       {u"README", u"README.zip"},
      {u"name.", u"name.zip"},        {u".profile", u".profile.zip"}, {u"_.", u"_.zip"},
  };
  for (const Case& c : cases) EXPECT_EQ(ArchiveNameOf(c.name), c.archive) << ToUtf8(c.name);
}

TEST(SafeFileName, OrdinaryNamesStayAsTheyAre) {
  CodePage utf8("UTF-8");  // one that holds every character
  for (Text name :
       {u"report.doc", u"a.b.txt", u".profile", u"README", u"Quarterly report (final) [v2].xlsx",
        u"Übersicht ñ 東京.pdf", u"DATA.ZIP", u"COM10.txt", u"..a", u"  spaced  .txt"})
    EXPECT_EQ(SafeFileName(name, 200), name) << ToUtf8(name);
}

TEST(SafeFileName, NamesThatWouldLeaveTheirFolderOrNameADevice) {
  struct Case {
    Text in, out;
  } cases[] = {
      {u"..\\..\\evil.txt", u".._.._evil.txt"},
      {u"../../etc/passwd", u".._.._etc_passwd"},
      {u"C:\\Windows\\win.ini", u"C__Windows_win.ini"},
      {u"C:evil.doc", u"C_evil.doc"},
      {u"\\\\server\\share\\x.doc", u"__server_share_x.doc"},
      {u"a\tb\r\n.txt", u"a_b__.txt"},
      {Text(u"nul\0x.txt", 9), u"nul_x.txt"},
      {u"what?*.doc", u"what__.doc"},
      {u"<a|b>\".doc", u"_a_b__.doc"},
      {u"..", u"_"},
      {u".", u"_"},
      {u"", u"_"},
      // Windows drops these at the end of a name: ". " is the folder itself.
      {u". ", u"_"},
      {u"name.", u"name"},
      {u"blank.txt  ", u"blank.txt"},
      {u"x. .", u"x"},
      {u"CON .", u"_CON"},
      {u"CON", u"_CON"},
      {u"con.txt", u"_con.txt"},
      {u"con.sole.txt", u"_con.sole.txt"},
      {u"Lpt1.tar.gz", u"_Lpt1.tar.gz"},
      {u"com\u00b9.txt", u"_com\u00b9.txt"},
      {u"LPT\u00b3", u"_LPT\u00b3"},
      {u"com\u00b4.txt", u"com\u00b4.txt"},  // an accent, not a digit
      {u"AUX .doc", u"_AUX .doc"},
      {u"conout$.log", u"_conout$.log"},
      {Text(u"lone\xD800.doc"), u"lone_.doc"},  // no character behind it
  };
  for (const Case& c : cases) EXPECT_EQ(SafeFileName(c.in, 200), c.out) << ToUtf8(c.in);
}

TEST(SafeFileName, LongNamesAreCutFromTheirBaseAndFit) {
  CodePage utf8("UTF-8");  // cuts count its bytes
  Text long_base(300, u'x');
  struct Case {
    Text in;
    size_t room;
    Text out;
  } cases[] = {
      {long_base + u".doc", 20, Text(16, u'x') + u".doc"},
      {long_base, 20, Text(20, u'x')},
      // The extension is never cut: without room for it and one character
      // of the base, the name does not fit at all.
      {u"report.txt", 4, u""},
      {u"report.txt", 5, u"r.txt"},
      {u"a." + long_base, 20, u""},
      {u"NUL.txt", 5, u"_.txt"},
      {u"NUL.txt", 4, u""},
      // A name that starts with its only dot is all base.
      {u".profile" + long_base, 10, u".profilexx"},
      {u"x" + Text(40, u'e') + u".doc", 10, u"x" + Text(5, u'e') + u".doc"},
      // Cutting never leaves half a character, nor a device name.
      {u"東京東京東京.doc", 12, u"東京.doc"},
      {u"\U0001F600\U0001F600.doc", 9, u"\U0001F600.doc"},
      {u"NULxxxxxx.doc", 7, u"_NU.doc"},
      // Nor dots or blanks at the end of a cut name.
      {u"ab  " + long_base, 4, u"ab"},
  };
  for (const Case& c : cases) {
    Text got = SafeFileName(c.in, c.room);
    EXPECT_EQ(got, c.out) << ToUtf8(c.in);
    EXPECT_LE(ToAnsi(got).size(), c.room) << ToUtf8(c.in);
  }
}

// A character the ANSI code page lacks would reach the file system as "?",
// a wildcard to the archiver.
TEST(SafeFileName, CharactersOutsideTheCodePage) {
  std::string before = AnsiCodePage();
  SetAnsiCodePage("CP1252");
  Text got = SafeFileName(u"Отчёт café.doc", 200);
  SetAnsiCodePage(before);
  EXPECT_EQ(got, u"_____ café.doc");
}

}  // namespace
}  // namespace nelvik::zipping
