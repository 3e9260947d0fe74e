// TovUpdateService run as the real program in a fresh machine root: its modes, its
// service life and its pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "HostRig.h"
#include "common/PipeClient.h"
#include "common/PipeServer.h"
#include "common/WireBytes.h"
#include "platform/process/NamedObject.h"
#include "platform/wsc/SecurityCenter.h"
#include "support/PipePeer.h"

namespace {

using hostrig::HostRig;

// Runs the real update service and talks to it as its neighbours do: one helper class plays the
// option-change pipe that TovService normally serves, another plays a GUI that asks for an update
// and collects the statuses. Both record incoming messages under a lock and wake a waiting test
// through a condition variable, so a test can wait for a message whether it has already come or
// not. The fixture adds the console side, running the program's modes and capturing what they
// print. The tests combine these with the service state and this log, which is separate from
// TovService's.
constexpr const char* kLog = "TovUpdateService.dat";

// Stands in for TovService's option-change pipe: records each option code with its
// process id.
class OptionPipe : public CPipeServer {
 public:
  bool Start() {
    PipeConfig c;
    c.nMaxConnections = 4;
    c.strPipeName = u"\\\\.\\pipe\\tov_proc_option_chang";
    return CPipeServer::Start(c);
  }
  int OnReceive(int, const PipeMessage& msg) override {
    // This id ends the handler before the lock is taken; nothing is recorded for it.
    if (msg.Id() == -1) return -1;
    std::lock_guard<std::mutex> g(m_lock);
    // The option code sits at byte 8 and needs 12 bytes, the process id at byte 12 needs 16. A
    // 12-byte message is therefore kept with pid 0, and the size is stored so that a test can tell
    // the two forms apart.
    if (msg.Id() == 1 && msg.Size() >= 12)
      m_codes.push_back({wire::LoadI32(msg.Data() + 8), msg.Size() >= 16 ? wire::LoadI32(msg.Data() + 12) : 0,
                         static_cast<int>(msg.Size())});
    m_cv.notify_all();
    return 0;
  }
  struct Option {
    int code, pid, size;
  };
  // Records are never erased, so a message that came before the call is found at once. The first
  // one with the code is copied to out; after 60 seconds without a match the result is false and
  // out is untouched.
  bool WaitFor(int code, Option& out) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, std::chrono::seconds(60), [&] {
      for (const auto& o : m_codes)
        if (o.code == code) return out = o, true;
      return false;
    });
  }

 private:
  // Guards m_codes, which the receiving side fills while a test searches it.
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<Option> m_codes;
};

// A GUI of the agent on the update-service pipe: records the statuses it hears.
class GuiClient : public CPipeClient {
 public:
  int OnReceive(const PipeMessage& msg) override {
    if (msg.Id() == -1) return -1;
    std::lock_guard<std::mutex> g(m_lock);
    // Only messages of exactly 540 bytes count as statuses; the code is read at byte 8 and its
    // argument at byte 12. One of another size is dropped and would show up as a gap in the
    // compared list.
    if (msg.Id() == 1 && msg.Size() == 540) m_statuses.push_back({wire::LoadI32(msg.Data() + 8), wire::LoadI32(msg.Data() + 12)});
    if (msg.Id() == 3) ++m_heartbeats;
    m_cv.notify_all();
    return 0;
  }
  // Connects and asks for a GUI update.
  bool RequestUpdate() {
    PipeClientConfig c;
    c.strPipeName = u"\\\\.\\pipe\\tov_proc_update_service";
    uint8_t sub[4];
    wire::StoreI32(sub, 1);
    const auto request = MakePipeMessage(1, sub, sizeof sub);
    // The request goes out only when the connection stands; false covers a failure of either step.
    return Connect(c) && Send(request.data());
  }
  // Code 2 ends a pass whatever its argument is, so {2, 0} and {2, 2} both satisfy the wait. The
  // caller has to look at the argument to learn the outcome.
  bool WaitForEnd() {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, std::chrono::seconds(60), [&] {
      for (const auto& s : m_statuses)
        if (s.first == 2) return true;
      return false;
    });
  }
  std::vector<std::pair<int, int>> Statuses() {
    // The list is copied under the lock, as more statuses may arrive while the caller compares it.
    std::lock_guard<std::mutex> g(m_lock);
    return m_statuses;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<std::pair<int, int>> m_statuses;
  int m_heartbeats = 0;
};

