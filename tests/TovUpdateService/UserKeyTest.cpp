// The machine identifier from the hardware facts the platform settings give (no
// real disk or processor is read): the IDENTIFY data's checks and texts, the kind
// and key text of each combination, and when a computed key is stored.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "UpdateHostFixture.h"
#include "common/Md5.h"
#include "common/RegSettings.h"
#include "platform/machine/Machine.h"
#include "server/UserKey.h"

namespace {

// 512 bytes of IDENTIFY DEVICE data: word 80 and 82 as given, the texts padded
// with blanks and stored with the bytes of every word swapped.
std::vector<uint8_t> Identify(const std::string& model, const std::string& firmware, const std::string& serial,
                              uint16_t word80 = 0x01F0, uint16_t word82 = 0x0001) {
  // Starts as zeros, so words that are not set below read as 0.
  std::vector<uint8_t> b(512, 0);
  // Word n occupies bytes 2n and 2n+1. The resize pads a short text, or cuts a long one, to
  // exactly the field's width; the width has to be even, or text[i + 1] would run past the end.
  // "SN42" goes into the data as "NS24".
  auto put = [&](size_t word, size_t bytes, std::string text) {
    text.resize(bytes, ' ');
    for (size_t i = 0; i < bytes; i += 2) {
      b[2 * word + i] = static_cast<uint8_t>(text[i + 1]);
      b[2 * word + i + 1] = static_cast<uint8_t>(text[i]);
    }
  };
  put(10, 20, serial);
  put(23, 8, firmware);
  put(27, 40, model);
  // Numeric words are stored low byte first: word 80 is at bytes 160 and 161, and 0x01F0 becomes
  // F0 01.
  b[160] = word80 & 0xFF;
  b[161] = word80 >> 8;
  b[164] = word82 & 0xFF;
  b[165] = word82 >> 8;
  return b;
}

// Two lower-case digits for each byte, the form in which the "disk.identify" setting is given; 512
// bytes make 1024 characters. The buffer has room for two digits and the terminator.
std::string Hex(const std::vector<uint8_t>& b) {
  std::string s;
  char d[3];
  for (uint8_t c : b) {
    std::snprintf(d, sizeof d, "%02x", c);
    s += d;
  }
  return s;
}

// Uses EXPECT_TRUE because the fatal ASSERT macros can only be used in functions that return void.
std::u16string Md5(const std::string& text) {
  CString hex;
  EXPECT_TRUE(BufferMd5Hex(text.data(), text.size(), hex));
  return hex;
}

TEST(KxoATAPI, IdentifyChecksAndTexts) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool ok;
    std::u16string model, firmware, serial;
  };
  std::vector<uint8_t> high = Identify("EXAMPLE SSD", "1.0", "SN1");
  // Byte 57 is the second byte of word 28. With the swap it holds the model's third character, the
  // first 'A' of EXAMPLE.
  high[2 * 27 + 3] = 0x80;
  std::vector<uint8_t> control = Identify("AB", "1.0", "S N 1");
  control[2 * 10 + 1] = 0x01;  // the serial's first character
  const Case cases[] = {
      {"blanks removed, inside the model too", Identify("EXAMPLE SSD 512GB", " FW 1.0", "  SN 0042"), true,
       u"EXAMPLESSD512GB", u"FW1.0", u"SN0042"},
      {"control byte becomes a blank", control, true, u"AB", u"1.0", u"N1"},
      {"byte above 126", high, false, u"", u"", u""},
      {"word 80 zero", Identify("M", "F", "S", 0x0000), false, u"", u"", u""},
      {"word 80 unset", Identify("M", "F", "S", 0xFFFF), false, u"", u"", u""},
      {"ATA-2 only", Identify("M", "F", "S", 0x0006), false, u"", u"", u""},
      {"ATA-3", Identify("M", "F", "S", 0x000E), true, u"M", u"F", u"S"},
      {"no SMART", Identify("M", "F", "S", 0x01F0, 0x0000), false, u"", u"", u""},
      {"short", std::vector<uint8_t>(511, 0), false, u"", u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled beforehand, so that the failing cases prove the three texts are cleared and not
    // merely left alone.
    StringTriple t{u"x", u"y", u"z"};
    EXPECT_EQ(KxoATAPI::ParseIdentify(c.data, &t), c.ok);
    EXPECT_EQ(t.first, c.model);
    EXPECT_EQ(t.second, c.firmware);
    EXPECT_EQ(t.third, c.serial);
  }
}

