// Update passes of the real TovUpdateService against the management and fileset
// server stand-in, with the real TovService beside it and the agent's clients on
// the update pipes: a GUI pass from the system information to the version report,
// a pass whose program file is in use (the patcher takes over), a handed-on
// treatment log kept across a kill of the update service, a fileset
// download refused with 407, a pass's restore steps facing files a user planted in
// Temp, a user report facing links in the report folder and a huge attachment, and
// who may cancel a running pass.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "HostRig.h"
#include "MgmtServer.h"
#include "SigFile.h"
#include "UpdateClient.h"
#include "common/Registry.h"
#include "common/SysUtil.h"
#include "platform/machine/Machine.h"
#include "platform/module/Module.h"
#include "platform/archive/Archive.h"
#include "platform/cab/Cabinet.h"
#include "platform/fs/FileSystem.h"
#include "platform/shell/Shell.h"
#include "protection/TreatmentJournal.h"
#include "support/PipePeer.h"

namespace {

using hostrig::HostRig;
namespace fs = std::filesystem;

constexpr const char* kLog = "TovUpdateService.dat";
constexpr const char* kUpdateChk = "/rizu6/clientConnection/updateChk";
constexpr const char* kPolicyChk = "/rizu6/clientConnection/policyChk/";
constexpr const char* kUpdateOk = "/rizu6/clientConnection/updateOK";

class UpdatePassE2E : public HostRig {
 protected:
  void SetUp() override {
    HostRig::SetUp();
    ASSERT_TRUE(server_.Start());
    for (const char* p : {kUpdateChk, kUpdateOk, "/rizu6/clientConnection/userLog"})
      server_.SetScript(p, mgmtfix::Script{});
    // No account id: the regular thread's checks stay idle, so only the passes the
    // test asks for run.
    ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, hostrig::kProductKey, u"Server", u"127.0.0.1"));
    ASSERT_TRUE(CRegistry::SetDwordValue(hostrig::kProductKey, u"Port", static_cast<DWORD>(server_.Port())));
    ASSERT_TRUE(CRegistry::SetDwordValue(hostrig::kProductKey, u"ProxyMode", 1));
  }
  void TearDown() override {
    HostRig::TearDown();
    server_.Stop();
  }

  // The policy the server hands out: its file server is this stand-in. The key
  // carries enough varied text that the compressed answer exceeds 100 bytes.
  void ServePolicy() {
    std::string key;
    uint32_t x = 12345;
    for (int i = 0; i < 400; ++i) {
      x = x * 1103515245u + 12345u;
      key += "0123456789abcdef"[(x >> 16) & 0xF];
    }
    mgmtfix::Script s;
    s.body = "{\"policyName\":\"E2E policy\",\"policyKey\":\"" + key + "\",\"fileserver\":\"" + server_.BaseUrl() +
             "/fs\"}";
    s.deflate = true;
    server_.SetScript(kPolicyChk, s);
  }

  // Builds the fileset with tools/FilesetBuilder and serves it for either
  // architecture. files: {folder, destination, content}.
  void PublishFileset(const std::vector<std::vector<std::string>>& files) {
    const std::string out = HostC("Server/fs");
    const std::string listPath = HostC("Server/fileset-list.txt");
    fs::create_directories(HostC("Server/src"));
    std::ofstream list(listPath);
    int n = 0;
    for (const auto& f : files) {
      const std::string src = HostC("Server/src/" + std::to_string(n++));
      std::ofstream(src, std::ios::binary) << f[2];
      list << f[0] << "," << f[1] << "," << src << "\n";
    }
    list.close();
    const std::string cmd =
        std::string(TOV_BINARY_DIR) + "/tools/FilesetBuilder/FilesetBuilder '" + out + "' '" + listPath + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    server_.ServeFolder("/fs/x64", out);
    server_.ServeFolder("/fs/x86", out);
  }

  static std::string NewSignatures() {
    auto sigs = tovscan::StandardSignatures();
    sigs.push_back({1, 0, "E2E-Marker", "e2e marker pattern"});
    return tovscan::FormatSigFile(sigs);
  }

  // TovService running as a service, its engine loaded.
  void StartTovService() {
    ASSERT_TRUE(RegisterService());
    ASSERT_TRUE(StartRegisteredService());
    ASSERT_TRUE(WaitForLogLine("Engine Initialize Success "));
  }

  // TovUpdateService installed and running; with TovService up, its option pipe
  // client has registered the process.
  void StartUpdateService(bool withTovService) {
    ASSERT_EQ(RunConsole(u"/install", 120000, u"TovUpdateService.exe"), 0u);
    ASSERT_TRUE(WaitServiceState(svc::SERVICE_RUNNING, 60000, u"TovUpdateService"));
    ASSERT_TRUE(WaitForLogLine("** Regular Update Thread Starts ", 60000, kLog));
    if (withTovService) {
      ASSERT_TRUE(WaitForLogLine("Pipe Connect Policy (this <--> TovService) ", 60000, kLog));
    }
  }

  // Index of the first request for the path; -1 when none.
  int FirstRequest(const std::vector<mgmtfix::RecordedRequest>& all, const std::string& path) {
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].path == path) return static_cast<int>(i);
    return -1;
  }

  std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static DWORD BdDirNo() { return CRegistry::GetDwordValue(win::HKEY_LOCAL_MACHINE, hostrig::kProductKey, u"BdDirNo", 99); }

  // Waits until TovService's log tells that the engine loaded signatures from a
  // folder whose path holds `folder`; false after the bound.
  bool WaitForEngineLoad(const std::string& folder) {
    for (int waited = 0; waited < 60000; waited += 20) {
      for (const auto& l : LogLines())
        if (l.rfind("** VT Engine Update OK (", 0) == 0 && l.find(folder) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  mgmtfix::Server server_;
};

TEST_F(UpdatePassE2E, GuiPassRunsEveryExchangeAndTovServiceLoadsTheNewSlot) {
  ServePolicy();
  PublishFileset({{"BD", "BD\\Sig\\TovScan.sig", NewSignatures()}});
  StartTovService();
  StartUpdateService(true);

  tovagent::UpdateGuiClient gui;
  ASSERT_TRUE(gui.Open());
  ASSERT_TRUE(gui.RequestUpdate());
  ASSERT_TRUE(gui.WaitForEnd(120000));
  const auto events = gui.Events();
  gui.Disconnect();

  // The pass's own statuses in order (the fileset update adds its progress codes
  // between 32 and 37), ending with "files updated".
  std::vector<std::pair<int32_t, int32_t>> own;
  for (const auto& [code, arg] : gui.Statuses()) {
    if (code > 32 && code < 37) continue;
    own.emplace_back(code, arg);
  }
  const std::vector<std::pair<int32_t, int32_t>> want = {{1, 0},  {17, 0}, {18, 0}, {64, 0}, {65, 0},
                                                         {48, 0}, {49, 0}, {32, 0}, {37, 0}, {2, 0}};
  EXPECT_EQ(own, want);
  // Heartbeats came while the pass ran (the first comes a tick after its start).
  int heartbeats = 0;
  for (const auto& e : events) heartbeats += e.id == tovagent::UpdateGuiClient::kHeartbeat;
  EXPECT_GT(heartbeats, 0);

  // The server heard the exchanges in the pass's order.
  const auto requests = server_.Requests();
  const int sysInfo = FirstRequest(requests, kUpdateChk);
  const int policy = FirstRequest(requests, kPolicyChk);
  const int list = FirstRequest(requests, "/fs/x64/TovPatchList.dat") >= 0
                       ? FirstRequest(requests, "/fs/x64/TovPatchList.dat")
                       : FirstRequest(requests, "/fs/x86/TovPatchList.dat");
  const int versions = FirstRequest(requests, kUpdateOk);
  EXPECT_GE(sysInfo, 0);
  EXPECT_LT(sysInfo, policy);
  EXPECT_LT(policy, list);
  EXPECT_LT(list, versions);

  // The policy is in the registry, TovService heard of it, of the ransomware
  // settings and of the new signatures, and loaded them from the filled slot.
  EXPECT_EQ(CRegistry::GetStringValue(win::HKEY_LOCAL_MACHINE, hostrig::kProductKey, u"PolicyName", u""),
            u"E2E policy");
  ASSERT_TRUE(WaitForEngineLoad("\\BD\\Sig1")) << "TovService did not load the new slot";
  EXPECT_EQ(ReadHostFile(HostProg("BD/Sig1/TovScan.sig")), NewSignatures());
  EXPECT_EQ(BdDirNo(), 1u);
  EXPECT_TRUE(InOrder(LogLines(), {"** Recv Msg : Polisy Chang Msg (DEF_OPT_UPDATE_ALL_POLICY)",
                                   "** Recv Msg : Polisy Chang Msg (OPT_UNKNOWN_OPTION?" "?)",
                                   "** Recv Msg : Polisy Chang Msg (DEF_OPT_UPDATE_SIGNATURE)"}));
  // The end status goes out before the pass's last steps: wait for its last line.
  ASSERT_TRUE(WaitForLogLine("** Update End ", 60000, kLog));
  EXPECT_TRUE(InOrder(LogLines(kLog), {"** User-specified(GUI) Update Start ", "** Sys Info Update End ",
                                       "** Log Update End ", "** TovService Signature Reload ",
                                       "** DB Ver Update End ", "** Update End "}));
}

TEST_F(UpdatePassE2E, AProgramFileInUseSwitchesTheSlotAndHandsOverToThePatcher) {
  ServePolicy();
  PublishFileset({{"BD", "BD\\Sig\\TovScan.sig", NewSignatures()}, {"PROG", "TovService.exe", "the next build"}});
  StartTovService();
  StartUpdateService(true);

  tovagent::UpdateAgentClient agent;
  ASSERT_TRUE(agent.Open());
  ASSERT_TRUE(agent.Login(u"alice"));
  ASSERT_TRUE(WaitForLogLine("Connect pipe client (CAgentServer) ", 60000, kLog));
  ASSERT_TRUE(agent.RequestUpdate());
  ASSERT_TRUE(agent.WaitNotice(tovagent::UpdateAgentClient::kPatchStart, 120000));
  agent.Disconnect();

  // The running TovService.exe could not be replaced: the slot is switched here
  // (TovService is not told to reload) and the patcher gets the file.
  EXPECT_EQ(BdDirNo(), 1u);
  EXPECT_EQ(ReadHostFile(HostProg("BD/Sig1/TovScan.sig")), NewSignatures());
  EXPECT_NE(ReadHostFile(HostProg("TovService.exe")), "the next build");
  const std::string prog = text::ToUtf8(hostrig::kProg);
  const std::string want = "/patch\n  entry TovService.exe|" + prog + "TovTmp\\PROG\\TovService.exe|" + prog +
                           "TovService.exe\n";
  std::string calls;
  for (int i = 0; i < 6000 && calls.size() < want.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    calls = ReadHostFile(HostProg("TovPatch.calls"));
  }
  EXPECT_EQ(calls, want);
  ASSERT_TRUE(WaitForLogLine("** Update End ", 60000, kLog));
  const auto lines = LogLines(kLog);
  EXPECT_TRUE(InOrder(lines, {"** Fileset Update Start ", "** Fileset Update End ", "** TovPatch.exe start ",
                              "** Update End "}));
  EXPECT_EQ(Find(lines, "** TovService Signature Reload "), -1);
  EXPECT_EQ(Find(LogLines(), "** Recv Msg : Polisy Chang Msg (DEF_OPT_UPDATE_SIGNATURE)"), -1);
}

TEST_F(UpdatePassE2E, AFilesetRefusedWith407TellsTheAgent) {
  ServePolicy();
  mgmtfix::Script refused;
  refused.status = 407;
  refused.headers = {{"Proxy-Authenticate", "Basic realm=\"proxy\""}};
  for (const char* p : {"/fs/x64/TovPatchList.dat", "/fs/x86/TovPatchList.dat"}) server_.SetScript(p, refused);
  StartUpdateService(false);

  tovagent::UpdateAgentClient agent;
  ASSERT_TRUE(agent.Open());
  ASSERT_TRUE(agent.Login(u"alice"));
  ASSERT_TRUE(WaitForLogLine("Connect pipe client (CAgentServer) ", 60000, kLog));
  ASSERT_TRUE(agent.RequestUpdate());
  ASSERT_TRUE(agent.WaitNotice(tovagent::UpdateAgentClient::kProxyAuthRequired, 120000));
  agent.Disconnect();
  EXPECT_EQ(agent.Notices(), std::vector<int32_t>{tovagent::UpdateAgentClient::kProxyAuthRequired});
  EXPECT_TRUE(InOrder(LogLines(kLog), {"** Fileset Update Start ", "Need Proxy authentication "}));
}

// Files a user could write into the program's Temp folder are no hidden items: the
// pass's restore steps put none of them on the all-users desktop or Start menu, and
// import no uninstall entry from them.
// A treatment log handed on to the update service, which is killed while the
// server holds its upload unanswered: the sender let the log go only on the
// service's answer, the restarted service caches it, and the next pass brings the
// batch to the server exactly once.
TEST_F(UpdatePassE2E, AHandedOnLogReachesTheServerOnceThoughTheServiceDiesMidUpload) {
  constexpr const char* kUserLog = "/rizu6/clientConnection/userLog";
  ServePolicy();
  ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, hostrig::kProductKey, u"MyDebugConfig__",
                                        u"stopfiledownload=1"));
  mgmtfix::Script held;
  held.hold = true;
  server_.SetScript(kUserLog, held);
  StartUpdateService(false);

  // TovService's side of one batch, run here as TovService would: its journal
  // entry, the saved log, the hand-off.
  mod::SetModuleFileNameOverride(hostrig::kProg + u"TovService.exe");
  struct Restore {
    ~Restore() { mod::SetModuleFileNameOverride(u""); }
  } restore;
  TreatmentRecord r;
  r.malwareName = u"E2E-HandedOn";
  r.path = u"C:\\Data\\handed.exe";
  r.md5 = u"0123456789ABCDEF0123456789ABCDEF";
  r.result = TREAT_QUARANTINE;
  r.treatTime = {2026, 12, 18, 9, 0, 0};
  std::vector<JournaledTreatment> batch(1);
  batch[0].record = r;
  batch[0].entry = TreatmentJournal::Begin(r);
  ASSERT_FALSE(batch[0].entry.empty());
  const CString entry = batch[0].entry;
  CString copyPath;
  std::vector<CString> entries;
  ASSERT_TRUE(SaveTreatmentBatch(batch, copyPath, entries));
  ASSERT_EQ(TreatmentJournal::HandOn(copyPath, entries, {}, nullptr), TreatmentJournal::HandOff::Sent);
  EXPECT_FALSE(wfs::Exists(entry)) << "the sender lets go once the service answered";
  ASSERT_TRUE(server_.WaitHeld(kUserLog, 60000));
  EXPECT_FALSE(fs::exists(HostProg("Log/LogBuf.dat"))) << "not listed for a pass while its upload runs";

  SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE s = svc::OpenService(scm, u"TovUpdateService", svc::SERVICE_ALL_ACCESS);
  ASSERT_NE(s, nullptr);
  svc::SERVICE_STATUS_PROCESS p{};
  ASSERT_TRUE(svc::QueryServiceStatusEx(s, svc::SC_STATUS_PROCESS_INFO, &p) && p.dwProcessId);
  ASSERT_EQ(::kill(static_cast<pid_t>(p.dwProcessId), SIGKILL), 0);
  ASSERT_TRUE(WaitServiceState(svc::SERVICE_STOPPED, 60000, u"TovUpdateService"));
  server_.ClearRequests();
  server_.SetScript(kUserLog, mgmtfix::Script{});
  server_.Release(kUserLog);

  ASSERT_TRUE(svc::StartService(s, 0, nullptr));
  svc::CloseServiceHandle(s);
  svc::CloseServiceHandle(scm);
  ASSERT_TRUE(WaitServiceState(svc::SERVICE_RUNNING, 60000, u"TovUpdateService"));
  ASSERT_TRUE(WaitForLogLine("Add log cache file (path=" + text::ToUtf8(copyPath) + ") ", 60000, kLog));
  // Its pipes serve once its regular thread runs.
  ASSERT_TRUE(WaitFor([&] { return LogCount("** Regular Update Thread Starts ", false, kLog) == 2; }));

  // Two passes: the first brings the batch, the second finds nothing left.
  for (int pass = 0; pass < 2; ++pass) {
    tovagent::UpdateGuiClient gui;
    ASSERT_TRUE(gui.Open());
    ASSERT_TRUE(gui.RequestUpdate());
    ASSERT_TRUE(gui.WaitForEnd(120000));
    gui.Disconnect();
  }
  int carrying = 0;
  for (const auto& req : server_.RequestsFor(kUserLog))
    carrying += req.bodyInflates && req.inflated.find("E2E-HandedOn") != std::string::npos;
  EXPECT_EQ(carrying, 1);
  EXPECT_FALSE(fs::exists(HostProg("Log/LogBuf.dat")));
  for (const auto& e : fs::directory_iterator(HostProg("Log")))
    EXPECT_NE(e.path().filename().string().rfind("LogHeld_", 0), 0u) << e.path();
}

