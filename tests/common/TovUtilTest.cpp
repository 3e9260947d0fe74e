#include "common/TovUtil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "common/Encoding.h"
#include "common/RegSettings.h"
#include "common/LogFile.h"
#include "common/PipeServer.h"
#include "common/Registry.h"
#include "platform/machine/Machine.h"
#include "platform/module/Module.h"
#include "platform/process/Process.h"
#include "support/MachineRoot.h"
#include "support/Wait.h"

namespace {

const std::string kBin = TOV_BINARY_DIR;

class TovUtilTest : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    CRegSettings::CreateInstance();
    std::filesystem::create_directories(HostC("Program Files/Tovin"));
    // Without this the module path would be the test program's own, and nothing installed below
    // would be found beside it.
    mod::SetModuleFileNameOverride(u"C:\\Program Files\\Tovin\\TovService.exe");
  }
  void TearDown() override {
    g_hStringTable = nullptr;  // a library a test loaded stays loaded, as in the services
    mod::SetModuleFileNameOverride(u"");
    MachineRootTest::TearDown();
  }
  // copy_file throws if the target exists, so a test can install each name only once.
  void Install(const std::string& from, const std::string& as) {
    std::filesystem::copy_file(kBin + from, HostC("Program Files/Tovin/" + as));
  }
  // A file that cannot be opened reads as empty, which lets callers poll before it exists.
  static std::string ReadHost(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Bounded wait for a line the patcher stand-in appends.
  std::string WaitForPatchCalls() {
    const std::string calls = HostC("Program Files/Tovin/TovPatch.calls");
    std::string s;
    // Text counts only once it ends in a line feed, so a half-written line is never returned. A
    // timeout gives an empty string, which fails the caller's comparison.
    return testsupport::WaitUntil([&] {
             s = ReadHost(calls);
             return !s.empty() && s.back() == '\n';
           })
               ? s
               : std::string();
  }
};

