#pragma once
// Test equipment of the test engine: a scan or quarantine that can be held. An object
// whose bytes start with "TOVSCAN-HOLD <name>\n" makes the scan (or the quarantine or
// restore of the file, or the load of a signature file) stop there, announce itself with
// the file "<machine root>/tovscan-hold/<name>.held" and wait until a test makes
// "<name>.release" beside it (or the scanner is aborted, or two minutes passed). The
// scan then goes on with the object's bytes as usual, so a held file that carries a
// signature is still detected. The engine and the tests, in this process or another,
// meet through these two files.
#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/machine/Machine.h"

namespace tovscan {

constexpr const char* kHoldPrefix = "TOVSCAN-HOLD ";
constexpr std::chrono::seconds kHoldBound{120};

inline std::string HoldFolder() { return machine::RootPath("tovscan-hold"); }
inline std::string HoldFile(const std::string& name, const char* suffix) {
  return HoldFolder() + "/" + name + suffix;
}

// The first bytes of a file whose scan is held under the name.
inline std::string HoldMarker(const std::string& name) { return kHoldPrefix + name + "\n"; }

// The name a content asks to be held under; "" when it asks for no hold.
inline std::string HoldNameOf(const std::string& content) {
  const std::string prefix = kHoldPrefix;
  if (content.compare(0, prefix.size(), prefix) != 0) return {};
  const size_t end = content.find('\n', prefix.size());
  if (end == std::string::npos || end == prefix.size() || end - prefix.size() > 64) return {};
  const std::string name = content.substr(prefix.size(), end - prefix.size());
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return {};
  return name;
}

// The engine's side: blocks while the content asks to be held.
inline void HoldWhileAsked(const std::string& content, const std::atomic<bool>& abort) {
  const std::string name = HoldNameOf(content);
  if (name.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(HoldFolder(), ec);
  std::ofstream(HoldFile(name, ".held")).put('1');
  const auto until = std::chrono::steady_clock::now() + kHoldBound;
  while (!abort && !std::filesystem::exists(HoldFile(name, ".release"), ec) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::filesystem::remove(HoldFile(name, ".held"), ec);
}

// Tests: whether a scan is held under the name now; lets it go on.
inline bool IsHeld(const std::string& name) { return std::filesystem::exists(HoldFile(name, ".held")); }
inline void ReleaseHold(const std::string& name) {
  std::filesystem::create_directories(HoldFolder());
  std::ofstream(HoldFile(name, ".release")).put('1');
}

// Test equipment for kill tests: while "<machine root>/tovscan-hold/kill-steps" holds a
// number, every step counts it down (the test engine's quarantine and restore steps,
// and each step a test hooks into the service), and the process that brings it to
// zero kills itself there, as a power button would. Without the file a step is free.
inline std::string KillStepsFile() { return HoldFile("kill-steps", ""); }
inline void KillStep() {
  long left = 0;
  {
    std::ifstream in(KillStepsFile());
    if (!(in >> left)) return;
  }
  if (--left <= 0) {
    std::error_code ec;
    std::filesystem::remove(KillStepsFile(), ec);
    ::raise(SIGKILL);
  }
  std::ofstream(KillStepsFile(), std::ios::trunc) << left;
}
// Tests: counts steps from now and kills at the n-th (a large n only counts them).
inline void KillAtStep(long n) {
  std::filesystem::create_directories(HoldFolder());
  std::ofstream(KillStepsFile(), std::ios::trunc) << n;
}
// Tests: how many steps are left before the kill; -1 when none is counted.
inline long KillStepsLeft() {
  long left = -1;
  std::ifstream in(KillStepsFile());
  if (!(in >> left)) return -1;
  return left;
}

}  // namespace tovscan
