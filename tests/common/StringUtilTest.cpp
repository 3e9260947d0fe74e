/*
 * Checks the string helpers with tables of inputs and expected outputs: splitting, removing,
 * joining, conversion between encodings, and formatting. Output arguments start with leftover
 * text, which shows whether a helper appends to them or replaces them.
 */
#include <gtest/gtest.h>

#include "common/StringUtil.h"

namespace {

// Empty pieces are dropped once a delimiter is found, so "," gives no piece at all. With no
// delimiter the whole text is the one piece, even when it is empty. The result tells only whether
// a delimiter occurred.
TEST(SplitString, PiecesAndResult) {
  struct Case {
    CString text, delim;
    std::vector<CString> pieces;
    bool found;
  } cases[] = {
      {u"a,,b", u",", {u"a", u"b"}, true},
      {u"abc", u",", {u"abc"}, false},
      {u"a,", u",", {u"a"}, true},
      {u",", u",", {}, true},
      {u"", u",", {u""}, false},
      {u",a", u",", {u"a"}, true},
      {u"1::2::::3", u"::", {u"1", u"2", u"3"}, true},
      {u"abc", u"", {u"abc"}, false},  // an empty delimiter never matches, and returns
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    // The earlier entry must survive: pieces are appended to the caller's list.
    std::vector<CString> list{u"kept"};
    EXPECT_EQ(SplitString(c.text, c.delim, list), c.found);
    std::vector<CString> want{u"kept"};
    want.insert(want.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(list, want);
  }
}

TEST(RemoveAll, EveryOccurrence) {
  EXPECT_EQ(Util::RemoveAll(u"aXXbXX", u"XX"), u"ab");
  EXPECT_EQ(Util::RemoveAll(u"XXXX", u"XX"), u"");
  // Taking the middle "aXb" out of "aaXbXbb" leaves "aXbb", which holds it again; the second
  // removal leaves "b". A single pass would stop too early.
  EXPECT_EQ(Util::RemoveAll(u"aaXbXbb", u"aXb"), u"b");  // removal joins a new occurrence
  EXPECT_EQ(Util::RemoveAll(u"abc", u"z"), u"abc");
  EXPECT_EQ(Util::RemoveAll(u"abc", u""), u"abc");
}

}  // namespace

namespace {

TEST(ReplaceDelimiter, JoinsNonEmptyPiecesOnlyWhenTheDelimiterOccurs) {
  struct Case {
    CString sep, text, delim, want;
  } cases[] = {
      {u".", u"1,2,,3", u",", u"1.2.3"},
      {u".", u"123", u",", u"123"},
      {u"|", u",a,", u",", u"a"},
      {u"", u"a, b", u", ", u"ab"},
      {u"; ", u"x::y", u"::", u"x; y"},
      {u".", u",,", u",", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.text));
    CString out = u"stale";
    Util::ReplaceDelimiter(c.sep, c.text, out, c.delim);
    EXPECT_EQ(out, c.want);
  }
  CString same = u"a,b";
  // Clearing the output before the text has been read would lose the input here.
  Util::ReplaceDelimiter(u"+", same, same, u",");  // out may be the text itself
  EXPECT_EQ(same, u"a+b");
}

TEST(Utf8ToString, DecodesAndTrimsWideWhiteSpace) {
  struct Case {
    const char* in;
    CString want;
  } cases[] = {
      {"\tname\r\n", u"name"},
      {"  a b  ", u"a b"},                              // inner blanks stay
      {"\xC2\xA0x\xE3\x80\x80", u"x"},                  // no-break and ideographic spaces
      {"\xE2\x80\x8B" "x", u"\u200Bx"},                 // zero-width space is not white space
      {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},              // a surrogate pair
      {"a\xFF" "b", u"a\uFFFDb"},                       // a bad byte is replaced, not dropped silently
      {" \t\r\n\v\f", u""},
      {"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    CString out = u"stale";
    Util::Utf8ToString(c.in, out);
    EXPECT_EQ(out, c.want);
  }
  CString out = u"stale";
  // Null counts as empty text and still overwrites the old output.
  Util::Utf8ToString(nullptr, out);
  EXPECT_EQ(out, u"");
}

TEST(ToUtf8, CountsBytesWithoutTheTerminator) {
  struct Case {
    CString in;
    std::string want;
  } cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"\u00E9\u65E5", "\xC3\xA9\xE6\x97\xA5"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
  };
  // The result counts bytes, not characters: the two characters of the third row take 2 + 3 = 5
  // bytes, and the surrogate pair takes 4.
  for (const auto& c : cases) {
    CStringA out = "stale";
    EXPECT_EQ(Util::ToUtf8(c.in, out), c.want.size());
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(out.c_str()[out.size()], '\0');
  }
}

TEST(AnsiToString, DecodesTheAnsiCodePage) {
  CString out = u"stale";
  // The bytes C3 A9 come out as one character, so the ANSI code page in force here is UTF-8.
  Util::AnsiToString("caf\xC3\xA9 ", out);
  EXPECT_EQ(out, u"caf\u00E9 ");  // no trimming here
  Util::AnsiToString(nullptr, out);
  EXPECT_EQ(out, u"");
}

TEST(FormatString, WidePrintfMeaning) {
  CString out = u"stale";
  // In a wide format %S takes narrow text. %05.1f pads 2.5 with zeros to five characters, "002.5".
  Util::FormatString(out, u"%s:%d/%S %05.1f%%", CString(u"host"), 8080, std::string("rizu6"), 2.5);
  EXPECT_EQ(out, u"host:8080/rizu6 002.5%");
}

}  // namespace