class TovUpdateServiceE2E : public HostRig {
 protected:
  // Names the program explicitly, because RunConsole runs TovService when none is given.
  DWORD Run(const std::u16string& args) { return RunConsole(args, 120000, u"TovUpdateService.exe"); }
  // What a console mode printed: the program's standard output is this process's,
  // sent to a file for the run.
  std::string Printed(const std::u16string& args, const std::u16string& program = u"TovUpdateService.exe") {
    const std::string path = HostC("console.txt");
    // Empties this process's own buffer first; otherwise text printed earlier would land in the
    // captured file.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    // O_TRUNC matters since every call reuses the same path. O_CLOEXEC applies to this descriptor
    // only: the copy that dup2 puts on standard output is inherited by the program.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    const DWORD code = RunConsole(args, 120000, program);
    // Flushed before standard output is put back, so that anything buffered during the run goes to
    // the file and not to the test's real output.
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    // Checked after the restore, so a failure message reaches the real output. An ASSERT could not
    // be used here, as it needs a function returning void.
    EXPECT_EQ(code, 0u);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool WaitUpdateState(DWORD state) { return WaitServiceState(state, 60000, u"TovUpdateService"); }
};

TEST_F(TovUpdateServiceE2E, InstallRunsTheServiceAndRemoveEndsIt) {
  OptionPipe options;
  ASSERT_TRUE(options.Start());
  ASSERT_EQ(Run(u"/Install"), 0u);
  ASSERT_TRUE(WaitUpdateState(svc::SERVICE_RUNNING));
  // On connecting, the service asks TovService to leave its own process alone.
  OptionPipe::Option add{};
  ASSERT_TRUE(options.WaitFor(8, add));
  EXPECT_EQ(add.size, 16);
  // A short message would have been recorded with pid 0, so this also proves that an id was really
  // sent.
  EXPECT_GT(add.pid, 0);

  // A GUI update: progress in order, then its end status; no server is configured
  // here, so system information fails and no fileset URL exists (status 2).
  GuiClient gui;
  ASSERT_TRUE(gui.RequestUpdate());
  ASSERT_TRUE(gui.WaitForEnd());
  // A pass that fails still reports an end: the start, the system information step, then code 2
  // with argument 2.
  const std::vector<std::pair<int, int>> want = {{1, 0}, {17, 0}, {2, 2}};
  EXPECT_EQ(gui.Statuses(), want);
  gui.Disconnect();

  ASSERT_EQ(Run(u"-remove"), 0u);
  EXPECT_FALSE(ServiceExists(u"TovUpdateService"));
  // At shut-down the exclusion ends.
  OptionPipe::Option remove{};
  ASSERT_TRUE(options.WaitFor(9, remove));
  EXPECT_EQ(remove.pid, add.pid);
  options.Stop();

  const auto lines = LogLines(kLog);
  // "** Update End " follows the two error lines: it marks that the pass is over, not that it
  // succeeded.
  EXPECT_TRUE(InOrder(lines, {
                                 "'Tovin Vantrel Update Service' installed.",
                                 "** Initialize start ",
                                 "** Initialize end ",
                                 "** Regular Update Thread Starts ",
                                 "** Recv Msg : GUI Update Event Recve ",
                                 "** User-specified(GUI) Update Start ",
                                 "Error!! : OS Info Update NG ",
                                 "Error!! : Not exist reg valu ServerFile. fileset update not run. ",
                                 "** Update End ",
                                 "** Regular Update Thread End ",
                                 "** Uninitialize start",
                                 "** Uninitialize end ",
                                 "* Update Service End ",
                             }));
}

// The console modes tell the person what happened; TovService's print nothing.
TEST_F(TovUpdateServiceE2E, ConsoleModesPrintTheirMessages) {
  const std::string usage = Printed(u"/help");
  // A prefix test; the line with the program's path comes later, so the rest of the usage is
  // searched for in pieces.
  EXPECT_EQ(usage.rfind("\n   Tovin Vantrel - Realtime scanner  Rev1.00\n\n", 0), 0u) << usage;
  EXPECT_NE(usage.find("TovUpdateService.exe /install | /remove\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find(" Usage: "), std::string::npos) << usage;

  const std::string installed = Printed(u"/install");
  // Compared as a whole, so any extra line of output fails the test.
  EXPECT_EQ(installed,
            "'Tovin Vantrel Update Service' installed.\n'Tovin Vantrel Update Service' started.\n");
  // The service must be running before the second install, as it is the running state that makes
  // the start be refused.
  ASSERT_TRUE(WaitUpdateState(svc::SERVICE_RUNNING));
  // Running already: the start's refusal is told in the system's words.
  const std::string again = Printed(u"/install");
  // Only the program's own first line is pinned. The refusal that follows is the system's text, so
  // the test just makes sure that no "started." appears.
  EXPECT_EQ(again.rfind("'Tovin Vantrel Update Service' has already installed.\n", 0), 0u) << again;
  EXPECT_EQ(again.find("started."), std::string::npos) << again;
  const std::string removed = Printed(u"/remove");
  // Whatever stands between the first dot and the line break before "stopped." is left open.
  EXPECT_EQ(removed.rfind("'Tovin Vantrel Update Service' is stopping.", 0), 0u) << removed;
  EXPECT_NE(removed.find("\n'Tovin Vantrel Update Service' stopped.\n'Tovin Vantrel Update Service' removed.\n"),
            std::string::npos)
      << removed;

  // The same mode of TovService prints nothing, its usage text being written to the log.
  EXPECT_EQ(Printed(u"/help", u"TovService.exe"), "");
}

TEST_F(TovUpdateServiceE2E, RestartRequestStopsAndStartsTovService) {
  ASSERT_TRUE(RegisterService());
  ASSERT_TRUE(StartRegisteredService());
  // Waiting here makes sure that the first start-up has logged its success line, the one counted
  // again below.
  ASSERT_TRUE(WaitForLogLine("Engine Initialize Success "));
  ASSERT_EQ(Run(u"/install"), 0u);
  ASSERT_TRUE(WaitUpdateState(svc::SERVICE_RUNNING));
  // Message 18 is sent only once the regular thread has started, so the service is ready to take
  // it.
  ASSERT_TRUE(WaitForLogLine("** Regular Update Thread Starts ", 60000, kLog));

  // This test runs as the service's own account: a privileged peer.
  CPipeClient client;
  PipeClientConfig c;
  c.strPipeName = u"\\\\.\\pipe\\tov_proc_update_service";
  ASSERT_TRUE(client.Connect(c));
  const auto restart = MakePipeMessage(18);
  ASSERT_TRUE(client.Send(restart.data()));
  ASSERT_TRUE(WaitForLogLine("** TovService ReStart END ", 120000, kLog));
  client.Disconnect();
  EXPECT_TRUE(InOrder(LogLines(kLog), {"** TovService ReStart Run ", "** TovService Stop Run ", "** TovService Stop OK ",
                                       "** TovService Start Run ", "** TovService Start OK ",
                                       "** TovService ReStart END "}));
  EXPECT_TRUE(WaitServiceState(svc::SERVICE_RUNNING));
  // TovService runs its start-up a second time.
  int starts = 0;
  // The count is redone from the whole log in every round, so it is reset each time. The loop
  // stops at two or after about 60 seconds of sleeping.
  for (int waited = 0; waited < 60000 && starts < 2; waited += 20) {
    starts = 0;
    for (const auto& l : LogLines()) starts += l == "Engine Initialize Success ";
    if (starts < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Demands exactly two, so a third start-up seen in the last count would fail as well.
  EXPECT_EQ(starts, 2);
}

TEST_F(TovUpdateServiceE2E, SecondConsoleInstanceEndsAtOnceButUninstallInfoStillRuns) {
  // The test itself holds the mutex by the program's own name, which makes each program run below
  // find an instance already present.
  nobj::NamedMutex held;
  ASSERT_TRUE(held.Create(u"TovUpdateServiceMutex"));
  // The refused install still returns 0, so the missing service is what proves that nothing was
  // done.
  EXPECT_EQ(Run(u"/install"), 0u);
  EXPECT_FALSE(ServiceExists(u"TovUpdateService"));
  // This mode gets past the held mutex, which the log line searched for below confirms.
  EXPECT_EQ(Run(u"UNINSTALL_INFO"), 0u);
  bool sent = false;
  for (const auto& l : LogLines(kLog)) sent |= l == "** Uninstall Info Update ";
  EXPECT_TRUE(sent);
}

TEST_F(TovUpdateServiceE2E, UninstallInfoLeavesNoSecurityCenterRegistration) {
  ASSERT_TRUE(RegisterService());
  ASSERT_TRUE(StartRegisteredService());
  ASSERT_TRUE(WaitForLogLine("WSC: VistaSP1SystemMonitor(): Registered with WSC"));
  StopService();
  // A plain stop leaves the antispyware entry registered. Checking that first gives the later "not
  // registered" its meaning: the uninstall mode removed it.
  EXPECT_TRUE(wsc::QueryProvider(wsc::ProviderKind::AntiSpyware, u"Tovin Vantrel").registered);

  EXPECT_EQ(Run(u"/UNINSTALL_INFO"), 0u);
  EXPECT_FALSE(wsc::QueryProvider(wsc::ProviderKind::AntiVirus, u"Tovin Vantrel").registered);
  EXPECT_FALSE(wsc::QueryProvider(wsc::ProviderKind::AntiSpyware, u"Tovin Vantrel").registered);
  const auto lines = LogLines(kLog);
  // The information update fails, yet the release from the Security Center still follows and the
  // mode returns 0.
  EXPECT_TRUE(InOrder(lines, {"** Uninstall Info Update ", "Error!! : Uninstall Info Update NG ",
                              "WSC: WSCUninstallAV(): I am uninstalling VistaSP1~",
                              "WSC: WSCUninstallAV(): Released on VistaSP1~ (IWscASStatus)"}));
}

// An unprivileged peer that grabs every instance of the update-service pipe it can
// gets four; the GUI update (here a privileged peer) still gets through.
TEST_F(TovUpdateServiceE2E, GuiUpdateIsServedWhileAPeerHoldsFortyConnections) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another account";
  OptionPipe options;
  ASSERT_TRUE(options.Start());
  ASSERT_EQ(Run(u"/Install"), 0u);
  ASSERT_TRUE(WaitUpdateState(svc::SERVICE_RUNNING));
  ASSERT_TRUE(WaitForLogLine("** Regular Update Thread Starts ", 60000, kLog));
  // The peer runs under another account and needs access to the machine root, which is opened for
  // it here.
  testsupport::PipePeer::OpenPathForOthers(root_);
  testsupport::PipePeer holder;
  ASSERT_TRUE(holder.Start({"hold", "\\\\.\\pipe\\tov_proc_update_service", "40", "0", testsupport::kNobodyUid}));
  // Waiting for this line puts the peer's connections in place before the GUI tries to connect.
  EXPECT_EQ(holder.ReadLine(), "connected 40");

  GuiClient gui;
  ASSERT_TRUE(gui.RequestUpdate());
  EXPECT_TRUE(gui.WaitForEnd());
  gui.Disconnect();
  // The peer is finished only after the GUI has its end status, so its connections were held
  // during the whole pass.
  EXPECT_EQ(holder.Finish(), 0);
  ASSERT_EQ(Run(u"-remove"), 0u);
  options.Stop();
}

}  // namespace
