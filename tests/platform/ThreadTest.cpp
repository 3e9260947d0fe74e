/*
 * Checks that a thread runs its function once or not at all, depending on Resume, Join and
 * destruction, and how events wake waits.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/thread/Thread.h"

namespace {

TEST(Thread, SuspendedThreadRunsOnlyAfterResume) {
  std::atomic<int> runs{0};
  thr::WorkerThread t;
  ASSERT_TRUE(t.Create([&] { ++runs; }, true));
  // A join that times out on a suspended thread leaves it usable: Resume and a second Join still
  // work.
  EXPECT_FALSE(t.Join(50));
  EXPECT_EQ(runs.load(), 0);
  t.Resume();
  EXPECT_TRUE(t.Join(60000));
  EXPECT_EQ(runs.load(), 1);
}

TEST(Thread, NeverResumedThreadEndsOnJoinWithoutRunning) {
  std::atomic<int> runs{0};
  {
    thr::WorkerThread t;
    ASSERT_TRUE(t.Create([&] { ++runs; }, true));
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST(Thread, TimedJoinDetachesABlockedThreadSafely) {
  auto release = std::make_shared<thr::Event>(true, false);
  thr::WorkerThread t;
  // Capturing a reference instead could leave the thread waiting on a destroyed event once the
  // test returns.
  ASSERT_TRUE(t.Create([release] { release->Wait(); }));
  EXPECT_FALSE(t.Join(20));
  release->Set();  // the detached thread still owns what it uses
}

TEST(Event, AutoResetWakesOneWaitPerSet) {
  thr::Event e(false, false);
  EXPECT_FALSE(e.Wait(0));
  e.Set();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
  thr::Event m(true, true);
  EXPECT_TRUE(m.Wait(0));
  EXPECT_TRUE(m.Wait(0));
}

}  // namespace
