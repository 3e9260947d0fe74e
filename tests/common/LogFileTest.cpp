#include "common/LogFile.h"

#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "platform/clock/Clock.h"
#include "support/MachineRoot.h"
#include "support/TimeUtil.h"

namespace {

using testsupport::Utc;

std::string ReadBytes(const std::string& host) {
  std::ifstream f(host, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Complements the file back into UTF-16 text.
std::u16string Uncomplement(const std::string& bytes) {
  std::u16string r;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const uint16_t u = static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    r.push_back(static_cast<char16_t>(static_cast<uint16_t>(~u)));
  }
  return r;
}

std::string Complement(const std::u16string& s) {
  std::string r;
  for (char16_t c : s) {
    const uint16_t u = static_cast<uint16_t>(~static_cast<uint16_t>(c));
    r.push_back(static_cast<char>(u & 0xFF));
    r.push_back(static_cast<char>(u >> 8));
  }
  return r;
}

std::u16string Tid() { return Format(u"[%08u]", thr::CurrentThreadId()); }

class LogFileTest : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    std::filesystem::create_directories(HostC("Prog/ApLog"));
    clock_ = std::make_shared<clk::FakeClock>(Utc(2024, 5, 6, 7, 8, 9));
    clk::Set(clock_);
  }
  void TearDown() override {
    clk::Set(nullptr);
    MachineRootTest::TearDown();
  }
  LogFileSettings Settings(bool daily = true, bool invert = true, uint32_t flags = 15) {
    LogFileSettings s;
    s.path = u"C:\\Prog\\ApLog\\TovService.dat";
    s.daily = daily;
    s.level = 0;
    s.flags = flags;
    s.invert = invert;
    return s;
  }
  std::string Day(const std::string& date) { return ReadBytes(HostC("Prog/ApLog/" + date + "_TovService.dat")); }
  std::shared_ptr<clk::FakeClock> clock_;
};

TEST_F(LogFileTest, ComplementedLineIsByteExact) {
  CLogFile log;
  ASSERT_TRUE(log.Open(Settings()));
  EXPECT_EQ(log.CurrentFilePath(), u"C:\\Prog\\ApLog\\2024-05-06_TovService.dat");
  log.Write(u"scan %s %d", u"C:\\x", 5);
  const std::u16string expected = u"2024-05-06 07:08:09 " + Tid() + u" : scan C:\\x 5\r\n";
  EXPECT_EQ(Day("2024-05-06"), Complement(expected));
  EXPECT_EQ(Uncomplement(Day("2024-05-06")), expected);
}

