// The update pass and the update manager's rules, driven by fake exchanges and the
// process clock.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <vector>

#include "UpdateHostFixture.h"
#include "common/DateUtil.h"
#include "common/RegSettings.h"
#include "common/SysUtil.h"
#include "platform/fs/FileSystem.h"
#include "platform/shell/Shell.h"
#include "host/UpdateMgr.h"
#include "host/UpdatePipeServers.h"
#include "platform/clock/Clock.h"
#include "platform/machine/Machine.h"
#include "common/Registry.h"
#include "platform/registry/Registry.h"
#include "server/PolicyUpdate.h"
#include "platform/text/Format.h"
#include "common/ScheduleListFile.h"
#include "protection/ExclusionListFile.h"
#include "protection/UserExcludeFile.h"

extern std::atomic<int> g_bServiceRunning;

namespace {

// Scripted exchanges: each call is recorded; results come from the script.
struct FakeExchanges : IUpdateExchanges {
  bool network = true;
  bool sysInfoOk = true;
  int sysInfoError = 0;
  // One entry per fetch: {ok, error, received bytes}; the last repeats.
  std::vector<std::tuple<bool, int, int>> policies = {{true, 0, 500}};
  int logResult = 0;
  bool filesetOk = true;
  bool dbInfoOk = true;
  bool writeOk = true;
  bool realWriter = false;  // the real CPolicyUpdate::WriteRegistry instead of writeOk
  CString policyFileServer;
  int uninstallTarget = 0;
  int policyScheme = 0;  // the proxy scheme the policy exchange ends with
  std::function<void(PolicyRecord&)> fillPolicy;  // more of the received policy
  std::vector<std::string> calls;
  int policyFetches = 0;
  // Run inside the named exchange ("sysinfo", "policy", "log", "fileset"), as another
  // thread's cancel or stop would arrive while it runs.
  std::map<std::string, std::function<void()>> during;
  // The proxy scheme each record reached its exchange with.
  std::map<std::string, int> schemes;
  const std::atomic<bool>* abort = nullptr;

  void During(const std::string& name) {
    auto it = during.find(name);
    if (it != during.end()) it->second();
  }
  void SetAbortFlag(const std::atomic<bool>* flag) override { abort = flag; }

