/*
 * Pins the byte format of the schedule list and the way Load treats damaged, foreign and absent
 * files. GoldenTwoRecords builds the expected bytes by hand, apart from the class, and serves as
 * what Save must write, as what Load must read, and as the sound file that tests cut or patch. The
 * class names the file by its Windows path, while HostBytes and WriteHost reach the same file
 * directly on the host.
 */
#include "common/ScheduleListFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/fs/FileSystem.h"
#include "support/MachineRoot.h"

namespace {

class ScheduleListFileTest : public testsupport::MachineRootTest {
 protected:
  const CString path = u"C:\\Schedule.dat";
  std::vector<uint8_t> HostBytes() {
    std::ifstream in(HostC("Schedule.dat"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void WriteHost(const std::vector<uint8_t>& b) {
    std::ofstream out(HostC("Schedule.dat"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
};

ScheduleRecord Quick() {
  ScheduleRecord r;
  r.term = 1;
  r.type = 1;
  r.dayValue = 6;
  r.timeSet = true;
  r.hour = 12;
  r.minute = 30;
  return r;
}

// timeSet, hour and minute stay at the struct's defaults, which the golden bytes expect to be 0.
// The second target holds characters outside ASCII, so both bytes of a unit matter.
ScheduleRecord Detail() {
  ScheduleRecord r;
  r.term = 2;
  r.type = 2;
  r.dayValue = 31;
  r.targets = {u"C:\\", u"D:\\データ"};
  return r;
}

// The cast to unsigned keeps the shifts independent of the sign: -1 becomes FF FF FF FF, and 2
// becomes 02 00 00 00.
void Le32(std::vector<uint8_t>& b, int32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}
// A marker, a one-byte count of 16-bit units, then the units low byte first, so "6.000" takes 4 +
// 10 = 14 bytes. The one-byte count limits this helper to short texts.
void WideString(std::vector<uint8_t>& b, std::u16string_view s) {
  b.insert(b.end(), {0xFF, 0xFE, 0xFF, static_cast<uint8_t>(s.size())});
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
}

// The sizes are 14 bytes of version, 4 of record count, 25 for the fixed part of each record, and
// 10 and 16 for the two targets: 94 in all. The offsets in CorruptCountsAreRejected depend on this
// layout.
std::vector<uint8_t> GoldenTwoRecords() {
  std::vector<uint8_t> b;
  WideString(b, u"6.000");
  Le32(b, 2);
  // term, type, timeSet, hour, minute, dayValue, target count, targets
  Le32(b, 1), Le32(b, 1), b.push_back(1), Le32(b, 12), Le32(b, 30), Le32(b, 6), Le32(b, 0);
  Le32(b, 2), Le32(b, 2), b.push_back(0), Le32(b, 0), Le32(b, 0), Le32(b, 31), Le32(b, 2);
  WideString(b, u"C:\\");
  WideString(b, u"D:\\データ");
  return b;
}

TEST_F(ScheduleListFileTest, StoresTheGoldenBytes) {
  ScheduleListFile list;
  list.AddRecord(Quick());
  list.AddRecord(Detail());
  ASSERT_TRUE(list.Save(path));
  EXPECT_EQ(HostBytes(), GoldenTwoRecords());
}

TEST_F(ScheduleListFileTest, LoadsTheGoldenBytesInOrder) {
  WriteHost(GoldenTwoRecords());
  ScheduleListFile list;
  ASSERT_TRUE(list.Load(path));
  const auto records = list.GetRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], Quick());
  EXPECT_EQ(records[1], Detail());
  EXPECT_EQ(list.GetVersion(), u"6.000");
}

// The program folder may be open to users: a list another account wrote, or one it
// may write, is neither taken for the policy's schedule nor removed.
TEST_F(ScheduleListFileTest, ListNotRootsAloneIsNeitherLoadedNorRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write a file as another account";
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
  } cases[] = {{"another account's", 65534, 0644}, {"writable by everyone", 0, 0666}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteHost(GoldenTwoRecords());
    // WriteHost rewrites an existing file in place, keeping the owner and mode of the case before,
    // so both are set each time.
    ASSERT_EQ(::chown(HostC("Schedule.dat").c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(HostC("Schedule.dat").c_str(), c.mode), 0);
    ScheduleListFile list;
    EXPECT_FALSE(list.Load(path));
    EXPECT_TRUE(list.GetRecords().empty());
    // Here the file must survive, whereas a damaged one is deleted by Load.
    EXPECT_EQ(HostBytes(), GoldenTwoRecords());
  }
}

TEST_F(ScheduleListFileTest, RoundTripKeepsInertAndOddValues) {
  ScheduleRecord inert = Detail();
  inert.term = 3;
  // Numbers pass through Save and Load as they are; nothing is clamped to a valid time.
  inert.hour = -1;
  inert.minute = 0x7fffffff;
  inert.targets.push_back(CString(300, u'x'));  // a length that needs the 16-bit prefix
  inert.targets.push_back(u"");
  ScheduleListFile list;
  list.AddRecord(inert);
  list.AddRecord(Quick());
  ASSERT_TRUE(list.Save(path));
  ScheduleListFile again;
  ASSERT_TRUE(again.Load(path));
  EXPECT_EQ(again.GetRecords(), list.GetRecords());
  // Loading replaces what the list held.
  ASSERT_TRUE(again.Load(path));
  EXPECT_EQ(again.GetRecords().size(), 2u);
}

TEST_F(ScheduleListFileTest, EmptyListAndMissingFile) {
  ScheduleListFile list;
  ASSERT_TRUE(list.Save(path));
  ASSERT_TRUE(list.Load(path));
  EXPECT_TRUE(list.GetRecords().empty());
  ASSERT_TRUE(wfs::DeleteFile(path));
  // Gives the list a record to lose: a failed Load must leave it empty, not with its old content.
  list.AddRecord(Quick());
  EXPECT_FALSE(list.Load(path));
  EXPECT_TRUE(list.GetRecords().empty());
}

// Every cut of a valid file is rejected as a whole, and the damaged file goes.
TEST_F(ScheduleListFileTest, TruncatedFileIsRejectedAndDeleted) {
  const std::vector<uint8_t> golden = GoldenTwoRecords();
  // Runs from the empty file to one byte short of the whole, 0 to 93.
  for (size_t len = 0; len < golden.size(); ++len) {
    SCOPED_TRACE(len);
    WriteHost(std::vector<uint8_t>(golden.begin(), golden.begin() + static_cast<std::ptrdiff_t>(len)));
    ScheduleListFile list;
    EXPECT_FALSE(list.Load(path));
    EXPECT_TRUE(list.GetRecords().empty());
    EXPECT_FALSE(std::filesystem::exists(HostC("Schedule.dat")));
  }
}

TEST_F(ScheduleListFileTest, CorruptCountsAreRejected) {
  struct Case {
    const char* name;
    size_t offset;  // of a 32-bit field in the golden file
    int32_t value;
  };
  const size_t countAt = 4 + 10;
  // This comes to 14 + 4 + 25 + 21 = 64, the second record's target count. The 21 bytes before it
  // are five 4-byte numbers and the one-byte flag.
  const size_t detailTargetsAt = countAt + 4 + 25 + 21;  // after five numbers and the flag
  const Case cases[] = {
      {"record count negative", countAt, -1},
      {"record count huge", countAt, 0x7fffffff},
      {"record count one too many", countAt, 3},
      {"target count beyond the file", detailTargetsAt, 3},
      {"target count negative", detailTargetsAt, -5},
      {"target count huge", detailTargetsAt, 0x40000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = GoldenTwoRecords();
    for (int i = 0; i < 4; ++i) b[c.offset + i] = static_cast<uint8_t>(static_cast<uint32_t>(c.value) >> (8 * i));
    WriteHost(b);
    ScheduleListFile list;
    EXPECT_FALSE(list.Load(path));
    EXPECT_TRUE(list.GetRecords().empty());
    EXPECT_FALSE(std::filesystem::exists(HostC("Schedule.dat")));
  }
}

// A store replaces the file whole: one who opened the old list still reads all of
// it, and the path shows only the new one.
TEST_F(ScheduleListFileTest, SaveReplacesTheFileInsteadOfRewritingIt) {
  ScheduleListFile first;
  first.AddRecord(Detail());
  ASSERT_TRUE(first.Save(path));
  const std::vector<uint8_t> oldBytes = HostBytes();
  // Opened before the second Save and read after it. Had the file been rewritten in place, this
  // stream would see new or cut-off bytes.
  std::ifstream reader(HostC("Schedule.dat"), std::ios::binary);
  ASSERT_TRUE(reader.good());

  ScheduleListFile second;
  second.AddRecord(Quick());
  ASSERT_TRUE(second.Save(path));

  const std::vector<uint8_t> seen{std::istreambuf_iterator<char>(reader), {}};
  EXPECT_EQ(seen, oldBytes);
  ScheduleListFile now;
  ASSERT_TRUE(now.Load(path));
  EXPECT_EQ(now.GetRecords(), second.GetRecords());
}

TEST_F(ScheduleListFileTest, SaveIntoAMissingFolderFails) {
  ScheduleListFile list;
  list.AddRecord(Quick());
  // Save does not create the folder, and a failed one leaves nothing at the path.
  EXPECT_FALSE(list.Save(u"C:\\NoSuchFolder\\Schedule.dat"));
  EXPECT_FALSE(wfs::Exists(u"C:\\NoSuchFolder\\Schedule.dat"));
}

}  // namespace
