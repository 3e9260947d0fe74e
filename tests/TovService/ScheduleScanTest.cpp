// Scheduled scans: next runs on a fake clock, the run list, the checks of the
// schedule thread, windowless scans with automatic treatment and the shut-down that
// may follow them, and the agent's login on the schedule pipe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "OndemandClient.h"
#include "RtFixture.h"
#include "ScheduleClient.h"
#include "common/RegSettings.h"
#include "common/ScheduleMessages.h"
#include "common/ScheduleListFile.h"
#include "common/SysUtil.h"
#include "host/ServiceGlobals.h"
#include "ondemand/OndemandScanServer.h"
#include "ondemand/ScheduleScanServer.h"
#include "platform/clock/Clock.h"
#include "platform/machine/Machine.h"
#include "platform/process/Session.h"
#include "platform/system/Power.h"
#include "protection/TreatmentLog.h"
#include "support/TimeUtil.h"
#include "support/SessionQueryCases.h"

namespace {

namespace fs = std::filesystem;

// Fields go in as year, month, day, hour, minute, second. The casts are needed because a braced
// list does not accept an int that may not fit int16_t. Leaving the time out gives midnight.
_DATE_TIME D(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return {static_cast<int16_t>(y), static_cast<int16_t>(mo), static_cast<int16_t>(d),
          static_cast<int16_t>(h), static_cast<int16_t>(mi), static_cast<int16_t>(s)};
}

// The meaning of day follows term: for term 0 it is an interval in days, for term 1 a weekday from
// 0 for Monday to 6 for Sunday, for term 2 a day of the month. Type 1 is the quick scan and type 2
// the detail scan. With timeSet false the expected runs below fall at 00:00.
ScheduleRecord Rec(int term, int type, int day, bool timeSet = false, int hour = 0, int minute = 0,
                   std::vector<CString> targets = {}) {
  ScheduleRecord r;
  r.term = term;
  r.type = type;
  r.dayValue = day;
  r.timeSet = timeSet;
  r.hour = hour;
  r.minute = minute;
  r.targets = std::move(targets);
  return r;
}

// Dates are compared as text so that a failed expectation prints a readable time instead of the
// bytes of the struct.
std::string Show(const _DATE_TIME& d) { return text::ToUtf8(DateUtil::Format(d, u"%Y-%m-%d %H:%M:%S")); }

// 2026-09-14 is a Monday; September has 30 days.
TEST(ScheduleRunTest, NextRunByTermWithAndWithoutCarryOver) {
  // An unset last date counts as 1971-01-01: the carry-over case for a daily 12:00 scan that never
  // ran expects 1971-01-02 12:00, while without carry-over the same record falls on today.
  const _DATE_TIME never = DateUtil::kUnsetDate;
  struct Case {
    const char* name;
    ScheduleRecord rec;
    _DATE_TIME last, now;
    // False looks for the run from now, so missed days are skipped; true counts forward from last,
    // so the result may lie days in the past. For an interval of 2 days after a run on the 10th,
    // carry-over gives the 12th although now is the 14th.
    bool carry;
    _DATE_TIME want;
  } cases[] = {
      {"daily 12:00, ran yesterday 12:00:05, now 09:00: today 12:00", Rec(0, 1, 1, true, 12, 0),
       D(2026, 9, 13, 12, 0, 5), D(2026, 9, 14, 9, 0), false, D(2026, 9, 14, 12, 0)},
      {"daily 12:00, never ran, now 14:00: today 12:00, already due", Rec(0, 1, 1, true, 12, 0), never,
       D(2026, 9, 14, 14, 0), false, D(2026, 9, 14, 12, 0)},
      {"daily 12:00, ran today: tomorrow", Rec(0, 1, 1, true, 12, 0), D(2026, 9, 14, 12, 0, 5),
       D(2026, 9, 14, 14, 0), false, D(2026, 9, 15, 12, 0)},
      {"every 3 days, missed ones fall on today", Rec(0, 2, 3), D(2026, 9, 10, 0, 0, 10), D(2026, 9, 14, 9, 0), false,
       D(2026, 9, 14)},
      {"Monday 10:00, now Monday 11:00, ran last Monday: today, due", Rec(1, 2, 0, true, 10, 0),
       D(2026, 9, 7, 10, 0, 3), D(2026, 9, 14, 11, 0), false, D(2026, 9, 14, 10, 0)},
      {"Monday 10:00, now Monday 11:00, ran today: next Monday", Rec(1, 2, 0, true, 10, 0), D(2026, 9, 14, 10, 0, 3),
       D(2026, 9, 14, 11, 0), false, D(2026, 9, 21, 10, 0)},
      {"Sunday 10:00 seen on a Monday", Rec(1, 2, 6, true, 10, 0), D(2026, 9, 13, 10, 0, 2), D(2026, 9, 14, 11, 0),
       false, D(2026, 9, 20, 10, 0)},
      {"day 31 in a 30-day month: the first of the next", Rec(2, 2, 31, true, 8, 0), D(2026, 8, 31, 8, 0, 1),
       D(2026, 9, 10, 9, 0), false, D(2026, 10, 1, 8, 0)},
      {"day 5 already past this month: next month", Rec(2, 2, 5), D(2026, 9, 5, 0, 0, 9), D(2026, 9, 10, 9, 0), false,
       D(2026, 10, 5)},
      {"day 10, ran today: next month", Rec(2, 2, 10, true, 8, 0), D(2026, 9, 10, 8, 0, 4), D(2026, 9, 10, 9, 0), false,
       D(2026, 10, 10, 8, 0)},
      {"day 10, ran last month: today, due", Rec(2, 2, 10, true, 8, 0), D(2026, 8, 10, 8, 0, 4), D(2026, 9, 10, 9, 0),
       false, D(2026, 9, 10, 8, 0)},
      // Carry-over: a missed run is due at once, counted from the last run.
      {"carry: daily, never ran: the day after 1971-01-01", Rec(0, 1, 1, true, 12, 0), never, D(2026, 9, 14, 14, 0),
       true, D(1971, 1, 2, 12, 0)},
      {"carry: every 2 days from the last run", Rec(0, 1, 2, true, 12, 0), D(2026, 9, 10, 12, 0, 5),
       D(2026, 9, 14, 14, 0), true, D(2026, 9, 12, 12, 0)},
      {"carry: Monday after a Thursday run", Rec(1, 2, 0, true, 10, 0), D(2026, 9, 10, 10, 0, 1), D(2026, 9, 20),
       true, D(2026, 9, 14, 10, 0)},
      {"carry: Thursday after a Thursday run, a full week", Rec(1, 2, 3), D(2026, 9, 10, 0, 0, 1), D(2026, 9, 20),
       true, D(2026, 9, 17)},
      {"carry: Saturday after a Thursday run", Rec(1, 2, 5), D(2026, 9, 10, 0, 0, 1), D(2026, 9, 20), true,
       D(2026, 9, 12)},
      {"carry: day 31 after the 15th of a 30-day month", Rec(2, 2, 31), D(2026, 9, 15), D(2026, 12, 1), true,
       D(2026, 10, 1)},
      {"carry: day 5 after the 10th: next month", Rec(2, 2, 5), D(2026, 9, 10), D(2026, 12, 1), true, D(2026, 10, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _DATE_TIME got = DateUtil::kUnsetDate;
    // The result comes back through got and the return value says whether there is one, so a false
    // return has to end the test before got is compared.
    ASSERT_TRUE(schedule::NextRun(c.rec, c.last, c.now, c.carry, got));
    EXPECT_EQ(Show(got), Show(c.want));
  }
}

TEST(ScheduleRunTest, RecordsWithoutARun) {
  // Each record breaks one bound: term outside 0 to 2, a day interval of 0, weekday 7 or -1, day
  // of the month 0 or 32, hour 24, minute 60. The last two set timeSet, so that their time is the
  // thing being judged.
  const ScheduleRecord none[] = {Rec(3, 1, 1), Rec(-1, 1, 1), Rec(0, 1, 0), Rec(1, 1, 7), Rec(1, 1, -1),
                                 Rec(2, 1, 0), Rec(2, 1, 32), Rec(0, 1, 1, true, 24, 0), Rec(0, 1, 1, true, 12, 60)};
  for (const ScheduleRecord& r : none) {
    _DATE_TIME got = DateUtil::kUnsetDate;
    // Both ways of counting are tried, because the refusal must not depend on whether the search
    // starts from now or from the last run.
    for (bool carry : {false, true})
      EXPECT_FALSE(schedule::NextRun(r, DateUtil::kUnsetDate, D(2026, 9, 14), carry, got))
          << r.term << " " << r.dayValue;
  }
}

TEST(ScheduleRunTest, RunListFoldsQuickIntoDetailAtTheSameMoment) {
  const std::vector<ScheduleRecord> records = {
      Rec(0, 1, 1, true, 12, 0),                            // 0 quick today 12:00
      Rec(0, 2, 1, true, 12, 0, {u"C:\\"}),                 // 1 detail today 12:00
      Rec(0, 2, 1, true, 12, 0, {u"D:\\"}),                 // 2 detail at the same moment: dropped
      Rec(0, 1, 1, true, 13, 0),                            // 3 quick at its own moment
      Rec(0, 3, 1, true, 12, 0),                            // 4 neither quick nor detail
      Rec(5, 2, 1),                                         // 5 no such term
      Rec(1, 2, 0, true, 9, 30),                            // 6 detail, Monday 09:30
  };
  schedule::RunListInputs in;
  const auto list = schedule::BuildRunList(records, in, D(2026, 9, 14, 8, 0));
  // Seven records leave three runs: record 0 is folded into 1, record 2 is dropped as a second
  // detail run at 12:00, and records 4 and 5 have no usable type or term.
  ASSERT_EQ(list.size(), 3u);
  // The number is the record's index in the input, counted from 0, and it survives the folding and
  // dropping. Detail runs come before quick ones and keep the order of their records: number 1 at
  // 12:00 stands ahead of number 6 at 09:30, so the list is not sorted by time.
  EXPECT_EQ(list[0].number, 1);
  EXPECT_TRUE(list[0].alsoQuick);
  // The targets are those of the first detail record at that moment; those of the dropped record 2
  // are not merged in.
  EXPECT_EQ(list[0].targets, std::vector<CString>{u"C:\\"});
  EXPECT_EQ(list[1].number, 6);
  EXPECT_FALSE(list[1].alsoQuick);
  EXPECT_EQ(Show(list[1].nextRun), "2026-09-14 09:30:00");
  EXPECT_EQ(list[2].number, 3);
  EXPECT_EQ(list[2].type, 1);

  // Each type counts from its own last date and carry-over.
  in.lastQuick = D(2026, 9, 14, 12, 0, 3);
  // With carry-over the detail run counts from September 1 and lands on September 2 at 12:00. The
  // quick scan ran today at 12:00:03 and has no carry-over, so it moves to the 15th. The two
  // moments differ now, so nothing is folded and the list has two entries.
  in.carryOverDetail = true;
  in.lastDetail = D(2026, 9, 1, 12, 0, 3);
  const auto later = schedule::BuildRunList({Rec(0, 1, 1, true, 12, 0), Rec(0, 2, 1, true, 12, 0)}, in,
                                            D(2026, 9, 14, 14, 0));
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(Show(later[0].nextRun), "2026-09-02 12:00:00");
  EXPECT_EQ(Show(later[1].nextRun), "2026-09-15 12:00:00");
}

TEST(ScheduleRunTest, DueFromAWholeSecondAndLastDates) {
  // The comparison is strict: a run at 12:00:00 is not yet due at that very second and becomes due
  // at 12:00:01.
  EXPECT_FALSE(schedule::IsDue(D(2026, 9, 14, 12, 0, 0), D(2026, 9, 14, 12, 0, 0)));
  EXPECT_TRUE(schedule::IsDue(D(2026, 9, 14, 12, 0, 0), D(2026, 9, 14, 12, 0, 1)));
  EXPECT_FALSE(schedule::IsDue(D(2026, 9, 14, 12, 0, 1), D(2026, 9, 14, 12, 0, 0)));
  EXPECT_EQ(Show(schedule::ParseLastDate(u"20260914120005")), "2026-09-14 12:00:05");
  // A last date is 14 digits, year to second. An empty text, one of 13 digits, a month 13 and
  // plain letters must each give the unset date, which the scheduler then treats as never having
  // run.
  for (const char16_t* bad : {u"", u"2026091412000", u"20261314120005", u"garbage-garbage"})
    EXPECT_EQ(schedule::ParseLastDate(bad), DateUtil::kUnsetDate);
}

TEST(ScheduleMessagesTest, LoginAndRunRequest) {
  CString user;
  auto login = schedule_msg::EncodeUserName(u"alice");
  ASSERT_TRUE(schedule_msg::DecodeUserName(login.data(), login.size(), user));
  EXPECT_EQ(user, u"alice");
  // A name without its zero ends with the message, never beyond it.
  login.resize(login.size() - 2);
  // Byte 4 is the low byte of the length in the header, which covers the whole message. Cutting
  // off the two bytes of the closing zero means lowering it as well, or the decoder would refuse
  // the message for the mismatch instead of reading the name up to its end.
  login[4] = static_cast<uint8_t>(login.size());
  ASSERT_TRUE(schedule_msg::DecodeUserName(login.data(), login.size(), user));
  EXPECT_EQ(user, u"alice");
  login[4] = static_cast<uint8_t>(login.size() + 2);  // header and message disagree
  EXPECT_FALSE(schedule_msg::DecodeUserName(login.data(), login.size(), user));

  int32_t number = 0;
  auto run = schedule_msg::EncodeRun(7);
  ASSERT_EQ(run.size(), 12u);
  ASSERT_TRUE(schedule_msg::DecodeRun(run.data(), run.size(), number));
  EXPECT_EQ(number, 7);
  // The 12-byte run message is cut to 8 bytes, which takes away its last four, so decoding must
  // fail instead of reading past the given length.
  EXPECT_FALSE(schedule_msg::DecodeRun(run.data(), 8, number));
  // A well-formed run message given to the login decoder is refused too, so one kind of message
  // cannot be taken for the other.
  EXPECT_FALSE(schedule_msg::DecodeUserName(run.data(), run.size(), user));
}

class ScheduleSettingsTest : public hosttest::HostFixture {};

// ClientOperation 1 makes the scan windowless whatever the rest says, while 2 acts like 0.
// Otherwise a scan is windowless only with the hide setting on, and when ConfigHideAutoClean is on
// as well, the automatic-clean setting of that scan type must also be set: the quick one for type
// 1, the basic one for type 2.
TEST_F(ScheduleSettingsTest, WindowOrWindowlessAndTheAutomaticAction) {
  struct Case {
    DWORD clientOperation, hide, hideAutoClean, autoQuick, autoBasic;
    int type;
    bool window;
  } cases[] = {
      {0, 0, 0, 0, 0, 1, true},  {1, 0, 0, 0, 0, 1, false}, {2, 0, 0, 0, 0, 2, true},
      {0, 1, 0, 0, 0, 1, false}, {0, 1, 1, 0, 0, 1, true},  {0, 1, 1, 1, 0, 1, false},
      {0, 1, 1, 1, 0, 2, true},  {0, 1, 1, 0, 1, 2, false}, {0, 1, 1, 0, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.clientOperation << c.hide << c.hideAutoClean << c.autoQuick << c.autoBasic
                                    << " type " << c.type);
    CRegSettings::SetDword(u"ClientOperation", c.clientOperation);
    CRegSettings::SetDword(u"ConfigScheduleScanHide", c.hide);
    CRegSettings::SetDword(u"ConfigHideAutoClean", c.hideAutoClean);
    CRegSettings::SetDword(u"ConfigAutoCleanQuick", c.autoQuick);
    CRegSettings::SetDword(u"ConfigAutoCleanBasic", c.autoBasic);
    EXPECT_EQ(schedule::RunsInWindow(c.type), c.window);
  }
  // The setting is mapped, not passed through: 0 gives action 2 and 1 gives action 4. A value
  // outside the known ones, here 9, ends up at the same action as 2.
  const std::pair<DWORD, int> actions[] = {{0, 2}, {1, 4}, {2, 1}, {9, 1}};
  for (const auto& [method, action] : actions) {
    CRegSettings::SetDword(u"ConfigAutoCleanTreatMethod", method);
    EXPECT_EQ(schedule::AutoAction(), action) << method;
  }
}

// The server over the real test engine, an on-demand server beside it, and a fake
// clock at Monday 2026-09-14 14:00:00.
class ScheduleScanTest : public rttest::RtFixture {
 protected:
  // The fake clock goes in before the servers are built, so that they start out on the test's
  // time. The on-demand server has to be registered in the global as well, because a check that
  // finds none there cancels its scans.
  void SetUp() override {
    RtFixture::SetUp();
    clock_ = std::make_shared<clk::FakeClock>(testsupport::Utc(2026, 9, 14, 14, 0, 0));
    clk::Set(clock_);
    savedRunning_ = g_bServiceRunning;
    // This is a process-wide value, so the previous one is kept and TearDown puts it back for the
    // tests that follow.
    g_bServiceRunning = 1;
    ondemand_ = std::make_shared<COndemandScanServer>();
    ASSERT_TRUE(ondemand_->Initialize());
    g_pOndemandScanServer.Set(ondemand_);
    ASSERT_TRUE(machine::SetSetting("console.user", "alice"));
    // Windowless, quarantining.
    CRegSettings::SetDword(u"ConfigScheduleScanHide", 1);
    CRegSettings::SetDword(u"ConfigAutoCleanTreatMethod", 0);
  }
  void TearDown() override {
    // The servers' stops count their bounds on the real clock.
    clk::Set(nullptr);
    // The schedule server goes first, because its checks reach the on-demand server through the
    // global. The fixture's own reference keeps that server alive after the global is emptied,
    // until it has been uninitialized.
    server_.reset();
    g_pOndemandScanServer.Take();
    if (ondemand_) ondemand_->Uninitialize();
    ondemand_.reset();
    g_bServiceRunning = savedRunning_;
    // The thread test sets this to 1 in its last pass, so it is cleared here for every test of the
    // fixture.
    g_bDebugRun = 0;
    RtFixture::TearDown();
  }

  // The position of a record here becomes its run number. Write the file before calling Server(),
  // which builds the run list; a server that already runs takes up a new file only after a policy
  // notice. A failed assertion in this helper leaves the helper, not the calling test.
  void WriteSchedule(const std::vector<ScheduleRecord>& records) {
    ScheduleListFile f;
    for (const auto& r : records) f.AddRecord(r);
    ASSERT_TRUE(f.Save(SysUtil::GetModuleDir(true) + ScheduleListFile::kFileName));
  }

  // Without the thread nothing is checked until the test calls CheckSchedules itself, which makes
  // the number and the moment of the checks exact. The returned reference is valid until server_
  // is reset or replaced. The result is tested with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  CScheduleScanServer& Server(bool withThread = false) {
    server_ = std::make_unique<CScheduleScanServer>();
    EXPECT_TRUE(withThread ? server_->Initialize() : server_->InitializeWithoutThread());
    return *server_;
  }

  // The windowless scan the last check started has ended, callbacks included.
  bool ScanEnded() {
    auto mgr = server_->ScanMgr();
    // The end of the thread is not enough: a session that stays in another state would still count
    // as busy, so idle is required too. The wait is bounded at 60 seconds.
    return mgr->WaitScanThread(60000) && mgr->GetState() == SCAN_STATE_IDLE;
  }

  // The whole line must match, including the trailing blank that many of the logged lines carry.
  int Count(const std::string& line) {
    int n = 0;
    for (const auto& l : LogLines()) n += l == line;
    return n;
  }

  // Only entries with the .aqi extension are counted. The iterator throws when the folder does not
  // exist, so call this only after something has been quarantined.
  size_t QuarantineItems() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(HostC("Prog/Quarantine"))) n += e.path().extension() == ".aqi";
    return n;
  }

