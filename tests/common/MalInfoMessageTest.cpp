// The detection message to the agent and the answers around it, byte for byte.
#include <gtest/gtest.h>

#include "common/MalInfoMessage.h"
#include "common/WireBytes.h"

namespace {

// The four leading numbers 7, 2, 3 and 5 all differ, as do the two engine flags, so fields written
// in each other's place show up as a wrong value in the layout test.
DetectionRecord Sample() {
  DetectionRecord r;
  r.no = 7;
  r.action = 2;
  r.category = 3;
  r.kind = 5;
  r.malwareName = u"EICAR-Test-File";
  r.path = u"C:\\Users\\alice\\eicar.com";
  r.notifyOnly = 1;
  r.detectTime = {2026, 12, 17, 9, 30, 59};
  r.realTime = 1;
  r.engineFlag = 0x11;
  r.engineFlag2 = 0x22;
  return r;
}

TEST(MalInfoMessageTest, FieldsSitAtTheirOffsets) {
  MalInfoMessage m;
  m.SetDetection(Sample());
  // The record has no such field, so it is set on the message itself; it is read back from byte
  // 1085.
  m.autoTreat = 1;
  const std::vector<uint8_t> b = m.Encode();
  ASSERT_EQ(b.size(), 1088u);
  EXPECT_EQ(wire::LoadI32(&b[0]), 4);
  EXPECT_EQ(wire::LoadU32(&b[4]), 1088u);
  EXPECT_EQ(wire::LoadI32(&b[8]), 7);
  EXPECT_EQ(wire::LoadI32(&b[12]), 2);
  EXPECT_EQ(wire::LoadI32(&b[16]), 3);
  EXPECT_EQ(wire::LoadI32(&b[20]), 5);
  // Each text field takes 261 UTF-16 units, 522 bytes: the name runs from 24 up to 546 and the
  // path from 546 up to 1068.
  EXPECT_EQ(wire::LoadText(&b[24], 261), u"EICAR-Test-File");
  EXPECT_EQ(wire::LoadText(&b[546], 261), u"C:\\Users\\alice\\eicar.com");
  EXPECT_EQ(b[1068], 1);
  // A zero filler byte puts the six 16-bit date fields at the even offset 1070; they end at 1070 +
  // 12 = 1082, where the single-byte flags begin.
  EXPECT_EQ(b[1069], 0);
  const uint16_t date[6] = {2026, 12, 17, 9, 30, 59};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(wire::LoadU16(&b[1070 + 2 * i]), date[i]);
  EXPECT_EQ(b[1082], 1);
  EXPECT_EQ(b[1083], 0x11);
  EXPECT_EQ(b[1084], 0x22);
  EXPECT_EQ(b[1085], 1);
  // Two zero bytes after the last flag round the message up from 1086 to 1088, a multiple of four.
  EXPECT_EQ(b[1086], 0);
  EXPECT_EQ(b[1087], 0);
}

TEST(MalInfoMessageTest, RoundTripRebuildsTheRecord) {
  MalInfoMessage m;
  m.SetDetection(Sample());
  const std::vector<uint8_t> b = m.Encode();
  MalInfoMessage back;
  ASSERT_TRUE(MalInfoMessage::Decode(b.data(), b.size(), back));
  const DetectionRecord r = back.GetDetection();
  const DetectionRecord s = Sample();
  EXPECT_EQ(r.no, s.no);
  EXPECT_EQ(r.category, s.category);
  EXPECT_EQ(r.malwareName, s.malwareName);
  EXPECT_EQ(r.path, s.path);
  EXPECT_EQ(r.detectTime, s.detectTime);
  EXPECT_EQ(r.engineFlag2, s.engineFlag2);
  EXPECT_EQ(back.autoTreat, 0);
}

TEST(MalInfoMessageTest, NewMessageHasTheUnsetDateAndZeroText) {
  const std::vector<uint8_t> b = MalInfoMessage().Encode();
  EXPECT_EQ(wire::LoadU16(&b[1070]), 1971);
  EXPECT_EQ(wire::LoadU16(&b[1072]), 1);
  EXPECT_EQ(wire::LoadU16(&b[1074]), 1);
  // The range spans both text fields to their last byte, so the unused tail has to be zero too,
  // not just the first unit.
  for (size_t i = 24; i < 1068; ++i) ASSERT_EQ(b[i], 0) << i;
}

TEST(MalInfoMessageTest, LongTextIsCutTo260UnitsAndStaysTerminated) {
  MalInfoMessage m;
  // Both texts exceed the 260 units that fit beside the terminator, and by different amounts, so
  // each field's cut is tested by itself.
  m.path = CString(300, u'p');
  m.malwareName = CString(280, u'n');
  const std::vector<uint8_t> b = m.Encode();
  MalInfoMessage back;
  ASSERT_TRUE(MalInfoMessage::Decode(b.data(), b.size(), back));
  EXPECT_EQ(back.path, CString(260, u'p'));
  EXPECT_EQ(back.malwareName, CString(260, u'n'));
  // 260 units fill 520 bytes, which leaves the 261st unit, at 1066 for the path and 544 for the
  // name, as the terminator.
  EXPECT_EQ(wire::LoadU16(&b[546 + 520]), 0);  // the name never runs into the path
  EXPECT_EQ(wire::LoadU16(&b[24 + 520]), 0);
}

TEST(MalInfoMessageTest, DecodeRejectsWhatIsNotOneMessage) {
  std::vector<uint8_t> good = MalInfoMessage().Encode();
  struct Case {
    const char* what;
    size_t size;
    int32_t id;
    uint32_t declared;
  } cases[] = {
      {"short", 1087, 4, 1088},
      {"other id", 1088, 17, 1088},
      {"size field wrong", 1088, 4, 1000},
  };
  // Each case spoils one thing only. The vector keeps its 1088 bytes throughout; the short case
  // merely passes a smaller size.
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    wire::StoreI32(b.data(), c.id);
    wire::StoreU32(b.data() + 4, c.declared);
    MalInfoMessage out;
    EXPECT_FALSE(MalInfoMessage::Decode(b.data(), c.size, out)) << c.what;
  }
}

