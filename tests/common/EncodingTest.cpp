#include <gtest/gtest.h>

#include "common/Encoding.h"
#include "platform/archive/Archive.h"

namespace {

TEST(ComplementBytes, AbExampleAndEmptyText) {
  CByteArray bytes;
  StringToComplementBytes(u"ab", bytes);
  EXPECT_EQ(bytes, (CByteArray{0x9E, 0xFF, 0x9D, 0xFF}));
  CString text;
  ComplementBytesToString(bytes, text);
  EXPECT_EQ(text, u"ab");

  StringToComplementBytes(u"", bytes);
  EXPECT_TRUE(bytes.empty());
  CArchive ar;
  ar.WriteByteArray(bytes);
  EXPECT_EQ(ar.Buffer(), (CByteArray{0x00, 0x00}));
}

TEST(ComplementBytes, OddByteDroppedAndArrayLeftComplemented) {
  CByteArray bytes = {0x9E, 0xFF, 0x9D};
  CString text;
  ComplementBytesToString(bytes, text);
  EXPECT_EQ(text, u"a");
  EXPECT_EQ(bytes, (CByteArray{0x61, 0x00, 0x62}));
}

TEST(ComplementBytes, MatchesTheArchiveForm) {
  const CString text = u"C:\\Temp\\\u00e9\u4e2d";
  CByteArray bytes;
  StringToComplementBytes(text, bytes);
  CArchive a, b;
  a.WriteByteArray(bytes);
  b.WriteComplementedString(text);
  EXPECT_EQ(a.Buffer(), b.Buffer());
}

}  // namespace
