#include <gtest/gtest.h>

#include "common/StringUtil.h"

namespace {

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
  EXPECT_EQ(Util::RemoveAll(u"aaXbXbb", u"aXb"), u"b");  // removal joins a new occurrence
  EXPECT_EQ(Util::RemoveAll(u"abc", u"z"), u"abc");
  EXPECT_EQ(Util::RemoveAll(u"abc", u""), u"abc");
}

}  // namespace
