#pragma once
// The update service's code run inside the test: the program stands at
// C:\Prog\TovUpdateService.exe of a fresh machine root, its plain log open there.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "platform/module/Module.h"
#include "platform/registry/Registry.h"
#include "support/MachineRoot.h"
#include "support/PlainLog.h"
#include "support/Wait.h"

namespace updtest {

// Waits, within the tests' bound, for a condition another thread makes true.
template <typename F>
bool Eventually(F f) {
  return testsupport::WaitUntil(f);
}

class UpdateHostFixture : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    for (const char* d : {"Prog/Temp", "Prog/Log", "Prog/BD/Sig0"}) std::filesystem::create_directories(HostC(d));
    mod::SetModuleFileNameOverride(u"C:\\Prog\\TovUpdateService.exe");
    CRegSettings::CreateInstance();
    OpenLog();
  }
  // The service's log, C:\Prog\Log\TovUpdateService.dat, in plain text with no prefix.
  void OpenLog() {
    LogFileSettings s;
    s.path = u"C:\\Prog\\Log\\TovUpdateService.dat";
    s.invert = false;
    s.flags = 0;
    ASSERT_TRUE(CLogFile::GetInstance()->Open(s));
  }
  void TearDown() override {
    CLogFile::GetInstance()->Close();
    mod::SetModuleFileNameOverride(u"");
    reg::ResetForTests();
    MachineRootTest::TearDown();
  }
  std::string Log() { return testsupport::ReadPlainLog(HostC("Prog/Log/TovUpdateService.dat")); }
};

}  // namespace updtest