TEST(TreatResultMessageTest, Layout) {
  TreatResultMessage t;
  t.result = -1;
  t.restart = 1;
  t.no = 12;
  const std::vector<uint8_t> b = t.Encode();
  ASSERT_EQ(b.size(), 20u);
  EXPECT_EQ(wire::LoadI32(&b[0]), 17);
  EXPECT_EQ(wire::LoadU32(&b[4]), 20u);
  EXPECT_EQ(wire::LoadI32(&b[8]), -1);
  EXPECT_EQ(b[12], 1);
  EXPECT_EQ(wire::LoadI32(&b[16]), 12);
  TreatResultMessage back;
  ASSERT_TRUE(TreatResultMessage::Decode(b.data(), b.size(), back));
  EXPECT_EQ(back.no, 12);
  EXPECT_EQ(back.restart, 1);
}

TEST(ScanTreatMessageTest, NeedsSixteenBytesDeclaredAndReceived) {
  ScanTreatMessage m;
  m.no = 3;
  m.treatType = 2;
  std::vector<uint8_t> b = m.Encode();
  ScanTreatMessage out;
  ASSERT_TRUE(ScanTreatMessage::Decode(b.data(), b.size(), out));
  EXPECT_EQ(out.no, 3u);
  EXPECT_EQ(out.treatType, 2u);
  // Here the header still declares the full length and only the received size is too small, so
  // this covers the other half of the check.
  EXPECT_FALSE(ScanTreatMessage::Decode(b.data(), 12, out));
  // A 12-byte message in a zero-padded receive buffer: the buffer is long enough, the message is not.
  wire::StoreU32(b.data() + 4, 12);
  EXPECT_FALSE(ScanTreatMessage::Decode(b.data(), b.size(), out));
}

}  // namespace
