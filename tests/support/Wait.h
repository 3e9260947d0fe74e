#pragma once
// Waiting in tests: a test waits for the condition it needs, never for a pace. The bound
// is generous and only ends a wait that would otherwise succeed, so a loaded machine
// makes a test slower, never red.
#include <chrono>
#include <thread>

namespace testsupport {

// The bound of every wait for something that is expected to happen.
constexpr std::chrono::milliseconds kWaitBound{60000};

// Polls pred until it holds or the bound has passed; the result of its last look.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds bound = kWaitBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