  std::shared_ptr<clk::FakeClock> clock_;
  int savedRunning_ = 0;
  std::shared_ptr<COndemandScanServer> ondemand_;
  std::unique_ptr<CScheduleScanServer> server_;
};

TEST_F(ScheduleScanTest, DueWindowlessScanTreatsAutomaticallyAndRecordsBothDates) {
  Put("Data/s/one.com", Eicar());
  Put("Data/s/sub/two.com", Eicar());
  Put("Data/s/clean.txt", "clean");
  // Never run, both at 12:00: one detail run with the quick one folded in, due now.
  WriteSchedule({Rec(0, 1, 1, true, 12, 0), Rec(0, 2, 1, true, 12, 0, {u"C:\\Data\\s"})});
  CScheduleScanServer& s = Server();
  ASSERT_EQ(s.RunList().size(), 1u);
  EXPECT_TRUE(s.RunList()[0].alsoQuick);

  // The check only starts the scan, which runs on a thread of its own; the files and dates below
  // may be looked at only after ScanEnded.
  s.CheckSchedules();
  ASSERT_TRUE(ScanEnded());
  EXPECT_FALSE(fs::exists(HostC("Data/s/one.com")));
  EXPECT_FALSE(fs::exists(HostC("Data/s/sub/two.com")));
  EXPECT_TRUE(fs::exists(HostC("Data/s/clean.txt")));
  EXPECT_EQ(QuarantineItems(), 2u);
  TreatmentLog log;
  ASSERT_TRUE(log.Load(SysUtil::GetLogDir() + TreatmentLog::kLastTreatName));
  ASSERT_EQ(log.Records().size(), 2u);
  for (const auto& r : log.Records()) EXPECT_EQ(r.result, TREAT_QUARANTINE);
  // The line is matched by its beginning because the rest varies. Two files were treated, yet it
  // must appear once, for the scan as a whole.
  int outputs = 0;
  for (const auto& l : LogLines()) outputs += l.rfind("** Mal Log Output (", 0) == 0;
  EXPECT_EQ(outputs, 1);
  EXPECT_EQ(CRegSettings::GetLastScheduleDate_Detail(), u"20260914140000");
  EXPECT_EQ(CRegSettings::GetLastScheduleDate_Normal(), u"20260914140000");
  EXPECT_TRUE(Logged("Schedule Scan Start (Quick) (20260914140000) "));
  EXPECT_TRUE(Logged("** Schedule Scan Start (Back Ground Scan)"));
  EXPECT_TRUE(Logged("ScanMode        = 3 "));
  // Start and end stamps are equal because the fake clock still shows 14:00:00 when the scan ends.
  // The Normal pair is written too, since the quick run was folded into this detail scan.
  for (const char16_t* name : {u"LastScanDate_Normal", u"LastScanDate_Normal_End", u"LastScanDate_Detail",
                               u"LastScanDate_Detail_End"})
    EXPECT_EQ(CRegSettings::GetString(name), u"20260914140000") << text::ToUtf8(name);
  EXPECT_FALSE(fs::exists(HostC("Prog/ScanParam.dat")));
  // Rebuilt after the start: tomorrow, nothing due now.
  ASSERT_EQ(s.RunList().size(), 1u);
  EXPECT_EQ(Show(s.RunList()[0].nextRun), "2026-09-15 12:00:00");
  // The clock still shows 14:00 and the next run is tomorrow at 12:00, so a second check must not
  // start anything; the count below stays at 1.
  s.CheckSchedules();
  EXPECT_EQ(Count("Schedule Scan Start (Quick) (20260914140000) "), 1);
  EXPECT_EQ(g_nScanningCount.load(), 0);
}

