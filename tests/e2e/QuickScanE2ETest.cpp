// The quick scan end to end: the real TovService in "DEBUG_NORT" and the agent's
// scan-pipe client; a file in the Windows folder and one a Run value starts are found,
// a file below the Windows folder is not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "HostRig.h"
#include "OndemandClient.h"
#include "SigFile.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "platform/console/ConsoleCtrl.h"

namespace {

using hostrig::HostRig;
using hostrig::kProg;
using tovagent::OndemandClient;
namespace fs = std::filesystem;

// Each test gets its own service process and agent client; started_ tells the teardown whether
// there is a process to stop.
class QuickScanE2E : public HostRig {
 protected:
  void SetUp() override {
    HostRig::SetUp();
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectCategory", 0xFFFFFFFF));
  }
  void TearDown() override {
    agent_.Disconnect();
    // A test that fails before the start leaves service_ without a process, so there is nothing to
    // signal or wait for.
    if (started_) {
      con::GenerateConsoleCtrlEvent(con::CTRL_C_EVENT, service_.Id());
      EXPECT_EQ(service_.Wait(60000), win::WAIT_OBJECT_0);
    }
    HostRig::TearDown();
  }
  // Takes a path relative to drive C, creating parent folders as needed; the temporary stream
  // closes at the end of its statement, so the content is written before the service starts.
  void PutFile(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(HostC(rel)).parent_path());
    std::ofstream(HostC(rel), std::ios::binary) << content;
  }

  proc::Process service_;
  bool started_ = false;
  OndemandClient agent_;
};

TEST_F(QuickScanE2E, FindsTheWindowsFolderAndARunValuesProgram) {
  const std::string eicar = tovscan::EicarTestString();
  PutFile("Windows/w.com", eicar);
  PutFile("Windows/Sub/deep.com", eicar);
  PutFile("Apps/r.exe", eicar);
  // The value carries an argument, so r.exe is found only if "/quiet" is split from the program
  // path.
  ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                        u"Starter", u"C:\\Apps\\r.exe /quiet"));
  ASSERT_TRUE(StartConsole(u"/debug_nort", service_));
  started_ = true;
  ASSERT_TRUE(WaitForLogLine("** Initialize OndemandScanServer OK "));

  ASSERT_TRUE(agent_.Open());
  const CString param = kProg + u"ScanParam.dat";
  ASSERT_TRUE(OndemandClient::WriteScanParam(param, 1, 0, {}));
  ASSERT_TRUE(agent_.StartScan(param));
  ASSERT_TRUE(agent_.WaitEnd(120000));
  // A set ignores the order of detections and repeated reports of one path, while the exact
  // comparison still fails if deep.com, with the same content, turns up.
  std::set<CString> found;
  for (const auto& d : agent_.Detections()) found.insert(d.path);
  EXPECT_EQ(found, (std::set<CString>{u"C:\\Windows\\w.com", u"C:\\Apps\\r.exe"}));
  const auto infos = agent_.ScanInfos();
  // Stops the test here, since back() on an empty container is undefined.
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back().status, 3);
  ASSERT_TRUE(WaitForLogLine("** Scan End (Thread) "));
  EXPECT_FALSE(CRegSettings::GetLastScanDate_Normal_End().empty());
}

}  // namespace