TEST_F(LogFileTest, LineEndRulesInBothModes) {
  struct Case {
    bool invert;
    std::u16string text;
    std::u16string lineBody;  // after " : ", in the file's own text
  };
  const Case cases[] = {
      {true, u"abc", u"abc\r\n"},
      {true, u"abc\n", u"abc\r\n"},        // the same bytes as without the line end
      {true, u"a\nb", u"a\nb\r\n"},        // only the last character decides
      {true, u"", u"\r\n"},
      {false, u"abc", u"abc\r\n"},
      {false, u"abc\n", u"abc\r\n"},
      {false, u"a\nb", u"a\r\nb\r\n"},     // plain text: every LF becomes CR LF
      {false, u"", u"\r\n"},
      {false, u"gr\u00FC\u00DF", u"gr\u00FC\u00DF\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.text));
    std::filesystem::remove(HostC("Prog/ApLog/2024-05-06_TovService.dat"));
    CLogFile log;
    ASSERT_TRUE(log.Open(Settings(true, c.invert)));
    log.WriteV(c.text, nullptr, 0);  // the line's own text, as a format without arguments
    const std::u16string expected = u"2024-05-06 07:08:09 " + Tid() + u" : " + c.lineBody;
    if (c.invert)
      EXPECT_EQ(Day("2024-05-06"), Complement(expected));
    else
      EXPECT_EQ(Day("2024-05-06"), text::ToAnsi(expected));
  }
}

// Arguments are text from outside (a path a peer sent, a host name): none of their
// control characters reaches the file, so none can end the line early or start a
// forged one. Each is written as its private-use stand-in; the format's own line
// ends stay.
TEST_F(LogFileTest, ControlCharactersOfArgumentsAreWrittenAsStandIns) {
  struct Case {
    const char* what;
    bool invert;
    std::function<void(CLogFile&)> write;
    std::u16string lineBody;  // after " : ", in the file's own text
  };
  const Case cases[] = {
      {"newline in a wide argument", true,
       [](CLogFile& l) { l.Write(u"  Treat Mal %s \n", u"C:\\a\n2024-01-01 00:00:00 [00000001] : forged"); },
       u"  Treat Mal C:\\a\uF00A2024-01-01 00:00:00 [00000001] : forged \r\n"},
      {"CR LF in a narrow argument", true, [](CLogFile& l) { l.Write(u"%S|%hs", "x\r\ny", std::string("\x1b[2J")); },
       u"x\uF00D\uF00Ay|\uF01B[2J\r\n"},
      {"a last argument may end the line", true, [](CLogFile& l) { l.Write(u"%s", u"abc\n"); }, u"abc\r\n"},
      {"a newline inside the last argument stays a stand-in", true,
       [](CLogFile& l) { l.Write(u"%s: %s", u"a", u"b\nforged\n"); }, u"a: b\uF00Aforged\r\n"},
      {"an argument's newline before more text is no line end", true, [](CLogFile& l) { l.Write(u"%s.", u"abc\n"); },
       u"abc\uF00A.\r\n"},
      {"tab, DEL and C1 controls", true, [](CLogFile& l) { l.Write(u"%s", u"a\tb\x7F\x85"); },
       u"a\uF009b\uF07F\uF085\r\n"},
      {"controls after non-ASCII in a narrow argument", true,
       [](CLogFile& l) { l.Write(u"%S.", "gr\xC3\xBC\n\xC2\x85"); }, u"gr\u00FC\uF00A\uF085.\r\n"},
      {"the format's own line ends stay", true, [](CLogFile& l) { l.Write(u"%s\n%s\n", u"one", u"two"); },
       u"one\ntwo\r\n"},
      {"plain text and numbers untouched", true, [](CLogFile& l) { l.Write(u"%s %d %S", u"gr\u00FC\u00DF", 10, "n"); },
       u"gr\u00FC\u00DF 10 n\r\n"},
      {"plain mode", false, [](CLogFile& l) { l.Write(u"%s\n", u"a\r\nb"); }, u"a\uF00D\uF00Ab\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(HostC("Prog/ApLog/2024-05-06_TovService.dat"));
    CLogFile log;
    ASSERT_TRUE(log.Open(Settings(true, c.invert)));
    c.write(log);
    const std::u16string expected = u"2024-05-06 07:08:09 " + Tid() + u" : " + c.lineBody;
    if (c.invert)
      EXPECT_EQ(Day("2024-05-06"), Complement(expected));
    else
      EXPECT_EQ(Day("2024-05-06"), text::ToAnsi(expected));
  }
}

TEST_F(LogFileTest, PrefixFlags) {
  struct Case {
    uint32_t flags;
    std::u16string prefix;
  };
  const Case cases[] = {
      {0, u""},
      {1, u"2024-05-06 "},
      {2, u"07:08:09 "},
      {4, Tid()},
      {8, u""},  // other bits add nothing
      {15, u"2024-05-06 07:08:09 " + Tid()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    std::filesystem::remove(HostC("Prog/ApLog/2024-05-06_TovService.dat"));
    CLogFile log;
    ASSERT_TRUE(log.Open(Settings(true, false, c.flags)));
    log.Write(u"x");
    EXPECT_EQ(Day("2024-05-06"), text::ToAnsi(c.prefix + u" : x\r\n"));
  }
}

TEST_F(LogFileTest, RotatesAtMidnight) {
  clock_->SetNow(Utc(2024, 5, 6, 23, 59, 59));
  CLogFile log;
  ASSERT_TRUE(log.Open(Settings(true, false)));
  log.Write(u"before");
  clock_->SetNow(Utc(2024, 5, 7, 0, 0, 1));
  log.Write(u"after");
  EXPECT_EQ(Day("2024-05-06"), text::ToAnsi(u"2024-05-06 23:59:59 " + Tid() + u" : before\r\n"));
  EXPECT_EQ(Day("2024-05-07"), text::ToAnsi(u"2024-05-07 00:00:01 " + Tid() + u" : after\r\n"));
  EXPECT_EQ(log.CurrentFilePath(), u"C:\\Prog\\ApLog\\2024-05-07_TovService.dat");
}

TEST_F(LogFileTest, SameDayOfNextMonthStartsANewFile) {
  CLogFile log;
  ASSERT_TRUE(log.Open(Settings(true, false, 0)));
  log.Write(u"may");
  clock_->SetNow(Utc(2024, 6, 6, 7, 8, 9));
  log.Write(u"june");
  clock_->SetNow(Utc(2025, 6, 6, 7, 8, 9));
  log.Write(u"next year");
  EXPECT_EQ(Day("2024-05-06"), " : may\r\n");
  EXPECT_EQ(Day("2024-06-06"), " : june\r\n");
  EXPECT_EQ(Day("2025-06-06"), " : next year\r\n");
}

TEST_F(LogFileTest, SecondStartOnSameDayAppends) {
  {
    CLogFile log;
    ASSERT_TRUE(log.Open(Settings(true, false, 0)));
    log.Write(u"one");
  }
  CLogFile log;
  ASSERT_TRUE(log.Open(Settings(true, false, 0)));
  log.Write(u"two");
  EXPECT_EQ(Day("2024-05-06"), " : one\r\n : two\r\n");
}

TEST_F(LogFileTest, TwoWritersOfOneFileKeepEveryLine) {
  // A console run of a service writes beside the running service.
  CLogFile first, second;
  ASSERT_TRUE(first.Open(Settings(true, false, 0)));
  ASSERT_TRUE(second.Open(Settings(true, false, 0)));
  first.Write(u"a");
  second.Write(u"b");
  first.Write(u"c");
  EXPECT_EQ(Day("2024-05-06"), " : a\r\n : b\r\n : c\r\n");
}

TEST_F(LogFileTest, NotDailyUsesPathAsGiven) {
  CLogFile log;
  ASSERT_TRUE(log.Open(Settings(false, false, 0)));
  log.Write(u"x");
  clock_->SetNow(Utc(2024, 5, 8, 0, 0, 0));
  log.Write(u"y");
  EXPECT_EQ(ReadBytes(HostC("Prog/ApLog/TovService.dat")), " : x\r\n : y\r\n");

  LogFileSettings bare = Settings(true, false, 0);
  bare.path = u"TovService.dat";  // no folder part: used unchanged
  EXPECT_EQ(CLogFile::DailyFileName(bare, clk::Now()), u"TovService.dat");
}

TEST_F(LogFileTest, MissingFolderDropsLines) {
  std::filesystem::remove_all(HostC("Prog/ApLog"));
  CLogFile log;
  EXPECT_FALSE(log.Open(Settings()));
  log.Write(u"dropped %d", 1);
  EXPECT_FALSE(std::filesystem::exists(HostC("Prog/ApLog")));
  EXPECT_TRUE(log.CurrentFilePath().empty());
}

TEST_F(LogFileTest, NegativeLevelDropsLines) {
  LogFileSettings s = Settings(true, false, 0);
  s.level = -1;
  CLogFile log;
  ASSERT_TRUE(log.Open(s));
  log.Write(u"dropped");
  EXPECT_EQ(Day("2024-05-06"), "");
}

// After a reopen fails at the change of date, every thread's later lines are dropped
// safely: the open check is made under the writer's lock.
TEST_F(LogFileTest, FailedReopenDropsLinesFromAllThreads) {
  CLogFile log;
  ASSERT_TRUE(log.Open(Settings(true, false, 0)));
  log.Write(u"kept");
  std::filesystem::remove_all(HostC("Prog/ApLog"));
  clock_->SetNow(Utc(2024, 5, 7, 0, 0, 1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 50; ++i) log.Write(u"late %d %d", t, i);
    });
  for (auto& th : threads) th.join();
  EXPECT_TRUE(log.CurrentFilePath().empty());
  std::filesystem::create_directories(HostC("Prog/ApLog"));
  log.Write(u"still dropped");
  EXPECT_FALSE(std::filesystem::exists(HostC("Prog/ApLog/2024-05-07_TovService.dat")));
}

TEST_F(LogFileTest, ThreadLinesNeverInterleave) {
  CLogFile log;
  ASSERT_TRUE(log.Open(Settings()));
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  std::vector<uint32_t> ids(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ids[t] = thr::CurrentThreadId();
      for (int i = 0; i < kLines; ++i) log.Write(u"thread %d line %d %s", t, i, std::u16string(t * 7, u'z'));
    });
  for (auto& th : threads) th.join();

  std::set<std::u16string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      expected.insert(Format(u"2024-05-06 07:08:09 [%08u] : thread %d line %d %s\r\n", ids[t], t, i,
                             std::u16string(t * 7, u'z')));
  const std::u16string all = Uncomplement(Day("2024-05-06"));
  std::multiset<std::u16string> got;
  size_t start = 0;
  while (start < all.size()) {
    const size_t e = all.find(u"\r\n", start);
    ASSERT_NE(e, std::u16string::npos);
    got.insert(all.substr(start, e + 2 - start));
    start = e + 2;
  }
  EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(std::set<std::u16string>(got.begin(), got.end()), expected);
}

TEST_F(LogFileTest, PrintGoesToProcessLog) {
  CLogFile* log = CLogFile::GetInstance();
  ASSERT_EQ(log, CLogFile::GetInstance());
  CLogFile::Print(u"before open");  // dropped
  ASSERT_TRUE(log->Open(Settings(true, false, 0)));
  CLogFile::Print(u"%s=%ld %S", u"n", 42, "narrow");
  log->Close();
  EXPECT_EQ(Day("2024-05-06"), " : n=42 narrow\r\n");
}

}  // namespace