  bool IsNetworkAlive() override { return network; }
  void UpdateUserKey(UserKeyInfo&) override { calls.push_back("userkey"); }
  bool SendSysInfo(const SysInfoRequestSettings&, int& error) override {
    calls.push_back("sysinfo");
    During("sysinfo");
    error = sysInfoError;
    return sysInfoOk;
  }
  bool FetchPolicy(const ClientRequestSettings&, CPolicyUpdate& p) override {
    calls.push_back("policy");
    const auto& [ok, error, size] = policies[std::min<size_t>(policyFetches++, policies.size() - 1)];
    p.m_nError = error;
    p.m_nReceivedSize = size;
    p.m_record.uninstalltarget = uninstallTarget;
    p.m_settings.proxy.nAuthScheme = policyScheme;
    p.m_record.fileserver = policyFileServer;
    if (fillPolicy) fillPolicy(p.m_record);
    During("policy");
    return ok;
  }
  bool WritePolicy(CPolicyUpdate& p) override {
    calls.push_back("write");
    return realWriter ? p.WriteRegistry() : writeOk;
  }
  int UploadLogs(const LogUploadSettings& s, int& error) override {
    calls.push_back("log");
    schemes["userLog"] = s.proxy.nAuthScheme;
    During("log");
    error = 1;
    return logResult;
  }
  bool UpdateFileset(CFilesetUpdate&, const EndpointSettings& e) override {
    calls.push_back("fileset " + text::ToUtf8(e.strURL));
    schemes["fileset"] = e.proxy.nAuthScheme;
    During("fileset");
    return filesetOk;
  }
  bool SendDbInfo(const ClientRequestSettings& s) override {
    calls.push_back("dbinfo");
    schemes["updateOK"] = s.proxy.nAuthScheme;
    return dbInfoOk;
  }
  bool SendUninstallInfo(const ClientRequestSettings&) override { return true; }
};

class UpdatePassTest : public updtest::UpdateHostFixture {
 protected:
  void SetUp() override {
    UpdateHostFixture::SetUp();
    clock = std::make_shared<clk::FakeClock>(1700000000);
    clk::Set(clock);
    fake = std::make_shared<FakeExchanges>();
    mgr = std::make_shared<CUpdateMgr>(fake);
    CRegSettings::SetServerFile(u"http://files.example/fs");
  }
  void TearDown() override {
    clk::Set(nullptr);  // the manager's stop counts its bounds on the real clock
    mgr.reset();
    UpdateHostFixture::TearDown();
  }
  std::shared_ptr<clk::FakeClock> clock;
  std::shared_ptr<FakeExchanges> fake;
  std::shared_ptr<CUpdateMgr> mgr;
};

TEST_F(UpdatePassTest, ExchangesRunInOrderAndTheFilesetUrlNamesTheArchitecture) {
  EXPECT_TRUE(mgr->UpdatePass(false, true, false));
  ASSERT_EQ(fake->calls.size(), 7u);
  EXPECT_EQ(fake->calls[0], "userkey");
  EXPECT_EQ(fake->calls[1], "sysinfo");
  EXPECT_EQ(fake->calls[2], "policy");
  EXPECT_EQ(fake->calls[3], "write");
  EXPECT_EQ(fake->calls[4], "log");
  EXPECT_EQ(fake->calls[5].rfind("fileset http://files.example/fs/x", 0), 0u);
  EXPECT_EQ(fake->calls[6], "dbinfo");
  // A second pass of the process computes no machine identifier.
  fake->calls.clear();
  EXPECT_TRUE(mgr->UpdatePass(false, true, false));
  EXPECT_EQ(fake->calls.front(), "sysinfo");
}

TEST_F(UpdatePassTest, FailuresAndWhatFollows) {
  struct Case {
    const char* name;
    bool sysInfoOk;
    int sysInfoError;
    std::vector<std::tuple<bool, int, int>> policies;
    bool passResult;
    int policyFetches;
    bool osHashEmptied;
    int status;
  };
  const Case cases[] = {
      // System information fails with an ordinary error: no policy, the pass goes on.
      {"sysinfo-1", false, 1, {{true, 0, 500}}, true, 0, true, 1},
      // Proxy authentication, user key and account errors end the pass.
      {"sysinfo-3", false, 3, {{true, 0, 500}}, false, 0, true, 3},
      {"sysinfo-6", false, 6, {{true, 0, 500}}, false, 0, true, 6},
      {"sysinfo-8", false, 8, {{true, 0, 500}}, false, 0, true, 8},
      // A policy of at most 100 bytes is asked again, four times in all.
      {"empty-policy", true, 0, {{true, 0, 100}}, true, 4, false, 0},
      {"empty-then-full", true, 0, {{true, 0, 50}, {true, 0, 101}}, true, 2, false, 0},
      // A policy user-key error empties the report digest too.
      {"policy-6", true, 0, {{false, 6, 0}}, false, 1, true, 6},
      {"policy-2", true, 0, {{false, 2, 0}}, true, 1, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake = std::make_shared<FakeExchanges>();
    fake->sysInfoOk = c.sysInfoOk;
    fake->sysInfoError = c.sysInfoError;
    fake->policies = c.policies;
    mgr = std::make_shared<CUpdateMgr>(fake);
    CRegSettings::SetOsInfoHash(u"ABC");
    EXPECT_EQ(mgr->UpdatePass(false, false, false), c.passResult);
    EXPECT_EQ(fake->policyFetches, c.policyFetches);
    EXPECT_EQ(CRegSettings::GetOsInfoHash().empty(), c.osHashEmptied);
    EXPECT_EQ(mgr->GetStatus(), c.status);
  }
}

TEST_F(UpdatePassTest, UserKeyErrorRetriesThreeTimesAndAResetRequestDoesNot) {
  fake->sysInfoOk = false;
  fake->sysInfoError = 6;
  EXPECT_FALSE(mgr->RunUpdate(false, false));
  EXPECT_EQ(mgr->GetAttempts(), 3);
  // The next request starts afresh: an outage (no network) is one attempt, not an
  // endless loop on the status the last request left.
  fake->network = false;
  EXPECT_FALSE(mgr->RunUpdate(false, false));
  EXPECT_EQ(mgr->GetAttempts(), 1);
}

TEST_F(UpdatePassTest, TheRealExchangesAskThePlatformWhetherTheNetworkIsUp) {
  ASSERT_TRUE(machine::SetSetting("net.alive", "0"));
  auto real = std::make_shared<CUpdateMgr>(MakeDefaultExchanges());
  EXPECT_FALSE(real->UpdatePass(false, true, false));
  const std::string log = Log();
  EXPECT_NE(log.find("Error!! : IsNetWorkUsed() NG"), std::string::npos);
  // Nothing was tried: the pass ended before the machine identifier.
  EXPECT_EQ(log.find("UserKey ("), std::string::npos) << log;
}

TEST_F(UpdatePassTest, FilesetOnlyExchangesNothingElseAndDatesThePass) {
  CRegSettings::SetLastUpdateDate(u"20200101000000");
  EXPECT_TRUE(mgr->UpdatePass(false, true, true));
  ASSERT_EQ(fake->calls.size(), 3u);
  EXPECT_EQ(fake->calls[0], "userkey");
  EXPECT_EQ(fake->calls[1].rfind("fileset ", 0), 0u);
  EXPECT_EQ(fake->calls[2], "dbinfo");
  EXPECT_NE(CRegSettings::GetLastUpdateDate(), u"20200101000000");
}

TEST_F(UpdatePassTest, ProductTypeOneBuildsTheUrlFromServerAndPort) {
  CRegistry::SetDwordValue(CRegSettings::kKeyPath, u"ProductType", 1);
  CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, CRegSettings::kKeyPath, u"Server", u"10.0.0.5");
  CRegistry::SetDwordValue(CRegSettings::kKeyPath, u"Port", 8080);
  CRegistry::SetDwordValue(CRegSettings::kKeyPath, u"DebugMode", 2);
  EXPECT_TRUE(mgr->UpdatePass(false, true, true));
  const std::string call = fake->calls[1];
  EXPECT_TRUE(call == "fileset http://10.0.0.5:8080/VT_V6_fileset/x64_d" ||
              call == "fileset http://10.0.0.5:8080/VT_V6_fileset/x86_d")
      << call;
}

TEST_F(UpdatePassTest, ClampedCycleAndStartupBound) {
  const std::pair<int, int> cycles[] = {{25, 60}, {29, 60}, {30, 30}, {360, 360}, {361, 60}, {400, 60}};
  for (const auto& [stored, want] : cycles) {
    CRegSettings::SetUpdateCycle(stored);
    EXPECT_EQ(GetClampedUpdateCycle(), want) << stored;
  }
  const std::tuple<int, int, int> bounds[] = {{0, 6, 3600}, {0, 7, 420}, {0, 239, 239 * 60}, {0, 240, 3600},
                                              {2, 6, 360},  {2, 100, 360}};
  for (const auto& [type, wait, want] : bounds) {
    CRegistry::SetDwordValue(CRegSettings::kKeyPath, u"ConfigUpdateType", type);
    CRegSettings::SetStartupUpdateWait(wait);
    EXPECT_EQ(CUpdateMgr::GetStartupBound(), want) << type << " " << wait;
  }
}

TEST_F(UpdatePassTest, PeriodicDueAfterHalfTheDefaultCycle) {
  const std::pair<int, bool> ages[] = {{29 * 60, false}, {30 * 60, true}, {3 * 3600, true}};
  for (const auto& [age, due] : ages) {
    CRegSettings::SetLastUpdateDate(DateUtil::FormatNow(u"%Y%m%d%H%M%S"));
    clock->Advance(static_cast<uint64_t>(age) * 1000);
    EXPECT_EQ(mgr->IsPeriodicDue(true), due) << age;
  }
  for (const char16_t* bad : {u"", u"2024", u"abcdefghijklmn"}) {
    CRegSettings::SetLastUpdateDate(bad);
    EXPECT_TRUE(mgr->IsPeriodicDue(true));
  }
}

TEST_F(UpdatePassTest, ScheduleDueOncePerDayAtItsTime) {
  CRegistry::SetDwordValue(CRegSettings::kKeyPath, u"ConfigUpdateType", 2);
  CRegSettings::SetConfigScheduleUpdateDay(0);
  CRegSettings::SetConfigScheduleUseUpdateTime(true);
  _DATE_TIME now;
  DateUtil::GetNow(now);
  CRegSettings::SetConfigScheduleUpdateHour(now.hour);
  CRegSettings::SetConfigScheduleUpdateMinute(now.minute);
  _DATE_TIME yesterday = now;
  DateUtil::AddDays(-1, yesterday);
  CRegSettings::SetLastUpdateDate(DateUtil::Format(yesterday, u"%Y%m%d%H%M%S"));
  EXPECT_TRUE(mgr->IsScheduleDue());
  // Not again the same day.
  CRegSettings::SetLastUpdateDate(DateUtil::Format(now, u"%Y%m%d%H%M%S"));
  EXPECT_FALSE(mgr->IsScheduleDue());
  // Before the set time it waits.
  CRegSettings::SetLastUpdateDate(DateUtil::Format(yesterday, u"%Y%m%d%H%M%S"));
  CRegSettings::SetConfigScheduleUpdateMinute(now.minute + 1 < 60 ? now.minute + 1 : now.minute);
  if (now.minute + 1 < 60) {
    EXPECT_FALSE(mgr->IsScheduleDue());
  }
  // Without a set time the day alone decides.
  CRegSettings::SetConfigScheduleUseUpdateTime(false);
  EXPECT_TRUE(mgr->IsScheduleDue());
}

TEST_F(UpdatePassTest, ClientOperationRunsAtTheEndOfAFullPassOnly) {
  struct Case {
    const char* name;
    bool filesetOnly;
    int uninstallTarget;
    bool hidden;
  };
  const Case cases[] = {
      {"full pass", false, 0, true},
      {"fileset only", true, 0, false},
      {"policy asks for uninstall", false, 1, false},
  };
  CRegistry::SetDwordValue(CRegSettings::kKeyPath, u"ClientOperation", 1);
  const CString desktop = SysUtil::GetFolderPath(shell::csidl::CSIDL_COMMON_DESKTOPDIRECTORY, true);
  ASSERT_FALSE(desktop.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(wfs::CreateDirectoryTree(desktop));
    ASSERT_TRUE(wfs::WriteAtomic(desktop + u"Vantrel.lnk", "lnk", 3));
    wfs::DeleteFile(u"C:\\Prog\\Temp\\Vantrel.lnk");
    fake = std::make_shared<FakeExchanges>();
    fake->uninstallTarget = c.uninstallTarget;
    mgr = std::make_shared<CUpdateMgr>(fake);
    EXPECT_TRUE(mgr->UpdatePass(false, true, c.filesetOnly));
    EXPECT_EQ(!wfs::Exists(desktop + u"Vantrel.lnk"), c.hidden);
    EXPECT_EQ(wfs::Exists(u"C:\\Prog\\Temp\\Vantrel.lnk"), c.hidden);
  }
}

// The patcher stand-in records the list it was handed: the items not yet moved, in
// order, each with its temp path and destination.
TEST_F(UpdatePassTest, StartPatchHandsThePendingItemsToThePatcher) {
  std::filesystem::copy_file(TOV_BINARY_DIR "/tools/TovPatch/TovPatch.exe", HostC("Prog/TovPatch.exe"));
  std::filesystem::create_directories(HostC("Prog/TovTmp"));
  FolderEntry tov;
  tov.folder = u"TOV";
  FileItem done, pending;
  done.fileName = u"Done.dll";
  done.moved = 1;
  pending.fileName = u"TovService.exe";
  pending.tempPath = u"C:\\Prog\\TovTmp\\TOV\\TovService.exe";
  pending.destination = u"C:\\Prog\\TovService.exe";
  tov.items = {done, pending};
  FolderEntry bd;
  bd.folder = u"BD";
  FileItem sig;
  sig.fileName = u"TovScan.sig";
  sig.tempPath = u"C:\\Prog\\TovTmp\\BD\\TovScan.sig";
  sig.destination = u"C:\\Prog\\BD\\Sig1\\TovScan.sig";
  bd.items = {sig};
  ASSERT_TRUE(mgr->StartPatch({tov, bd}));
  const std::string want =
      "/patch\n"
      "  entry TovService.exe|C:\\Prog\\TovTmp\\TOV\\TovService.exe|C:\\Prog\\TovService.exe\n"
      "  entry TovScan.sig|C:\\Prog\\TovTmp\\BD\\TovScan.sig|C:\\Prog\\BD\\Sig1\\TovScan.sig\n";
  std::string calls;
  // The patcher writes from its own process: wait for it, bounded.
  for (int i = 0; i < 6000 && calls.size() < want.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(HostC("Prog/TovPatch.calls"), std::ios::binary);
    calls.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_EQ(calls, want);
}

// The exchanges a pass made, by name ("fileset" without its URL).
std::vector<std::string> Names(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.substr(0, c.find(' ')));
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A cancel from the requester (message 0x60) and a stop of the service both end the
// pass at the next cancel point after the exchange they came during; the stop also
// reaches the exchange itself through the abort flag.
TEST_F(UpdatePassTest, CancelAndStopEndThePassAtItsNextCancelPoint) {
  struct Case {
    const char* during;
    std::vector<std::string> made;
  };
  const Case cases[] = {
      {"sysinfo", {"userkey", "sysinfo"}},
      // The policy is applied; the next point follows the fileset URL.
      {"policy", {"userkey", "sysinfo", "policy", "write"}},
      {"log", {"userkey", "sysinfo", "policy", "write", "log"}},
      // After the fileset: no version report, nothing handed to the patcher.
      {"fileset", {"userkey", "sysinfo", "policy", "write", "log", "fileset"}},
  };
  for (const bool stop : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.during) + (stop ? " stop" : " cancel"));
      fake = std::make_shared<FakeExchanges>();
      mgr = std::make_shared<CUpdateMgr>(fake);
      CUpdateMgr* m = mgr.get();
      fake->during[c.during] = [m, stop] {
        if (stop)
          m->StopThreads();
        else
          m->Cancel();
      };
      const size_t ends = Count(Log(), "** Update End");
      EXPECT_TRUE(mgr->UpdatePass(false, true, false));
      EXPECT_EQ(Names(fake->calls), c.made);
      EXPECT_EQ(Count(Log(), "** Update End"), ends);
      // The exchanges were handed the flag a stop raises.
      ASSERT_NE(fake->abort, nullptr);
      EXPECT_EQ(fake->abort->load(), stop);
      if (stop) {
        EXPECT_TRUE(mgr->Fileset().IsCancelled());
      }
    }
  }
  // A cancel that comes before the pass starts is dropped by it.
  fake = std::make_shared<FakeExchanges>();
  mgr = std::make_shared<CUpdateMgr>(fake);
  mgr->Cancel();
  EXPECT_TRUE(mgr->UpdatePass(false, true, false));
  EXPECT_EQ(Names(fake->calls).back(), "dbinfo");
}