TEST_F(TovUtilTest, MalwareCategoryNames) {
  // 10 and 24 are the two ends of the gap between the named codes 9 and 25; 30 and -1 lie just
  // outside the range.
  const std::pair<int, const char16_t*> cases[] = {
      {0, u"ウイルス/ワーム"}, {5, u"Hosts改変ツール"}, {9, u"Boot Secter"}, {25, u"グレーツール(P2P)"},
      {29, u"グレーツール(その他)"}, {10, u""}, {24, u""}, {30, u""}, {-1, u""},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(TovUtil::GetMalwareCategoryName(code), name) << code;
}

TEST_F(TovUtilTest, TreatTypeNames) {
  // Unknown codes fall back to NONE here, not to an empty name as the malware categories do.
  const std::pair<int, const char16_t*> cases[] = {
      {0, u"CANCEL"}, {1, u"ONLY_LOG"}, {2, u"QUARANTINE"}, {3, u"RESTORE"}, {4, u"EXCLUDE"}, {5, u"NONE"}, {-1, u"NONE"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(TovUtil::GetTreatTypeName(code), name) << code;
}

TEST_F(TovUtilTest, ServerBaseUrl) {
  ASSERT_TRUE(CRegSettings::SetString(u"Server", u"mgr.example"));
  ASSERT_TRUE(CRegSettings::SetDword(u"Port", 8080));
  // Only type 1 gives rivo6; 0 and 2 both give rizu6. The type changes between calls, so each URL
  // must follow the current setting.
  const std::pair<DWORD, const char16_t*> cases[] = {
      {1, u"http://mgr.example:8080/rivo6"}, {0, u"http://mgr.example:8080/rizu6"}, {2, u"http://mgr.example:8080/rizu6"}};
  for (const auto& [type, url] : cases) {
    ASSERT_TRUE(CRegSettings::SetDword(u"ProductType", type));
    EXPECT_EQ(TovUtil::GetServerBaseUrl(), url) << type;
  }
}

TEST_F(TovUtilTest, ProxyCredentialsNeedBothValues) {
  CString user, password;
  // The settings hold the encrypted forms, while the getter must hand back the plain ones.
  ASSERT_TRUE(Util::EncryptString(u"proxyuser", user));
  ASSERT_TRUE(Util::EncryptString(u"s3cret", password));
  ASSERT_TRUE(CRegSettings::SetString(u"ProxyUser", user));
  ASSERT_TRUE(CRegSettings::SetProxyPassword(password));
  CString u, p;
  EXPECT_TRUE(TovUtil::GetProxyCredentials(u, p));
  EXPECT_EQ(u, u"proxyuser");
  EXPECT_EQ(p, u"s3cret");
  ASSERT_TRUE(CRegSettings::SetProxyPassword(u""));
  EXPECT_FALSE(TovUtil::GetProxyCredentials(u, p));
  // The good password goes back first, so the next failure can come only from the user name that
  // does not decrypt.
  ASSERT_TRUE(CRegSettings::SetProxyPassword(password));
  ASSERT_TRUE(CRegSettings::SetString(u"ProxyUser", u"not a protected value"));
  EXPECT_FALSE(TovUtil::GetProxyCredentials(u, p));
}

TEST_F(TovUtilTest, ContextMenuRegistration) {
  const CString star = u"*\\shellex\\ContextMenuHandlers\\TovCtx";
  const CString folder = u"Folder\\shellex\\ContextMenuHandlers\\TovCtx";
  // Removing what is not there does no harm.
  TovUtil::RegisterTovCtxMenu(false);
  EXPECT_FALSE(CRegistry::KeyExists(win::HKEY_CLASSES_ROOT, star));
  // A key someone else left keeps its value; the missing one is made.
  ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_CLASSES_ROOT, folder, u"", u"{other}"));
  TovUtil::RegisterTovCtxMenu(true);
  // The second call checks that registering twice changes nothing.
  TovUtil::RegisterTovCtxMenu(true);
  EXPECT_EQ(CRegistry::GetStringValue(win::HKEY_CLASSES_ROOT, star, u"", u""), TovUtil::kTovCtxClsid);
  EXPECT_EQ(CRegistry::GetStringValue(win::HKEY_CLASSES_ROOT, folder, u"", u""), u"{other}");
  // Removal takes the handler key even when its value is someone else's, but leaves the parent key
  // in place.
  TovUtil::RegisterTovCtxMenu(false);
  EXPECT_FALSE(CRegistry::KeyExists(win::HKEY_CLASSES_ROOT, star));
  EXPECT_FALSE(CRegistry::KeyExists(win::HKEY_CLASSES_ROOT, folder));
  EXPECT_TRUE(CRegistry::KeyExists(win::HKEY_CLASSES_ROOT, u"Folder\\shellex\\ContextMenuHandlers"));
}

TEST_F(TovUtilTest, AgentRunningFollowsTheProcessList) {
  EXPECT_FALSE(TovUtil::IsTovAgentRunning());
  // The letter case differs from TovAgent.exe, so the process must be found whatever the case.
  Install("/tests/helpers/proc_helper/proc_helper", "tovagent.EXE");
  proc::Process agent;
  ASSERT_TRUE(proc::Create(u"", u"\"C:\\Program Files\\Tovin\\tovagent.EXE\" sleep", {}, &agent));
  EXPECT_TRUE(TovUtil::IsTovAgentRunning());
  ASSERT_TRUE(agent.Terminate(1));
  // Wait for the process to end before asking again; until then it may still be listed.
  EXPECT_EQ(agent.Wait(60000), win::WAIT_OBJECT_0);
  EXPECT_FALSE(TovUtil::IsTovAgentRunning());
}

TEST_F(TovUtilTest, RunTovPatchStartsThePatcherBesideTheProgram) {
  EXPECT_FALSE(TovUtil::RunTovPatch(u"/update"));  // not installed
  Install("/tools/TovPatch/TovPatch.exe", "TovPatch.exe");
  ASSERT_TRUE(TovUtil::RunTovPatch(u"/update"));
  EXPECT_EQ(WaitForPatchCalls(), "/update\n");
}

TEST_F(TovUtilTest, StringFormatFromTheLoadedLibrary) {
  EXPECT_EQ(TovUtil::LoadStringFormat(3000), u"");  // none loaded
  Install("/tests/helpers/StringTableFixture/StringTableFixture.so", "Texlan1.dll");
  // The handle is set directly, so this test covers formatting without LoadStringDll's choice of
  // language.
  g_hStringTable = mod::LoadLibrary(u"C:\\Program Files\\Tovin\\Texlan1.dll");
  ASSERT_NE(g_hStringTable.load(), nullptr);
  EXPECT_EQ(TovUtil::LoadStringFormat(3000), u"Cookie scan");
  // The arguments mix a wide string, a number and a narrow string, and the format must take each
  // as it is.
  EXPECT_EQ(TovUtil::LoadStringFormat(4000, u"Scan", 3, "C:\\x"), u"Scan found 3 item(s) in C:\\x");
  EXPECT_EQ(TovUtil::LoadStringFormat(4001, 50), u"50%");
  // An unknown id gives the same empty text as having no library.
  EXPECT_EQ(TovUtil::LoadStringFormat(9999), u"");
}

TEST_F(TovUtilTest, SvcStartGoesThroughTheShell) {
  // Version 6.1 is Windows 7, set here so that the result does not depend on what a fresh root
  // reports.
  machine::SetSetting("os.platform", "nt");
  machine::SetSetting("os.major", "6");
  machine::SetSetting("os.minor", "1");
  EXPECT_FALSE(TovUtil::RunTovPatchSvcStart());  // not installed
  Install("/tools/TovPatch/TovPatch.exe", "TovPatch.exe");
  ASSERT_TRUE(TovUtil::RunTovPatchSvcStart());
  EXPECT_EQ(WaitForPatchCalls(), "/svc_start\n");
}

// The update service's pipe, as far as message 18 goes.
class UpdateServicePipe : public CPipeServer {
 public:
  // Records the message under the lock and sets the event last, so a test that has waited on it
  // finds both vectors filled.
  int OnReceive(int, const PipeMessage& msg) override {
    std::lock_guard<std::mutex> g(lock);
    ids.push_back(msg.Id());
    sizes.push_back(msg.Size());
    got.Set();
    return 0;
  }
  std::mutex lock;
  std::vector<int> ids;
  std::vector<uint32_t> sizes;
  thr::Event got{true, false};
};

TEST_F(TovUtilTest, RequestUpdateServiceStopSendsMessage18) {
  // Nobody serves the pipe.
  EXPECT_FALSE(TovUtil::RequestUpdateServiceStop());
  UpdateServicePipe server;
  PipeConfig config;
  config.nMaxConnections = 4;
  config.nInBufferSize = config.nOutBufferSize = 1024;
  config.strPipeName = u"\\\\.\\pipe\\tov_proc_update_service";
  ASSERT_TRUE(server.Start(config));
  EXPECT_TRUE(TovUtil::RequestUpdateServiceStop());
  // The request can return before the server has handled the message, so wait for its arrival.
  ASSERT_TRUE(server.got.Wait(60000));
  {
    // The block frees the lock before Stop, so a late callback cannot be stuck on it during
    // shutdown.
    std::lock_guard<std::mutex> g(server.lock);
    EXPECT_EQ(server.ids, std::vector<int>{18});
    EXPECT_EQ(server.sizes, std::vector<uint32_t>{8});
  }
  server.Stop();
}

TEST_F(TovUtilTest, RequestUpdateServiceStopOnVistaSendsNothing) {
  machine::SetSetting("os.platform", "nt");
  machine::SetSetting("os.major", "6");
  machine::SetSetting("os.minor", "0");
  // No server runs, and in the test above that made the call fail; true here shows that the pipe
  // was never needed.
  EXPECT_TRUE(TovUtil::RequestUpdateServiceStop());
}

TEST_F(TovUtilTest, PreviousGenerationOnlyOn32BitWindows) {
  const CString key = u"SOFTWARE\\Tovin\\VantrelV5\\Palvern";
  // 0 stands for a 32-bit machine and 9, below, for a 64-bit one.
  machine::SetSetting("os.arch", "0");
  EXPECT_FALSE(TovUtil::IsPreviousVersionInstalled());
  ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, key, u"ProductPath", u"C:\\Old Product"));
  EXPECT_TRUE(TovUtil::IsPreviousVersionInstalled());
  // The registry value stays, so only the architecture can change the answer.
  machine::SetSetting("os.arch", "9");
  EXPECT_FALSE(TovUtil::IsPreviousVersionInstalled());
}

