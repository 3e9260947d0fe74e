/*
 * Pins the printf-style formatter, the UTF-8 and UTF-16 conversions, case-blind comparison, number
 * parsing, wildcards and system message text to exact results. The tests call free functions and
 * compare what comes back, so they share no state and need no order.
 */
#include <gtest/gtest.h>

#include "platform/text/Format.h"
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace {

TEST(Format, WindowsWideConversions) {
  const std::u16string wide = u"wide";
  const std::string narrow = "narrow";
  // In a wide format %s takes UTF-16 and %S narrow text; in the narrow format tested further down
  // the two letters swap roles.
  EXPECT_EQ(Format(u"%s|%S", wide, narrow), u"wide|narrow");
  EXPECT_EQ(Format(u"%ls|%ws|%hs", wide, wide, narrow), u"wide|wide|narrow");
  // A type that does not fit its conversion is still printed as its text.
  EXPECT_EQ(Format(u"%S|%s", wide, narrow), u"wide|narrow");
}

TEST(Format, IntegerWidths) {
  struct Case {
    std::u16string fmt;
    // Held as 64 bits so that the conversion decides how much is printed: %ld keeps the low 32
    // bits of 0x1FFFFFFFF, 0xFFFFFFFF, which reads as -1, while %I64d prints the whole value.
    long long value;
    std::u16string want;
  } cases[] = {
      {u"%d", -5, u"-5"},
      {u"%ld", 0x1FFFFFFFFLL, u"-1"},  // %ld is 32-bit
      {u"%I64d", 0x1FFFFFFFFLL, u"8589934591"},
      {u"%lld", -8589934591LL, u"-8589934591"},
      {u"%u", -1, u"4294967295"},
      {u"%08u", 42, u"00000042"},
      {u"%x", 255, u"ff"},
      {u"%04X", 255, u"00FF"},
      {u"%-5d|", 7, u"7    |"},
      {u"%5d", -7, u"   -7"},
      {u"%05d", -7, u"-0007"},
  };
  // The one-element vector is a temporary that lives until the full expression ends, so the
  // pointer into it holds for the call.
  for (const auto& c : cases) EXPECT_EQ(text::FormatArgs(c.fmt, &std::vector<text::FormatArg>{text::MakeArg(c.value)}[0], 1), c.want) << text::ToUtf8(c.fmt);
}

TEST(Format, OtherConversions) {
  EXPECT_EQ(Format(u"%c%c", u'A', 'b'), u"Ab");
  EXPECT_EQ(Format(u"%.2f", 3.14159), u"3.14");
  EXPECT_EQ(Format(u"100%%"), u"100%");
  EXPECT_EQ(Format(u"%.3s", std::u16string(u"abcdef")), u"abc");
  EXPECT_EQ(Format(u"%6s|%-6s|", std::u16string(u"ab"), std::u16string(u"cd")), u"    ab|cd    |");
  EXPECT_EQ(Format(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)");
}

TEST(Format, MissingArgumentsAndBadSpecsAreHarmless) {
  // Both conversions lack an argument and print nothing, which leaves the space between them.
  EXPECT_EQ(Format(u"%d %s"), u" ");
  EXPECT_EQ(Format(u"%"), u"%");
  EXPECT_EQ(Format(u"%q", 1), u"%q");
  EXPECT_EQ(Format(u"%n", 1), u"");
}

TEST(Format, NarrowFormatMeansNarrowText) {
  EXPECT_EQ(FormatA("%s=%S %d", std::string("k"), std::u16string(u"v\u00e9"), 3), "k=v\xc3\xa9 3");
}

TEST(Text, Utf8RoundTripAndInvalidInput) {
  const std::u16string s = u"a\u00e9\u4e2d\U0001F600";
  EXPECT_EQ(text::FromUtf8(text::ToUtf8(s)), s);
  // The literal is split because a hex escape would otherwise take the following "a" as one more
  // digit.
  EXPECT_EQ(text::FromUtf8("\xff" "a"), u"\uFFFDa");
  EXPECT_EQ(text::ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(Text, OrdinalIgnoreCase) {
  EXPECT_TRUE(text::EqualsNoCase(u"C:\\Program Files\\\u00e9", u"c:\\PROGRAM FILES\\\u00c9"));
  EXPECT_LT(text::CompareNoCase(u"abc", u"ABD"), 0);
  EXPECT_EQ(text::FindNoCase(u"Hello World", u"WORLD"), 6u);
  EXPECT_TRUE(text::StartsWithNoCase(u"TovService.exe", u"tovs"));
}

TEST(Text, WToIFollowsTheRunTime) {
  // Parsing skips leading blanks, accepts a sign and stops at the first character that is no
  // digit.
  EXPECT_EQ(text::WToI(u"  -12ab"), -12);
  EXPECT_EQ(text::WToI(u"x1"), 0);
  EXPECT_EQ(text::WToI(u"+7"), 7);
}

TEST(Text, Wildcards) {
  EXPECT_TRUE(text::WildcardMatch(u"*.LOG", u"a.log"));
  EXPECT_TRUE(text::WildcardMatch(u"*.*", u"noext"));
  EXPECT_TRUE(text::WildcardMatch(u"a?c", u"abc"));
  EXPECT_FALSE(text::WildcardMatch(u"*.log", u"a.txt"));
  EXPECT_TRUE(text::WildcardMatch(u"*", u""));
}

}  // namespace

namespace {

TEST(SystemMessageTextTest, KnownCodesHaveTheirTextUnknownOnesSaySo) {
  EXPECT_EQ(win::SystemMessageText(win::ERROR_SERVICE_ALREADY_RUNNING), u"An instance of the service is already running.\r\n");
  EXPECT_EQ(win::SystemMessageText(0xABCD), u"Unknown error (0xABCD).\r\n");
}

}  // namespace
