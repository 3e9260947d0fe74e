#pragma once
// A simulated clock for a stretch of a test, the real one back when the stretch ends,
// also when an assertion ended the test early. A stop counts its bounded joins on the
// clock: on a simulated one a 10 s bound passes in a fraction of a second and leaves
// the stopped threads running into what comes next, so every stop a fixture makes
// (and each one a test does not mean to outwait) runs on the real clock.
#include <memory>
#include <utility>

#include "platform/clock/Clock.h"

namespace testsupport {

class ScopedClock {
 public:
  ScopedClock() = default;
  explicit ScopedClock(std::shared_ptr<clk::Clock> clock) { Use(std::move(clock)); }
  ~ScopedClock() { Restore(); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

  void Use(std::shared_ptr<clk::Clock> clock) {
    clk::Set(std::move(clock));
    used_ = true;
  }
  // The real clock again; harmless when none was set.
  void Restore() {
    if (used_) clk::Set(nullptr);
    used_ = false;
  }

 private:
  bool used_ = false;
};

}  // namespace testsupport
