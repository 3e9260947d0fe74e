#include <gtest/gtest.h>

#include "protection/IODigitalSignatureExclude.h"
#include "protection/IORansomExclude.h"
#include "ProtectionTest.h"

namespace {

using testsupport::ProtectionTest;

class ComplementedListTest : public ProtectionTest {};

TEST_F(ComplementedListTest, GoldenBytesAndRoundTrips) {
  struct Case {
    const char16_t* text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {u"", {}},
      {u"AB", {0xBE, 0xBD}},
      {u"a;\r\n", {0x9E, 0xC4, 0xF2, 0xF5}},
      // Non-ASCII text goes through the ANSI code page (UTF-8 here): U+00C4, U+65E5.
      {u"\u00C4\u65E5", {0x3C, 0x7B, 0x19, 0x68, 0x5A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.text));
    CIORansomExclude w;
    w.SetText(c.text);
    const CString path = ProgramPath(u"extpro_local.dat");
    ASSERT_TRUE(w.Write(path));
    EXPECT_EQ(ReadBytes(path), c.bytes);
    EXPECT_FALSE(wfs::Exists(path + u"_"));
    EXPECT_TRUE(w.GetPath().empty());  // writing does not change the remembered path
    CIODigitalSignatureExclude r;
    ASSERT_TRUE(r.Read(path));
    EXPECT_EQ(r.GetText(), c.text);
    EXPECT_EQ(r.GetPath(), path);
  }
}

TEST_F(ComplementedListTest, TextEndsAtAComplementedZeroAndMissingFileKeepsText) {
  const CString path = ProgramPath(u"TovDigiSignExclude.dat");
  ASSERT_TRUE(WriteBytes(path, {0xBE, 0xFF, 0xBD}));
  CIODigitalSignatureExclude r;
  ASSERT_TRUE(r.Read(path));
  EXPECT_EQ(r.GetText(), u"A");

  r.SetText(u"kept");
  EXPECT_FALSE(r.Read(ProgramPath(u"missing.dat")));
  EXPECT_EQ(r.GetText(), u"kept");

  // A list that cannot be replaced leaves the old one as it was.
  CIORansomExclude w;
  w.SetText(u"new");
  wfs::InjectInUse(path + u"_", true);
  EXPECT_FALSE(w.Write(path));
  wfs::InjectInUse(path + u"_", false);
  EXPECT_EQ(ReadBytes(path), (std::vector<uint8_t>{0xBE, 0xFF, 0xBD}));
}

}  // namespace
