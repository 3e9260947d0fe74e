// The driver-less watcher end to end: the real TovService in the mode without the
// minifilter notices a file written on the machine's drive and reports it.
#include <gtest/gtest.h>

#include <algorithm>

#include "HostRig.h"
#include "SigFile.h"
#include "common/RegSettings.h"

namespace {

using hostrig::HostRig;
namespace fs = std::filesystem;

class RealTimeAppE2E : public HostRig {
 protected:
  void SetUp() override {
    HostRig::SetUp();
    fs::create_directories(HostC("Data"));
    // Watching on, driver-less.
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x3));
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectCategory", 0xFFFFFFFF));
  }
  void TearDown() override {
    StopService();
    HostRig::TearDown();
  }
};

TEST_F(RealTimeAppE2E, WrittenEicarFileIsDetected) {
  ASSERT_TRUE(RegisterService());
  ASSERT_TRUE(StartRegisteredService());
  ASSERT_TRUE(WaitServiceState(svc::SERVICE_RUNNING));
  ASSERT_TRUE(WaitForLogLine("** COnAccessApp::Watch() start "));
  ASSERT_TRUE(WaitForLogLine("Start real time App "));
  ASSERT_TRUE(WaitForLogLine("** CWatchDriveApp::ScanThread() start "));
  std::ofstream(HostC("Data/eicar.com"), std::ios::binary) << tovscan::EicarTestString();
  bool found = false;
  for (int i = 0; i < 1500 && !found; ++i) {
    const auto lines = LogLines();
    found = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("[Mal]     : 0000, (tm=", 0) == 0 && l.find("EICAR-Test-File") != std::string::npos;
    });
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(found);
}

}  // namespace
