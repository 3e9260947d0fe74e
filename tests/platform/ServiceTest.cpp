/*
 * Drives the service control manager end to end: a helper program is installed as a service image,
 * started as a real process, sent controls and watched until it stops. The helper leaves files in
 * the machine root with its arguments and the controls it received, so the tests can compare the
 * service's side with the status the manager reports. State changes arrive asynchronously, so a
 * test waits for the running state before it sends a control and for the stopped state before it
 * reads the exit codes. Handles made by Install are kept by the fixture, whose teardown kills what
 * still runs.
 */
#include "platform/service/Service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/registry/Registry.h"
#include "support/MachineRoot.h"

extern char** environ;

namespace {

using namespace svc;
namespace fs = std::filesystem;

// Host path of the helper, which must be built before these tests run.
const std::string kHelper = std::string(TOV_BINARY_DIR) + "/tests/helpers/svc_sample/svc_sample";

class Services : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    testsupport::MachineRootTest::SetUp();
    fs::create_directories(HostC("Program Files/Sample Svc"));
    // copy_file carries the permission bits over, so the copy stays executable under its .exe
    // name.
    fs::copy_file(kHelper, HostC("Program Files/Sample Svc/sample.exe"));
    scm_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
  }
  void TearDown() override {
    // Nothing this test started may outlive it.
    for (auto& [name, h] : open_) {
      SERVICE_STATUS_PROCESS p;
      // The order of the conditions matters: p is filled only if the query succeeds, and a process
      // id of 0 must not reach kill, which would then signal the test runner's own process group.
      if (QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, &p) && p.dwProcessId) ::kill(p.dwProcessId, SIGKILL);
      CloseServiceHandle(h);
    }
    CloseServiceHandle(scm_);
    testsupport::MachineRootTest::TearDown();
  }
  // Creates an auto-start service whose display name is the name plus " display". A failure is
  // recorded with EXPECT, since ASSERT cannot be used in a function that returns a value; the
  // caller then gets null and must check it. The handle belongs to open_, so tests do not close
  // it.
  SC_HANDLE Install(const std::u16string& name, const std::u16string& image, DWORD type = SERVICE_WIN32_OWN_PROCESS) {
    SC_HANDLE h = CreateService(scm_, name, name + u" display", SERVICE_ALL_ACCESS, type, SERVICE_AUTO_START,
                                SERVICE_ERROR_IGNORE, image, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(h, nullptr) << win::GetLastError();
    if (h) open_.emplace_back(name, h);
    return h;
  }
  static SERVICE_STATUS_PROCESS Status(SC_HANDLE h) {
    SERVICE_STATUS_PROCESS p;
    EXPECT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, &p));
    return p;
  }
  // Polls until the state is reached (the service moves on its own threads).
  static bool WaitState(SC_HANDLE h, DWORD state, int ms = 60000) {
    // Time is counted in sleeps: 60000 / 10 gives up to 6000 checks, so the real limit is somewhat
    // longer than a minute. A state shorter than one sleep can be missed, so wait only for states
    // that last, such as running or stopped.
    for (int waited = 0; waited < ms; waited += 10) {
      if (Status(h).dwCurrentState == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // A file that does not exist reads as an empty string, so a helper that wrote nothing shows up
  // as a failed comparison in the test.
  std::string ReadRootFile(const char* name) {
    std::ifstream in(root_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  SC_HANDLE scm_ = nullptr;
  std::vector<std::pair<std::u16string, SC_HANDLE>> open_;
  // The quotes keep the blanks of the path in the program name. The 42 after --exit comes back as
  // the service-specific exit code once the service stops.
  const std::u16string image_ = u"\"C:\\Program Files\\Sample Svc\\sample.exe\" --exit 42 \"two words\"";
};

TEST_F(Services, RunsReportsRunningAndStopsWithItsExitCode) {
  SC_HANDLE h = Install(u"SampleSvc", image_);
  ASSERT_NE(h, nullptr);
  // Auto-start takes effect when the system starts, so creating the service leaves it stopped.
  EXPECT_EQ(Status(h).dwCurrentState, SERVICE_STOPPED);
  ASSERT_TRUE(StartService(h, 0, nullptr)) << win::GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  const SERVICE_STATUS_PROCESS running = Status(h);
  EXPECT_NE(running.dwProcessId, 0u);
  EXPECT_EQ(running.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  // The whole mask is compared, so accepting a further control would fail here too.
  EXPECT_EQ(running.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  // The quoted image path and its arguments, split by the Windows rules.
  EXPECT_EQ(ReadRootFile("svc_sample.argv"), "--exit\n42\ntwo words\n");

  EXPECT_FALSE(StartService(h, 0, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_ALREADY_RUNNING);

  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st)) << win::GetLastError();
  // The handler has run by the time ControlService returns.
  EXPECT_TRUE(st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED);
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
  const SERVICE_STATUS_PROCESS stopped = Status(h);
  // This code tells the reader that the real result is in dwServiceSpecificExitCode, where the
  // helper's 42 is found.
  EXPECT_EQ(stopped.dwWin32ExitCode, win::ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(stopped.dwServiceSpecificExitCode, 42u);
  EXPECT_EQ(stopped.dwProcessId, 0u);
  EXPECT_EQ(ReadRootFile("svc_sample.controls"), "1\n");

  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_NOT_ACTIVE);
  // It starts again after a stop.
  ASSERT_TRUE(StartService(h, 0, nullptr)) << win::GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  // The shutdown control is addressed by service name instead of by handle, and the lower-case
  // spelling still finds SampleSvc.
  ASSERT_TRUE(SendShutdownControl(u"samplesvc"));
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
  // The helper's file grows across runs: 1 is the stop control of the first run, 5 the shutdown
  // control of the second.
  EXPECT_EQ(ReadRootFile("svc_sample.controls"), "1\n5\n");
}

TEST_F(Services, StateFilesAreTheOwnersOnly) {
  const mode_t old = ::umask(0);  // the modes must not depend on the caller's mask
  SC_HANDLE h = Install(u"SampleSvc", image_);
  ASSERT_NE(h, nullptr);
  // The result is kept in a variable because a failing ASSERT returns at once; the old mask has to
  // be restored before that can happen.
  const bool started = StartService(h, 0, nullptr);
  ::umask(old);
  ASSERT_TRUE(started) << win::GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st)) << win::GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
  // The state files carry the service name in lower case, so SampleSvc gives samplesvc.status and
  // so on.
  for (const char* ext : {".status", ".lock", ".control", ".log"}) {
    SCOPED_TRACE(ext);
    struct stat sb {};
    ASSERT_EQ(::stat((root_ + "/services/samplesvc" + ext).c_str(), &sb), 0);
    // st_mode also holds the file type, so it is masked down to the permission bits; 0600 leaves
    // read and write to the owner alone.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
  }
}

TEST_F(Services, KilledServiceIsSeenAsStopped) {
  SC_HANDLE h = Install(u"SampleSvc", image_);
  ASSERT_TRUE(StartService(h, 0, nullptr)) << win::GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  const DWORD pid = Status(h).dwProcessId;
  // SIGKILL cannot be caught, so the service has no chance to report its own stop. The manager has
  // to notice that the process is gone and supply the exit code itself.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
  EXPECT_EQ(Status(h).dwWin32ExitCode, win::ERROR_PROCESS_ABORTED);
  // Another process (a fresh manager) sees the same.
  SC_HANDLE other = OpenService(scm_, u"SAMPLESVC", SERVICE_QUERY_STATUS);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(Status(other).dwCurrentState, SERVICE_STOPPED);
  CloseServiceHandle(other);
  // State left behind by the dead process must not block a new start.
  ASSERT_TRUE(StartService(h, 0, nullptr)) << win::GetLastError();
  EXPECT_TRUE(WaitState(h, SERVICE_RUNNING));
}

TEST_F(Services, ProgramWithoutTheMarkerIsInConsoleMode) {
  const std::string exe = HostC("Program Files/Sample Svc/sample.exe");
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = 0;
  // The program is spawned directly and gets the test's own environment, without what StartService
  // would add for a service.
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(ReadRootFile("svc_sample.console"), "1063\n");
  // The test process was not started as a service either, so it cannot register a control handler.
  EXPECT_FALSE(IsServiceProcess());
  EXPECT_EQ(RegisterServiceCtrlHandlerEx(u"x", [](DWORD, DWORD, void*, void*) -> DWORD { return 0; }, nullptr),
            nullptr);
}

TEST_F(Services, StartFailsHonestly) {
  // All cases install into the same database, so each needs its own name. In the unquoted case the
  // program name ends up as C:\Program, which does not exist.
  const struct {
    const char16_t* name;
    std::u16string image;
    const char* setting;
    DWORD error;
  } cases[] = {
      {u"NoImage", u"\"C:\\Program Files\\Nowhere\\x.exe\"", nullptr, win::ERROR_FILE_NOT_FOUND},
      // Unquoted: the program ends at the first blank and is never guessed further.
      {u"Unquoted", u"C:\\Program Files\\Sample Svc\\sample.exe", nullptr, win::ERROR_FILE_NOT_FOUND},
      {u"NoDispatcher", u"\"C:\\Program Files\\Sample Svc\\sample.exe\" --no-dispatch", "service.connecttimeout",
       win::ERROR_SERVICE_REQUEST_TIMEOUT},
      // Ends without ever reaching the dispatcher.
      {u"EndsAtOnce", u"C:\\Tools\\true.exe", nullptr, win::ERROR_PROCESS_ABORTED},
  };
  fs::create_directories(HostC("Tools"));
  // A valid program that exits by itself, so that case fails because of its early end and not
  // because the image is missing.
  fs::copy_file("/bin/true", HostC("Tools/true.exe"));
  for (const auto& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.name));
    // A setting made for one case stays in force for the cases after it.
    if (c.setting) {
      ASSERT_TRUE(machine::SetSetting(c.setting, "300"));
    }
    SC_HANDLE h = Install(c.name, c.image);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(StartService(h, 0, nullptr));
    // Read the error before calling Status, as a further service call may replace it.
    EXPECT_EQ(win::GetLastError(), c.error);
    EXPECT_EQ(Status(h).dwCurrentState, SERVICE_STOPPED);
  }
}

TEST_F(Services, DriverStartsOnlyAsASimulator) {
  SC_HANDLE real = Install(u"RealDrv", u"\\SystemRoot\\System32\\drivers\\realdrv.sys", SERVICE_KERNEL_DRIVER);
  fs::create_directories(HostC("Windows/System32/drivers"));
  // The image is in place before the start, so the refusal below is about the driver type and not
  // about a missing file.
  fs::copy_file(kHelper, HostC("Windows/System32/drivers/realdrv.sys"));
  EXPECT_FALSE(StartService(real, 0, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_NOT_SUPPORTED);
  SC_HANDLE missing = Install(u"MissingDrv", u"System32\\drivers\\missing.sys", SERVICE_FILE_SYSTEM_DRIVER);
  // The setting names the service as it is written; names compare without regard to case.
  ASSERT_TRUE(machine::SetSetting("driver.simulator.MissingDrv", "1"));
  // Simulation does not waive the image check: the driver file still has to exist.
  EXPECT_FALSE(StartService(missing, 0, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);

  ASSERT_TRUE(machine::SetSetting("Driver.Simulator.RealDrv", "1"));
  ASSERT_TRUE(StartService(real, 0, nullptr)) << win::GetLastError();
  // No wait is needed for a simulated driver: it is running when StartService returns, and the
  // stop below likewise reports stopped directly, with no pending state.
  EXPECT_EQ(Status(real).dwCurrentState, SERVICE_RUNNING);
  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(real, SERVICE_CONTROL_STOP, &st)) << win::GetLastError();
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(Status(real).dwCurrentState, SERVICE_STOPPED);
}

TEST_F(Services, DatabaseLivesInTheRegistry) {
  SC_HANDLE h = Install(u"SampleSvc", image_);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(ChangeServiceConfig2(h, SERVICE_CONFIG_DESCRIPTION, u"Sample description"));
  HKEY k;
  ASSERT_EQ(win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\SampleSvc", 0,
                              win::KEY_READ, &k),
            win::ERROR_SUCCESS);
  DWORD type = 0;
  std::vector<uint8_t> d;
  ASSERT_EQ(reg::QueryValue(k, u"ImagePath", type, d), win::ERROR_SUCCESS);
  EXPECT_EQ(type, win::REG_EXPAND_SZ);
  EXPECT_EQ(reg::TextFromBytes(d), image_);
  ASSERT_EQ(reg::QueryValue(k, u"Start", type, d), win::ERROR_SUCCESS);
  // Start is compared as raw bytes, so its stored form has to match DwordBytes exactly.
  EXPECT_EQ(d, reg::DwordBytes(SERVICE_AUTO_START));
  ASSERT_EQ(reg::QueryValue(k, u"Description", type, d), win::ERROR_SUCCESS);
  EXPECT_EQ(reg::TextFromBytes(d), u"Sample description");
  win::RegCloseKey(k);

  QUERY_SERVICE_CONFIG cfg;
  DWORD need = 0;
  // The size is asked for in two steps: 36 bytes are too few, the failing call puts the required
  // size in need, and the next call passes that size back.
  EXPECT_FALSE(QueryServiceConfig(h, &cfg, 36, &need));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(QueryServiceConfig(h, &cfg, need, &need));
  EXPECT_EQ(cfg.lpBinaryPathName, image_);
  EXPECT_EQ(cfg.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(cfg.lpDisplayName, u"SampleSvc display");
  // Install passes no account, and LocalSystem is what the service gets by default.
  EXPECT_EQ(cfg.lpServiceStartName, u"LocalSystem");

  // Names are unique without regard to case, so samplesvc collides with the installed SampleSvc.
  EXPECT_EQ(CreateService(scm_, u"samplesvc", u"x", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                          SERVICE_ERROR_NORMAL, u"x.exe", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_EXISTS);
  // The name becomes a registry key under Services, where a backslash would separate two keys.
  EXPECT_EQ(CreateService(scm_, u"bad\\name", u"x", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"x.exe", nullptr, nullptr, nullptr, nullptr,
                          nullptr),
            nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_NAME);
  EXPECT_EQ(OpenService(scm_, u"Nowhere", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_DOES_NOT_EXIST);

  std::vector<ENUM_SERVICE_STATUS_PROCESS> list;
  DWORD returned = 0;
  // The same two steps as for the configuration, but too little room is reported as
  // ERROR_MORE_DATA here.
  EXPECT_FALSE(EnumServicesStatusEx(scm_, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, &list, 0, &need,
                                    &returned));
  EXPECT_EQ(win::GetLastError(), win::ERROR_MORE_DATA);
  ASSERT_TRUE(EnumServicesStatusEx(scm_, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, &list, need, &need,
                                   &returned));
  // Exactly one entry also proves that the refused CreateService calls above left nothing in the
  // database.
  ASSERT_EQ(returned, 1u);
  EXPECT_EQ(list[0].lpServiceName, u"SampleSvc");

  // A stopped service goes at once; a disabled one does not start.
  ASSERT_TRUE(ChangeServiceConfig(h, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(StartService(h, 0, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_DISABLED);
  ASSERT_TRUE(DeleteService(h));
  // The name is gone although h is still open; the fixture closes that handle later.
  EXPECT_EQ(OpenService(scm_, u"SampleSvc", SERVICE_ALL_ACCESS), nullptr);
}

TEST_F(Services, RunningServiceDeletedGoesWhenItStops) {
  SC_HANDLE h = Install(u"SampleSvc", image_);
  ASSERT_TRUE(StartService(h, 0, nullptr)) << win::GetLastError();
  ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
  ASSERT_TRUE(DeleteService(h));
  EXPECT_FALSE(DeleteService(h));
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_MARKED_FOR_DELETE);
  // The name stays taken while the deleted service still runs, and the error tells this apart from
  // an ordinary duplicate.
  EXPECT_EQ(CreateService(scm_, u"SampleSvc", u"y", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                          SERVICE_ERROR_NORMAL, u"x.exe", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_SERVICE_MARKED_FOR_DELETE);
  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &st));
  // The entry goes some time after the stop, so poll for it: 2000 rounds of 10 ms allow about 20
  // seconds. If they run out, the check after the loop fails.
  for (int i = 0; i < 2000; ++i) {
    SC_HANDLE o = OpenService(scm_, u"SampleSvc", SERVICE_QUERY_STATUS);
    if (!o) break;
    CloseServiceHandle(o);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(OpenService(scm_, u"SampleSvc", SERVICE_QUERY_STATUS), nullptr);
}

}  // namespace
