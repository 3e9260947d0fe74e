#pragma once
// A fresh machine root per test: a temporary folder set as TOV_MACHINE_ROOT,
// with the C: drive folder made, removed afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/Machine.h"
#include "platform/process/Process.h"

namespace testsupport {

class MachineRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovroot.XXXXXX";
    char* d = ::mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    root_ = d;
    ::setenv("TOV_MACHINE_ROOT", root_.c_str(), 1);
    std::filesystem::create_directories(root_ + "/C");
  }
  void TearDown() override {
    EndMachineProcesses();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    // Never unset: threads that outlived the test still look the root up, and taking a
    // name out moves the environment under their getenv. Left naming the removed root,
    // a late write finds nothing there rather than the file system's own root.
  }
  // Host path of a file under the C: drive folder.
  std::string HostC(const std::string& rel) const { return root_ + "/C/" + rel; }
  // The bytes of a file under C: ("" when it cannot be read).
  std::string ReadC(const std::string& rel) const {
    std::ifstream in(HostC(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Writes the file under C: until the file system holding it is full.
  void FillUpWith(const std::string& rel) const {
    std::ofstream f(HostC(rel), std::ios::binary);
    const std::string block(4096, 'f');
    while (f.write(block.data(), block.size()) && f.flush()) {
    }
  }
  std::string root_;

 private:
  // Whatever a test started on this machine (a service, a driver simulator the service
  // manager started, a peer) ends with the test, also when the test failed before its
  // own clean-up; a process outliving its machine root would run on with nothing under it.
  static void EndMachineProcesses() {
    const auto others = [] {
      std::vector<DWORD> ids;
      for (DWORD pid : proc::EnumProcessIds())
        if (pid != proc::CurrentProcessId() && std::filesystem::exists("/proc/" + std::to_string(pid) + "/exe"))
          ids.push_back(pid);
      return ids;
    };
    // Again until none is left: one being ended may have been starting another.
    for (int i = 0; i < 500; ++i) {
      const std::vector<DWORD> left = others();
      if (left.empty()) break;
      for (DWORD pid : left) ::kill(static_cast<pid_t>(pid), SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

}  // namespace testsupport
