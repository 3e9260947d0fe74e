#include <gtest/gtest.h>

#include <string>

#include "common/Encoding.h"
#include "platform/archive/Archive.h"
#include "platform/machine/Machine.h"
#include "support/MachineRoot.h"

namespace {

using testsupport::MachineRootTest;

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

// ---- Base64 ----

TEST(Base64Decode, CapacityRules) {
  struct Case {
    const char* text;
    size_t capacity;
    bool ok;
    size_t size;
    std::string written;  // the first bytes of the buffer afterwards
  } cases[] = {
      {"YWJj", 3, true, 3, "abc"},
      {"YWJj", 2, false, 3, "##"},  // nothing of the group is written
      {"YW\r\nJ=j", 3, true, 3, "abc"},
      {"Y=W=J=j==", 3, true, 3, "abc"},
      {"YWJjZA==", 4, true, 4, "abcd"},
      {"YWJjZA==", 3, false, 4, "abc#"},  // the first group fits, the second not
      {"YWJjZGU", 5, true, 5, "abcde"},
      {"YQ", 1, true, 1, "a"},
      {"Y", 1, true, 0, "#"},  // one character yields no byte
      {"", 0, true, 0, ""},
      {"!!**", 4, true, 0, "####"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string buf(8, '#');
    size_t size = c.capacity;
    EXPECT_EQ(Base64Decode(std::char_traits<char>::length(c.text), c.text,
                           reinterpret_cast<uint8_t*>(buf.data()), &size),
              c.ok);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(buf.substr(0, c.written.size()), c.written);
    EXPECT_EQ(buf.substr(c.capacity), std::string(8 - c.capacity, '#'));  // nothing past the capacity
  }
}

TEST(Base64Decode, StopsAtLengthOrZeroAndRejectsNulls) {
  uint8_t buf[8] = {};
  size_t size = sizeof buf;
  EXPECT_TRUE(Base64Decode(4, "YWJjZA==", buf, &size));
  EXPECT_EQ(size, 3u);
  const char withZero[] = "YWJj\0ZA==";
  size = sizeof buf;
  EXPECT_TRUE(Base64Decode(sizeof withZero - 1, withZero, buf, &size));
  EXPECT_EQ(size, 3u);

  // A null buffer only counts.
  size = 100;
  EXPECT_FALSE(Base64Decode(4, "YWJj", nullptr, &size));
  EXPECT_EQ(size, 3u);
  EXPECT_FALSE(Base64Decode(4, nullptr, buf, &size));
  EXPECT_FALSE(Base64Decode(4, "YWJj", buf, nullptr));
}

TEST(Base64Encode, LineBreaksAndLength) {
  struct Case {
    size_t n;
    size_t chars;
    std::vector<size_t> crlfAt;
  } cases[] = {
      {0, 0, {}},        {1, 4, {}},   {2, 4, {}},           {3, 4, {}},          {56, 76, {}},
      {57, 78, {76}},    {58, 82, {76}}, {114, 156, {76, 154}}, {736, 1008, {76, 154, 232}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<uint8_t> in(c.n);
    for (size_t i = 0; i < c.n; ++i) in[i] = static_cast<uint8_t>(i * 7 + 1);
    std::string out(Util::Base64EncodedLength(c.n), '#');
    size_t size = out.size();
    ASSERT_TRUE(Util::Base64Encode(out.data(), in.data(), c.n, &size));
    EXPECT_EQ(size, c.chars);
    out.resize(size);
    for (size_t at : c.crlfAt) EXPECT_EQ(out.substr(at, 2), "\r\n");
    // Only a whole line of 57 input bytes is followed by CR LF, also at the end.
    if (size >= 2) {
      EXPECT_EQ(out.substr(size - 2) == "\r\n", c.n % 57 == 0);
    }

    std::vector<uint8_t> back(c.n + 1);
    size_t got = back.size();
    ASSERT_TRUE(Base64Decode(out.size(), out.c_str(), back.data(), &got));
    back.resize(got);
    EXPECT_EQ(back, in);

    // One byte less than the needed size writes nothing.
    std::string small(Util::Base64EncodedLength(c.n) - 1, '#');
    size = small.size();
    EXPECT_FALSE(Util::Base64Encode(small.data(), in.data(), c.n, &size));
    EXPECT_EQ(small, std::string(small.size(), '#'));
  }
  std::string out(Util::Base64EncodedLength(4), '#');
  size_t size = out.size();
  const uint8_t abc[] = {'a', 'b', 'c', 'd'};
  ASSERT_TRUE(Util::Base64Encode(out.data(), abc, 4, &size));
  EXPECT_EQ(out.substr(0, size), "YWJjZA==");
}

// Every size the length formula gives is enough, also where it is tight.
TEST(Base64Encode, EncodedLengthAlwaysSuffices) {
  for (size_t n = 0; n < 400; ++n) {
    std::vector<uint8_t> in(n, 0xAB);
    std::string out(Util::Base64EncodedLength(n), '#');
    size_t size = out.size();
    ASSERT_TRUE(Util::Base64Encode(out.data(), in.data(), n, &size)) << n;
    ASSERT_LE(size, out.size()) << n;
  }
  EXPECT_EQ(Util::Base64EncodedLength(752), 1032u);
}

// ---- protected registry values ----

class ProtectedValueTest : public MachineRootTest {};

TEST_F(ProtectedValueTest, DecryptsKnownValuesWithTheDefaultKey) {
  // Made independently with the default key and IV.
  struct Case {
    CString protectedText;
    CString plain;
  } cases[] = {
      {u"jTP2fMeWiZPQN5uPaWFigw==", u"ab"},
      {u"Fn0Fb+kIgUH75PoFtNqCT21kDfSLN07OwPu9LpG3iV0=", u"secret"},
      {u"Fn0Fb+kIgUH75PoFtNqCT21k\r\nDfSLN07OwPu9LpG3iV0=", u"secret"},  // line breaks are skipped
      {u"3G7RNj5XYkTldUqXAHDTyA==", CString(6, char16_t{0xBEBE})},        // prefix = length - 4
  };
  for (const auto& c : cases) {
    CString out;
    EXPECT_TRUE(DecryptRegistryString(out, c.protectedText));
    EXPECT_EQ(out, c.plain);
  }

  CString enc;
  ASSERT_TRUE(Util::EncryptString(u"ab", enc));
  EXPECT_EQ(enc, u"jTP2fMeWiZPQN5uPaWFigw==");
  ASSERT_TRUE(Util::EncryptString(u"secret", enc));
  EXPECT_EQ(enc, u"Fn0Fb+kIgUH75PoFtNqCT21kDfSLN07OwPu9LpG3iV0=");
}

TEST_F(ProtectedValueTest, RejectsBadValuesAndLeavesOutUnchanged) {
  const CString bad[] = {
      u"AJ4wSLSKvtkuj6eF3WFx4w==",      // length prefix 0
      u"aRyEj+Hgd8gDgTusnFbTrA==",      // prefix 13 in a 16-byte block
      u"FuU9Jniz569Y+j/mMpIN4g==",      // prefix -1
      u"jTP2fMeWiZPQN5uPaWFig",         // not a whole block
      u"",                              // nothing
      u"!!!!",                          // nothing of the alphabet
      CString(1500, u'A'),              // decodes to more than 1024 bytes
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(text::ToUtf8(b.substr(0, 40)));
    CString out = u"unchanged";
    EXPECT_FALSE(DecryptRegistryString(out, b));
    EXPECT_EQ(out, u"unchanged");
  }
  // The empty text encrypts to one block that the reader rejects.
  CString enc;
  ASSERT_TRUE(Util::EncryptString(u"", enc));
  EXPECT_EQ(enc.size(), 24u);
  CString out = u"unchanged";
  EXPECT_FALSE(DecryptRegistryString(out, enc));
  EXPECT_EQ(out, u"unchanged");
}

TEST_F(ProtectedValueTest, PlainBlockSizes) {
  struct Case {
    size_t chars;
    size_t block;
  } cases[] = {{0, 16}, {5, 16}, {6, 32}, {12, 32}, {14, 48}, {365, 736}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chars);
    CByteArray bytes;
    StringToComplementBytes(CString(c.chars, u'x'), bytes);
    CByteArray cipher;
    size_t len = 0;
    ASSERT_TRUE(Util::AesCbcEncrypt(len, bytes.data(), bytes.size(), cipher));
    EXPECT_EQ(len, c.block);
    EXPECT_EQ(cipher.size(), c.block);

    CByteArray plain;
    size_t plainLen = 0;
    EXPECT_EQ(AesCbcDecrypt(len, cipher.data(), plain, plainLen), c.chars > 0);
    if (c.chars > 0) {
      EXPECT_EQ(plain, bytes);
    }
  }
  const uint8_t eleven[11] = {};
  CByteArray cipher;
  size_t len = 0;
  ASSERT_TRUE(Util::AesCbcEncrypt(len, eleven, 11, cipher));
  EXPECT_EQ(len, 16u);
}

TEST_F(ProtectedValueTest, LongestTextThatFits) {
  const CString longest(365, u'\u00e9');
  CString enc;
  ASSERT_TRUE(Util::EncryptString(longest, enc));
  EXPECT_EQ(enc.size(), 1008u);
  CString back;
  ASSERT_TRUE(DecryptRegistryString(back, enc));
  EXPECT_EQ(back, longest);

  CString kept = u"kept";
  EXPECT_FALSE(Util::EncryptString(CString(366, u'x'), kept));
  EXPECT_EQ(kept, u"kept");
}

TEST_F(ProtectedValueTest, KeyAndIvComeFromTheSettings) {
  ASSERT_TRUE(machine::SetSetting("ProtectionKey", "00112233445566778899aabbccddeeff"));
  CString out;
  ASSERT_TRUE(DecryptRegistryString(out, u"C279FiVHc5a3R8qXX/nZTA=="));
  EXPECT_EQ(out, u"ab");
  EXPECT_FALSE(DecryptRegistryString(out, u"Fn0Fb+kIgUH75PoFtNqCT21kDfSLN07OwPu9LpG3iV0="));
  CString enc;
  ASSERT_TRUE(Util::EncryptString(u"ab", enc));
  EXPECT_EQ(enc, u"C279FiVHc5a3R8qXX/nZTA==");

  // Another IV changes the value too.
  ASSERT_TRUE(machine::SetSetting("ProtectionIv", "000102030405060708090A0B0C0D0E0F"));
  ASSERT_TRUE(Util::EncryptString(u"ab", enc));
  EXPECT_NE(enc, u"C279FiVHc5a3R8qXX/nZTA==");
  ASSERT_TRUE(DecryptRegistryString(out, enc));
  EXPECT_EQ(out, u"ab");
}

TEST_F(ProtectedValueTest, InvalidSettingFallsBackToTheDefault) {
  const ProtectionKeySet def = GetProtectionKeys();
  const uint8_t defaultKey[16] = {0x5C, 0x1E, 0x0A, 0x97, 0xD4, 0xB3, 0xF2, 0x6E,
                                  0x88, 0xA1, 0x0C, 0x5B, 0x7D, 0x2F, 0x9E, 0x43};
  const uint8_t defaultIv[16] = {0x0F, 0x3A, 0x6C, 0x9E, 0x21, 0xD4, 0x7B, 0x58,
                                 0xE6, 0xA3, 0x0D, 0x9C, 0x4F, 0x17, 0xB2, 0xA5};
  EXPECT_EQ(0, memcmp(def.key, defaultKey, 16));
  EXPECT_EQ(0, memcmp(def.iv, defaultIv, 16));
  for (const char* bad : {"", "0011", "00112233445566778899aabbccddeeffaa", "zz112233445566778899aabbccddeeff"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(machine::SetSetting("ProtectionKey", bad));
    ASSERT_TRUE(machine::SetSetting("ProtectionIv", bad));
    const ProtectionKeySet k = GetProtectionKeys();
    EXPECT_EQ(0, memcmp(k.key, defaultKey, 16));
    EXPECT_EQ(0, memcmp(k.iv, defaultIv, 16));
    CString out;
    EXPECT_TRUE(DecryptRegistryString(out, u"jTP2fMeWiZPQN5uPaWFigw=="));
  }
}

}  // namespace