// A policy whose values cannot be written (the store is full) is no applied policy:
// the policy step fails as a failed fetch does and the pass goes on without it.
TEST_F(UpdatePassTest, APolicyThatCannotBeWrittenFailsThePolicyStep) {
  CRegSettings::SetServerFile(u"http://files.example/fs");
  CRegSettings::SetUpdateCycle(30);
  struct Case {
    const char* name;
    bool realWriter;  // the real writer against a full store, or a scripted failure
  };
  for (const Case& c : {Case{"scripted", false}, Case{"full store", true}}) {
    SCOPED_TRACE(c.name);
    fake = std::make_shared<FakeExchanges>();
    fake->writeOk = false;
    fake->realWriter = c.realWriter;
    fake->policyFileServer = u"http://other.example/fs";
    fake->uninstallTarget = 1;
    mgr = std::make_shared<CUpdateMgr>(fake);
    const int cycle = mgr->GetCycleSeconds();
    if (c.realWriter) reg::SetDiskFullForTests(true);
    EXPECT_TRUE(mgr->UpdatePass(false, true, false));
    reg::SetDiskFullForTests(false);
    // No log upload or version report (the continue flag is down), but the fileset,
    // and no uninstall for a policy that was not applied.
    EXPECT_EQ(Names(fake->calls), (std::vector<std::string>{"userkey", "sysinfo", "policy", "write", "fileset"}));
    EXPECT_EQ(CRegSettings::GetServerFile(), u"http://files.example/fs");
    EXPECT_NE(CRegistry::GetDwordValue(win::HKEY_LOCAL_MACHINE, CRegSettings::kKeyPath, u"ConfigChangScheduleOption", 0), 2u);
    EXPECT_EQ(mgr->GetCycleSeconds(), cycle);
    const std::string log = Log();
    EXPECT_NE(log.find("Error!! : Policy Update NG"), std::string::npos);
    if (c.realWriter) {
      EXPECT_NE(log.find("Error!! : Policy write NG ("), std::string::npos);
    }
  }
}