TEST_F(TovUtilTest, UninstallPreviousVersionRunsItsUninstaller) {
  std::filesystem::create_directories(HostC("Old Product"));
  std::filesystem::copy_file(kBin + "/tools/TovPatch/TovPatch.exe", HostC("Old Product/XqUpdate.exe"));
  ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\VantrelV5\\Palvern",
                                        u"ProductPath", u"C:\\Old Product"));
  TovUtil::UninstallPreviousVersion();
  std::string calls;
  // The result of the wait is not checked: after a timeout calls is empty and the comparison
  // fails.
  testsupport::WaitUntil([&] {
    calls = ReadHost(HostC("Old Product/TovPatch.calls"));
    return !calls.empty();
  });
  EXPECT_EQ(calls, "/uninstall /hide\n");
}

TEST_F(TovUtilTest, UninstallPreviousVersionWithoutItsFolderRunsNothing) {
  // An uninstaller at the drive root must not be taken for the product's.
  std::filesystem::copy_file(kBin + "/tools/TovPatch/TovPatch.exe", HostC("XqUpdate.exe"));
  ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tovin\\VantrelV5\\Palvern",
                                        u"ProductPath", u""));
  TovUtil::UninstallPreviousVersion();
  ::usleep(300 * 1000);
  // A program started by mistake would have left this file beside itself at the root; the pause
  // gives it time to do so.
  EXPECT_FALSE(std::filesystem::exists(HostC("TovPatch.calls")));
}