// A shut-down needs both the automatic-clean and the close setting of the scan's own type, and the
// close setting must be exactly 1: the value 2 does not count. The settings of the other type have
// no effect, as in the case of a detail scan with both quick settings on. An empty folder is
// enough, so a scan that finds nothing can still shut the machine down.
TEST_F(ScheduleScanTest, ShutdownOnlyWhenThePolicyAsks) {
  fs::create_directories(HostC("Data/empty"));
  struct Case {
    int type;
    DWORD autoQuick, closeQuick, autoBasic, closeBasic;
    bool shutdown;
  } cases[] = {
      {2, 0, 0, 1, 1, true},  {2, 0, 0, 1, 0, false}, {2, 0, 0, 1, 2, false}, {2, 1, 1, 0, 1, false},
      {1, 1, 1, 0, 0, true},  {1, 1, 0, 1, 1, false}, {1, 0, 1, 1, 1, false},
  };
  // The recorded power requests add up over the cases, so each case looks at the difference from
  // the one before.
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " quick " << c.autoQuick << c.closeQuick << " basic "
                                    << c.autoBasic << c.closeBasic);
    CRegSettings::SetDword(u"ConfigAutoCleanQuick", c.autoQuick);
    CRegSettings::SetDword(u"ConfigAutoCleanCloseQuick", c.closeQuick);
    CRegSettings::SetDword(u"ConfigAutoCleanBasic", c.autoBasic);
    CRegSettings::SetDword(u"ConfigAutoCleanCloseBasic", c.closeBasic);
    // An empty last date makes the daily 12:00 run due again at 14:00. With the date left by the
    // previous case it would move to tomorrow and no scan would start.
    CRegSettings::SetLastScheduleDate_Normal(u"");
    CRegSettings::SetLastScheduleDate_Detail(u"");
    WriteSchedule({Rec(0, c.type, 1, true, 12, 0, {u"C:\\Data\\empty"})});
    CScheduleScanServer& s = Server();
    s.CheckSchedules();
    ASSERT_TRUE(ScanEnded());
    const size_t now = power::RecordedRequests().size();
    EXPECT_EQ(now - before, c.shutdown ? 1u : 0u);
    before = now;
    server_.reset();
  }
}