// The program folder on a small file system of its own, its log folder on the
// machine's disk through a folder mounted into it.
class PolicyFullDiskTest : public UpdatePassTest {
 protected:
  void SetUp() override {
    UpdatePassTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    CLogFile::GetInstance()->Close();
    std::filesystem::create_directories(HostC("LogDisk"));
    std::filesystem::copy_file(HostC("Prog/Log/TovUpdateService.dat"), HostC("LogDisk/TovUpdateService.dat"));
    if (::mount("tovtest", HostC("Prog").c_str(), "tmpfs", 0, "size=256k") != 0) {
      ASSERT_EQ(errno, EPERM) << std::strerror(errno);
      GTEST_SKIP() << "no right to mount here";
    }
    progMounted_ = true;
    for (const char* d : {"Prog/Temp", "Prog/Log", "Prog/BD/Sig0"}) std::filesystem::create_directories(HostC(d));
    ASSERT_EQ(::mount(HostC("LogDisk").c_str(), HostC("Prog/Log").c_str(), nullptr, MS_BIND, nullptr), 0);
    logMounted_ = true;
    OpenLog();
  }
  void TearDown() override {
    if (progMounted_) {
      mgr.reset();
      CLogFile::GetInstance()->Close();
      if (logMounted_) ::umount2(HostC("Prog/Log").c_str(), MNT_DETACH);
      ::umount2(HostC("Prog").c_str(), MNT_DETACH);
    }
    UpdatePassTest::TearDown();
  }
  bool progMounted_ = false;
  bool logMounted_ = false;
};

