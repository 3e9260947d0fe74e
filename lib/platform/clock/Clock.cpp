#include "platform/clock/Clock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace clk {
namespace {

class SystemClock : public Clock {
 public:
  int64_t Now() override {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  uint64_t TickMs() override {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

std::mutex g_lock;
std::shared_ptr<Clock>& g_clock = *new std::shared_ptr<Clock>;  // never destroyed: read during exit()

}  // namespace

Clock& Get() {
  static SystemClock* sys = new SystemClock;  // never destroyed: detached threads wait on it during exit()
  std::lock_guard<std::mutex> g(g_lock);
  // The installed clock outlives callers: Set keeps every clock it replaces.
  return g_clock ? *g_clock : static_cast<Clock&>(*sys);
}

void Set(std::shared_ptr<Clock> c) {
  // A clock once installed is never freed: a thread left running after its bounded wait
  // may still be inside the answer Get() gave it when the next clock goes in.
  static auto* replaced = new std::vector<std::shared_ptr<Clock>>;  // never destroyed
  std::lock_guard<std::mutex> g(g_lock);
  if (g_clock) replaced->push_back(std::move(g_clock));
  g_clock = std::move(c);
}

struct FakeClock::State {
  std::mutex lock;
  int64_t startSeconds = 0;
  uint64_t elapsedMs = 0;
};

FakeClock::FakeClock(int64_t startSeconds) : m_state(std::make_shared<State>()) { m_state->startSeconds = startSeconds; }

int64_t FakeClock::Now() {
  std::lock_guard<std::mutex> g(m_state->lock);
  return m_state->startSeconds + static_cast<int64_t>(m_state->elapsedMs / 1000);
}

uint64_t FakeClock::TickMs() {
  std::lock_guard<std::mutex> g(m_state->lock);
  return 1000000 + m_state->elapsedMs;
}

void FakeClock::SleepMs(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  Advance(ms);
}

bool FakeClock::Wait(thr::Event& stop, uint32_t ms) {
  if (stop.IsSet()) return true;
  SleepMs(ms);
  return stop.IsSet();
}

void FakeClock::Advance(uint64_t ms) {
  std::lock_guard<std::mutex> g(m_state->lock);
  m_state->elapsedMs += ms;
}

void FakeClock::SetNow(int64_t seconds) {
  std::lock_guard<std::mutex> g(m_state->lock);
  m_state->startSeconds = seconds - static_cast<int64_t>(m_state->elapsedMs / 1000);
}

}  // namespace clk