TEST_F(ScheduleScanTest, StopMidScanEndsItsThreadsAndNeverShutsDown) {
  // The number of files keeps the scan busy long enough for the stop to arrive in the middle of
  // it.
  for (int i = 0; i < 3000; ++i) Put("Data/big/f" + std::to_string(i) + ".txt", "x");
  // With both settings at 1 a finished detail scan would ask for a shut-down, so the absence of a
  // request at the end shows that the stop prevented it.
  CRegSettings::SetDword(u"ConfigAutoCleanBasic", 1);
  CRegSettings::SetDword(u"ConfigAutoCleanCloseBasic", 1);
  WriteSchedule({Rec(0, 2, 1, true, 12, 0, {u"C:\\Data\\big"})});
  // The schedule thread starts the scan at its first check.
  CScheduleScanServer& s = Server(true);
  auto mgr = s.ScanMgr();
  // At least one counted file proves that the walk has begun; stopping earlier would only test a
  // stop before the scan.
  ASSERT_TRUE(WaitFor([&] { return mgr->FileCount() > 0; }));
  s.Uninitialize();
  // Every join ended within its bound: nothing was left running.
  EXPECT_TRUE(mgr->WaitScanThread(0));
  EXPECT_EQ(g_nScanningCount.load(), 0);
  EXPECT_TRUE(Logged("** Schedule Scan Server Thread End "));
  for (const auto& l : LogLines()) EXPECT_EQ(l.find("did not end"), std::string::npos) << l;
  EXPECT_TRUE(power::RecordedRequests().empty());
  EXPECT_EQ(Count("** Schedule scan finish / PC shutdown "), 0);
}