TEST_F(UpdatePassE2E, FilesPlantedInTempAreNeverRestored) {
  ServePolicy();
  const std::string temp = HostProg("Temp");
  fs::create_directories(temp + "/Vantrel");
  std::ofstream(temp + "/Vantrel.lnk") << "planted desktop link";
  std::ofstream(temp + "/Vantrel/Evil.lnk") << "planted menu link";
  fs::create_directories(HostC("Secret"));
  std::ofstream(HostC("Secret/only-root.lnk")) << "root only";
  ASSERT_EQ(::chmod(HostC("Secret").c_str(), 0700), 0);
  fs::create_directory_symlink(HostC("Secret"), temp + "/Vantrel/Docs");
  std::ofstream(temp + "/QuarUninstallReg.reg")
      << "Windows Registry Editor Version 5.00\r\n\r\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Planted]\r\n"
         "\"UninstallString\"=\"C:\\\\Users\\\\Public\\\\evil.exe\"\r\n";
  const std::string uninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  // No fileset: the pass goes from the policy to its restore steps.
  ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, hostrig::kProductKey, u"MyDebugConfig__",
                                        u"stopfiledownload=1"));
  StartUpdateService(false);

  tovagent::UpdateGuiClient gui;
  ASSERT_TRUE(gui.Open());
  ASSERT_TRUE(gui.RequestUpdate());
  ASSERT_TRUE(gui.WaitForEnd(120000));
  gui.Disconnect();
  ASSERT_TRUE(WaitForLogLine("** Update End ", 60000, kLog));

  const std::string desktop = wfs::ToHost(SysUtil::GetFolderPath(shell::csidl::CSIDL_COMMON_DESKTOPDIRECTORY, false));
  const std::string programs = wfs::ToHost(SysUtil::GetFolderPath(shell::csidl::CSIDL_COMMON_PROGRAMS, false));
  EXPECT_FALSE(fs::exists(desktop + "/Vantrel.lnk"));
  EXPECT_FALSE(fs::exists(programs + "/Vantrel"));
  CRegistry uninstall;
  if (uninstall.Open(win::HKEY_LOCAL_MACHINE, text::FromUtf8(uninstallKey), win::KEY_READ)) {
    CString name;
    EXPECT_FALSE(uninstall.EnumSubKey(0, name)) << text::ToUtf8(name);
  }
  // What was planted is left where it was planted.
  EXPECT_TRUE(fs::exists(temp + "/Vantrel.lnk"));
  std::vector<std::string> secret;
  for (const auto& e : fs::directory_iterator(HostC("Secret"))) secret.push_back(e.path().filename().string());
  EXPECT_EQ(secret, std::vector<std::string>{"only-root.lnk"});
}

