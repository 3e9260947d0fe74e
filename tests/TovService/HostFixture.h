#pragma once
// The service host's code run inside the test: the program stands at
// C:\Prog\TovService.exe of a fresh machine root and its daily log is open there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SigFile.h"
#include "common/LogFile.h"
#include "platform/module/Module.h"
#include "platform/registry/Registry.h"
#include "support/MachineRoot.h"

namespace hosttest {

class HostFixture : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    for (const char* d : {"Prog/ApLog", "Prog/Quarantine", "Prog/BD/Sig0"}) std::filesystem::create_directories(HostC(d));
    mod::SetModuleFileNameOverride(u"C:\\Prog\\TovService.exe");
    LogFileSettings s;
    s.path = u"C:\\Prog\\ApLog\\TovService.dat";
    s.daily = false;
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
  // The log's lines without their " : " prefix.
  std::vector<std::string> LogLines() {
    std::ifstream in(HostC("Prog/ApLog/TovService.dat"), std::ios::binary);
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(in, l)) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l.rfind(" : ", 0) == 0 ? l.substr(3) : l);
    }
    return lines;
  }
  bool Logged(const std::string& line) {
    for (const auto& l : LogLines())
      if (l == line) return true;
    return false;
  }
  void Put(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(HostC(rel)).parent_path());
    std::ofstream(HostC(rel), std::ios::binary) << content;
  }
  // What the service's start-up loads: the test engine beside the program, its
  // standard signatures in the first signature folder, and the configuration file.
  void InstallEngineAndConfig() {
    std::filesystem::copy_file(TOV_BINARY_DIR "/tools/TovScan/TovScan.dll", HostC("Prog/TovScan.dll"));
    Put("Prog/TovConfig.dat", std::string("\xFF\xFE\xFF\x05" "6\0.\0" "0\0" "0\0" "0\0" "\0\0", 16));
    Put("Prog/BD/Sig0/TovScan.sig", tovscan::FormatSigFile(tovscan::StandardSignatures()));
  }
};

}  // namespace hosttest