TEST_F(ScheduleScanTest, ConnectedOndemandAgentOrNoServerCancelsEveryCheck) {
  WriteSchedule({Rec(0, 2, 1, true, 12, 0, {u"C:\\Data"})});
  // The pass with the server must come first: the other one takes it out of the global and does
  // not put it back.
  for (bool withServer : {true, false}) {
    SCOPED_TRACE(withServer);
    tovagent::OndemandClient agent;
    if (withServer) {
      ASSERT_TRUE(agent.Open());
      ASSERT_TRUE(WaitFor([&] { return ondemand_->GetConnectionCount() == 1; }));
    } else {
      g_pOndemandScanServer.Take();
    }
    // The log is kept from one pass to the next, so the lines are counted from here. Two checks
    // must give two lines, one for each cancelled check.
    const int before = Count("Cansel Schedule Scan (Already Connect Client) ");
    CScheduleScanServer& s = Server();
    s.CheckSchedules();
    s.CheckSchedules();
    EXPECT_EQ(Count("Cansel Schedule Scan (Already Connect Client) ") - before, 2);
    EXPECT_EQ(s.ScanMgr()->GetState(), SCAN_STATE_IDLE);
    // A cancelled check writes no last date, so the run stays due for a later check.
    EXPECT_TRUE(CRegSettings::GetLastScheduleDate_Detail().empty());
    agent.Disconnect();
    server_.reset();
  }
}

