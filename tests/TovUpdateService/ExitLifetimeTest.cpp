// What a thread left running after its bounded wait reaches while the process leaves
// through exit(): each row runs in a forked child whose late thread keeps using one
// process-wide object while the child's main thread calls exit(0). The child must end
// with 0; a destroyed object shows as the sanitizer's report and exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "UpdateHostFixture.h"
#include "fileset/Cab.h"
#include "fileset/FilesetUpdate.h"
#include "host/UpdateMgr.h"
#include "platform/clock/Clock.h"
#include "platform/console/ConsoleCtrl.h"
#include "platform/security/Privilege.h"
#include "platform/service/Service.h"
#include "protection/TreatmentJournal.h"
#include "server/Json.h"
#include "server/PolicyUpdate.h"

namespace {

std::atomic<bool> g_inExitChild{false};
std::atomic<uint64_t> g_lateUses{0};
std::atomic<bool> g_reporting{false};

// Runs after every other static object of the child is destroyed (constructed first,
// destroyed last) and gives the late thread time to use what exit() has destroyed.
struct LateUseWindow {
  ~LateUseWindow() {
    if (!g_inExitChild) return;
    // A report under way ends the child with the sanitizer's exit code.
    if (g_reporting) std::this_thread::sleep_for(std::chrono::seconds(60));
    // Ends early once the late thread stops making progress: exit() holds it.
    const uint64_t from = g_lateUses;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    uint64_t seen = from;
    auto progressed = std::chrono::steady_clock::now();
    while (g_lateUses < from + 200 && std::chrono::steady_clock::now() < until &&
           std::chrono::steady_clock::now() - progressed < std::chrono::milliseconds(500)) {
      if (g_lateUses != seen) {
        seen = g_lateUses;
        progressed = std::chrono::steady_clock::now();
      }
      std::this_thread::yield();
    }
    while (g_reporting) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
};
__attribute__((init_priority(101))) LateUseWindow g_lateUseWindow;

}  // namespace

// The child's leak report would wait for the late thread, which never stops.
extern "C" int __lsan_is_turned_off() { return g_inExitChild ? 1 : 0; }
// Called as an error report begins: the child must not end with 0 under it.
extern "C" void __asan_on_error() { g_reporting = true; }

namespace {

BOOL AcceptAll(DWORD) { return TRUE; }

// A child whose row could not be set up says so by its exit code.
void Need(bool ok) {
  if (!ok) std::_Exit(3);
}

struct Row {
  const char* name;
  std::function<void()> prepare;  // leaves the object holding memory of its own
  std::function<void()> use;      // what the late thread does, over and over
};

// A hook big enough to live outside std::function's own storage.
std::function<void()> BigHook() {
  std::array<char, 256> pad{};
  return [pad] { (void)pad; };
}

class ExitLifetimeTest : public updtest::UpdateHostFixture {};

TEST_F(ExitLifetimeTest, LateThreadsUseNothingExitDestroyed) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a late thread during exit() is this test's subject, not a race to report";
#endif
  ASSERT_TRUE(CCab::LoadCabinetDll(u"C:\\Prog\\cabinet.dll"));
  const Row rows[] = {
      {"service handles",
       [] { Need(svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS) != nullptr); },
       [] { svc::CloseServiceHandle(svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS)); }},
      {"console handlers", [] { Need(con::SetConsoleCtrlHandler(&AcceptAll, TRUE)); },
       [] {
         con::SetConsoleCtrlHandler(&AcceptAll, TRUE);
         con::SetConsoleCtrlHandler(&AcceptAll, FALSE);
       }},
      {"known privileges", [] {}, [] { sec::ResetPrivilegesForTests(); }},
      {"installed clock", [] { clk::Set(std::make_shared<clk::FakeClock>(1800000000)); },
       [] { (void)clk::Now(); }},
      {"extracted cabinet names",
       [this] {
         std::ofstream(HostC("Prog/Temp/member.txt")) << "member";
         Need(CCab::Compress({u"C:\\Prog\\Temp\\member.txt"}, u"C:\\Prog\\Temp", nullptr));
         Need(CCab::Extract(nullptr, nullptr, u"C:\\Prog\\Temp\\member.cab", u"C:\\Prog\\Out"));
       },
       [] { CCab::Extract(nullptr, nullptr, u"C:\\Prog\\Temp\\member.cab", u"C:\\Prog\\Out"); }},
      {"treatment journal step hook", [] { TreatmentJournal::SetStepHookForTests(BigHook()); },
       [] { TreatmentJournal::SetStepHookForTests(BigHook()); }},
      {"policy step hook", [] { CPolicyUpdate::SetStepHookForTests(BigHook()); },
       [] { CPolicyUpdate::SetStepHookForTests(BigHook()); }},
      {"policy key index", [] {}, [] { CPolicyUpdate().SetPolicyValue(u"NoSuchPolicyKey", u"1"); }},
      {"policy reader", [] { (void)json::parse(u"{\"a\": [1, 2]}"); },
       [] { (void)json::parse(u"{\"a\": [1, 2]}"); }},
      {"fileset download hook",
       [] {
         std::array<char, 256> pad{};
         CFilesetUpdate::SetDownloadHookForTest(
             [pad](const CString&, const CString&, int32_t&, int32_t&) { return pad[0] == 0; });
       },
       [] {
         std::array<char, 256> pad{};
         CFilesetUpdate::SetDownloadHookForTest(
             [pad](const CString&, const CString&, int32_t&, int32_t&) { return pad[0] == 0; });
       }},
      {"update banner", [] {},
       [] {
         static CUpdateMgr* mgr = new CUpdateMgr();
         mgr->SendMalwareLog(nullptr);
       }},
  };
  for (const Row& row : rows) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_inExitChild = true;
      row.prepare();
      std::thread([&row] {
        for (;;) {
          row.use();
          ++g_lateUses;
        }
      }).detach();
      while (g_lateUses < 10) std::this_thread::yield();
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << row.name << ": " << (WIFEXITED(status) ? "exit " : "signal ")
        << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  }
}

}  // namespace
