#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/TimerProcess.h"
#include "platform/clock/Clock.h"

namespace {

// 2026-03-10 23:58:30 UTC (tests run with TZ=UTC).
constexpr int64_t kStart = 1773187110;

struct Fire {
  int id;
  int64_t at;  // clock seconds
};

class RecordingTimer : public CTimerProcess {
 public:
  ~RecordingTimer() override { Stop(); }
  // Stop's bound; the default is long enough for any pass a loaded machine delays.
  void SetStopWait(uint32_t ms) { m_nStopWaitMs = ms; }
  void OnTimer(int id) override {
    {
      std::lock_guard<std::mutex> g(m);
      fires.push_back({id, clk::Now()});
      cv.notify_all();
    }
    if (auto h = hook) h(id);
  }
  bool WaitFor(std::function<bool()> pred, int ms = 60000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), pred);
  }
  std::vector<int64_t> TimesOf(int id) {
    std::lock_guard<std::mutex> g(m);
    std::vector<int64_t> r;
    for (const auto& f : fires)
      if (f.id == id) r.push_back(f.at);
    return r;
  }
  size_t CountOf(int id) { return TimesOf(id).size(); }

  std::function<void(int)> hook;
  std::mutex m;
  std::condition_variable cv;
  std::vector<Fire> fires;
};

class TimerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<clk::FakeClock>(kStart);
    clk::Set(clock_);
  }
  void TearDown() override { clk::Set(nullptr); }
  std::shared_ptr<clk::FakeClock> clock_;
};

TEST_F(TimerProcessTest, RegistrationRules) {
  RecordingTimer t;
  EXPECT_TRUE(t.AddIntervalTimer(1, 5));
  EXPECT_FALSE(t.AddIntervalTimer(1, 7));
  EXPECT_FALSE(t.AddDailyTimer(1));
  EXPECT_TRUE(t.AddDailyTimer(2));
  EXPECT_FALSE(t.AddIntervalTimer(3, 0));  // would spin (and divide by zero)
  EXPECT_FALSE(t.AddIntervalTimer(3, -1));
  EXPECT_TRUE(t.RemoveTimer(1));
  EXPECT_FALSE(t.RemoveTimer(1));
  EXPECT_TRUE(t.AddIntervalTimer(1, 7));
}

TEST_F(TimerProcessTest, IntervalTimersFireAfterPeriodMinusOneThenEveryPeriod) {
  RecordingTimer t;
  ASSERT_TRUE(t.AddIntervalTimer(1, 1));
  ASSERT_TRUE(t.AddIntervalTimer(5, 5));
  ASSERT_TRUE(t.AddIntervalTimer(7, 5));  // same tick as 5: fires after it, in list order
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.WaitFor([&] {
    size_t n = 0;
    for (const auto& f : t.fires) n += f.id == 5;
    return n >= 3;
  }));
  t.Stop();
  EXPECT_EQ(t.TimesOf(5).at(0), kStart + 4);
  EXPECT_EQ(t.TimesOf(5).at(1), kStart + 9);
  EXPECT_EQ(t.TimesOf(5).at(2), kStart + 14);
  const auto ones = t.TimesOf(1);
  EXPECT_EQ(ones.at(0), kStart);  // period 1: the very first pass
  for (size_t i = 1; i < ones.size(); ++i) EXPECT_EQ(ones[i] - ones[i - 1], 1);
  std::lock_guard<std::mutex> g(t.m);
  for (size_t i = 0; i + 1 < t.fires.size(); ++i)
    if (t.fires[i].id == 5) {
      EXPECT_EQ(t.fires[i + 1].id, 7);
    }
}

TEST_F(TimerProcessTest, DailyTimerFiresOnceADayShortlyAfterMidnight) {
  RecordingTimer t;
  ASSERT_TRUE(t.AddDailyTimer(2));
  ASSERT_TRUE(t.Start());
  // Due since 00:00 today: the first look, a minute after start, fires it;
  // the next fires at the first look after midnight.
  ASSERT_TRUE(t.WaitFor([&] {
    size_t n = 0;
    for (const auto& f : t.fires) n += f.id == 2;
    return n >= 2;
  }));
  auto times = t.TimesOf(2);
  EXPECT_EQ(times[0], kStart + 59);         // 23:59:29
  EXPECT_EQ(times[1], kStart + 119);        // 00:00:29 the next day
  // The rest of the day passes without another firing; the next comes after the next midnight.
  clock_->SetNow(kStart + 90 + 86400 - 60);  // 23:59:00 on the next day
  ASSERT_TRUE(t.WaitFor([&] {
    size_t n = 0;
    for (const auto& f : t.fires) n += f.id == 2;
    return n >= 3;
  }));
  times = t.TimesOf(2);
  EXPECT_GE(times[2], kStart + 90 + 86400);       // after midnight
  EXPECT_LT(times[2], kStart + 90 + 86400 + 61);  // within a minute of it
  // And nothing more for a while.
  const int64_t until = clk::Now() + 600;
  while (clk::Now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  t.Stop();
  EXPECT_EQ(t.CountOf(2), 3u);
}

TEST_F(TimerProcessTest, TimerRemovedFromItsOwnCallbackNeverFiresAgain) {
  RecordingTimer t;
  ASSERT_TRUE(t.AddIntervalTimer(1, 1));
  ASSERT_TRUE(t.AddIntervalTimer(2, 2));
  ASSERT_TRUE(t.AddIntervalTimer(3, 1));
  t.hook = [&](int id) {
    if (id == 1) {
      EXPECT_TRUE(t.RemoveTimer(1));
    }
  };
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.WaitFor([&] {
    size_t n = 0;
    for (const auto& f : t.fires) n += f.id == 2;
    return n >= 3;
  }));
  t.Stop();
  EXPECT_EQ(t.CountOf(1), 1u);
  // The timer after the removed one keeps its turn in the same pass and every later one.
  EXPECT_GE(t.CountOf(3), 5u);  // ticks 0 to 4 at least
  EXPECT_EQ(t.TimesOf(3).at(0), kStart);
}

TEST_F(TimerProcessTest, StopReturnsWithOnTimerBlockedAndNothingFiresAfter) {
  RecordingTimer t;
  t.SetStopWait(300);  // the callback is held: the bound surely passes
  ASSERT_TRUE(t.AddIntervalTimer(1, 1));
  auto entered = std::make_shared<thr::Event>(true, false);
  auto release = std::make_shared<thr::Event>(true, false);
  auto returned = std::make_shared<thr::Event>(true, false);
  t.hook = [entered, release, returned](int) {
    if (entered->IsSet()) return;
    entered->Set();
    release->Wait(120000);
    returned->Set();
  };
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(entered->Wait(60000));
  t.Stop();  // gives up after its bound
  EXPECT_FALSE(returned->IsSet());
  release->Set();
  ASSERT_TRUE(returned->Wait(60000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(t.CountOf(1), 1u);
}

}  // namespace