// A user report whose folder holds links planted under the names of the gathered
// files, with a 1 TiB sparse file attached: the links' targets stay as they were,
// the attachment is left out without being copied, and the service goes on.
TEST_F(UpdatePassE2E, AUserReportWritesThroughNoLinkAndLeavesAHugeAttachmentOut) {
  constexpr const char* kReport = "/rizu6/clientConnection/setReportInfo";
  server_.SetScript(kReport, mgmtfix::Script{});
  fs::create_directories(HostProg("ApLog/dumps"));
  std::ofstream(HostProg("ApLog/dumps/d.dmp")) << "dump";
  std::ofstream(HostProg("Log/previous.log")) << "an older log";
  fs::create_directories(HostC("Secret/dir"));
  std::ofstream(HostC("Secret/victim.txt")) << "root only";
  ASSERT_EQ(::chmod(HostC("Secret/victim.txt").c_str(), 0600), 0);
  fs::create_directories(HostC("Data"));
  std::ofstream(HostC("Data/huge.bin")).close();
  ASSERT_EQ(::truncate(HostC("Data/huge.bin").c_str(), int64_t(1) << 40), 0);
  StartUpdateService(false);

  // The user's side: the report record and links under the names the copies take.
  const std::string folder = HostProg("Log/UserFile");
  fs::create_directories(folder);
  CArchive ar;
  for (const char16_t* s : {u"title", u"mail@example.org", u"message", u"C:\\Data\\huge.bin"}) ar.WriteString(s);
  ASSERT_TRUE(ar.StoreToFile(hostrig::kProg + u"Log\\UserFile\\ReportTmp"));
  for (const auto& e : fs::directory_iterator(HostProg("ApLog")))
    if (e.is_regular_file()) fs::create_symlink(HostC("Secret/victim.txt"), folder + "/" + e.path().filename().string());
  fs::create_symlink(HostC("Secret/made.txt"), folder + "/previous.log");
  fs::create_directory_symlink(HostC("Secret/dir"), folder + "/dumps");

  tovagent::UpdateGuiClient gui;
  ASSERT_TRUE(gui.Open());
  ASSERT_TRUE(gui.RequestReport());
  std::pair<int32_t, int32_t> status;
  ASSERT_TRUE(gui.WaitForReportStatus(120000, &status));
  gui.Disconnect();
  EXPECT_EQ(status, (std::pair<int32_t, int32_t>{16, 0}));

  EXPECT_EQ(ReadHostFile(HostC("Secret/victim.txt")), "root only");
  std::vector<std::string> secret;
  for (const auto& e : fs::recursive_directory_iterator(HostC("Secret"))) secret.push_back(e.path().filename().string());
  std::sort(secret.begin(), secret.end());
  EXPECT_EQ(secret, (std::vector<std::string>{"dir", "victim.txt"}));
  const auto requests = server_.RequestsFor(kReport);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_LT(requests[0].body.size(), 1u << 20);
  EXPECT_FALSE(fs::exists(folder + "/huge.bin"));
  ASSERT_TRUE(WaitForLogLine("** Report Update End ", 60000, kLog));
  svc::SERVICE_STATUS st{};
  ASSERT_TRUE(QueryService(st, u"TovUpdateService"));
  EXPECT_EQ(st.dwCurrentState, svc::SERVICE_RUNNING);
}

