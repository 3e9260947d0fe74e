/*
 * Checks the stored form of treatment logs and quarantine item records, the rules for saving and
 * naming them, and the scrambling of item files. SampleRecord is the common source: GoldenLog
 * spells out the bytes it must serialize to, SampleItem turns it into a quarantine item, and
 * GoldenItem spells out the bytes of that. The golden bytes are put together field by field
 * without the classes under test, so a change of layout or of a sample value has to be made in
 * both places. File names such as 2024-03-05_070809 come from the sample's treatTime. The other
 * tests damage, block or remove files and check what is left in memory and on disk.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "Bytes.h"
#include "ProtectionTest.h"
#include "protection/QuarantineInfoRecord.h"
#include "protection/TreatmentLog.h"

namespace {

using namespace testsupport;

class RecordsTest : public ProtectionTest {};

// The path mixes a Latin letter outside ASCII with Katakana, so a step that narrowed the text to
// one 8-bit code page would show up as a changed path.
const CString kNonAscii = u"C:\\Users\\J\u00F6rg\\\u30C7\u30FC\u30BF\\evil.exe";

// The values are chosen so that mix-ups show: kind and category differ, and the two times differ
// only in their seconds, 1 for the detection and 9 for the treatment. All four flags are set, so
// that a flag which comes back as 0 was really dropped.
TreatmentRecord SampleRecord() {
  TreatmentRecord r;
  r.no = 7;
  r.action = TREAT_QUARANTINE;
  r.category = 35;
  r.malwareName = u"Gen:Variant.X";
  r.kind = 4;
  r.path = kNonAscii;
  r.detectTime = {2024, 3, 5, 7, 8, 1};
  r.md5 = u"0123456789ABCDEF0123456789ABCDEF";
  r.notifyOnly = 1;
  r.realTime = 1;
  r.engineFlag = 1;
  r.engineFlag2 = 1;
  r.result = TREAT_QUARANTINE;
  r.treatTime = {2024, 3, 5, 7, 8, 9};
  return r;
}

// Layout 6.001 differs from 6.000 by the MD5 text after the path. The numbers are action and
// result (both 2 here, so these bytes cannot show which comes first), kind 4 and category 35
// between them, then the realTime byte, the detection time and the treatment time.
std::vector<uint8_t> GoldenLog(bool withMd5) {
  Bytes e;
  e.WideString(withMd5 ? u"6.001" : u"6.000").U32(1);
  e.Complemented(u"Gen:Variant.X").Complemented(kNonAscii);
  if (withMd5) e.Complemented(u"0123456789ABCDEF0123456789ABCDEF");
  e.U32(2).U32(4).U32(35).U32(2).U8(1).Date(2024, 3, 5, 7, 8, 1).Date(2024, 3, 5, 7, 8, 9);
  return e.b;
}

// An archive made without bytes stores, while one made from a byte vector loads; the same
// Serialize serves both directions.
std::vector<uint8_t> Store(TreatmentLog& log) {
  CArchive ar;
  EXPECT_TRUE(log.Serialize(ar));
  return ar.Buffer();
}

// Writing and reading are each compared with the golden bytes and not just with each other, since
// the same mistake on both sides would cancel out in a plain round trip.
TEST_F(RecordsTest, TreatmentLogGoldenBytesAndRoundTrip) {
  TreatmentLog log;
  log.Records().push_back(SampleRecord());
  EXPECT_EQ(Store(log), GoldenLog(true));

  TreatmentLog back;
  CArchive ar(GoldenLog(true));
  ASSERT_TRUE(back.Serialize(ar));
  ASSERT_EQ(back.Records().size(), 1u);
  const TreatmentRecord& r = back.Records()[0];
  EXPECT_EQ(r.path, kNonAscii);
  EXPECT_EQ(r.md5, u"0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(r.action, TREAT_QUARANTINE);
  EXPECT_EQ(r.kind, 4);
  EXPECT_EQ(r.category, 35);
  EXPECT_EQ(r.result, TREAT_QUARANTINE);
  EXPECT_EQ(r.realTime, 1);
  EXPECT_EQ(r.detectTime, (_DATE_TIME{2024, 3, 5, 7, 8, 1}));
  EXPECT_EQ(r.treatTime, (_DATE_TIME{2024, 3, 5, 7, 8, 9}));
  // Not stored: the number and the flags other than realTime.
  EXPECT_EQ(r.no, 0);
  EXPECT_EQ(r.notifyOnly, 0);
  EXPECT_EQ(r.engineFlag, 0);
  EXPECT_EQ(r.engineFlag2, 0);
}

// A log read as 6.000 stays 6.000: it has no MD5 to offer, and storing it again must give the same
// bytes without that field.
TEST_F(RecordsTest, OlderTreatmentLogKeepsItsLayout) {
  TreatmentLog log;
  CArchive ar(GoldenLog(false));
  ASSERT_TRUE(log.Serialize(ar));
  EXPECT_EQ(log.GetVersion(), u"6.000");
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_TRUE(log.Records()[0].md5.empty());
  EXPECT_EQ(Store(log), GoldenLog(false));
}

TEST_F(RecordsTest, DamagedTreatmentLogsAreRejected) {
  const std::vector<uint8_t> good = GoldenLog(true);
  // Each shorter length is tried, from no bytes to one byte less than the whole. A failed load
  // must not leave the records read before the cut in the list.
  for (size_t n = 0; n < good.size(); ++n) {
    TreatmentLog log;
    CArchive ar(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(n)));
    EXPECT_FALSE(log.Serialize(ar)) << n;
    EXPECT_TRUE(log.Records().empty());
  }
  // The first three counts are the largest signed value and two that turn negative when taken as
  // signed. The last, 2, looks harmless but promises one record more than the single one stored.
  for (uint32_t count : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 2u}) {
    std::vector<uint8_t> bad = good;
    Bytes c;
    c.U32(count);
    std::copy(c.b.begin(), c.b.end(), bad.begin() + 14);  // the count follows the 14-byte version
    TreatmentLog log;
    CArchive ar(bad);
    EXPECT_FALSE(log.Serialize(ar)) << count;
    EXPECT_TRUE(log.Records().empty());
  }
  TreatmentLog log;
  EXPECT_FALSE(log.Load(LogDir() + u"missing.log"));
}

TEST_F(RecordsTest, SaveWritesTheLogAndItsDatedCopy) {
  // Saving an empty log counts as success but touches no file, so it cannot replace an earlier
  // LastTreat.log with an empty one.
  TreatmentLog empty;
  EXPECT_TRUE(empty.Save());
  EXPECT_TRUE(empty.GetCopyPath().empty());
  EXPECT_FALSE(wfs::Exists(LogDir() + u"LastTreat.log"));

  TreatmentLog log;
  log.Records().push_back(SampleRecord());
  TreatmentRecord second = SampleRecord();
  // The second record is a day later; the copy is still named after the first record's 07:08:09 on
  // March 5.
  second.treatTime = {2024, 3, 6, 0, 0, 0};
  log.Records().push_back(second);
  ASSERT_TRUE(log.Save());
  // A successful Save empties the list, so the records have to be read back from the copy.
  // LastTreat.log and the copy hold the same bytes.
  EXPECT_TRUE(log.Records().empty());
  EXPECT_EQ(log.GetCopyPath(), LogDir() + u"2024-03-05_070809.log");
  const std::vector<uint8_t> last = ReadBytes(LogDir() + u"LastTreat.log");
  EXPECT_EQ(ReadBytes(log.GetCopyPath()), last);
  TreatmentLog back;
  ASSERT_TRUE(back.Load(log.GetCopyPath()));
  EXPECT_EQ(back.Records().size(), 2u);

  // A second batch within the same second gets a copy of its own.
  TreatmentLog next;
  TreatmentRecord other = SampleRecord();
  other.malwareName = u"Other";
  next.Records().push_back(other);
  ASSERT_TRUE(next.Save());
  EXPECT_EQ(next.GetCopyPath(), LogDir() + u"2024-03-05_070809_1.log");
  TreatmentLog first, newer;
  ASSERT_TRUE(first.Load(LogDir() + u"2024-03-05_070809.log"));
  ASSERT_TRUE(newer.Load(next.GetCopyPath()));
  EXPECT_EQ(first.Records().size(), 2u);
  ASSERT_EQ(newer.Records().size(), 1u);
  EXPECT_EQ(newer.Records()[0].malwareName, u"Other");
}

// All batches carry the same treatTime and so compete for one base name. Batch i holds i + 1
// records, which lets the reload tell whose records ended up in which copy.
TEST_F(RecordsTest, ConcurrentSavesEachKeepTheirBatch) {
  constexpr int kThreads = 6;
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed.
  std::vector<CString> copies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &copies] {
      TreatmentLog log;
      for (int k = 0; k <= i; ++k) log.Records().push_back(SampleRecord());
      if (log.Save()) copies[i] = log.GetCopyPath();
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<CString> distinct(copies.begin(), copies.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) {
    TreatmentLog back;
    ASSERT_TRUE(back.Load(copies[i]));
    EXPECT_EQ(back.Records().size(), static_cast<size_t>(i + 1));
  }
}

TEST_F(RecordsTest, SaveWhoseCopyCannotBeWrittenKeepsTheRecords) {
  TreatmentLog log;
  log.Records().push_back(SampleRecord());
  const CString copy = LogDir() + u"2024-03-05_070809.log";
  // The name is made unusable although no such file exists. Save must then fail as a whole and not
  // fall back to a name ending in _1, and the records stay for the next try.
  wfs::InjectInUse(copy, true);
  EXPECT_FALSE(log.Save());
  wfs::InjectInUse(copy, false);
  EXPECT_EQ(log.Records().size(), 1u);
  EXPECT_TRUE(log.GetCopyPath().empty());
  EXPECT_FALSE(wfs::Exists(copy));
  // The next try writes the batch's copy.
  ASSERT_TRUE(log.Save());
  EXPECT_EQ(log.GetCopyPath(), copy);
  EXPECT_TRUE(log.Records().empty());
}

TEST_F(RecordsTest, SaveWithoutALogFolderKeepsTheRecords) {
  // Nothing has been written to the folder yet, so it is empty and can be removed. Save reports
  // failure here and does not create the folder anew.
  ASSERT_TRUE(wfs::RemoveDirectory(LogDir()));
  TreatmentLog log;
  log.Records().push_back(SampleRecord());
  EXPECT_FALSE(log.Save());
  EXPECT_EQ(log.Records().size(), 1u);
  EXPECT_TRUE(log.GetCopyPath().empty());
}

TEST_F(RecordsTest, Conversions) {
  // Only what belongs to the detection is carried over: the sample's quarantine result and its
  // treatment time do not reach t, which starts with TREAT_LOG_ONLY and the unset date.
  DetectionRecord d = SampleRecord();
  const TreatmentRecord t = d.ToTreatmentRecord();
  EXPECT_EQ(t.no, 7);
  EXPECT_EQ(t.md5, d.md5);
  // The first three flag bytes travel; the fourth is for the agent only.
  EXPECT_EQ(t.notifyOnly, 1);
  EXPECT_EQ(t.realTime, 1);
  EXPECT_EQ(t.engineFlag, 1);
  EXPECT_EQ(t.engineFlag2, 0);
  EXPECT_EQ(t.result, TREAT_LOG_ONLY);
  EXPECT_EQ(t.treatTime, DateUtil::kUnsetDate);

  // The treatment time, 07:08:09, becomes the quarantine time. The item's own file path is still
  // empty after the conversion and has to be filled in before writing.
  const QuarantineInfoRecord q = SampleRecord().ToQuarantineInfo();
  EXPECT_EQ(q.no, 7);
  EXPECT_EQ(q.path, kNonAscii);
  EXPECT_EQ(q.quarTime, (_DATE_TIME{2024, 3, 5, 7, 8, 9}));
  EXPECT_EQ(q.detectTime, (_DATE_TIME{2024, 3, 5, 7, 8, 1}));
  EXPECT_EQ(q.flag, 1);
  EXPECT_TRUE(q.aqiPath.empty());
  EXPECT_EQ(q.version, u"6.001");

  // The way back loses data: a quarantine item keeps no MD5, and its detection time is not handed
  // on although q holds one.
  const TreatmentRecord back = q.ToTreatmentRecord();
  EXPECT_EQ(back.malwareName, u"Gen:Variant.X");
  EXPECT_EQ(back.result, TREAT_LOG_ONLY);
  EXPECT_EQ(back.engineFlag, 0);
  EXPECT_TRUE(back.md5.empty());
  EXPECT_EQ(back.detectTime, DateUtil::kUnsetDate);
}

// ---- quarantine item records ----

QuarantineInfoRecord SampleItem() {
  QuarantineInfoRecord q = SampleRecord().ToQuarantineInfo();
  // Write stores the record at aqiPath, and Read accepts it only if aqzPath names the content
  // file.
  q.aqiPath = CString(kProgramDir) + u"\\Quarantine\\2024-03-05_070809_0007.aqi";
  q.aqzPath = CString(kProgramDir) + u"\\Quarantine\\2024-03-05_070809_0007.aqz";
  return q;
}

// The older layout has no version text and starts straight with the malware name. The order also
// differs from the treatment log: category comes before kind, and the quarantine time before the
// detection time.
std::vector<uint8_t> GoldenItem(bool withVersion) {
  const QuarantineInfoRecord q = SampleItem();
  Bytes e;
  if (withVersion) e.WideString(u"6.001");
  e.Complemented(q.malwareName).Complemented(q.path).Complemented(q.aqzPath).Complemented(q.aqiPath);
  e.U32(2).U32(35).U32(4).U8(1).Date(2024, 3, 5, 7, 8, 9).Date(2024, 3, 5, 7, 8, 1);
  return e.b;
}

TEST_F(RecordsTest, QuarantineItemGoldenBytesAndBothLayouts) {
  // SetUp creates only the Log folder, so the target folder of the record has to be made first.
  ASSERT_TRUE(wfs::CreateDirectoryTree(CString(kProgramDir) + u"\\Quarantine"));
  const QuarantineInfoRecord q = SampleItem();
  ASSERT_TRUE(q.Write());
  EXPECT_EQ(ReadBytes(q.aqiPath), GoldenItem(true));

  QuarantineInfoRecord back;
  ASSERT_TRUE(back.Read(q.aqiPath));
  EXPECT_EQ(back.version, u"6.001");
  EXPECT_EQ(back.path, kNonAscii);
  EXPECT_EQ(back.action, 2);
  EXPECT_EQ(back.category, 35);
  EXPECT_EQ(back.kind, 4);
  EXPECT_EQ(back.flag, 1);
  EXPECT_EQ(back.quarTime, q.quarTime);
  EXPECT_EQ(back.detectTime, q.detectTime);
  EXPECT_EQ(back.aqzPath, q.aqzPath);

  const CString older = LogDir() + u"older.aqi";
  ASSERT_TRUE(WriteBytes(older, GoldenItem(false)));
  QuarantineInfoRecord old;
  ASSERT_TRUE(old.Read(older));
  EXPECT_EQ(old.version, u"6.000");
  // The path comes from the stored record, not from the name of the file that was read, which is
  // older.aqi here.
  EXPECT_EQ(old.aqiPath, q.aqiPath);
  EXPECT_EQ(old.detectTime, q.detectTime);

  // A current record followed by bytes it does not use still reads in the current layout.
  for (const size_t extra : {1u, 8u, 100u}) {
    SCOPED_TRACE(extra);
    std::vector<uint8_t> padded = GoldenItem(true);
    padded.resize(padded.size() + extra, 0x5A);
    QuarantineInfoRecord r;
    ASSERT_TRUE(r.Parse(padded));
    EXPECT_EQ(r.version, u"6.001");
    EXPECT_EQ(r.aqzPath, q.aqzPath);
    EXPECT_EQ(r.detectTime, q.detectTime);
  }

  // The copy is marked 6.001 even though its source was read as 6.000.
  QuarantineInfoRecord copy = QuarantineInfoRecord::CopyConstruct(old);
  EXPECT_EQ(copy.version, u"6.001");
  EXPECT_EQ(copy.aqzPath, q.aqzPath);
}

TEST_F(RecordsTest, IncompleteOrDamagedQuarantineItemsAreRejected) {
  QuarantineInfoRecord q = SampleItem();
  q.aqzPath.clear();
  q.aqiPath = LogDir() + u"noaqz.aqi";
  ASSERT_TRUE(q.Write());
  QuarantineInfoRecord r;
  EXPECT_FALSE(r.Read(q.aqiPath));  // loads, but names no content file

  const std::vector<uint8_t> good = GoldenItem(true);
  // Because the older layout carries no version, this also shows that no cut-off current record is
  // taken for an older one.
  for (size_t n = 0; n < good.size(); ++n) {
    QuarantineInfoRecord c;
    EXPECT_FALSE(c.Parse(std::span<const uint8_t>(good.data(), n))) << n;
  }
  EXPECT_FALSE(r.Read(LogDir() + u"missing.aqi"));
}

TEST_F(RecordsTest, QuarantineNames) {
  const _DATE_TIME d{2024, 3, 5, 7, 8, 9};
  // The number is padded to at least four digits but never cut: 7 gives 0007, and 12345 keeps all
  // five digits.
  struct Case {
    int seq;
    const char16_t* aqi;
    const char16_t* aqz;
  } cases[] = {
      {7, u"2024-03-05_070809_0007.aqi", u"2024-03-05_070809_0007.aqz"},
      {12345, u"2024-03-05_070809_12345.aqi", u"2024-03-05_070809_12345.aqz"},
      {0, u"2024-03-05_070809_0000.aqi", u"2024-03-05_070809_0000.aqz"},
  };
  for (const Case& c : cases) {
    const auto names = MakeQuarantineNames(&d, c.seq);
    EXPECT_EQ(names.first, c.aqi);
    EXPECT_EQ(names.second, c.aqz);
  }
  // Without a date the current time is used, so only the shape can be checked: the same length as
  // a sample name, and 17 leading characters (10 for the date, the underscore, 6 for the time)
  // that parse as a date.
  const auto now = MakeQuarantineNames(nullptr, 1);
  EXPECT_EQ(now.first.size(), CString(u"2024-03-05_070809_0001.aqi").size());
  _DATE_TIME parsed{};
  EXPECT_TRUE(DateUtil::Parse(now.first.substr(0, 17), parsed, 1));
}

// A name whose item waits for the restart (its record ends in "~") is taken: the
// next free name skips it, as it skips a whole item's record or content.
TEST_F(RecordsTest, FreeQuarantineNamesSkipTakenAndWaitingItems) {
  const CString q = LogDir();
  for (const char16_t* taken : {u".aqi~", u".aqi", u".aqz"}) {
    SCOPED_TRACE(text::ToUtf8(taken));
    // The names of one second: tried again when the clock passed a second in between.
    for (int tries = 0; tries < 100; ++tries) {
      const auto first = MakeFreeQuarantineNames(q);
      const CString base = first.first.substr(0, first.first.size() - CString(u"_0000.aqi").size());
      // The name is the time, an underscore and four digits. A first name ending in _0004 leads to
      // 0005 as the name to block, and 9999 goes round to 0000.
      const int seq = std::stoi(text::ToUtf8(first.first.substr(base.size() + 1, 4)));
      const auto next = MakeQuarantineNames(nullptr, (seq + 1) % 10000);
      if (next.first.substr(0, base.size()) != base) continue;
      // The four characters of .aqi are cut off and replaced, so that in turn the waiting record,
      // the whole record and the content file alone occupy the name.
      const CString blocked = q + next.first.substr(0, next.first.size() - 4) + taken;
      ASSERT_TRUE(WriteBytes(blocked, {1}));
      const auto got = MakeFreeQuarantineNames(q);
      // Removed before the clock check below, so that a repeated try does not meet the file of the
      // one before.
      wfs::DeleteFile(blocked);
      if (got.first.substr(0, base.size()) != base) continue;
      EXPECT_NE(got.first, next.first);
      EXPECT_NE(got.second, next.second);
      break;
    }
  }
}

TEST_F(RecordsTest, ScrambleTwiceRestoresTheFile) {
  // 70000 bytes are more than 0x10000, so the counter is certain to pass 0xFFFF inside the file
  // whatever its start value.
  std::vector<uint8_t> content(70000);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 3);
  const CString path = LogDir() + u"item.aqi";
  ASSERT_TRUE(WriteBytes(path, content));
  ASSERT_TRUE(ScrambleFile(path));
  const std::vector<uint8_t> scrambled = ReadBytes(path);
  ASSERT_EQ(scrambled.size(), content.size());
  EXPECT_NE(scrambled, content);
  EXPECT_EQ(scrambled[0], content[0] ^ (kScrambleStartValue & 0xFF));
  // The counter returns to the start value after 0xFFFF.
  const size_t wrap = 0x10000 - kScrambleStartValue;
  EXPECT_EQ(scrambled[wrap], content[wrap] ^ (kScrambleStartValue & 0xFF));
  // XOR with the same sequence undoes itself, which works only because each call begins again at
  // the start value.
  ASSERT_TRUE(ScrambleFile(path));
  EXPECT_EQ(ReadBytes(path), content);

  const CString empty = LogDir() + u"empty.aqi";
  ASSERT_TRUE(WriteBytes(empty, {}));
  EXPECT_TRUE(ScrambleFile(empty));
  EXPECT_TRUE(ReadBytes(empty).empty());

  wfs::File holder;
  ASSERT_TRUE(holder.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_READ));
  EXPECT_FALSE(ScrambleFile(path));  // not to be had exclusively: nothing changes
  holder.Close();
  EXPECT_EQ(ReadBytes(path), content);
  EXPECT_FALSE(ScrambleFile(LogDir() + u"missing.aqi"));
}

}  // namespace
