#pragma once
// A fresh machine root with TovService installed as it would be on Windows: the
// program folder holds TovService.exe, TovScan.dll, TovPatch.exe, TovConfig.dat and
// a signature file in the active slot; the registry holds the product key. The
// programs are the real build outputs, run as separate processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "SigFile.h"
#include "common/Registry.h"
#include "platform/machine/Machine.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "platform/text/Text.h"
#include "support/MachineRoot.h"

namespace hostrig {

namespace fs = std::filesystem;

inline const std::string kProgRel = "Program Files/Tovin/Vantrel";
inline const std::u16string kProg = u"C:\\Program Files\\Tovin\\Vantrel\\";
inline const std::u16string kProductKey = u"SOFTWARE\\Tovin\\Vantrel\\Palvern";

// The machine starts again (tools/TovMachine): the queued reboot operations run,
// then the automatic services start. Its report; its exit code in *code.
inline std::string BootMachine(int* code) {
  const std::string cmd = std::string(TOV_BINARY_DIR) + "/tools/TovMachine/TovMachine boot";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

class HostRig : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    for (const char* d : {"", "/ApLog", "/Quarantine", "/Log", "/BD/Sig0", "/BD/Sig1"})
      fs::create_directories(HostProg("") + d);
    Place(TOV_BINARY_DIR "/TovService", "TovService.exe");
    Place(TOV_BINARY_DIR "/TovUpdateService", "TovUpdateService.exe");
    Place(TOV_BINARY_DIR "/tools/TovScan/TovScan.dll", "TovScan.dll");
    Place(TOV_BINARY_DIR "/tools/TovPatch/TovPatch.exe", "TovPatch.exe");
    Place(TOV_BINARY_DIR "/tools/Texlan/Texlan0.dll", "Texlan0.dll");
    Place(TOV_BINARY_DIR "/tools/Texlan/Texlan1.dll", "Texlan1.dll");
    WriteConfig();
    WriteSig(0, false);
    // A Windows 7 SP1 machine; the service's pauses shortened so nothing sleeps long.
    const std::pair<const char*, const char*> settings[] = {
        {"os.platform", "nt"},         {"os.major", "6"},           {"os.minor", "1"},
        {"os.build", "7601"},          {"os.spmajor", "1"},         {"console.user", "alice"},
        {"tovservice.failwait_ms", "20"}, {"tovservice.rtloop_ms", "20"}, {"tovservice.initpoll_ms", "10"},
        {"tovupdateservice.tick_ms", "10"}, {"net.alive", "1"},
    };
    for (const auto& [k, v] : settings) ASSERT_TRUE(machine::SetSetting(k, v));
    ASSERT_TRUE(CRegistry::SetDwordValue(kProductKey, u"BdDirNo", 0));
    ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, kProductKey, u"LastUpdateDate", u"20240101000000"));
    ASSERT_TRUE(CRegistry::SetDwordValue(kProductKey + u"\\wscclientactive", u"Status", 1));
    ASSERT_TRUE(CRegistry::SetDwordValue(kProductKey + u"\\WSC", u"WSCRegistered", 0));
  }

  void TearDown() override {
    StopService(u"TovUpdateService");
    StopService();
    reg::ResetForTests();
    MachineRootTest::TearDown();
  }

  std::string HostProg(const std::string& rel) const { return HostC(kProgRel) + (rel.empty() ? "" : "/" + rel); }

  // Hard link where the build tree and the root share a file system, else a copy:
  // either way the program's own path lies in the machine root.
  void Place(const std::string& from, const std::string& name) {
    const std::string to = HostProg(name);
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  }

  void WriteConfig() {
    // Version "6.000" as a wide archive string, then an empty complemented byte array.
    const unsigned char bytes[] = {0xFF, 0xFE, 0xFF, 0x05, '6', 0, '.', 0, '0', 0, '0', 0, '0', 0, 0, 0};
    std::ofstream(HostProg("TovConfig.dat"), std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }

  void WriteSig(int slot, bool broken) {
    std::string data = tovscan::FormatSigFile(tovscan::StandardSignatures());
    if (broken) data[data.size() / 2] ^= 0x01;
    std::ofstream(HostProg("BD/Sig" + std::to_string(slot) + "/TovScan.sig"), std::ios::binary) << data;
  }

  // Runs TovService.exe from the console with the arguments; its exit code.
  DWORD RunConsole(const std::u16string& args, DWORD timeoutMs = 120000,
                   const std::u16string& program = u"TovService.exe") {
    proc::Process p;
    const std::u16string cmd = u"\"" + kProg + program + u"\" " + args;
    if (!proc::Create(u"", cmd, {}, &p)) return 0xFFFFFFFF;
    if (p.Wait(timeoutMs) != win::WAIT_OBJECT_0) {
      p.Terminate(1);
      p.Wait(10000);
      return 0xFFFFFFFE;
    }
    DWORD code = 0;
    p.GetExitCode(code);
    return code;
  }

  // Starts TovService.exe from the console and leaves it running.
  bool StartConsole(const std::u16string& args, proc::Process& p) {
    return proc::Create(u"", u"\"" + kProg + u"TovService.exe\" " + args, {}, &p);
  }

  // Registers TovService as its installer does (automatic start) without starting it.
  bool RegisterService() {
    SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
    if (!scm) return false;
    SC_HANDLE s = svc::CreateService(scm, u"TovService", u"TovService", svc::SERVICE_ALL_ACCESS,
                                     svc::SERVICE_WIN32_OWN_PROCESS, svc::SERVICE_AUTO_START,
                                     svc::SERVICE_ERROR_IGNORE, u"\"" + kProg + u"TovService.exe\"", nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
    if (s) svc::CloseServiceHandle(s);
    svc::CloseServiceHandle(scm);
    return s != nullptr;
  }

  // Installs the minifilter simulator as the driver service "TovVtFlt" (demand start;
  // TovService starts it), its image where the driver's would be.
  bool RegisterFilterDriver() {
    fs::create_directories(HostC("Windows/System32/drivers"));
    std::error_code ec;
    fs::create_hard_link(TOV_BINARY_DIR "/tools/TovVtFltSim/TovVtFltSim", HostC("Windows/System32/drivers/TovVtFlt.sys"),
                         ec);
    if (ec)
      fs::copy_file(TOV_BINARY_DIR "/tools/TovVtFltSim/TovVtFltSim", HostC("Windows/System32/drivers/TovVtFlt.sys"));
    if (!machine::SetSetting("driver.simulator.tovvtflt", "1")) return false;
    SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
    if (!scm) return false;
    SC_HANDLE s = svc::CreateService(scm, u"TovVtFlt", u"TovVtFlt", svc::SERVICE_ALL_ACCESS,
                                     svc::SERVICE_FILE_SYSTEM_DRIVER, svc::SERVICE_DEMAND_START,
                                     svc::SERVICE_ERROR_NORMAL, u"System32\\drivers\\TovVtFlt.sys", nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
    if (s) svc::CloseServiceHandle(s);
    svc::CloseServiceHandle(scm);
    return s != nullptr;
  }

  // Starts the registered TovService through the service manager.
  bool StartRegisteredService() {
    SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
    if (!scm) return false;
    SC_HANDLE s = svc::OpenService(scm, u"TovService", svc::SERVICE_ALL_ACCESS);
    const bool ok = s && svc::StartService(s, 0, nullptr);
    if (s) svc::CloseServiceHandle(s);
    svc::CloseServiceHandle(scm);
    return ok;
  }

  // Sends the stop control; a service still starting cannot take it yet, so it is
  // sent again once the start is over (within the bound).
  static void SendStop(SC_HANDLE s) {
    svc::SERVICE_STATUS st;
    for (int i = 0; i < 3000; ++i) {
      if (svc::ControlService(s, svc::SERVICE_CONTROL_STOP, &st)) return;
      if (win::GetLastError() != win::ERROR_SERVICE_CANNOT_ACCEPT_CTRL || !svc::QueryServiceStatus(s, &st) ||
          st.dwCurrentState != svc::SERVICE_START_PENDING)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Stops and removes a service other than TovService (the driver simulator).
  void RemoveService(const std::u16string& name) {
    SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
    if (!scm) return;
    SC_HANDLE s = svc::OpenService(scm, name, svc::SERVICE_ALL_ACCESS);
    if (s) {
      svc::SERVICE_STATUS st;
      SendStop(s);
      for (int i = 0; i < 3000; ++i) {
        if (svc::QueryServiceStatus(s, &st) && st.dwCurrentState == svc::SERVICE_STOPPED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      svc::DeleteService(s);
      svc::CloseServiceHandle(s);
    }
    svc::CloseServiceHandle(scm);
  }

  bool QueryService(svc::SERVICE_STATUS& st, const std::u16string& name = u"TovService") {
    SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_CONNECT);
    if (!scm) return false;
    SC_HANDLE s = svc::OpenService(scm, name, svc::SERVICE_QUERY_STATUS);
    const bool ok = s && svc::QueryServiceStatus(s, &st);
    if (s) svc::CloseServiceHandle(s);
    svc::CloseServiceHandle(scm);
    return ok;
  }

  bool ServiceExists(const std::u16string& name = u"TovService") {
    svc::SERVICE_STATUS st;
    return QueryService(st, name);
  }

  // Waits for the service to reach a state; false after the bound.
  bool WaitServiceState(DWORD state, int timeoutMs = 60000, const std::u16string& name = u"TovService") {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
      svc::SERVICE_STATUS st;
      if (QueryService(st, name) && st.dwCurrentState == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void StopService(const std::u16string& name = u"TovService") {
    SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
    if (!scm) return;
    SC_HANDLE s = svc::OpenService(scm, name, svc::SERVICE_ALL_ACCESS);
    if (s) {
      SendStop(s);
      WaitServiceState(svc::SERVICE_STOPPED, 60000, name);
      svc::DeleteService(s);
      svc::CloseServiceHandle(s);
    }
    svc::CloseServiceHandle(scm);
  }

  // The lines of today's daily log, decoded, without their date, time and thread prefix.
  // logName: the program's log ("TovService.dat", "TovUpdateService.dat").
  std::vector<std::string> LogLines(const std::string& logName = "TovService.dat") {
    std::vector<std::string> lines;
    for (const auto& e : fs::directory_iterator(HostProg("ApLog"))) {
      const std::string name = e.path().filename().string();
      if (name.size() < 11 + logName.size() || name.substr(10) != "_" + logName) continue;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::u16string units;
      for (size_t k = 0; k + 1 < b.size(); k += 2)
        units.push_back(static_cast<char16_t>((static_cast<unsigned char>(b[k]) ^ 0xFF) |
                                              ((static_cast<unsigned char>(b[k + 1]) ^ 0xFF) << 8)));
      const std::string text = text::ToUtf8(units);
      // Lines end in CR LF; a line feed inside a text starts a line of its own.
      size_t pos = 0;
      while (pos < text.size()) {
        const size_t eol = text.find('\n', pos);
        std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t sep = line.find(" : ");
        const bool prefixed = sep != std::string::npos && sep >= 19 && line[4] == '-' && line[13] == ':';
        lines.push_back(prefixed ? line.substr(sep + 3) : line);
        if (eol == std::string::npos) break;
        pos = eol + 1;
      }
    }
    return lines;
  }

  // The peak resident memory of a process so far (VmHWM), in bytes; -1 when unknown.
  static int64_t PeakResident(DWORD pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
    return -1;
  }
  // The process id of a running service; 0 when it has none.
  DWORD ServicePid(const std::u16string& name = u"TovService") {
    SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_CONNECT);
    if (!scm) return 0;
    SC_HANDLE s = svc::OpenService(scm, name, svc::SERVICE_QUERY_STATUS);
    svc::SERVICE_STATUS_PROCESS sp{};
    const bool ok = s && svc::QueryServiceStatusEx(s, svc::SC_STATUS_PROCESS_INFO, &sp);
    if (s) svc::CloseServiceHandle(s);
    svc::CloseServiceHandle(scm);
    return ok ? sp.dwProcessId : 0;
  }
  // A file of `length` bytes holding `content` at its start, the rest a hole.
  static void PutSparse(const std::string& host, const std::string& content, uint64_t length) {
    std::ofstream(host, std::ios::binary) << content;
    ASSERT_EQ(::truncate(host.c_str(), static_cast<off_t>(length)), 0);
  }

  // Waits, within a bound, for a condition the programs under test make true.
  static bool WaitFor(const std::function<bool()>& cond, int ms = 60000) {
    for (int i = 0; i < ms; i += 20) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
  }

  // Waits until the log holds a line; false after the bound.
  bool WaitForLogLine(const std::string& line, int timeoutMs = 60000,
                      const std::string& logName = "TovService.dat") {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
      for (const auto& l : LogLines(logName))
        if (l == line) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Lines of the service's log equal to `line` (or beginning with it).
  int LogCount(const std::string& line, bool prefix = false, const std::string& logName = "TovService.dat") {
    int n = 0;
    for (const auto& l : LogLines(logName)) n += prefix ? l.rfind(line, 0) == 0 : l == line;
    return n;
  }
  bool WaitForLogCount(const std::string& line, int n, bool prefix = false,
                       const std::string& logName = "TovService.dat") {
    for (int waited = 0; waited < 60000; waited += 20) {
      if (LogCount(line, prefix, logName) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Index of the first line equal to `line` at or after `from`; -1 when none.
  static int Find(const std::vector<std::string>& lines, const std::string& line, int from = 0) {
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
      if (lines[i] == line) return i;
    return -1;
  }

  // Each line of `want` appears after the one before it.
  static ::testing::AssertionResult InOrder(const std::vector<std::string>& lines,
                                            const std::vector<std::string>& want) {
    int at = 0;
    for (const auto& w : want) {
      const int i = Find(lines, w, at);
      if (i < 0) return ::testing::AssertionFailure() << "missing, or out of order: \"" << w << "\"";
      at = i + 1;
    }
    return ::testing::AssertionSuccess();
  }
};

}  // namespace hostrig