// The report folder is open to users. As the agent's program under the unprivileged
// account sends reports, 10 for each row, the account keeps changing what it left in
// that folder: a sub-folder swapped for a link to a root-only folder, a file swapped
// for a link to a root-only file, a file growing far past the bound. The cleaning
// never deletes or changes anything of root's, no cabinet ever holds root's bytes or
// more than the bound of a file, and the peer's own files are still packed and cleaned.
TEST_F(UpdatePassE2E, ReportsAsNobodyNeverReachPastThePeersOwnFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another account";
  constexpr const char* kReport = "/rizu6/clientConnection/setReportInfo";
  constexpr int kRuns = 10;
  server_.SetScript(kReport, mgmtfix::Script{});
  std::ofstream(HostProg("Log/previous.log")) << "an older log";
  Place(TOV_BINARY_DIR "/tools/TovAgent/TovAgent.exe", "TovAgent.exe");
  const std::string secret = "root only secret";
  fs::create_directories(HostC("Secret"));
  ASSERT_EQ(::chmod(HostC("Secret").c_str(), 0700), 0);
  std::ofstream(HostC("Secret/victim.txt")) << secret;
  ASSERT_EQ(::chmod(HostC("Secret/victim.txt").c_str(), 0600), 0);
  const std::string folder = HostProg("Log/UserFile");
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  // Every request of the peer starts a report here, not one per interval.
  ASSERT_TRUE(machine::SetSetting("tovupdateservice.report_every_ms", "0"));
  StartUpdateService(false);
  testsupport::PipePeer::OpenPathForOthers(root_);
  const uid_t nobody = static_cast<uid_t>(std::stoul(testsupport::kNobodyUid));
  const std::string mine = "the peer's own note";

  enum Change { kFolderSwapped, kFileSwapped, kFileGrowing };
  const struct {
    const char* name;
    Change change;
    const char* note;  // the peer's file, relative to the report folder
  } rows[] = {
      {"a sub-folder swapped for a link to a root-only folder", kFolderSwapped, "mine/note.txt"},
      {"a file swapped for a link to a root-only file", kFileSwapped, "note.txt"},
      {"a file growing far past the bound", kFileGrowing, "mine/note.txt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    std::atomic<int> remade{0};
    // What the peer keeps in the folder, made again whenever the report's cleaning took it.
    auto refill = [&] {
      int at = dir;
      if (row.change != kFileSwapped) {
        if (::mkdirat(dir, "mine", 0755) == 0) (void)!::fchownat(dir, "mine", nobody, nobody, AT_SYMLINK_NOFOLLOW);
        at = ::openat(dir, "mine", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (at < 0) return;
      }
      const int f = ::openat(at, "note.txt", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
      if (f >= 0) {
        (void)!::write(f, mine.data(), mine.size());
        (void)!::fchown(f, nobody, nobody);
        ::close(f);
        ++remade;
      }
      if (at != dir) ::close(at);
      const std::string target = HostC(row.change == kFolderSwapped ? "Secret" : "Secret/victim.txt");
      if (row.change != kFileGrowing && ::symlinkat(target.c_str(), dir, "alt") == 0)
        (void)!::fchownat(dir, "alt", nobody, nobody, AT_SYMLINK_NOFOLLOW);
    };
    refill();
    remade = 0;
    std::atomic<bool> stop{false};
    std::thread peer([&] {
      while (!stop) {
        if (row.change == kFileGrowing) {
          const int f = ::openat(dir, row.note, O_WRONLY | O_NOFOLLOW);
          if (f >= 0) {
            (void)!::ftruncate(f, 5 << 20);
            (void)!::ftruncate(f, static_cast<off_t>(mine.size()));
            ::close(f);
          }
        } else {
          ::renameat2(dir, row.change == kFolderSwapped ? "mine" : "note.txt", dir, "alt", RENAME_EXCHANGE);
        }
        refill();
      }
    });
    const size_t before = server_.RequestsFor(kReport).size();
    std::string out;
    for (int i = 0; i < kRuns; ++i) {
      FILE* p = ::popen((std::string(TOV_BINARY_DIR) + "/tests/helpers/run_as/run_as 65534 65534 '" +
                         HostProg("TovAgent.exe") + "' --report '' 2>&1")
                            .c_str(),
                        "r");
      ASSERT_NE(p, nullptr);
      char buf[256];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    stop = true;
    peer.join();
    ::close(dir);

    int answered = 0;
    for (size_t at = out.find("report 16 "); at != std::string::npos; at = out.find("report 16 ", at + 1)) ++answered;
    EXPECT_EQ(answered, kRuns) << out;
    EXPECT_EQ(ReadHostFile(HostC("Secret/victim.txt")), secret);
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(HostC("Secret"))) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"victim.txt"});
    EXPECT_GT(remade.load(), 0) << "the peer's own file was never cleaned";

    // Every cabinet sent, unpacked: root's bytes never, no file past the bound, the
    // peer's note at least once.
    const auto requests = server_.RequestsFor(kReport);
    ASSERT_GT(requests.size(), before);
    int notes = 0;
    for (size_t r = before; r < requests.size(); ++r) {
      const std::string& body = requests[r].body;
      const std::string head = "Content-Transfer-Encoding: binary\r\n\r\n";
      const size_t from = body.find(head);
      const size_t to = body.rfind("\r\n-----------------------------9d13a23b368--\r\n");
      ASSERT_TRUE(from != std::string::npos && to != std::string::npos && to > from);
      const std::string name = "cab" + std::to_string(r);
      std::ofstream(HostC(name + ".cab"), std::ios::binary) << body.substr(from + head.size(), to - from - head.size());
      std::vector<std::u16string> members;
      ASSERT_TRUE(cab::Extract(text::FromUtf8("C:\\" + name + ".cab"), text::FromUtf8("C:\\" + name), nullptr, &members));
      for (const std::u16string& m : members) {
        const std::string host = HostC(name + "/" + text::ToUtf8(m));
        EXPECT_LE(fs::file_size(host), 4194304u) << text::ToUtf8(m);
        const std::string bytes = ReadHostFile(host);
        EXPECT_EQ(bytes.find(secret), std::string::npos) << text::ToUtf8(m);
        if (m == u"note.txt") notes += bytes.rfind(mine, 0) == 0;
      }
      fs::remove_all(HostC(name));
      fs::remove(HostC(name + ".cab"));
    }
    EXPECT_GT(notes, 0) << "the peer's own note was never packed";
  }
}

// A stop while the fileset trickles in: the download is ended, the pass stops at its
// next cancel point and the service ends well within the join bound; the signatures
// in use are untouched.
TEST_F(UpdatePassE2E, AStopMidPassEndsThePassAtItsNextCancelPoint) {
  ServePolicy();
  PublishFileset({{"BD", "BD\\Sig\\TovScan.sig", NewSignatures()}});
  // Every cabinet comes a byte at a time.
  std::vector<std::string> slow;
  for (const auto& e : fs::recursive_directory_iterator(HostC("Server/fs"))) {
    if (!e.is_regular_file() || e.path().filename() == "TovPatchList.dat" || e.path().filename() == "TovPatch.dat")
      continue;
    const std::string rel = fs::relative(e.path(), HostC("Server/fs")).generic_string();
    mgmtfix::Script drip;
    drip.body = ReadHostFile(e.path().string());
    drip.dripMs = 200;
    for (const char* arch : {"/fs/x64/", "/fs/x86/"}) {
      server_.SetScript(arch + rel, drip);
      slow.push_back(arch + rel);
    }
  }
  ASSERT_FALSE(slow.empty());
  const std::string liveSig = ReadHostFile(HostProg("BD/Sig0/TovScan.sig"));
  const DWORD liveSlot = BdDirNo();
  StartUpdateService(false);

  tovagent::UpdateGuiClient gui;
  ASSERT_TRUE(gui.Open());
  ASSERT_TRUE(gui.RequestUpdate());
  bool trickling = false;
  for (int waited = 0; waited < 60000 && !trickling; waited += 20) {
    for (const auto& p : slow) trickling |= server_.BytesSent(p) > 0;
    if (!trickling) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(trickling) << [&] {
    std::string all;
    for (const auto& l : LogLines(kLog)) all += l + "\n";
    for (const auto& p : slow) all += "slow: " + p + "\n";
    return all;
  }();
  StopService(u"TovUpdateService");
  gui.Disconnect();

  const auto lines = LogLines(kLog);
  EXPECT_TRUE(InOrder(lines, {"** Fileset Update Start ", "** Regular Update Thread End ", "** Uninitialize end "}))
      << "the service did not end its run";
  for (const auto& l : lines) EXPECT_EQ(l.find("did not end"), std::string::npos) << l;
  EXPECT_EQ(Find(lines, "** Update End "), -1);
  EXPECT_EQ(Find(lines, "** Fileset Update End "), -1);
  EXPECT_EQ(BdDirNo(), liveSlot);
  EXPECT_EQ(ReadHostFile(HostProg("BD/Sig0/TovScan.sig")), liveSig);
}

// Runs one GUI update pass to its end; the statuses it was told (none when it did not end).
std::vector<std::pair<int32_t, int32_t>> GuiPass() {
  tovagent::UpdateGuiClient gui;
  std::vector<std::pair<int32_t, int32_t>> statuses;
  if (!gui.Open() || !gui.RequestUpdate() || !gui.WaitForEnd(120000)) return statuses;
  statuses = gui.Statuses();
  gui.Disconnect();
  return statuses;
}

// A server answering the policy with 4 GB, then one dripping it: each pass fails its
// policy step with little held, the service stays up, and the next sound server is
// served as before.
TEST_F(UpdatePassE2E, HugeAndDrippingAnswersLeaveTheServiceServing) {
  ASSERT_TRUE(machine::SetSetting("net.http.timeoutMs", "2000"));
  PublishFileset({{"BD", "BD\\Sig\\TovScan.sig", NewSignatures()}});
  ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, hostrig::kProductKey, u"ServerFile",
                                        text::FromUtf8(server_.BaseUrl() + "/fs")));
  StartUpdateService(false);

  mgmtfix::Script huge;
  huge.hugeBody = 4ull * 1024 * 1024 * 1024;
  mgmtfix::Script drip;
  drip.body = std::string(400, 'd');
  drip.dripMs = 100;
  for (const auto& [name, script] : {std::pair<const char*, mgmtfix::Script>{"4 GB", huge}, {"dripping", drip}}) {
    SCOPED_TRACE(name);
    server_.SetScript(kPolicyChk, script);
    const uint64_t before = server_.BytesSent(kPolicyChk);
    const auto statuses = GuiPass();
    const uint64_t held = server_.BytesSent(kPolicyChk) - before;
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), std::make_pair(2, 0x1002));
    // What the service took of the answer: the policy buffer and the transport's
    // bounded read-ahead, with the connection's buffers on top.
    EXPECT_LT(held, 16u * 1024 * 1024);
    if (script.dripMs) {
      EXPECT_LT(held, script.body.size());
    }
    ASSERT_TRUE(WaitForLogLine("** Update End ", 60000, kLog));
  }
  ServePolicy();
  const auto statuses = GuiPass();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), std::make_pair(2, 0));
  EXPECT_EQ(CRegistry::GetStringValue(win::HKEY_LOCAL_MACHINE, hostrig::kProductKey, u"PolicyName", u""),
            u"E2E policy");
}

