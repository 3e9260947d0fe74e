// TovService as Windows runs it: installed and removed from the console, started and
// stopped by the service manager, in a fresh machine root.
#include <gtest/gtest.h>

#include <fstream>

#include "HostRig.h"
#include "common/RegSettings.h"
#include "platform/fs/PendingRename.h"
#include "platform/console/ConsoleCtrl.h"
#include "platform/process/NamedObject.h"
#include "platform/wsc/SecurityCenter.h"

namespace {

using hostrig::HostRig;

// Drives the real TovService executable through its console modes and judges it from outside: by
// the service state, the log, the registry and what the Security Center reports. Each test first
// shapes the machine (signature folders, Windows version), then runs a console mode, and waits for
// a state or log line before it takes a snapshot of the log. That wait matters because the service
// runs as a process of its own and a snapshot does not grow afterwards. Ordered lists pin the
// start-up and shut-down sequences, while single lookups, where -1 means absent, cover lines whose
// place is not fixed.
constexpr DWORD kServiceSpecificFailure = 0xFFFFFFFF;  // -1 as the service-specific exit code

class TovServiceE2E : public HostRig {};

TEST_F(TovServiceE2E, InstallStartsTheServiceAndRemoveStopsAndDeletesIt) {
  // The tests spell the modes differently on purpose of coverage: "-Install", "/remove" and
  // "INSTALL" show that a dash, a slash or no prefix is taken, in either case.
  ASSERT_EQ(RunConsole(u"-Install"), 0u);
  ASSERT_TRUE(WaitServiceState(svc::SERVICE_RUNNING));
  // The watch starts after the engine line; wait for the last line the order below names.
  ASSERT_TRUE(WaitForLogLine("** COnAccessMgr::Run() start "));
  // Read in binary so the byte count is exact; the same count is then expected in the registry and
  // in the "reg:0 / new N" log line, where 0 is the size known before this first start.
  const std::string sig = [&] {
    std::ifstream in(HostProg("BD/Sig0/TovScan.sig"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  EXPECT_EQ(CRegSettings::GetSigTotalSize(), sig.size());

  // This snapshot is taken only after the last line of the ordered list was seen, otherwise the
  // order check could fail on a start-up that is merely unfinished.
  auto lines = LogLines();
  EXPECT_TRUE(InOrder(lines, {
                                 "'Tovin Vantrel Service' installed.",
                                 "ServiceMain(): Instantiating WSC object",
                                 "** Main Initialize Start ",
                                 "** Read TovCOnfig OK ",
                                 "** Load TovScan.dll OK ",
                                 "** VT Engine Option Tov 1, BD 1 ",
                                 "Util::UpdateRegistrySigSize (reg:0 / new " + std::to_string(sig.size()) + ") ",
                                 "** Initialize OndemandScanServer OK ",
                                 "** Initialize ScheduleScanServer OK ",
                                 "** Initialize OptionChangeMgr OK ",
                                 "** COnAccessMgr::Initialize ",
                                 "** Initialize OnAccessMgr OK ",
                                 "** Boot Func Start ",
                                 "** Boot Quarantine Start ",
                                 "** Boot Func end ",
                                 "** Main Initialize End ",
                                 "Engine Initialize Success ",
                                 "** COnAccessMgr::Run() start ",
                             }));
  // Checked for presence alone, outside the ordered list, so its position among the service's own
  // start-up lines is left open.
  EXPECT_GE(Find(lines, "'Tovin Vantrel Service' started."), 0);
  // The start banner names the program's own version.
  bool banner = false;
  // rfind with position 0 looks at the start of the line only, which makes it a prefix test. What
  // follows the version is left open.
  for (const auto& l : lines) banner |= l.rfind("* Tov Servive Start (ver" TOV_PROJECT_VERSION " / ", 0) == 0;
  EXPECT_TRUE(banner);
  bool timed = false;
  // The measured time differs from run to run, so only the text before it is compared.
  for (const auto& l : lines) timed |= l.rfind("** VT Engine  Initialize OK (init tm=", 0) == 0;
  EXPECT_TRUE(timed);

  // The Security Center shows the running product as on and up to date.
  ASSERT_TRUE(WaitForLogLine("WSC: VistaSP1SystemMonitor(): Registered with WSC"));
  // Both lines are awaited before the query: registering alone does not yet give the product the
  // state that is checked next.
  ASSERT_TRUE(WaitForLogLine("WSC: VistaSP1SystemMonitor(): Provided initial status to WSC"));
  auto av = wsc::QueryProvider(wsc::ProviderKind::AntiVirus, u"Tovin Vantrel");
  EXPECT_TRUE(av.registered);
  EXPECT_EQ(av.state, wsc::WSC_SECURITY_PRODUCT_STATE_ON);
  EXPECT_TRUE(av.upToDate);
  EXPECT_EQ(av.path, hostrig::kProg + u"Vantrel.exe");
  // The default 7 is neither 0 nor 1, so a missing value fails the check and cannot pass for a
  // real answer. The same default after the removal proves that the value is still there and was
  // set to 0.
  EXPECT_EQ(CRegistry::GetDwordValue(win::HKEY_LOCAL_MACHINE, hostrig::kProductKey + u"\\WSC", u"WSCRegistered", 7), 1u);

  ASSERT_EQ(RunConsole(u"/remove"), 0u);
  EXPECT_FALSE(ServiceExists());
  // Stopped: the antivirus registration is gone, the antispyware one reports off.
  EXPECT_FALSE(wsc::QueryProvider(wsc::ProviderKind::AntiVirus, u"Tovin Vantrel").registered);
  EXPECT_EQ(wsc::QueryProvider(wsc::ProviderKind::AntiSpyware, u"Tovin Vantrel").state,
            wsc::WSC_SECURITY_PRODUCT_STATE_OFF);
  EXPECT_EQ(CRegistry::GetDwordValue(win::HKEY_LOCAL_MACHINE, hostrig::kProductKey + u"\\WSC", u"WSCRegistered", 7), 0u);
  // The log is read again, because the earlier snapshot ends before the removal.
  lines = LogLines();
  // The order shows the teardown: the watch ends before the driver is stopped, the scan servers go
  // before the engine is released, and the Security Center comes last. Only then does the console
  // report the service stopped and removed.
  EXPECT_TRUE(InOrder(lines, {
                                 "** TovService End(ServiceHandler() Code=1) ",
                                 "** COnAccessMgr::TerminateWatch() ",
                                 "** Main Uninitialize start ",
                                 "** g_pOnAccessMgr->Uninitialize() end ",
                                 "** Driver Stop(TovVtFlt.sys) start ",
                                 "** Driver Stop(TovVtFlt.sys) end ",
                                 "** g_pOptionChangeMgr->Uninitialize() end ",
                                 "** COndemandScanServer::Uninitialize Start ",
                                 "** g_pOndemandScanServer->Uninitialize() end ",
                                 "** g_pScheduleScanServer->Uninitialize() end ",
                                 "** ReleaseVtEngine_Dll() end ",
                                 "** UninitializeStringTable() end ",
                                 "WSC: Uninitialize() end ",
                                 "** Main Uninitialize end ",
                                 "'Tovin Vantrel Service' stopped.",
                                 "'Tovin Vantrel Service' removed.",
                             }));
}

TEST_F(TovServiceE2E, BrokenLiveSignatureFolderFallsBackToTheOtherOne) {
  // The second argument selects a broken file: folder 0, the live one, is damaged here and folder
  // 1 is sound.
  WriteSig(0, true);
  WriteSig(1, false);
  ASSERT_EQ(RunConsole(u"INSTALL"), 0u);
  // The success line is still expected although the first load fails, since the fallback happens
  // within the same start-up.
  ASSERT_TRUE(WaitForLogLine("Engine Initialize Success "));
  const auto lines = LogLines();
  EXPECT_TRUE(InOrder(lines, {"Error!! : VtEngine Init NG (part1) ",
                              "--- Error Info ------------------------------------ ",
                              "BD Sig Path    = " + text::ToUtf8(hostrig::kProg) + "BD\\Sig0\\ ",
                              "** Main Initialize End "}));
  // The switch is lasting: the registry now names folder 1, so a later start begins with the sound
  // signatures, and the broken folder 0 is deleted.
  EXPECT_EQ(CRegSettings::GetBdDirNo(), 1u);
  EXPECT_FALSE(std::filesystem::exists(HostProg("BD/Sig0")));
  EXPECT_TRUE(std::filesystem::exists(HostProg("BD/Sig1/TovScan.sig")));
  ASSERT_EQ(RunConsole(u"REMOVE"), 0u);
}

TEST_F(TovServiceE2E, BothSignatureFoldersBrokenStopsWithTheServiceSpecificCodeAfterStartingThePatcher) {
  WriteSig(0, true);
  WriteSig(1, true);
  // The console mode returns 0 even though the start-up goes on to fail; the failure shows only in
  // the service's status.
  ASSERT_EQ(RunConsole(u"INSTALL"), 0u);
  ASSERT_TRUE(WaitServiceState(svc::SERVICE_STOPPED));
  svc::SERVICE_STATUS st;
  ASSERT_TRUE(QueryService(st));
  // Windows gives the service-specific code a meaning only when the Win32 code is
  // ERROR_SERVICE_SPECIFIC_ERROR, so both fields are checked.
  EXPECT_EQ(st.dwWin32ExitCode, win::ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(st.dwServiceSpecificExitCode, kServiceSpecificFailure);
  const auto lines = LogLines();
  // The part1 line belongs to the first folder's failure and part2 to the fallback's; with both
  // failed, the whole initialization is given up.
  EXPECT_TRUE(InOrder(lines, {"Error!! : VtEngine Init NG (part1) ", "Error!! : VtEngine Init NG (part2) ",
                              "Error!! : Main Initialize NG ", "!!! Tov Service Retry After 5 Second !!!"}));
  // Find gives -1 for an absent line: the regular teardown is not run after a start-up that
  // failed.
  EXPECT_EQ(Find(lines, "** Main Uninitialize start "), -1);
  // A failed start-up leaves no registration behind with the Security Center.
  EXPECT_FALSE(wsc::QueryProvider(wsc::ProviderKind::AntiVirus, u"Tovin Vantrel").registered);
  // Both folders stay for the update to repair.
  EXPECT_TRUE(std::filesystem::exists(HostProg("BD/Sig0/TovScan.sig")));
  EXPECT_TRUE(std::filesystem::exists(HostProg("BD/Sig1/TovScan.sig")));
  // The patcher stand-in was started with "/svc_start".
  std::string calls;
  // The patcher is a separate process, so its file may not exist yet. Each try opens it anew and
  // goes on until a first line was read.
  WaitFor([&] {
    std::ifstream in(HostProg("TovPatch.calls"));
    std::getline(in, calls);
    return !calls.empty();
  });
  EXPECT_EQ(calls, "/svc_start");
}

TEST_F(TovServiceE2E, BeforeVistaSp1TheSecurityCenterInstanceTakesTheProgramsVersion) {
  // Windows XP SP3: the monitor writes its WMI instance from the program's version record.
  for (const auto& [k, v] : {std::pair{"os.major", "5"}, {"os.minor", "1"}, {"os.build", "2600"}, {"os.spmajor", "3"}})
    ASSERT_TRUE(machine::SetSetting(k, v));
  // The Windows version is set before this install so that the service starts under it.
  ASSERT_EQ(RunConsole(u"-Install"), 0u);
  ASSERT_TRUE(WaitServiceState(svc::SERVICE_RUNNING));
  const std::string major = TOV_PROJECT_VERSION;
  // The high word of dwProductVersionMS holds the major number, hence the shift: a version "3.0"
  // gives 3 << 16 = 196608. The low word, the minor number, is left 0 here. Without a dot in the
  // version, find returns npos and substr takes the whole text.
  const unsigned ms = static_cast<unsigned>(std::stoul(major.substr(0, major.find('.')))) << 16;
  ASSERT_TRUE(WaitForLogLine("WSC: UpdateWMIInstanceState(): calling WriteAVStatus."));
  const auto lines = LogLines();
  EXPECT_EQ(Find(lines, "WSC-ERROR:UpdateWMIInstanceState(): dwVerInfoSize == 0"), -1);
  EXPECT_GE(Find(lines, "WSC: UpdateWMIInstanceState(): dwProductVersionMS=" + std::to_string(ms)), 0);
  ASSERT_EQ(RunConsole(u"/remove"), 0u);
}

TEST_F(TovServiceE2E, SecondInstanceEndsAtOnce) {
  proc::Process first;
  ASSERT_TRUE(StartConsole(u"/debug_nort", first));
  // The first run must be fully up before the second is launched, or the two could race for being
  // the first.
  ASSERT_TRUE(WaitForLogLine("Engine Initialize Success "));
  EXPECT_EQ(RunConsole(u"-DEBUG"), 0u);
  const auto lines = LogLines();
  EXPECT_EQ(Find(lines, "** COnAccessMgr::Run() start "), -1);  // no real-time watch in this mode
  int starts = 0;
  // Each match adds 1. A total of 1 means that the second process ended before it logged a run of
  // its own, although it returned 0.
  for (const auto& l : lines) starts += l == "** DEBUG Run Start ";
  EXPECT_EQ(starts, 1);
  // Ctrl+C ends the first run in order.
  ASSERT_TRUE(con::GenerateConsoleCtrlEvent(con::CTRL_C_EVENT, first.Id()));
  ASSERT_EQ(first.Wait(60000), win::WAIT_OBJECT_0);
  // Preset to 1 so that a failed GetExitCode cannot look like a clean exit.
  DWORD code = 1;
  first.GetExitCode(code);
  EXPECT_EQ(code, 0u);
  // Reads the log afresh, since the snapshot above was taken before Ctrl+C.
  EXPECT_TRUE(InOrder(LogLines(), {"Ctrl+C code.", "** Main Uninitialize end ", "** DEBUG Run End "}));
}

TEST_F(TovServiceE2E, UnknownModeLogsTheUsage) {
  // One leading slash is accepted elsewhere, two are not: the mode counts as unknown, nothing is
  // installed, and the exit code is still 0.
  EXPECT_EQ(RunConsole(u"//install"), 0u);
  EXPECT_FALSE(ServiceExists());
  const auto lines = LogLines();
  EXPECT_TRUE(InOrder(lines, {"", "   Tovin Vantrel - Realtime scanner  Rev1.00", ""}));
  const std::string tail = "TovService.exe /install | /remove";
  bool usage = false;
  // The program's path stands in the middle of the usage line, so only its start and end are
  // compared. The size test must come before substr: on a shorter line the unsigned subtraction
  // would wrap and substr would throw.
  for (const auto& l : lines)
    usage |= l.rfind(" Usage: ", 0) == 0 && l.size() > tail.size() && l.substr(l.size() - tail.size()) == tail;
  EXPECT_TRUE(usage);
}

}  // namespace
