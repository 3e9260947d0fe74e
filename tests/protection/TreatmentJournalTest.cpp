/*
 * Drives the treatment journal through the files it leaves on disk: an entry is begun with the
 * chosen treatment, may get an outcome, and is then read back, recovered into a log or dropped.
 * Kills are simulated, either by cutting bytes off an entry or by renaming it so that it carries
 * another process's token. The records come from one helper with fixed path, hash and date, so
 * expected results can be written as constants. Recovery and saving are checked by loading the
 * logs they produce, and by which entry files are still there afterwards.
 */
#include <gtest/gtest.h>

#include "ProtectionTest.h"
#include "protection/ExclusionListFile.h"
#include "protection/LogUpdateRequest.h"
#include "protection/TreatmentJournal.h"
#include "protection/TreatmentLog.h"

namespace {

using namespace testsupport;

class TreatmentJournalTest : public ProtectionTest {
 protected:
  // Just the name, result and second vary. The default second gives 2024-03-05 07:08:01, which the
  // name of the saved log is later checked against.
  static TreatmentRecord Record(const char16_t* name, int result, int second = 1) {
    TreatmentRecord r;
    r.malwareName = name;
    r.path = CString(u"C:\\Data\\") + name + u".exe";
    r.md5 = u"0123456789ABCDEF0123456789ABCDEF";
    r.result = result;
    r.realTime = 1;
    r.treatTime = {2024, 3, 5, 7, 8, static_cast<int16_t>(second)};
    return r;
  }
  // An entry as another (killed) process left it.
  static CString AsKilledProcess(const CString& entry, const char16_t* token, int seq) {
    // The token in the name decides whose entry it is: Recover takes renamed entries and leaves
    // the one that kept the name Begin gave it.
    const CString path = LogDir() + u"LastTreat_" + token + u"_" + text::FromUtf8(std::to_string(seq)) + u".jnl";
    EXPECT_TRUE(wfs::MoveFile(entry, path, false));
    return path;
  }
  static std::vector<std::string> LogFolder() {
    std::vector<std::string> names;
    for (const auto& d : wfs::List(LogDir() + u"*")) names.push_back(text::ToUtf8(d.name));
    return names;
  }
};

TEST_F(TreatmentJournalTest, EntryTellsWhatWasDone) {
  const CString aqi = ProgramPath(u"Quarantine\\2024-03-05_070801_0001.aqi");
  ASSERT_TRUE(wfs::CreateDirectoryTree(ProgramPath(u"Quarantine")));
  struct Case {
    const char* what;
    int chosen;
    // Without a quarantine path there is no file to show whether the engine ran, so the chosen
    // result is expected back as it is.
    bool withAqi;
    int outcome;          // -1: none written
    const char* engine;   // what the engine left: "", "aqi", "aqi~"
    // Cutting 3 bytes spoils just the outcome, and the result then follows from the quarantine
    // file. Cutting 5 from an entry without an outcome spoils the record itself, so Read fails.
    size_t cut;           // bytes cut off the end of the file
    bool readable;
    int result;
  } cases[] = {
      {"outcome written", TREAT_QUARANTINE, true, TREAT_LOG_ONLY, "aqi", 0, true, TREAT_LOG_ONLY},
      {"killed after the engine", TREAT_QUARANTINE, true, -1, "aqi", 0, true, TREAT_QUARANTINE},
      {"killed after the engine, restart pending", TREAT_QUARANTINE, true, -1, "aqi~", 0, true, TREAT_QUARANTINE},
      {"killed before the engine", TREAT_QUARANTINE, true, -1, "", 0, true, TREAT_LOG_ONLY},
      {"outcome torn", TREAT_QUARANTINE, true, TREAT_QUARANTINE, "aqi", 3, true, TREAT_QUARANTINE},
      {"outcome torn, engine did nothing", TREAT_QUARANTINE, true, TREAT_QUARANTINE, "", 3, true, TREAT_LOG_ONLY},
      {"nothing irreversible", TREAT_EXCLUDE, false, -1, "", 0, true, TREAT_EXCLUDE},
      {"entry torn", TREAT_CANCEL, false, -1, "", 5, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one quarantine path. A file left by an earlier round would make "killed
    // before the engine" read back as quarantined.
    wfs::DeleteFile(aqi);
    wfs::DeleteFile(aqi + u"~");
    const TreatmentRecord chosen = Record(u"Mal", c.chosen);
    const CString entry = TreatmentJournal::Begin(chosen, c.withAqi ? aqi : CString());
    ASSERT_FALSE(entry.empty());
    if (c.outcome >= 0) TreatmentJournal::End(entry, c.outcome);
    const std::string engine = c.engine;
    if (!engine.empty()) {
      // The "~" form stands for a quarantine that waits for a restart, and it must count as done
      // just like the plain file.
      ASSERT_TRUE(WriteBytes(engine == "aqi" ? aqi : aqi + u"~", {1}));
    }
    std::vector<uint8_t> bytes = ReadBytes(entry);
    // The entry must be longer than the cut, because the subtraction is unsigned and would wrap.
    bytes.resize(bytes.size() - c.cut);
    ASSERT_TRUE(WriteBytes(entry, bytes));
    TreatmentRecord got;
    ASSERT_EQ(TreatmentJournal::Read(entry, got), c.readable);
    if (c.readable) {
      EXPECT_EQ(got.result, c.result);
      EXPECT_EQ(got.malwareName, chosen.malwareName);
      EXPECT_EQ(got.path, chosen.path);
      EXPECT_EQ(got.md5, chosen.md5);
      EXPECT_EQ(got.treatTime.second, chosen.treatTime.second);
    }
    // Dropping must also work for the torn entry that Read refused, or it would stay in the
    // folder.
    TreatmentJournal::Drop({entry});
    EXPECT_FALSE(wfs::Exists(entry));
  }
}

TEST_F(TreatmentJournalTest, RecoveryWritesOneLogPerKilledProcessAndHandsItOn) {
  // Two killed processes: the first made entries 9 and 10 (a number order that is
  // not the name order), the second one entry and one torn before its first frame.
  const CString a9 = AsKilledProcess(TreatmentJournal::Begin(Record(u"First", TREAT_QUARANTINE, 1)), u"AAAA", 9);
  // By name "10" sorts before "9", so finding First ahead of Second in the log shows that the
  // numbers were compared.
  const CString a10 = AsKilledProcess(TreatmentJournal::Begin(Record(u"Second", TREAT_EXCLUDE, 2)), u"AAAA", 10);
  const CString b0 = AsKilledProcess(TreatmentJournal::Begin(Record(u"Third", TREAT_CANCEL, 3)), u"BBBB", 0);
  const CString torn = LogDir() + u"LastTreat_BBBB_1.jnl";
  // The torn entry has nothing to log, yet recovery must delete it, and the BBBB log must still
  // hold Third alone.
  ASSERT_TRUE(WriteBytes(torn, {9, 0, 0}));
  // This process's own entry belongs to a batch still running.
  const CString own = TreatmentJournal::Begin(Record(u"Mine", TREAT_QUARANTINE));

  EXPECT_TRUE(TreatmentJournal::Recover());
  for (const CString& gone : {a9, a10, b0, torn}) EXPECT_FALSE(wfs::Exists(gone)) << text::ToUtf8(gone);
  EXPECT_TRUE(wfs::Exists(own));

  // No update service runs: both logs wait in the cache for their upload.
  std::vector<CString> logs;
  ASSERT_TRUE(ReadLogBuf(LogDir() + kLogBufName, logs));
  ASSERT_EQ(logs.size(), 2u);
  std::vector<std::vector<CString>> names;
  for (const CString& l : logs) {
    TreatmentLog log;
    ASSERT_TRUE(log.Load(l));
    names.emplace_back();
    for (const auto& r : log.Records()) names.back().push_back(r.malwareName);
  }
  // Only the outer list is sorted, as the order of the two logs does not matter. The names inside
  // each log stay as recovered, so their order is still tested.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::vector<CString>>{{u"First", u"Second"}, {u"Third"}}));
  // The exclusion chosen in the killed batch is carried out now.
  ExclusionListFile list;
  ASSERT_TRUE(list.Read(ProgramPath(u"TovUExclude.dat")));
  // Of the three recovered records just Second was chosen as TREAT_EXCLUDE, hence one entry.
  ASSERT_EQ(list.Entries().size(), 1u);
  EXPECT_EQ(list.Entries()[0].value, u"Second");

  // Nothing left: a second start writes nothing again.
  EXPECT_FALSE(TreatmentJournal::Recover());
  ASSERT_TRUE(ReadLogBuf(LogDir() + kLogBufName, logs));
  EXPECT_EQ(logs.size(), 2u);
  // Recover leaves this process's own entry alone, so the test drops it itself.
  TreatmentJournal::Drop({own});
}

TEST_F(TreatmentJournalTest, SavedBatchGivesItsEntriesAndAFailedSaveKeepsIt) {
  std::vector<JournaledTreatment> batch;
  for (const char16_t* n : {u"One", u"Two"}) {
    const TreatmentRecord r = Record(n, TREAT_LOG_ONLY);
    batch.push_back({r, TreatmentJournal::Begin(r)});
  }
  // Copied before saving, because a successful save empties the batch and the paths could no
  // longer be read from it.
  const std::vector<CString> made = {batch[0].entry, batch[1].entry};
  CString copy;
  std::vector<CString> entries;
  // The log folder is a file: nothing can be saved.
  const CString logDir = CString(kProgramDir) + u"\\Log";
  // Moving the folder takes both entry files with it; moving it back puts them at the paths the
  // batch still holds.
  ASSERT_TRUE(wfs::MoveFile(logDir, logDir + u".away", false));
  ASSERT_TRUE(WriteBytes(logDir, {0}));
  EXPECT_FALSE(SaveTreatmentBatch(batch, copy, entries));
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_TRUE(copy.empty());
  EXPECT_TRUE(entries.empty());
  EXPECT_NE(LogText().find("Error!! : Treat log save NG \r\n"), std::string::npos);
  ASSERT_TRUE(wfs::DeleteFile(logDir));
  ASSERT_TRUE(wfs::MoveFile(logDir + u".away", logDir, false));

  ASSERT_TRUE(SaveTreatmentBatch(batch, copy, entries));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(entries, made);
  // The name is built from the records' treatment time, 2024-03-05 07:08:01, not from the current
  // time.
  EXPECT_EQ(copy, LogDir() + u"2024-03-05_070801.log");
  TreatmentLog log;
  ASSERT_TRUE(log.Load(copy));
  EXPECT_EQ(log.Records().size(), 2u);
  // The entries stay until the caller has handed the copy on.
  for (const CString& e : made) EXPECT_TRUE(wfs::Exists(e));
}

}  // namespace
