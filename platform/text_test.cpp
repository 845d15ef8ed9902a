#include "platform/text.h"

#include <gtest/gtest.h>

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

TEST(Text, Helpers) {
  EXPECT_EQ(TrimSpaces(u"  a b \t "), u"a b \t");
  EXPECT_EQ(TrimSpaces(u"    "), u"");
  EXPECT_TRUE(EqualsNoCase(u"Standard", u"STANDARD"));
  EXPECT_FALSE(EqualsNoCase(u"Standard", u"Standar"));
}

}  // namespace
}  // namespace nelvik