TEST_F(ScheduleScanTest, RefusedStartStaysDue) {
  WriteSchedule({Rec(0, 2, 1, true, 12, 0, {u"C:\\Data"})});
  // No engine: the session has no scanner and refuses the start.
  VtEngineRef engine = g_pVtEngine.Take();
  CScheduleScanServer& s = Server();
  // The engine is missing only while the server and its session are built. Putting it back does
  // not help that session, which still has no scanner when the check runs.
  g_pVtEngine.Set(std::move(engine));
  s.CheckSchedules();
  EXPECT_TRUE(CRegSettings::GetLastScheduleDate_Detail().empty());
  EXPECT_FALSE(Logged("Schedule Scan Start (Quick) (20260914140000) "));
  ASSERT_EQ(s.RunList().size(), 1u);
  // The entry kept in the list is still the one of today at 12:00, so a check ten seconds later
  // would try it again.
  EXPECT_TRUE(schedule::IsDue(s.RunList()[0].nextRun, D(2026, 9, 14, 14, 0, 10)));
}

// A windowless start the session refuses is tried again at every check: its header
// is logged once for the run, and no parameter file is left behind.
TEST_F(ScheduleScanTest, RefusedWindowlessStartLogsOnceAndLeavesNoParameterFile) {
  // Both are detail runs, but at different moments, so neither is dropped, and at 14:00 both are
  // due.
  WriteSchedule({Rec(0, 2, 1, true, 12, 0, {u"C:\\Data"}), Rec(0, 2, 1, true, 13, 0, {u"C:\\Data"})});
  // No engine: the session has no scanner and refuses the start.
  VtEngineRef engine = g_pVtEngine.Take();
  CScheduleScanServer& s = Server();
  g_pVtEngine.Set(std::move(engine));
  for (int check = 0; check < 3; ++check) {
    s.CheckSchedules();
    EXPECT_FALSE(fs::exists(HostC("Prog/ScanParam.dat")));
  }
  // Both due runs (12:00 first) are tried at every check, each header once.
  EXPECT_EQ(Count("** Schedule Scan Start (Back Ground Scan)"), 2);
  int noon = 0;
  for (const auto& l : LogLines()) noon += l.rfind("  ScheduleDate 2026/09/14 12:00:00 (", 0) == 0;
  EXPECT_EQ(noon, 1);
  // A policy notice rebuilds the same runs: still logged once.
  ASSERT_TRUE(CRegSettings::SetConfigChangScheduleOption(2));
  s.CheckSchedules();
  EXPECT_TRUE(Logged("** Schedule Mgr Schedule Policy Chang "));
  EXPECT_EQ(Count("** Schedule Scan Start (Back Ground Scan)"), 2);
  EXPECT_TRUE(CRegSettings::GetLastScheduleDate_Detail().empty());
}

TEST_F(ScheduleScanTest, GuiRunGoesToTheLoggedInAgentOnly) {
  // This undoes the fixture's windowless setting, so the scan belongs to an agent with a window.
  CRegSettings::SetDword(u"ConfigScheduleScanHide", 0);
  WriteSchedule({Rec(0, 1, 1, true, 20, 0), Rec(0, 2, 1, true, 12, 0, {u"C:\\Data"})});
  CScheduleScanServer& s = Server();
  // Nobody logged in: the run stays due; the line comes on the first failure and
  // every 360th after it.
  for (int i = 0; i < 361; ++i) s.CheckSchedules();
  // The two lines come from checks 1 and 361; with 360 checks there would be only one.
  EXPECT_EQ(Count("GUI Schedule scan NG (No Conect Client) m_nLoginUserPipeId = -1 "), 2);
  EXPECT_TRUE(CRegSettings::GetLastScheduleDate_Detail().empty());

  tovagent::ScheduleClient agent;
  ASSERT_TRUE(agent.Open());
  ASSERT_TRUE(agent.Login(u"alice"));
  ASSERT_TRUE(WaitFor([&] { return s.LoginPipeId() != -1; }));
  // The clock is set again so that the logged start and the last date below have an exact time to
  // be compared with.
  clock_->SetNow(testsupport::Utc(2026, 9, 14, 14, 0, 0));
  s.CheckSchedules();
  ASSERT_TRUE(agent.WaitRunRequests(1, 60000));
  // The agent is sent the index of the record in the file: 1, because record 0 is the quick scan
  // at 20:00, which is not due.
  EXPECT_EQ(agent.RunRequests(), std::vector<int32_t>{1});
  EXPECT_TRUE(Logged("** Schedule Scan Start (GUI) "));
  EXPECT_TRUE(Logged("  ScheduleDate 2026/09/14 12:00:00 (2026/09/14 14:00:00) / No 1"));
  EXPECT_TRUE(Logged("GUI Schedule scan (Line = 1) "));
  // The date is written once the request has been handed over. This client only receives it and
  // never scans, so the date cannot depend on the end of a scan.
  EXPECT_EQ(CRegSettings::GetLastScheduleDate_Detail(), u"20260914140000");
  EXPECT_TRUE(CRegSettings::GetLastScheduleDate_Normal().empty());
  EXPECT_EQ(s.ScanMgr()->GetState(), SCAN_STATE_IDLE);  // the agent scans, not the service
  agent.Disconnect();
  EXPECT_TRUE(WaitFor([&] { return s.LoginPipeId() == -1; }));
}