// The result is the highest set bit, with bit 0 not counting: 0x000E has bits 1 to 3 set and gives
// 3, "ATA-3". Bit 15 alone gives 0 as well. A bit without a name, such as 11, is still returned
// but with an empty text. The text tells an unset word 0xFFFF (empty) from one with no version bit
// ("----"), as both return 0.
TEST(KxoATAPI, AtaMajorVersion) {
  const struct {
    uint16_t word;
    int bit;
    std::u16string text;
  } cases[] = {
      {0xFFFF, 0, u""},      {0x0000, 0, u"----"},         {0x0001, 0, u"----"},
      {0x0002, 1, u"ATA-1"}, {0x000E, 3, u"ATA-3"},        {0x00F0, 7, u"ATA/ATAPI-7"},
      {0x0100, 8, u"ATA8-ACS"}, {0x0FF0, 11, u""},        {0x8000, 0, u"----"},
  };
  for (const auto& c : cases) {
    // An old text must be replaced even where the result is 0.
    CString text = u"old";
    EXPECT_EQ(KxoATAPI::GetAtaMajorVersion(c.word, text), c.bit) << c.word;
    EXPECT_EQ(text, c.text) << c.word;
  }
}

// Gives each test a PC whose four facts are all present; a test then calls Facts again to take
// some of them away.
class UserKeyTest : public updtest::UpdateHostFixture {
 protected:
  void SetUp() override {
    UpdateHostFixture::SetUp();
    Facts("BFEBFBFF000906EA", Hex(Identify("EXAMPLE SSD", "FW1", "SN42")), "305419896", "00:1a:2b:3c:4d:5e");
  }
  // All four settings are written on each call, so nothing of an earlier case stays behind. A
  // failing ASSERT_TRUE leaves only this function; the calling test goes on.
  static void Facts(const std::string& cpu, const std::string& identify, const std::string& signature,
                    const std::string& macs) {
    ASSERT_TRUE(machine::SetSetting("cpu.processorid", cpu));
    ASSERT_TRUE(machine::SetSetting("disk.identify", identify));
    ASSERT_TRUE(machine::SetSetting("disk.signature", signature));
    ASSERT_TRUE(machine::SetSetting("net.macs", macs));
  }
};

