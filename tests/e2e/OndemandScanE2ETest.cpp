// On-demand scanning end to end: the real TovService in "DEBUG_NORT" (no real-time
// watch) and the agent's scan-pipe client scanning a planted tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "HostRig.h"
#include "OndemandClient.h"
#include "SigFile.h"
#include "common/RegSettings.h"
#include "platform/console/ConsoleCtrl.h"

namespace {

using hostrig::HostRig;
using hostrig::kProg;
using tovagent::OndemandClient;
namespace fs = std::filesystem;

class OndemandScanE2E : public HostRig {
 protected:
  void SetUp() override {
    HostRig::SetUp();
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectCategory", 0xFFFFFFFF));
    ASSERT_TRUE(StartConsole(u"/debug_nort", service_));
    ASSERT_TRUE(WaitForLogLine("** Initialize OndemandScanServer OK "));
  }
  void TearDown() override {
    agent_.Disconnect();
    con::GenerateConsoleCtrlEvent(con::CTRL_C_EVENT, service_.Id());
    EXPECT_EQ(service_.Wait(60000), win::WAIT_OBJECT_0);
    HostRig::TearDown();
  }
  void PutFile(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(HostC(rel)).parent_path());
    std::ofstream(HostC(rel), std::ios::binary) << content;
  }
  CString ParamPath() { return kProg + u"ScanParam.dat"; }

  proc::Process service_;
  OndemandClient agent_;
};

TEST_F(OndemandScanE2E, AgentScansAPlantedTree) {
  const std::string eicar = tovscan::EicarTestString();
  // About 1,000 clean files, three planted detections, a link to a folder holding
  // another (never entered) and a path too long to scan (counted only).
  for (int d = 0; d < 10; ++d)
    for (int f = 0; f < 100; ++f) PutFile("Tree/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "clean");
  for (int i = 0; i < 3; ++i) PutFile("Tree/d" + std::to_string(i) + "/bad" + std::to_string(i) + ".com", eicar);
  PutFile("Outside/linked.com", eicar);
  fs::create_directory_symlink(HostC("Outside"), HostC("Tree/link"));
  std::string deep = "Tree/deep";
  while (deep.size() < 280) deep += "/abcdefghijklmnopqrstuvwxyz";
  PutFile(deep + "/x.com", eicar);

  ASSERT_TRUE(agent_.Open());
  ASSERT_TRUE(OndemandClient::WriteScanParam(ParamPath(), 2, 0, {{true, false, u"C:\\Tree"}}));
  ASSERT_TRUE(agent_.StartScan(ParamPath()));
  ASSERT_TRUE(agent_.WaitEnd(120000));
  ASSERT_EQ(agent_.StartResults(), std::vector<int32_t>{0});
  const auto dets = agent_.Detections();
  ASSERT_EQ(dets.size(), 3u);
  for (const auto& d : dets) EXPECT_EQ(d.path.find(u"link"), CString::npos);
  const auto infos = agent_.ScanInfos();
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos.back().status, 3);
  EXPECT_EQ(infos.back().count, 1000 + 3 + 1);  // the deep file counted, not scanned
  int estimates = 0;
  for (const auto& i : infos) estimates += i.status == 5;
  EXPECT_EQ(estimates, 1);
  // The registry is written after the end message, before the thread's last line.
  ASSERT_TRUE(WaitForLogLine("** Scan End (Thread) "));
  EXPECT_EQ(CRegSettings::GetLastScanStatus(), 1u);
  EXPECT_FALSE(CRegSettings::GetLastScanDate_Detail_End().empty());

  // Quarantine one, exclude another, log the third: one batch, the file restored.
  ASSERT_TRUE(agent_.Treat(dets[0].no, 2));
  ASSERT_TRUE(agent_.Treat(dets[1].no, 4));
  ASSERT_TRUE(agent_.Treat(dets[2].no, 1));
  ASSERT_TRUE(agent_.WaitFor(
      [](const auto& all) {
        size_t n = 0;
        for (const auto& b : all) n += b.size() == 20 && b[0] == 17;
        return n == 3;
      },
      60000));
  ASSERT_EQ(agent_.TreatResults().size(), 3u);
  for (const auto& r : agent_.TreatResults()) EXPECT_EQ(r.result, 0);
  EXPECT_FALSE(fs::exists(HostC("Tree/d0/bad0.com")));
  std::vector<fs::path> aqi;
  for (const auto& e : fs::directory_iterator(HostProg("Quarantine")))
    if (e.path().extension() == ".aqi") aqi.push_back(e.path());
  ASSERT_EQ(aqi.size(), 1u);
  ASSERT_TRUE(agent_.Restore(kProg + u"Quarantine\\" + text::FromUtf8(aqi[0].filename().string()), false, true));
  ASSERT_TRUE(agent_.WaitFor(
      [&](const auto& all) {
        for (const auto& b : all)
          if (b.size() == 540 && b[0] == 21) return true;
        return false;
      },
      60000));
  EXPECT_EQ(agent_.RestoreResults()[0].result, 0);
  std::ifstream in(HostC("Tree/d0/bad0.com"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), eicar);
}

}  // namespace