// The process running this program image (its /proc/PID/exe); 0 when none.
pid_t PidOf(const std::string& image) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && exe == fs::path(image)) return static_cast<pid_t>(std::stol(e.path().filename().string()));
  }
  return 0;
}

// A field of /proc/PID/status in kB ("VmRSS:", "VmHWM:"); -1 when missing.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return -1;
}

// Bytes in the files below a folder.
uint64_t FolderBytes(const std::string& folder) {
  uint64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // A file the pass removes between the two looks counts as nothing, not as the
    // error value of its size.
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    const uint64_t size = it->file_size(e2);
    if (!e2) n += size;
  }
  return n;
}

// Fileset answers no sound server gives: a patch list claiming 10 bytes beside a
// chunked 64 MiB body, one without a length past the list bound, a file announced
// past the file bound and a small cabinet expanding to 64 MiB. Each pass ends as a
// failed download, TovTmp never holds more than the bound while it runs, the
// service's resident size stays small, and a later sound pass installs the file.
TEST_F(UpdatePassE2E, BadFilesetAnswersStayWithinTheBoundAndALaterPassWorks) {
  constexpr uint64_t kBound = 4 * 1024 * 1024;  // the file bound, and the lists' own
  ASSERT_TRUE(machine::SetSetting("net.http.timeoutMs", "2000"));
  ASSERT_TRUE(machine::SetSetting("tovupdateservice.download_max_bytes", std::to_string(kBound)));
  // The bomb: 64 MiB of zeros in one small cabinet.
  PublishFileset({{"TOV", "Tov\\bomb.dat", std::string(64 * 1024 * 1024, '\0')}});
  std::string bombCab, bombList;
  for (const auto& e : fs::recursive_directory_iterator(HostC("Server/fs"))) {
    if (e.path().extension() == ".cab") bombCab = fs::relative(e.path(), HostC("Server/fs")).generic_string();
  }
  ASSERT_FALSE(bombCab.empty());
  ASSERT_LT(fs::file_size(HostC("Server/fs/" + bombCab)), kBound);
  ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, hostrig::kProductKey, u"ServerFile",
                                        text::FromUtf8(server_.BaseUrl() + "/fs")));
  // The sanitizer keeps freed blocks aside (256 MB by default), which would count as
  // resident: the service gets a small quarantine so its size is its own.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string before = asan ? asan : "";
  ::setenv("ASAN_OPTIONS", (before + (before.empty() ? "" : ":") + "quarantine_size_mb=1").c_str(), 1);
  StartUpdateService(false);
  if (asan)
    ::setenv("ASAN_OPTIONS", before.c_str(), 1);
  else
    ::unsetenv("ASAN_OPTIONS");
  const pid_t pid = PidOf(HostProg("TovUpdateService.exe"));
  ASSERT_GT(pid, 0);
  const long startKb = StatusKb(pid, "VmRSS:");

  // Runs a pass while watching TovTmp; the most it held.
  auto watchedPass = [&](std::vector<std::pair<int32_t, int32_t>>& statuses) {
    std::atomic<bool> passing{true};
    std::atomic<uint64_t> most{0};
    std::thread watch([&] {
      while (passing) {
        most = std::max<uint64_t>(most, FolderBytes(HostProg("TovTmp")));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    statuses = GuiPass();
    passing = false;
    watch.join();
    return most.load();
  };

  mgmtfix::Script claimsTen;
  claimsTen.claimLength = 10;
  claimsTen.hugeBody = 64ull * 1024 * 1024;
  mgmtfix::Script noLength;
  noLength.body = std::string(kBound + 1024 * 1024, 'n');
  noLength.noContentLength = true;
  mgmtfix::Script huge;
  huge.hugeBody = 4ull * 1024 * 1024 * 1024;
  struct Case {
    const char* name;
    std::string path;  // below /fs/<arch>/; empty: the fileset as published
    mgmtfix::Script script;
  };
  const Case cases[] = {
      {"patch list claiming 10 bytes beside a chunked 64 MiB body", "TovPatchList.dat", claimsTen},
      {"patch list past the bound without a length", "TovPatchList.dat", noLength},
      {"file announced at 4 GB", bombCab, huge},
      {"cabinet expanding to 64 MiB", "", {}},
  };
  const std::string list = ReadHostFile(HostC("Server/fs/TovPatchList.dat"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sound answers everywhere else.
    mgmtfix::Script sound;
    sound.body = list;
    for (const char* arch : {"/fs/x64/", "/fs/x86/"}) server_.SetScript(std::string(arch) + "TovPatchList.dat", sound);
    sound.body = ReadHostFile(HostC("Server/fs/" + bombCab));
    for (const char* arch : {"/fs/x64/", "/fs/x86/"}) server_.SetScript(arch + bombCab, sound);
    if (!c.path.empty())
      for (const char* arch : {"/fs/x64/", "/fs/x86/"}) server_.SetScript(arch + c.path, c.script);
    std::vector<std::pair<int32_t, int32_t>> statuses;
    const uint64_t held = watchedPass(statuses);
    ASSERT_FALSE(statuses.empty()) << "the pass did not end";
    EXPECT_EQ(statuses.back(), std::make_pair(2, 2));
    EXPECT_LE(held, kBound);
    EXPECT_FALSE(fs::exists(HostProg("Tov/bomb.dat")));
    ASSERT_TRUE(WaitForLogLine("Error!! : Fileset download NG ", 60000, kLog));
  }
  // What the service held at most while refusing them (over its own start, so the
  // sanitizer build's fixed costs do not count).
  const long peakKb = StatusKb(pid, "VmHWM:");
  ASSERT_GT(peakKb, 0);
  EXPECT_LT(peakKb - startKb, 64 * 1024) << "peak " << peakKb << " kB, at start " << startKb << " kB";

  // A sound server now: the next pass installs the file.
  ServePolicy();
  PublishFileset({{"TOV", "Tov\\sound.dat", "sound content"}});
  for (const std::string& p : {std::string("TovPatchList.dat"), std::string("TOV/TovPatch.dat")}) {
    mgmtfix::Script sound;
    sound.body = ReadHostFile(HostC("Server/fs/" + p));
    for (const char* arch : {"/fs/x64/", "/fs/x86/"}) server_.SetScript(arch + p, sound);
  }
  const auto statuses = GuiPass();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), std::make_pair(2, 0));
  EXPECT_EQ(ReadHostFile(HostProg("Tov/sound.dat")), "sound content");
  svc::SERVICE_STATUS st{};
  ASSERT_TRUE(QueryService(st, u"TovUpdateService"));
  EXPECT_EQ(st.dwCurrentState, svc::SERVICE_RUNNING);
}

}  // namespace

