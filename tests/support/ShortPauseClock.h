#pragma once
// A clock for tests that keeps every bound and lets the pauses pass at once.
//
// Waits of more than a second are bounds on something expected to happen (a join, an
// answer), and waits of under half a second are the slices a bound is counted in
// (clkwait::Join's, a poll's): both stay real, so a loaded machine still gets its full
// time. Waits and sleeps of half a second to a second are pauses (the gap between a
// pipe's two directions, a retry's spacing): they last a few milliseconds of real time,
// and the clock moves on by the whole pause, so whatever counts the time sees it pass.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/clock/Clock.h"

namespace testsupport {

class ShortPauseClock : public clk::Clock {
 public:
  static constexpr uint32_t kShortestPauseMs = 500;
  static constexpr uint32_t kLongestPauseMs = 1000;
  static constexpr uint32_t kRealPauseMs = 2;

  int64_t Now() override {
    const auto real = std::chrono::system_clock::now().time_since_epoch() + std::chrono::milliseconds(skipped_.load());
    return std::chrono::duration_cast<std::chrono::seconds>(real).count();
  }
  uint64_t TickMs() override {
    const auto real = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(real).count()) +
           skipped_.load();
  }
  void SleepMs(uint32_t ms) override {
    if (!IsPause(ms)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return;
    }
    const uint32_t real = kRealPauseMs;
    std::this_thread::sleep_for(std::chrono::milliseconds(real));
    skipped_ += ms - real;
  }
  bool Wait(thr::Event& stop, uint32_t ms) override {
    if (!IsPause(ms)) return stop.Wait(ms);
    const uint32_t real = kRealPauseMs;
    if (stop.Wait(real)) return true;
    skipped_ += ms - real;
    return stop.IsSet();
  }

 private:
  static bool IsPause(uint32_t ms) { return ms >= kShortestPauseMs && ms <= kLongestPauseMs; }
  std::atomic<uint64_t> skipped_{0};
};

}  // namespace testsupport
