// The byte layouts the service shares with the minifilter and the agent, written
// here byte by byte at their offsets, so that a codec that moved a field is caught
// rather than agreed with.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "realtime/FilterMessages.h"
#include "realtime/RansomwareResponse.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the lowest byte first: 0x01020304 is stored as 04 03 02 01. The vector does not grow, so
// the offset plus four must lie within it.
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Writes 16-bit units, low byte first, without a closing zero. The buffers are zero-filled
// beforehand, and that supplies the terminator as long as the text leaves a unit free in its
// field.
void PutText(Bytes& b, size_t at, const std::u16string& t) {
  for (size_t i = 0; i < t.size(); ++i) {
    b[at + 2 * i] = static_cast<uint8_t>(t[i]);
    b[at + 2 * i + 1] = static_cast<uint8_t>(t[i] >> 8);
  }
}
uint32_t Get32(const Bytes& b, size_t at) {
  // The top byte is widened to unsigned before the shift; as an int, a value of 0x80 or more would
  // move into the sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
// The zero-terminated text at the offset, at most `units` long.
std::u16string GetText(const Bytes& b, size_t at, size_t units) {
  // Stopping at `units` keeps a field without its zero from running on into the next field.
  std::u16string t;
  for (size_t i = 0; i < units; ++i) {
    const char16_t c = static_cast<char16_t>(b[at + 2 * i] | (b[at + 2 * i + 1] << 8));
    if (!c) break;
    t.push_back(c);
  }
  return t;
}
// Each pair is an offset and a size, with the end not included: {8, 12} covers bytes 8 to 19. A
// stray byte anywhere else makes the check fail, so gaps and unused tails are covered as well.
bool ZeroOutside(const Bytes& b, const std::vector<std::pair<size_t, size_t>>& used) {
  for (size_t i = 0; i < b.size(); ++i) {
    bool in = false;
    for (const auto& [at, size] : used) in = in || (i >= at && i < at + size);
    if (!in && b[i] != 0) return false;
  }
  return true;
}

TEST(FilterLayoutTest, ScanMessageAndReply) {
  // The size is the offset of the file list plus its 1024 units of two bytes: 1084 + 2048 = 3132.
  Bytes m(3132, 0);
  Put32(m, 0, 20);
  Put64(m, 8, 0x1122334455667788ull);
  // Path and volume are fields of 260 units, 520 bytes each: 20 + 520 = 540 and 540 + 520 = 1060,
  // where the process id stands.
  PutText(m, 20, u"\\Data\\a.exe");
  PutText(m, 540, u"\\Device\\HarddiskVolume3");
  Put32(m, 1060, 4321);
  Put32(m, 1076, 3);
  Put32(m, 1080, 17);
  PutText(m, 1084, u"x.doc;y.doc");
  FilterScanMessage d;
  ASSERT_TRUE(FilterScanMessage::Decode(m.data(), m.size(), d));
  EXPECT_EQ(d.replyLength, 20u);
  EXPECT_EQ(d.messageId, 0x1122334455667788ull);
  EXPECT_EQ(d.path, u"\\Data\\a.exe");
  EXPECT_EQ(d.volume, u"\\Device\\HarddiskVolume3");
  EXPECT_EQ(d.processId, 4321u);
  EXPECT_EQ(d.type, 3u);
  EXPECT_EQ(d.handle, 17);
  EXPECT_EQ(d.files, u"x.doc;y.doc");
  // Everything but the file list is a whole message too.
  FilterScanMessage shorter;
  EXPECT_TRUE(FilterScanMessage::Decode(m.data(), 1084, shorter));
  EXPECT_EQ(shorter.files, u"");
  // One byte short of the file list cuts into the fixed part, and the message is refused.
  EXPECT_FALSE(FilterScanMessage::Decode(m.data(), 1083, shorter));

  const Bytes e = d.Encode();
  ASSERT_EQ(e.size(), 3132u);
  // The 64-bit id is read back as two halves, the low one first, which also proves its byte order.
  EXPECT_EQ(Get32(e, 8), 0x55667788u);
  EXPECT_EQ(Get32(e, 12), 0x11223344u);
  EXPECT_EQ(GetText(e, 20, 260), u"\\Data\\a.exe");
  EXPECT_EQ(GetText(e, 540, 260), u"\\Device\\HarddiskVolume3");
  EXPECT_EQ(Get32(e, 1060), 4321u);
  EXPECT_EQ(Get32(e, 1076), 3u);
  EXPECT_EQ(Get32(e, 1080), 17u);
  EXPECT_EQ(GetText(e, 1084, 1024), u"x.doc;y.doc");

  FilterScanReply r;
  r.messageId = 0x0102030405060708ull;
  r.verdict = -1;
  const Bytes rb = r.Encode();
  ASSERT_EQ(rb.size(), 20u);
  EXPECT_EQ(Get32(rb, 0), 0u);
  EXPECT_EQ(Get32(rb, 8), 0x05060708u);
  EXPECT_EQ(Get32(rb, 12), 0x01020304u);
  // The verdict is signed: -1 fills all four bytes with FF.
  EXPECT_EQ(Get32(rb, 16), 0xFFFFFFFFu);
  EXPECT_TRUE(ZeroOutside(rb, {{8, 12}}));
}

TEST(FilterLayoutTest, SettingsBlock) {
  DriverSettingsBlock s;
  for (uint32_t i = 0; i < 8; ++i) s.pids[i] = 100 + i;
  // The names run from "ea" to "ez" and start over, so an index tells the expected name: number 63
  // gives 63 % 26 = 11, which is 'l', hence "el" in the last slot.
  for (int i = 0; i < 66; ++i) s.scanExtensions.push_back(u"e" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)));
  s.scanExtensions.insert(s.scanExtensions.begin() + 1, u"eightchr");  // 8 characters: left out
  s.excludeExtensions = {u"tmp", u"1234567"};
  s.timeOut = 20;
  for (int i = 0; i < 51; ++i) s.ransomExclusions.push_back(u"C:\\App" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)));
  s.ransomExclusions[0] = std::u16string(600, u'r');  // cut to 511 units and its zero
  const Bytes b = s.Encode();
  ASSERT_EQ(b.size(), 53416u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(Get32(b, 128 + 4 * i), 100 + i);
  EXPECT_EQ(GetText(b, 160, 8), u"ea");
  EXPECT_EQ(GetText(b, 160 + 16, 8), u"eb");  // the long one took no slot
  EXPECT_EQ(GetText(b, 160 + 63 * 16, 8), u"el");  // the 64th short one; the 65th has no slot
  EXPECT_EQ(GetText(b, 1184, 8), u"tmp");
  EXPECT_EQ(GetText(b, 1184 + 16, 8), u"1234567");
  EXPECT_EQ(GetText(b, 1184 + 32, 8), u"");
  EXPECT_EQ(Get32(b, 2208), 20u);
  EXPECT_EQ(Get32(b, 2212), 0x1000000u);
  // A slot has 512 units, so 600 characters are cut to 511 and the last unit stays zero.
  EXPECT_EQ(GetText(b, 2216, 512), std::u16string(511, u'r'));
  EXPECT_EQ(GetText(b, 2216 + 1024, 512), u"C:\\AppB");
  // Slot 49 holds 'A' + 49 % 26 = 'A' + 23, which is 'X'.
  EXPECT_EQ(GetText(b, 2216 + 49 * 1024, 512), u"C:\\AppX");  // the 50th; the 51st is left out
  EXPECT_EQ(2216 + 50 * 1024, 53416);
  // The first 128 bytes and every unused unit are zero.
  EXPECT_TRUE(ZeroOutside(b, {{128, 32}, {160, 1024}, {1184, 32}, {2208, 8}, {2216, 50 * 1024}}));
}