TEST_F(ScheduleScanTest, LoginByTheConsoleUser) {
  struct Case {
    const char* session;  // console.session
    const char* console;  // console.user
    const char16_t* a;
    const char16_t* b;
    bool aHolds;  // else b holds the login
  } cases[] = {
      {"1", "alice", u"alice", u"bob", true},
      {"1", "alice", u"bob", u"alice", false},
      {"1", "", u"anyone", u"other", true},        // nobody at the console: the first only
      {"4294967295", "alice", u"x", u"alice", true},  // no console session: the first only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.session << " " << c.console);
    ASSERT_TRUE(machine::SetSetting("console.session", c.session));
    ASSERT_TRUE(machine::SetSetting("console.user", c.console));
    CScheduleScanServer& s = Server();
    tovagent::ScheduleClient a, b;
    ASSERT_TRUE(a.Open());
    // The second agent may open only after the first is connected, because in the cases without a
    // known console user the order of the logins decides who is taken.
    ASSERT_TRUE(WaitFor([&] { return s.GetConnectionCount() == 1; }));
    ASSERT_TRUE(a.Login(c.a));
    // Where a is to hold the login, it must have been handled before b sends its own. Where a is
    // to be passed over there is no change to wait for, so the test goes on at once.
    if (c.aHolds) {
      ASSERT_TRUE(WaitFor([&] { return s.LoginPipeId() != -1; }));
    }
    ASSERT_TRUE(b.Open());
    ASSERT_TRUE(WaitFor([&] { return s.GetConnectionCount() == 2; }));
    ASSERT_TRUE(b.Login(c.b));
    ASSERT_TRUE(WaitFor([&] { return s.LoginPipeId() != -1; }));
    // The other one goes first (after its login was handled): the login stays.
    (c.aHolds ? b : a).Disconnect();
    ASSERT_TRUE(WaitFor([&] { return s.GetConnectionCount() == 1; }));
    // The login is tied to the connection that holds it: losing the other agent leaves it alone,
    // and losing the holder sets it back to -1.
    EXPECT_NE(s.LoginPipeId(), -1);
    (c.aHolds ? a : b).Disconnect();
    EXPECT_TRUE(WaitFor([&] { return s.LoginPipeId() == -1; }));
    server_.reset();
  }
  ASSERT_TRUE(machine::SetSetting("console.session", "1"));
}

// The session query's line stands for a failed query, not for nobody at the console.
TEST_F(ScheduleScanTest, SessionQueryLineOnlyWhenTheQueryFails) {
  const std::string line = "Error!! : WTSQuerySessionInformation(ScheduleScanServer) ";
  for (const testsupport::SessionQueryCase& c : testsupport::kSessionQueryCases) {
    SCOPED_TRACE(c.console);
    ASSERT_TRUE(machine::SetSetting("console.user", c.console));
    // The failure has to be in place before the agent logs in, since the login is what leads to
    // the query. The call with 0 further down removes it again for the next case.
    sess::InjectSessionQueryFailure(c.failure);
    const int before = Count(line);
    CScheduleScanServer& s = Server();
    tovagent::ScheduleClient a;
    ASSERT_TRUE(a.Open());
    ASSERT_TRUE(a.Login(u"alice"));
    // Either way the name is empty and the first agent is taken.
    ASSERT_TRUE(WaitFor([&] { return s.LoginPipeId() != -1; }));
    // The login has been handled by now, so the line, if there is to be one, is already in the
    // log.
    EXPECT_EQ(Count(line) - before, c.logged ? 1 : 0);
    sess::InjectSessionQueryFailure(0);
    a.Disconnect();
    EXPECT_TRUE(WaitFor([&] { return s.LoginPipeId() == -1; }));
    server_.reset();
  }
}

TEST_F(ScheduleScanTest, PolicyChangeNoticeAndRunMode) {
  WriteSchedule({Rec(0, 2, 1, true, 20, 0, {u"C:\\Data"})});
  CScheduleScanServer& s = Server();
  struct Case {
    DWORD in, out;
    bool rebuilt;
  } cases[] = {{2, 0, true}, {0x12, 0x10, true}, {0x10, 0x10, false}, {4, 0, false}, {6, 4, true}, {0, 0, false}};
  // The setting is a set of bits. Bit 2 rebuilds the list and only that bit is removed: 0x12
  // becomes 0x10, and 6 becomes 4, which waits for another check. A 4 standing alone is cleared
  // without a rebuild, and 0x10 is left as it is.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    CRegSettings::SetConfigChangScheduleOption(c.in);
    const int before = Count("** Schedule Mgr Schedule Policy Chang ");
    s.CheckSchedules();
    EXPECT_EQ(CRegSettings::GetConfigChangScheduleOption(), c.out);
    EXPECT_EQ(Count("** Schedule Mgr Schedule Policy Chang ") - before, c.rebuilt ? 1 : 0);
  }
  // The notice brings the new list in: a run due now, held while the run mode is set.
  WriteSchedule({Rec(0, 2, 1, true, 12, 0, {u"C:\\Data"})});
  // The run mode holds back the start but not the notice: the check still reads the new list,
  // whose run is due, and leaves the last date empty. After the mode is back at 0 the next check
  // starts that same run.
  CRegSettings::SetDword(u"ConfigRunModeType", 1);
  CRegSettings::SetConfigChangScheduleOption(2);
  s.CheckSchedules();
  ASSERT_EQ(s.RunList().size(), 1u);
  EXPECT_EQ(Show(s.RunList()[0].nextRun), "2026-09-14 12:00:00");
  EXPECT_TRUE(CRegSettings::GetLastScheduleDate_Detail().empty());
  CRegSettings::SetDword(u"ConfigRunModeType", 0);
  s.CheckSchedules();
  ASSERT_TRUE(ScanEnded());
  EXPECT_EQ(CRegSettings::GetLastScheduleDate_Detail(), u"20260914140000");
}