// A full disk at the policy step: the files of the policy in force stay whole, the
// pass reports the failure and acts on nothing; once there is room the next pass
// applies the policy whole.
TEST_F(PolicyFullDiskTest, PolicyFilesSurviveAFullDiskAndTheNextPassAppliesThePolicy) {
  ScheduleListFile schedule;
  ScheduleRecord quick;
  quick.type = 1;
  schedule.AddRecord(quick);
  ASSERT_TRUE(schedule.Save(u"C:\\Prog\\Schedule.dat"));
  ExclusionListFile server;
  ExclusionEntry e;
  e.type = 0;
  e.SetValue(u"former.txt");
  server.AddEntry(e);
  ASSERT_TRUE(server.Write(u"C:\\Prog\\TovSExclude.dat"));
  ASSERT_TRUE(UserExclude::AddMalwareNames(u"C:\\Prog\\TovUExclude.dat", {u"UserChoice"}));
  const std::string formerSchedule = ReadC("Prog/Schedule.dat");
  const std::string formerServer = ReadC("Prog/TovSExclude.dat");
  const std::string formerUser = ReadC("Prog/TovUExclude.dat");

  fake->realWriter = true;
  fake->fillPolicy = [](PolicyRecord& r) {
    r.basicscan = 1;
    r.basiccycle = 3;
    for (int i = 0; i < 40; ++i) r.scanfile.push_back(Format(u"new%d.txt", i));
  };
  FillUpWith("Prog/filler");
  EXPECT_TRUE(mgr->UpdatePass(false, true, false));
  EXPECT_EQ(ReadC("Prog/Schedule.dat"), formerSchedule);
  EXPECT_EQ(ReadC("Prog/TovSExclude.dat"), formerServer);
  EXPECT_EQ(ReadC("Prog/TovUExclude.dat"), formerUser);
  std::string log = Log();
  EXPECT_NE(log.find("Error!! : Policy write NG ("), std::string::npos);
  EXPECT_NE(log.find("Error!! : Policy Update NG"), std::string::npos);
  EXPECT_NE(CRegistry::GetDwordValue(win::HKEY_LOCAL_MACHINE, CRegSettings::kKeyPath, u"ConfigChangScheduleOption", 0), 2u);

  std::filesystem::remove(HostC("Prog/filler"));
  fake->calls.clear();
  EXPECT_TRUE(mgr->UpdatePass(false, true, false));
  EXPECT_EQ(CRegistry::GetDwordValue(win::HKEY_LOCAL_MACHINE, CRegSettings::kKeyPath, u"ConfigChangScheduleOption", 0), 2u);
  ScheduleListFile now;
  ASSERT_TRUE(now.Load(u"C:\\Prog\\Schedule.dat"));
  ASSERT_EQ(now.GetRecords().size(), 1u);
  EXPECT_EQ(now.GetRecords()[0].type, 2);
  EXPECT_EQ(now.GetRecords()[0].dayValue, 3);
  ExclusionListFile written;
  ASSERT_TRUE(written.Read(u"C:\\Prog\\TovSExclude.dat"));
  EXPECT_EQ(written.Entries().size(), 40u);
  EXPECT_FALSE(wfs::Exists(u"C:\\Prog\\TovUExclude.dat"));
}