namespace {

// The user interface on the update-service pipe as a second process (the pipe_peer
// helper), as root or, through run_as, as the unprivileged account "nobody"; the
// statuses it heard, in order.
class UpdatePeer {
 public:
  bool Start(bool asNobody) {
    const std::string peer = std::string(TOV_BINARY_DIR) + "/tests/helpers/pipe_peer/pipe_peer";
    const bool started =
        asNobody ? m_peer.StartProgram(std::string(TOV_BINARY_DIR) + "/tests/helpers/run_as/run_as",
                                       {testsupport::kNobodyUid, testsupport::kNobodyUid, peer, "update", "-"})
                 : m_peer.StartProgram(peer, {"update", "-"});
    return started && ReadUntil("connected");
  }
  // The agent's program (a host path) as nobody, cancelling on a connection of its own;
  // it writes what Send("cancel") and Send("gui") wait for by itself.
  bool StartAgentCancel(const std::string& agent) {
    m_scripted = true;
    return m_peer.StartProgram(std::string(TOV_BINARY_DIR) + "/tests/helpers/run_as/run_as",
                               {testsupport::kNobodyUid, testsupport::kNobodyUid, agent, "--update", "cancel"}) &&
           ReadUntil("connected");
  }
  // Sends "gui", "cancel" or "report"; true once it went out.
  bool Send(const std::string& what) { return (m_scripted || m_peer.WriteLine(what)) && ReadUntil("sent " + what); }
  // The process becomes that account, keeping the connection it made.
  bool Become(const char* uid) {
    return m_peer.WriteLine(std::string("become ") + uid) && ReadUntil(std::string("became ") + uid);
  }
  // Waits (bounded) for the report's status; "" when none came.
  std::string WaitReport() {
    if (m_report.empty()) ReadUntil("", -1, true);
    return m_report;
  }
  // Waits (bounded) for the status with this code.
  bool WaitStatus(int32_t code) {
    for (const auto& s : m_statuses)
      if (s.first == code) return true;
    return ReadUntil("", code);
  }
  const std::vector<std::pair<int32_t, int32_t>>& Statuses() const { return m_statuses; }
  int Finish() { return m_peer.Finish(); }