TEST(FilterLayoutTest, AgentMessagesFortyNineAndFifty) {
  RansomwareInfoMessage r;
  // The middle file name is left empty to show that the names keep their slots and do not close
  // up.
  r.files[0] = u"a.doc";
  r.files[2] = u"c.xls";
  r.imagePath = u"C:\\Evil\\crypt.exe";
  r.processId = 0x01020304;
  const Bytes b = r.Encode();
  ASSERT_EQ(b.size(), 2100u);
  EXPECT_EQ(Get32(b, 0), 49u);
  EXPECT_EQ(Get32(b, 4), 2100u);
  // A text slot takes 261 units, 522 bytes. Three of them end at 8 + 3 * 522 = 1574, where the
  // image path starts, and that ends at 2096 with the process id.
  EXPECT_EQ(GetText(b, 8, 261), u"a.doc");
  EXPECT_EQ(GetText(b, 8 + 522, 261), u"");
  EXPECT_EQ(GetText(b, 8 + 2 * 522, 261), u"c.xls");
  EXPECT_EQ(GetText(b, 1574, 261), u"C:\\Evil\\crypt.exe");
  EXPECT_EQ(Get32(b, 2096), 0x01020304u);
  EXPECT_TRUE(ZeroOutside(b, {{0, 8}, {8, 10}, {8 + 2 * 522, 10}, {1574, 34}, {2096, 4}}));

  // The input is built by hand and not taken from Encode, so a mistake made alike in both
  // directions would still show.
  Bytes in(2100, 0);
  Put32(in, 0, 49);
  Put32(in, 4, 2100);
  PutText(in, 8 + 522, u"b.txt");
  PutText(in, 1574, u"C:\\x.exe");
  Put32(in, 2096, 77);
  RansomwareInfoMessage d;
  ASSERT_TRUE(RansomwareInfoMessage::Decode(in.data(), in.size(), d));
  EXPECT_EQ(d.files[0], u"");
  EXPECT_EQ(d.files[1], u"b.txt");
  EXPECT_EQ(d.imagePath, u"C:\\x.exe");
  EXPECT_EQ(d.processId, 77u);

  ShadowCopyInfoMessage sc;
  sc.text = std::u16string(300, u's');  // 260 units and the zero fit
  const Bytes sb = sc.Encode();
  ASSERT_EQ(sb.size(), 532u);
  EXPECT_EQ(Get32(sb, 0), 50u);
  EXPECT_EQ(Get32(sb, 4), 532u);
  EXPECT_EQ(GetText(sb, 8, 261), std::u16string(260, u's'));
  // The text field ends at 8 + 522 = 530, two bytes before the end of the message. Its last unit
  // is the terminator, and the final check finds the two remaining bytes zero as well.
  EXPECT_EQ(sb[8 + 520], 0);
  EXPECT_EQ(sb[8 + 521], 0);
  EXPECT_TRUE(ZeroOutside(sb, {{0, 8}, {8, 520}}));
}

}  // namespace