// With a proxy, the scheme the policy exchange settled on (NTLM after a refused
// Basic) goes to the log upload, the fileset and the version report.
TEST_F(UpdatePassTest, TheProxySchemeOfThePolicyExchangeGoesToTheThreeRecords) {
  for (const bool proxy : {true, false}) {
    SCOPED_TRACE(proxy ? "proxy" : "direct");
    ASSERT_TRUE(CRegSettings::SetDword(u"ProxyMode", proxy ? 1 : 0));
    ASSERT_TRUE(CRegSettings::SetString(u"ProxyAddress", u"proxy.corp"));
    ASSERT_TRUE(CRegSettings::SetDword(u"ProxyPort", 8080));
    fake = std::make_shared<FakeExchanges>();
    fake->policyScheme = 2;
    mgr = std::make_shared<CUpdateMgr>(fake);
    EXPECT_TRUE(mgr->UpdatePass(false, true, false));
    const int want = proxy ? 2 : 0;
    EXPECT_EQ(fake->schemes["userLog"], want);
    EXPECT_EQ(fake->schemes["fileset"], want);
    EXPECT_EQ(fake->schemes["updateOK"], want);
  }
}

// After the fileset the versions found are stored; a version not found leaves its
// value as it was.
TEST_F(UpdatePassTest, TheVersionsFoundAreStoredAndMissingOnesKept) {
  std::filesystem::create_directories(HostC("Prog/BD/Sig0/Plugins"));
  std::ofstream(HostC("Prog/BD/Sig0/Plugins/update.txt"), std::ios::binary)
      << "Engine\r\nSignature number: 4711\r\nUpdate time GMT: 0\r\nVersion: 7.9\r\n";
  ASSERT_TRUE(CRegSettings::SetString(u"Ver", u"6.0.1"));
  ASSERT_TRUE(CRegSettings::SetString(u"VerE_BD", u"old"));
  EXPECT_TRUE(mgr->UpdatePass(false, true, true));
  EXPECT_EQ(CRegistry::GetStringValue(win::HKEY_LOCAL_MACHINE, CRegSettings::kKeyPath, u"VerE_BD", u""), u"7.9.0.0");
  EXPECT_EQ(CRegistry::GetStringValue(win::HKEY_LOCAL_MACHINE, CRegSettings::kKeyPath, u"VerD_BD", u"").rfind(u"4711.", 0), 0u);
  EXPECT_EQ(CRegistry::GetStringValue(win::HKEY_LOCAL_MACHINE, CRegSettings::kKeyPath, u"Ver", u""), u"6.0.1");
  const std::string log = Log();
  EXPECT_NE(log.find("  BdEngineVer  : 7.9.0.0 "), std::string::npos);
}