 private:
  // Reads lines until `line` (or, with a code, that status, or a report status); the
  // statuses are kept.
  bool ReadUntil(const std::string& line, int32_t code = -1, bool report = false) {
    for (;;) {
      const std::string l = m_peer.ReadLine(120000);
      if (l.empty()) return false;
      if (l.rfind("report ", 0) == 0) {
        m_report = l;
        if (report) return true;
        continue;
      }
      int c = 0, a = 0;
      if (std::sscanf(l.c_str(), "status %d %d", &c, &a) == 2) {
        m_statuses.emplace_back(c, a);
        if (c == code) return true;
        continue;
      }
      if (code == -1 && l == line) return true;
    }
  }
  testsupport::PipePeer m_peer;
  std::vector<std::pair<int32_t, int32_t>> m_statuses;
  std::string m_report;  // the last report status line
  bool m_scripted = false;  // the agent's program: it sends by itself and reads no input
};

// Agent: the program folder's agent program, run as nobody; ConsoleAgent: the same
// while nobody is the console user.
enum class Canceller { Requester, OtherNobody, OtherRoot, Agent, ConsoleAgent };

struct CancelCase {
  const char* name;
  bool nobodyAsks;  // the GUI pass is asked for by nobody (else by root)
  Canceller canceller;
  bool taken;
};

class PassCancelE2E : public UpdatePassE2E {
 protected:
  int LogCountPrefix(const std::string& prefix) {
    int n = 0;
    for (const auto& l : LogLines(kLog)) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  bool WaitLogPrefix(const std::string& prefix, int count = 1) {
    for (int waited = 0; waited < 60000; waited += 20) {
      if (LogCountPrefix(prefix) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

class UpdateCancelE2E : public PassCancelE2E, public ::testing::WithParamInterface<CancelCase> {};

constexpr const char* kRefused = "Error!! : Update cancel refused";

// A GUI pass is held at its first exchange, so it surely runs when the cancel comes.
// The canceller then asks for a GUI update on the same connection: its "busy" answer
// tells that the cancel before it was handled. A cancel is taken only from the pass's
// requester, a privileged peer or the console user's agent; a refused one leaves the
// requester its normal end.
TEST_P(UpdateCancelE2E, ACancelIsTakenOnlyFromTheRequesterOrAPeerThatAnswersForTheMachine) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another account";
  const CancelCase& c = GetParam();
  ServePolicy();
  PublishFileset({{"BD", "BD\\Sig\\TovScan.sig", NewSignatures()}});
  mgmtfix::Script held;
  held.hold = true;
  server_.SetScript(kUpdateChk, held);
  const bool agent = c.canceller == Canceller::Agent || c.canceller == Canceller::ConsoleAgent;
  if (agent) Place(TOV_BINARY_DIR "/tools/TovAgent/TovAgent.exe", "TovAgent.exe");
  if (c.canceller == Canceller::ConsoleAgent) {
    ASSERT_TRUE(machine::SetSetting("console.user", "nobody"));
  }
  StartUpdateService(false);
  testsupport::PipePeer::OpenPathForOthers(root_);

  UpdatePeer requester;
  ASSERT_TRUE(requester.Start(c.nobodyAsks));
  ASSERT_TRUE(requester.Send("gui"));
  ASSERT_TRUE(server_.WaitHeld(kUpdateChk, 60000)) << "the pass did not reach its first exchange";

  UpdatePeer other;
  UpdatePeer& canceller = c.canceller == Canceller::Requester ? requester : other;
  if (agent) {
    ASSERT_TRUE(other.StartAgentCancel(HostProg("TovAgent.exe")));
  } else if (c.canceller != Canceller::Requester) {
    ASSERT_TRUE(other.Start(c.canceller == Canceller::OtherNobody));
  }
  ASSERT_TRUE(canceller.Send("cancel"));
  ASSERT_TRUE(canceller.Send("gui"));
  ASSERT_TRUE(canceller.WaitStatus(80)) << "the pass was not running when the cancel came";
  EXPECT_EQ(LogCountPrefix(kRefused), c.taken ? 0 : 1);
  server_.Release(kUpdateChk);

  if (c.taken) {
    // The pass ends at its cancel point after the held exchange: no later step runs.
    ASSERT_TRUE(WaitForLogLine("** Heart Beet Thread (Update) End ", 60000, kLog));
    const auto lines = LogLines(kLog);
    EXPECT_EQ(Find(lines, "** Sys Info Update End "), -1);
    EXPECT_EQ(Find(lines, "** Update End "), -1);
    EXPECT_TRUE(server_.RequestsFor(kPolicyChk).empty());
    for (const auto& s : requester.Statuses()) EXPECT_NE(s.first, 2) << "a cancelled pass reported its end";
  } else {
    ASSERT_TRUE(requester.WaitStatus(2)) << "the requester got no end status";
    std::pair<int32_t, int32_t> end{};
    for (const auto& s : requester.Statuses())
      if (s.first == 2) end = s;
    EXPECT_EQ(end, std::make_pair(2, 0));
    ASSERT_TRUE(WaitForLogLine("** Update End ", 60000, kLog));
    EXPECT_TRUE(InOrder(LogLines(kLog), {"** User-specified(GUI) Update Start ", "** Sys Info Update End ",
                                         "** Log Update End ", "** DB Ver Update End ", "** Update End "}));
    EXPECT_FALSE(server_.RequestsFor(kUpdateOk).empty());
  }
  EXPECT_EQ(requester.Finish(), 0);
  if (c.canceller != Canceller::Requester) {
    EXPECT_EQ(other.Finish(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cancels, UpdateCancelE2E,
    ::testing::Values(CancelCase{"NobodyCancelsRootsPass", false, Canceller::OtherNobody, false},
                      CancelCase{"NobodyCancelsAnotherConnectionsPass", true, Canceller::OtherNobody, false},
                      CancelCase{"TheRequesterCancelsItsOwnPass", true, Canceller::Requester, true},
                      CancelCase{"APrivilegedPeerCancelsNobodysPass", true, Canceller::OtherRoot, true},
                      CancelCase{"TheConsoleUsersAgentCancelsRootsPass", false, Canceller::ConsoleAgent, true},
                      CancelCase{"AnotherAccountsAgentCancelsRootsPass", false, Canceller::Agent, false}),
    [](const ::testing::TestParamInfo<CancelCase>& i) { return std::string(i.param.name); });

// The report's attached file is read with the rights of the process that wrote the
// request, not of the one that made the connection: root's connection spoken on by a
// process that became nobody attaches nothing nobody may not read, while root's own
// request attaches the file.
TEST_F(UpdatePassE2E, AReportAttachesOnlyWhatTheRequestsWriterMayRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another account";
  constexpr const char* kReport = "/rizu6/clientConnection/setReportInfo";
  server_.SetScript(kReport, mgmtfix::Script{});
  std::ofstream(HostProg("Log/previous.log")) << "an older log";
  fs::create_directories(HostC("Secret"));
  ASSERT_EQ(::chmod(HostC("Secret").c_str(), 0700), 0);
  std::ofstream(HostC("Secret/victim.txt")) << "root only";
  ASSERT_EQ(::chmod(HostC("Secret/victim.txt").c_str(), 0600), 0);
  fs::create_directories(HostProg("Log/UserFile"));
  StartUpdateService(false);
  testsupport::PipePeer::OpenPathForOthers(root_);

  const std::string kRefusal = "Error!! : Report file not readable by the requester (C:\\Secret\\victim.txt) ";
  auto countLine = [&](const std::string& line) {
    const auto lines = LogLines(kLog);
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  };
  const struct {
    const char* name;
    bool becomesNobody;
    bool attached;
  } rows[] = {
      {"the connection's process asks as nobody", true, false},
      {"root asks", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CArchive ar;
    for (const char16_t* s : {u"title", u"mail@example.org", u"message", u"C:\\Secret\\victim.txt"}) ar.WriteString(s);
    ASSERT_TRUE(ar.StoreToFile(hostrig::kProg + u"Log\\UserFile\\ReportTmp"));
    // The record is the requesting account's own, as its agent leaves it.
    if (row.becomesNobody) {
      ASSERT_EQ(::chown(HostProg("Log/UserFile/ReportTmp").c_str(), 65534, 65534), 0);
    }
    const size_t sent = server_.RequestsFor(kReport).size();
    const int refusals = countLine(kRefusal);
    const int ends = countLine("** Report Update End ");

    UpdatePeer peer;
    ASSERT_TRUE(peer.Start(false));
    if (row.becomesNobody) {
      ASSERT_TRUE(peer.Become(testsupport::kNobodyUid));
    }
    ASSERT_TRUE(peer.Send("report"));
    EXPECT_EQ(peer.WaitReport(), "report 16 0");
    EXPECT_EQ(peer.Finish(), 0);

    const auto requests = server_.RequestsFor(kReport);
    ASSERT_EQ(requests.size(), sent + 1);
    // The cabinet names its members in the clear.
    EXPECT_EQ(requests.back().body.find("victim.txt") != std::string::npos, row.attached);
    EXPECT_EQ(countLine(kRefusal), refusals + (row.attached ? 0 : 1));
    ASSERT_TRUE(WaitFor([&] { return countLine("** Report Update End ") > ends; }));
  }
  EXPECT_EQ(ReadHostFile(HostC("Secret/victim.txt")), "root only");
}

// A pass not asked for by the GUI (the agent's, run as the periodic ones are) is not
// cut by nobody's cancel: it runs every step and ends as a whole pass.
TEST_F(PassCancelE2E, NobodysCancelLeavesAPassNotAskedForByTheGuiWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another account";
  ServePolicy();
  PublishFileset({{"BD", "BD\\Sig\\TovScan.sig", NewSignatures()}});
  mgmtfix::Script held;
  held.hold = true;
  server_.SetScript(kUpdateChk, held);
  StartUpdateService(false);
  testsupport::PipePeer::OpenPathForOthers(root_);

  tovagent::UpdateAgentClient agent;
  ASSERT_TRUE(agent.Open());
  ASSERT_TRUE(agent.Login(u"alice"));
  ASSERT_TRUE(agent.RequestUpdate());
  ASSERT_TRUE(server_.WaitHeld(kUpdateChk, 60000)) << "the pass did not reach its first exchange";

  UpdatePeer nobody;
  ASSERT_TRUE(nobody.Start(true));
  ASSERT_TRUE(nobody.Send("cancel"));
  ASSERT_TRUE(nobody.Send("gui"));
  ASSERT_TRUE(nobody.WaitStatus(80)) << "the pass was not running when the cancel came";
  EXPECT_EQ(LogCountPrefix(kRefused), 1);
  server_.Release(kUpdateChk);

  ASSERT_TRUE(WaitForLogLine("** Update End ", 60000, kLog));
  EXPECT_TRUE(InOrder(LogLines(kLog), {"** Sys Info Update End ", "** Log Update End ", "** Fileset Update End ",
                                       "** DB Ver Update End ", "** Update End "}));
  EXPECT_FALSE(server_.RequestsFor(kUpdateOk).empty());
  EXPECT_EQ(nobody.Finish(), 0);
  agent.Disconnect();
}

}  // namespace