TEST_F(ScheduleScanTest, CarryOverAndLastDatesComeFromTheRegistry) {
  // Every day at 12:00, quick and detail; last runs four and two days ago.
  WriteSchedule({Rec(0, 1, 1, true, 12, 0), Rec(0, 2, 1, true, 12, 0, {u"C:\\Data"})});
  // The Normal date belongs to the quick scan. From the 10th its carried run is the 11th; the
  // detail scan, last run on the 12th, is carried to the 13th. Without carry-over either one falls
  // on today, and only when both do are they folded into one.
  CRegSettings::SetLastScheduleDate_Normal(u"20260910120005");
  CRegSettings::SetLastScheduleDate_Detail(u"20260912120005");
  struct Case {
    DWORD carryQuick, carryDetail;
    const char* detailRun;
    const char* quickRun;  // "" when folded into the detail run
  } cases[] = {
      {0, 0, "2026-09-14 12:00:00", ""},
      {1, 0, "2026-09-14 12:00:00", "2026-09-11 12:00:00"},
      {0, 1, "2026-09-13 12:00:00", "2026-09-14 12:00:00"},
      {1, 1, "2026-09-13 12:00:00", "2026-09-11 12:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.carryQuick << c.carryDetail);
    CRegSettings::SetDword(u"ConfigScheduleCarryOverQuick", c.carryQuick);
    CRegSettings::SetDword(u"ConfigScheduleCarryOverDetail", c.carryDetail);
    CScheduleScanServer& s = Server();
    const auto list = s.RunList();
    // The first character of quickRun serves as the test: it is zero for the empty text, which
    // stands for a folded run and a list of one.
    ASSERT_EQ(list.size(), *c.quickRun ? 2u : 1u);
    // The detail run leads the list even where the quick one is earlier, as with the 13th and the
    // 11th in the last case.
    EXPECT_EQ(list[0].type, 2);
    EXPECT_EQ(Show(list[0].nextRun), c.detailRun);
    EXPECT_EQ(list[0].alsoQuick, !*c.quickRun);
    if (*c.quickRun) {
      EXPECT_EQ(Show(list[1].nextRun), c.quickRun);
    }
    server_.reset();
  }
}

// The time part of a logged line's prefix, "HH:MM:SS".
std::string LoggedAt(const std::vector<std::string>& raw, const std::string& line) {
  // The time takes eight characters and one more stands between it and the separator, hence the
  // step back of 9: with the separator at 20 the time is read from 11 to 18. A carriage return
  // left by getline is removed first, or no text would match. The first matching line wins, and no
  // match gives an empty string.
  for (std::string l : raw) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    const size_t sep = l.find(" : ");
    if (sep != std::string::npos && l.substr(sep + 3) == line && sep >= 9) return l.substr(sep - 9, 8);
  }
  return {};
}

TEST_F(ScheduleScanTest, ThreadWaitsBeforeItsFirstCheckExceptInTheDebugRun) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    // The wait of the first pass moves the fake clock on to 14:08, so each pass starts again from
    // 14:00.
    clock_->SetNow(testsupport::Utc(2026, 9, 14, 14, 0, 0));
    // The test reads this log straight from disk, so it needs a fixed file name and the time
    // prefix that LoggedAt looks for.
    LogFileSettings ls;
    ls.path = u"C:\\Prog\\ApLog\\Timed.dat";
    ls.daily = false;
    ls.invert = false;
    ls.flags = CLogFile::FLAG_TIME;
    fs::remove(HostC("Prog/ApLog/Timed.dat"));
    ASSERT_TRUE(CLogFile::GetInstance()->Open(ls));
    // This must be set before Server(true), which starts the thread that acts on it.
    g_bDebugRun = debug ? 1 : 0;
    CScheduleScanServer& s = Server(true);
    std::vector<std::string> raw;
    // Each poll reads the whole file afresh. No schedule was written, so the run list is logged as
    // empty, and that line ends the wait.
    auto read = [&] {
      raw.clear();
      std::ifstream in(HostC("Prog/ApLog/Timed.dat"));
      for (std::string l; std::getline(in, l);) raw.push_back(l);
      return !LoggedAt(raw, "Schedule None ").empty();  // the run list follows the start line
    };
    ASSERT_TRUE(WaitFor(read)) << (raw.empty() ? std::string("(empty)") : raw.front());
    EXPECT_EQ(LoggedAt(raw, "** Schedule Scan Server Thread Start "), debug ? "14:00:00" : "14:08:00");
    EXPECT_EQ(LoggedAt(raw, "Schedule None "), debug ? "14:00:00" : "14:08:00");
    s.Uninitialize();
    // The end line is written only as the thread stops, so the file is read once more; the
    // returned value is of no use here.
    read();
    EXPECT_FALSE(LoggedAt(raw, "** Schedule Scan Server Thread End ").empty());
    server_.reset();
  }
}

}  // namespace