// What the regular thread's passes exchanged, one entry per pass: "full" or
// "fileset only". Written by the regular thread, read by the test.
struct PassRecorder : IUpdateExchanges {
  std::mutex lock;
  std::vector<std::string> passes;
  bool IsNetworkAlive() override {
    std::lock_guard<std::mutex> g(lock);
    passes.push_back("fileset only");
    return true;
  }
  void UpdateUserKey(UserKeyInfo&) override {}
  bool SendSysInfo(const SysInfoRequestSettings&, int&) override {
    std::lock_guard<std::mutex> g(lock);
    passes.back() = "full";
    return true;
  }
  bool FetchPolicy(const ClientRequestSettings&, CPolicyUpdate&) override { return false; }
  bool WritePolicy(CPolicyUpdate&) override { return true; }
  int UploadLogs(const LogUploadSettings&, int&) override { return 1; }
  bool UpdateFileset(CFilesetUpdate&, const EndpointSettings&) override { return true; }
  bool SendDbInfo(const ClientRequestSettings&) override { return true; }
  bool SendUninstallInfo(const ClientRequestSettings&) override { return true; }
  std::vector<std::string> Passes() {
    std::lock_guard<std::mutex> g(lock);
    return passes;
  }
};

// The regular thread on the simulated clock: it runs nothing without its connection
// values; with them a due pass comes every 30 minutes, every second one fileset-only;
// the scheduled mode runs one pass after the start-up delay (the login update).
TEST_F(UpdatePassTest, RegularThreadChecksAndPasses) {
  struct Case {
    const char* name;
    const char16_t* server;
    DWORD port;
    const char16_t* account;
    DWORD updateType;
    DWORD scheduleType;
    bool datedNow;  // else never dated: a periodic pass is due at the first check
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no server", u"", 80, u"AC", 0, 0, false, {}},
      {"no port", u"srv", 0, u"AC", 0, 0, false, {}},
      {"no account", u"srv", 80, u"", 0, 0, false, {}},
      {"periodic", u"srv", 80, u"AC", 0, 0, false, {"full", "fileset only", "full"}},
      {"login update", u"srv", 80, u"AC", 2, 0, true, {"full"}},
      {"scheduled, no login update", u"srv", 80, u"AC", 2, 1, true, {}},
  };
  // The start-up delay (at most 420 + 120 s here) and three checks.
  constexpr uint64_t kQuietSpanMs = 900ull * 1000;
  CRegSettings::SetStartupUpdateWait(7);
  // The thread runs while the service does; put back whatever happens.
  g_bServiceRunning = 1;
  struct Ended {
    ~Ended() { g_bServiceRunning = 0; }
  } ended;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, CRegSettings::kKeyPath, u"Server", c.server);
    CRegistry::SetDwordValue(CRegSettings::kKeyPath, u"Port", c.port);
    CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, CRegSettings::kKeyPath, u"AccountId", c.account);
    CRegistry::SetDwordValue(CRegSettings::kKeyPath, u"ConfigUpdateType", c.updateType);
    CRegistry::SetDwordValue(CRegSettings::kKeyPath, u"ConfigScheduleUpdateType", c.scheduleType);
    const CString date = c.datedNow ? DateUtil::FormatNow(u"%Y%m%d%H%M%S") : CString();
    CRegSettings::SetLastUpdateDate(date);
    CRegSettings::SetLastGetPolicy(date);
    auto recorder = std::make_shared<PassRecorder>();
    auto m = std::make_shared<CUpdateMgr>(recorder);
    const uint64_t start = clock->TickMs();
    m->StartRegularThread();
    // Waits for the passes wanted, or for the quiet span when none may come; the
    // simulated clock runs about a second per real millisecond.
    auto done = [&] {
      return c.want.empty() ? clock->TickMs() - start >= kQuietSpanMs : recorder->Passes().size() >= c.want.size();
    };
    for (int i = 0; i < 60000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    m->StopThreads();
    auto passes = recorder->Passes();
    // A periodic pass may have started before the stop.
    if (c.updateType == 0 && passes.size() > c.want.size()) passes.resize(c.want.size());
    EXPECT_EQ(passes, c.want);
  }
  EXPECT_NE(Log().find(" Schedule Update(Login Update) Run "), std::string::npos);
}

TEST(UpdateStatusMessage, LongTextIsCutTo259UnitsAndTerminated) {
  const auto m = EncodeUpdateStatus(2, 5, CString(300, u'x'));
  ASSERT_EQ(m.size(), 540u);
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ(m[4] | (m[5] << 8), 540);
  EXPECT_EQ(m[8], 2);
  EXPECT_EQ(m[12], 5);
  EXPECT_EQ(m[16 + 2 * 258], 'x');
  EXPECT_EQ(m[16 + 2 * 259], 0);
  EXPECT_EQ(m[16 + 2 * 259 + 1], 0);
  const auto r = EncodeReportStatus(16, 1);
  ASSERT_EQ(r.size(), 528u);
  EXPECT_EQ(r[0], 2);
  EXPECT_EQ(r[8], 16);
  EXPECT_EQ(r[12], 1);
}

}  // namespace
