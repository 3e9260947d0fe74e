#pragma once
// A fresh machine root per test: a temporary folder set as TOV_MACHINE_ROOT,
// with the C: drive folder made, removed afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/machine/Machine.h"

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
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    ::unsetenv("TOV_MACHINE_ROOT");
  }
  // Host path of a file under the C: drive folder.
  std::string HostC(const std::string& rel) const { return root_ + "/C/" + rel; }
  std::string root_;
};

}  // namespace testsupport
