#pragma once
// A fork copies a lock that another thread holds at that moment, the sanitizer's
// allocator's included, and the child would wait on it for ever: the kill tests fork
// only once every other thread of the test (servers' pipe and socket threads) sleeps
// in a call of its own.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

inline pid_t QuietFork() {
  const std::string self = std::to_string(::gettid());
  const auto allAsleep = [&] {
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      if (t.path().filename() == self) continue;
      std::ifstream in(t.path() / "stat");
      std::string line;
      std::getline(in, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') return false;
    }
    return true;
  };
  int quiet = 0;
  for (int i = 0; i < 5000 && quiet < 3; ++i) {
    quiet = allAsleep() ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::fork();
}

}  // namespace testsupport