// Kind 0 joins processor, disk model and disk serial. Without a usable model and serial, kind 1
// joins processor, disk signature and MAC address. When the processor is missing, or neither disk
// source is usable, kind 2 joins whatever is left with the MAC address. The firmware text is in
// none of the keys.
TEST_F(UserKeyTest, KindsAndKeyTexts) {
  const std::string ata = Hex(Identify("EXAMPLE SSD", "FW1", "SN42"));
  std::vector<uint8_t> highModel = Identify("EXAMPLE SSD", "FW1", "SN42");
  // Byte 54 holds the model's second character because of the swap. One byte above 126 makes the
  // whole IDENTIFY data unusable, serial included.
  highModel[2 * 27] = 0x80;
  const struct {
    const char* name;
    std::string cpu, identify, signature;
    int kind;
    std::string keyText;
  } cases[] = {
      {"processor and ATA disk", "BFEBFBFF000906EA", ata, "305419896", 0, "BFEBFBFF000906EAEXAMPLESSDSN42"},
      {"no IDENTIFY: the signature", "BFEBFBFF000906EA", "", "305419896", 1,
       "BFEBFBFF000906EA305419896001a2b3c4d5e"},
      {"blank serial: the signature", "BFEBFBFF000906EA", Hex(Identify("EXAMPLE SSD", "FW1", "    ")), "305419896",
       1, "BFEBFBFF000906EA305419896001a2b3c4d5e"},
      {"model byte 0x80: the signature", "BFEBFBFF000906EA", Hex(highModel), "305419896", 1,
       "BFEBFBFF000906EA305419896001a2b3c4d5e"},
      {"processor NULL", "NULL", ata, "305419896", 2, "EXAMPLESSDSN42001a2b3c4d5e"},
      {"processor null, no disk", "null", "", "", 2, "001a2b3c4d5e"},
      {"signature NULL", "BFEBFBFF000906EA", "", "NULL", 2, "BFEBFBFF000906EA001a2b3c4d5e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Facts(c.cpu, c.identify, c.signature, "00:1a:2b:3c:4d:5e");
    UserKeyInfo info;
    // The expected key is the MD5 of the joined parts, so a change in their order or spelling
    // would change the key of every PC.
    EXPECT_EQ(TovUtil::GetUserKey(true, info), Md5(c.keyText));
    EXPECT_EQ(info.nKind, c.kind);
    // The record keeps the processor text as it was read, "NULL" included, though that text is
    // left out of the key.
    EXPECT_EQ(info.strCpuId, text::FromUtf8(c.cpu));
    // The address is recorded without its colons for kind 0 too, where it has no part in the key.
    EXPECT_EQ(info.strMacAddress, u"001a2b3c4d5e");
  }
}

// The steps build on each other: the key stored by one step is what the next must keep or replace,
// so their order matters.
TEST_F(UserKeyTest, WhenAKeyIsStored) {
  const std::u16string full = Md5("BFEBFBFF000906EAEXAMPLESSDSN42");

  // Pinned: nothing computed.
  ASSERT_TRUE(CRegSettings::SetUserKey(u"PINNED"));
  ASSERT_TRUE(CRegSettings::SetDword(u"UserKeyFix", 1));
  UserKeyInfo info;
  TovUtil::UpdateUserKey(info);
  EXPECT_EQ(CRegSettings::GetUserKey(), u"PINNED");
  // The kind is still -1, which shows that no combination was worked out.
  EXPECT_EQ(info.nKind, -1);
  EXPECT_NE(Log().find("User key fix setting \n"), std::string::npos);

  // Pinned but empty: computed and stored.
  ASSERT_TRUE(CRegSettings::SetUserKey(u""));
  TovUtil::UpdateUserKey(info);
  EXPECT_EQ(CRegSettings::GetUserKey(), full);
  EXPECT_EQ(info.nKind, 0);
  EXPECT_EQ(TovUtil::GetUserKey(false, info), full);

  // No processor id never replaces a stored key, but fills the record.
  ASSERT_TRUE(CRegSettings::SetDword(u"UserKeyFix", 0));
  // The disk is readable here, but without a processor the kind is 2 and the computed key would
  // differ from the stored one.
  Facts("", Hex(Identify("EXAMPLE SSD", "FW1", "SN42")), "1", "00:1a:2b:3c:4d:5e");
  TovUtil::UpdateUserKey(info);
  EXPECT_EQ(CRegSettings::GetUserKey(), full);
  EXPECT_EQ(info.nKind, 2);
  // Leaves only the MAC address, the weakest key that can still be computed.
  Facts("NULL", "", "", "00:1a:2b:3c:4d:5e");
  TovUtil::UpdateUserKey(info);
  EXPECT_EQ(CRegSettings::GetUserKey(), full);

  // With none stored, the partial key is better than none.
  ASSERT_TRUE(CRegSettings::SetUserKey(u""));
  // The facts are still those of the step before, so the key text is the MAC address alone.
  TovUtil::UpdateUserKey(info);
  EXPECT_EQ(CRegSettings::GetUserKey(), Md5("001a2b3c4d5e"));

  // Nothing of the PC at all: no key, so no two such PCs share one.
  ASSERT_TRUE(CRegSettings::SetUserKey(u""));
  Facts("", "", "", "");
  UserKeyInfo none;
  // An empty key text must give an empty key; its MD5 would look like any other key.
  EXPECT_EQ(TovUtil::GetUserKey(true, none), u"");
  TovUtil::UpdateUserKey(none);
  EXPECT_EQ(CRegSettings::GetUserKey(), u"");
  // The record is filled even though there is no key to store.
  EXPECT_EQ(none.nKind, 2);
}

}  // namespace
