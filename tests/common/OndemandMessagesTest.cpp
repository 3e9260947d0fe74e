// The on-demand scan pipe's own messages, byte for byte: every expected message is
// laid out here from its offsets, so a codec that shifts a field or leaves padding
// dirty fails whatever it reads back itself.
#include <gtest/gtest.h>

#include "common/OndemandMessages.h"

namespace {

// A message as the agent sees it: zero-filled, little-endian fields at fixed offsets.
class Layout {
 public:
  // The size is used twice, as the length of the buffer and as the value declared at offset 4, so
  // the body starts at offset 8. A test that needs the two to disagree has to pass Decode a
  // different length.
  Layout(int32_t id, uint32_t size) : b_(size, 0) {
    I32(0, id);
    I32(4, static_cast<int32_t>(size));
  }
  // Goes through uint32_t so that negative values shift as plain bits: -1 becomes four 0xFF bytes.
  // at() throws when an offset lies outside the message.
  Layout& I32(size_t off, int32_t v) {
    for (int i = 0; i < 4; ++i) b_.at(off + i) = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
    return *this;
  }
  Layout& Byte(size_t off, uint8_t v) {
    b_.at(off) = v;
    return *this;
  }
  // Writes UTF-16 units low byte first and adds no terminator; the zero filling provides one
  // wherever the text is shorter than its field.
  Layout& Text(size_t off, const CString& s) {
    for (size_t i = 0; i < s.size(); ++i) {
      b_.at(off + 2 * i) = static_cast<uint8_t>(s[i] & 0xFF);
      b_.at(off + 2 * i + 1) = static_cast<uint8_t>(s[i] >> 8);
    }
    return *this;
  }
  const std::vector<uint8_t>& Bytes() const { return b_; }

 private:
  std::vector<uint8_t> b_;
};

const CString kPath = u"C:\\Users\\alice\\Downloads\\setup.exe";
// Longer than the path and command fields can hold.
const CString kLong(300, u'x');

// Whole buffers are compared, so bytes the expected layout never sets must be zero in the encoded
// message too.
TEST(OndemandMessagesTest, OutgoingMessagesSitAtTheirOffsets) {
  auto scanInfo = [](const CString& path, int32_t count, int32_t status) {
    ondemand_msg::ScanInfo m;
    m.path = path;
    m.count = count;
    m.status = status;
    return m.Encode();
  };
  auto restoreResult = [](const CString& path, int32_t result, uint8_t writeLog) {
    ondemand_msg::RestoreResult m;
    m.path = path;
    m.result = result;
    m.writeLog = writeLog;
    return m.Encode();
  };
  auto uninstall = [](const CString& command) {
    ondemand_msg::UninstallCommand m;
    m.command = command;
    return m.Encode();
  };
  // Overlong text is handled in two ways. Progress keeps the first 260 units, which end at byte 8
  // + 2 * 260 = 528 and leave 528 to 531 zero before the count at 532. Restore results and
  // uninstall commands send an empty text instead, so a cut path or command never goes out.
  struct Case {
    const char* name;
    std::vector<uint8_t> got;
    Layout want;
  } cases[] = {
      {"progress", scanInfo(kPath, 17, SCAN_INFO_PROGRESS), Layout(3, 540).Text(8, kPath).I32(532, 17).I32(536, 0)},
      {"progress of a 300-character path: its first 260", scanInfo(kLong, 5, SCAN_INFO_PROGRESS),
       Layout(3, 540).Text(8, kLong.substr(0, 260)).I32(532, 5)},
      {"end with an empty path", scanInfo(u"", 4000, SCAN_INFO_FINISHED), Layout(3, 540).I32(532, 4000).I32(536, 3)},
      {"restore result", restoreResult(kPath, -1, 1), Layout(21, 540).Text(8, kPath).I32(532, -1).Byte(536, 1)},
      {"restore result of a 300-character path: empty", restoreResult(kLong, 0, 1),
       Layout(21, 540).I32(532, 0).Byte(536, 1)},
      {"restore result with an empty path", restoreResult(u"", -1, 0), Layout(21, 540).I32(532, -1)},
      {"uninstall command", uninstall(u"C:\\Program Files\\Toolbar\\uninst.exe"),
       Layout(32, 532).Text(8, u"C:\\Program Files\\Toolbar\\uninst.exe")},
      {"uninstall command of 300 characters: empty", uninstall(kLong), Layout(32, 532)},
      {"uninstall command empty", uninstall(u""), Layout(32, 532)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want.Bytes());
  }
}

TEST(OndemandMessagesTest, RestoreRequestReadFromItsOffsets) {
  // The path field holds 261 units, bytes 8 to 529, with recordOnly right behind it at 530 and
  // writeLog at 531. Setting the flags one at a time shows that they are not swapped.
  struct Case {
    const char* name;
    Layout bytes;
    CString path;
    uint8_t recordOnly, writeLog;
  } cases[] = {
      {"record only", Layout(20, 532).Text(8, kPath).Byte(530, 1), kPath, 1, 0},
      {"write log", Layout(20, 532).Text(8, kPath).Byte(531, 1), kPath, 0, 1},
      {"empty path", Layout(20, 532).Byte(530, 1).Byte(531, 1), u"", 1, 1},
      // No terminating zero: the text ends with the field, never in the flags.
      {"a path filling the field", Layout(20, 532).Text(8, CString(261, u'p')).Byte(530, 1), CString(261, u'p'), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t>& b = c.bytes.Bytes();
    // A new object for each case, so no field can pass with a value left by the previous one.
    ondemand_msg::RestoreFile r;
    ASSERT_TRUE(ondemand_msg::RestoreFile::Decode(b.data(), b.size(), r));
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.recordOnly, c.recordOnly);
    EXPECT_EQ(r.writeLog, c.writeLog);
  }
  // Not one restore request: another size, declared or received, or another id.
  const std::vector<uint8_t> good = Layout(20, 532).Text(8, kPath).Bytes();
  ondemand_msg::RestoreFile r;
  // The header declares 532 bytes but only 531 are handed over.
  EXPECT_FALSE(ondemand_msg::RestoreFile::Decode(good.data(), 531, r));
  // The reverse: 532 bytes are handed over but the header declares 540.
  const std::vector<uint8_t> declared = Layout(20, 540).Bytes();
  EXPECT_FALSE(ondemand_msg::RestoreFile::Decode(declared.data(), 532, r));
  // Both sizes are right here, so only the id can cause the refusal.
  const std::vector<uint8_t> other = Layout(21, 532).Bytes();
  EXPECT_FALSE(ondemand_msg::RestoreFile::Decode(other.data(), other.size(), r));
}

}  // namespace
