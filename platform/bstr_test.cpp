#include "platform/bstr.h"

#include <gtest/gtest.h>

#include <cstring>

namespace win {
namespace {

TEST(Bstr, CarriesItsByteLengthBeforeTheText) {
  unique_bstr b = unique_bstr::Attach(SysAllocString(AsOle(u"ab\u00e9")));
  ASSERT_NE(b.get(), nullptr);
  uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<char*>(b.get()) - 4, 4);
  EXPECT_EQ(prefix, 6u);
  EXPECT_EQ(SysStringLen(b.get()), 3u);
  EXPECT_EQ(b.get()[3], u'\0');
  // Embedded NULs are part of the text.
  unique_bstr z(std::u16string_view(u"a\0b", 3));
  EXPECT_EQ(BstrView(z.get()), std::u16string_view(u"a\0b", 3));
  // Null is the empty text.
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(BstrView(nullptr), u"");
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
}

}  // namespace
}  // namespace win
