#include "platform/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "platform/error.h"

namespace nelvik {
namespace {

#ifndef _WIN32
// The stand-in's default; on Windows the default is the system's code page.
TEST(Text, AnsiRoundTripKeepsEveryNameInTheDefaultCodePage) {
  for (Text t : {Text(u""), Text(u"report.doc"), Text(u"Bericht \u00fcber \u00c4pfel.pdf"),
                 Text(u"\u65e5\u672c\u8a9e.txt"), Text(u"emoji \U0001F600.png")}) {
    EXPECT_EQ(FromAnsi(ToAnsi(t)), t);
  }
  EXPECT_EQ(ToAnsi(u"\u00e4"), "\xc3\xa4");
}
#endif

TEST(Text, BrokenInputIsReplacedNotDropped) {
  EXPECT_EQ(FromUtf8("a\xff"
                     "b"),
            u"a\uFFFDb");
  EXPECT_EQ(FromUtf8("\xc0\xaf"), u"\uFFFD\uFFFD");  // overlong "/"
  EXPECT_EQ(ToUtf8(Text(1, char16_t(0xD800))), "?");
  EXPECT_EQ(FromAnsi(std::string("a\0b", 3)), Text(u"a\0b", 3));
}

TEST(Text, OtherCodePageMapsWhatItCanAndMarksTheRest) {
  std::string before = AnsiCodePage();
  SetAnsiCodePage("CP1252");
  EXPECT_EQ(ToAnsi(u"\u00e4\u20ac\u65e5"), "\xe4\x80?");
  EXPECT_EQ(FromAnsi("\xe4\x80"), u"\u00e4\u20ac");
  SetAnsiCodePage(before);
  EXPECT_THROW(SetAnsiCodePage("NO-SUCH-CODEPAGE"), RuntimeError);
}

// Chooses a code page for one test and puts the default back.
class CodePage {
 public:
  explicit CodePage(const std::string& name) { SetAnsiCodePage(name); }
  ~CodePage() { SetAnsiCodePage("UTF-8"); }
};

TEST(Text, CodePagesAreNamedAsWindowsNamesThemAndMustKeepAscii) {
  const std::pair<const char*, const char*> names[] = {
      {"1252", "CP1252"},     {"cp1252", "CP1252"}, {"65001", "UTF-8"},
      {"utf8", "UTF-8"},      {"932", "CP932"},     {"SHIFT_JIS", "CP932"},
      {"shift-jis", "CP932"}, {"sjis", "CP932"},    {"Windows-31J", "CP932"},
  };
  for (auto [given, taken] : names) {
    SCOPED_TRACE(given);
    CodePage cp(given);
    EXPECT_EQ(AnsiCodePage(), taken);
  }
  // iconv's JOHAB reads byte 0x5C as the won sign: no "\" would be left.
  for (const char* bad : {"JOHAB", "UTF-16", "NO-SUCH-CODEPAGE"})
    EXPECT_THROW(SetAnsiCodePage(bad), RuntimeError) << bad;
  EXPECT_EQ(AnsiCodePage(), "UTF-8");
}

TEST(Text, ExactFormsRefuseWhatTheLossyFormsReplace) {
  struct Case {
    const char* code_page;
    Text text;
    std::optional<std::string> exact;  // nullopt: no exact form
    std::string lossy;
  };
  const Case cases[] = {
      {"UTF-8", u"caf\u00e9", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"UTF-8", Text(1, char16_t(0xD800)), std::nullopt, "?"},
      {"CP1252", u"caf\u00e9 \u20ac", "caf\xe9 \x80", "caf\xe9 \x80"},
      {"CP1252", u"\u65e5.txt", std::nullopt, "?.txt"},
      // The second byte of U+8868 is 0x5C, the byte of "\".
      {"CP932", u"\u8868.txt", "\x95\x5c.txt", "\x95\x5c.txt"},
      // iconv writes U+00A5 YEN SIGN and U+203E OVERLINE as "\" and "~": a
      // separator out of a name, so neither is taken.
      {"CP932", u"a\u00a5b\u203e", std::nullopt, "a?b?"},
      {"CP932", u"caf\u00e9", std::nullopt, "caf?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code_page) + " " + ToUtf8(c.text));
    CodePage cp(c.code_page);
    EXPECT_EQ(ToAnsiExact(c.text), c.exact);
    EXPECT_EQ(ToAnsi(c.text), c.lossy);
    if (c.exact) {
      EXPECT_EQ(FromAnsiExact(*c.exact), c.text);
    }
  }
  CodePage cp("CP932");
  EXPECT_EQ(FromAnsiExact("a\x95"), std::nullopt);  // a lead byte without its second
  EXPECT_EQ(FromAnsi("a\x95"), u"a\uFFFD");
  EXPECT_EQ(FromUtf8Exact("a\xff"), std::nullopt);
  EXPECT_EQ(FromUtf8Exact("\xef\xbf\xbd"), u"\uFFFD");  // spelled out, not a bad byte
}

TEST(Text, Helpers) {
  EXPECT_EQ(TrimSpaces(u"  a b \t "), u"a b \t");
  EXPECT_EQ(TrimSpaces(u"    "), u"");
  EXPECT_TRUE(EqualsNoCase(u"Standard", u"STANDARD"));
  EXPECT_FALSE(EqualsNoCase(u"Standard", u"Standar"));
}

}  // namespace
}  // namespace nelvik