TEST_F(TovUtilTest, LoadStringDllByInterfaceLanguage) {
  LogFileSettings s;
  s.path = u"C:\\util.log";
  s.flags = 0;
  s.invert = false;
  ASSERT_TRUE(CLogFile::GetInstance()->Open(s));
  // English selects library 1, Texlan1.dll, and Japanese selects Texlan0.dll. Neither is installed
  // yet, so the first load must fail, leave the handle null and log the path it tried.
  machine::SetSetting("os.uilanguage", "en-US");
  EXPECT_FALSE(TovUtil::LoadStringDll());
  EXPECT_EQ(g_hStringTable.load(), nullptr);
  CLogFile::GetInstance()->Close();
  EXPECT_NE(ReadHost(HostC("util.log")).find("  Error!! : String dll(1, C:\\Program Files\\Tovin\\Texlan1.dll) NG "),
            std::string::npos);

  // Both are installed at once, so the text that comes back shows which one the language chose.
  Install("/tools/Texlan/Texlan0.dll", "Texlan0.dll");
  Install("/tools/Texlan/Texlan1.dll", "Texlan1.dll");
  ASSERT_TRUE(TovUtil::LoadStringDll());
  EXPECT_EQ(TovUtil::LoadStringFormat(3000), u"Scanning cookies");
  machine::SetSetting("os.uilanguage", "ja-JP");
  // The second load must replace the handle of the first, or the English text would come back.
  ASSERT_TRUE(TovUtil::LoadStringDll());
  EXPECT_EQ(TovUtil::LoadStringFormat(3000), u"Cookie を検査しています");
}

}  // namespace

namespace {

// Only the positive case of an unprivileged agent needs the real TovAgent.exe
// (end-to-end tests run it); here the peers that must be refused.
TEST_F(TovUtilTest, AgentLoginNeedsAPrivilegedPeerOrTheConsoleUsersAgent) {
  // Must be neither 0 nor this process's account: user 1000 gets 1001. For root it is 65534,
  // commonly the account nobody, so the case with that console user matches by account and is
  // refused for its program.
  const uint32_t other = ::geteuid() == 0 ? 65534 : ::geteuid() + 1;
  auto peer = [](bool valid, uint32_t uid) {
    npipe::PeerCred p;
    p.valid = valid;
    p.pid = ::getpid();  // this test program, not the agent
    p.uid = uid;
    return p;
  };
  // The first case carries uid 0 as the second does, so only the valid flag separates refusal from
  // admission.
  struct Case {
    const char* what;
    npipe::PeerCred peer;
    const char16_t* console;
    bool allowed;
  } cases[] = {
      {"no credentials", peer(false, 0), u"root", false},
      {"the system account", peer(true, 0), u"alice", true},
      {"this process's account", peer(true, ::geteuid()), u"", true},
      {"another program as the console user", peer(true, other), u"nobody", false},
      {"another program, nobody at the console", peer(true, other), u"", false},
      {"a console user with no host account", peer(true, other), u"no-such-account-here", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TovUtil::MayLogInAsAgent(c.peer, c.console), c.allowed) << c.what;
}

}  // namespace