namespace {

// A source's lines are written while its budget lasts and only counted after; lines
// of other threads, and of this thread once the scope has ended, are not touched.
TEST_F(LogFileTest, BudgetedLinesStopAtTheBudgetAndAreCounted) {
  CLogFile log;
  ASSERT_TRUE(log.Open(Settings(false, false, 0)));
  LogBudget budget(3);
  {
    LogBudget::Scope scope(&budget);
    for (int i = 0; i < 10; ++i) log.Write(u"flood %d", i);
    std::thread other([&] { log.Write(u"other thread"); });
    other.join();
  }
  log.Write(u"after");
  EXPECT_EQ(budget.Dropped(), 7u);
  const std::string text = ReadBytes(HostC("Prog/ApLog/TovService.dat"));
  EXPECT_EQ(text, " : flood 0\r\n : flood 1\r\n : flood 2\r\n : other thread\r\n : after\r\n");
  {
    // A spent budget stays spent in a later scope.
    LogBudget::Scope scope(&budget);
    log.Write(u"again");
  }
  EXPECT_EQ(budget.Dropped(), 8u);
}

// Whether the source answers for itself is asked only once a line is written, and at
// most once a scope; an exempt source's lines take nothing from the budget.
TEST_F(LogFileTest, ABudgetAsksWhetherItsSourceIsExemptOnlyWhenALineIsWritten) {
  CLogFile log;
  ASSERT_TRUE(log.Open(Settings(false, false, 0)));
  for (const bool exempt : {false, true}) {
    SCOPED_TRACE(exempt ? "exempt" : "not exempt");
    LogBudget budget(1);
    int asked = 0;
    const auto ask = [&] {
      ++asked;
      return exempt;
    };
    { LogBudget::Scope silent(&budget, ask); }
    EXPECT_EQ(asked, 0);
    {
      LogBudget::Scope scope(&budget, ask);
      for (int i = 0; i < 3; ++i) log.Write(u"line %d", i);
    }
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(budget.Dropped(), exempt ? 0u : 2u);
  }
}

// A budget with a window is refilled once the window has passed on the service's
// clock; what it left out is then written as one count line, by the source's next
// line or by a report at its end, never twice.
TEST_F(LogFileTest, AWindowedBudgetFoldsWhatItLeftOutIntoOneCountLine) {
  // The count line of a report goes to the process's log.
  CLogFile& log = *CLogFile::GetInstance();
  ASSERT_TRUE(log.Open(Settings(false, false, 0)));
  const std::string file = HostC("Prog/ApLog/TovService.dat");
  const std::string left = " : Error!! : 3 log lines caused by the client were left out (uid=7) \r\n";
  for (const bool byReport : {false, true}) {
    SCOPED_TRACE(byReport ? "closed by a report" : "closed by the next line");
    std::filesystem::resize_file(file, 0);
    LogBudget budget(2, 1000, u"uid=7");
    {
      LogBudget::Scope scope(&budget);
      for (int i = 0; i < 5; ++i) log.Write(u"flood %d", i);
    }
    clock_->Advance(999);
    budget.ReportIfDue();  // the window has not passed: nothing yet
    EXPECT_EQ(ReadBytes(file), " : flood 0\r\n : flood 1\r\n");
    EXPECT_EQ(budget.Dropped(), 3u);
    clock_->Advance(1);
    std::filesystem::resize_file(file, 0);
    if (byReport) {
      budget.ReportIfDue();
    } else {
      LogBudget::Scope scope(&budget);
      log.Write(u"late");
    }
    budget.ReportIfDue();  // once only
    EXPECT_EQ(budget.Dropped(), 0u);
    EXPECT_EQ(ReadBytes(file), byReport ? left : left + " : late\r\n");
  }
  log.Close();
}

// A cap bounds one part of a source (a connection of an account) within the source's
// budget: what it leaves out is counted in the source's budget.
TEST_F(LogFileTest, ACappedScopeCountsWhatItLeavesOutInItsSourcesBudget) {
  CLogFile log;
  ASSERT_TRUE(log.Open(Settings(false, false, 0)));
  LogBudget account(3, 1000, u"uid=7");
  LogBudget connection(2);
  {
    LogBudget::Scope scope(&account, {}, &connection);
    for (int i = 0; i < 4; ++i) log.Write(u"chatty %d", i);
  }
  {
    LogBudget::Scope scope(&account);
    for (int i = 0; i < 3; ++i) log.Write(u"other %d", i);
  }
  EXPECT_EQ(ReadBytes(HostC("Prog/ApLog/TovService.dat")), " : chatty 0\r\n : chatty 1\r\n : other 0\r\n");
  EXPECT_EQ(account.Dropped(), 4u);
}

}  // namespace
