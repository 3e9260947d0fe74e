/*
 * Covers how command lines are split, how programs are started and controlled, and which session,
 * account and user a process belongs to. Most process tests copy one helper program into the
 * machine root under a Windows path, start it with a mode word such as "args" or "sleep", and
 * judge by its exit code or by a file it wrote. Sessions, accounts and the host's name come from
 * settings of the machine root, so a test sets them before it makes the calls that depend on them.
 * Shutdown commands are only recorded, and the tests read that record.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "platform/process/CommandLine.h"
#include "platform/process/Process.h"
#include "platform/process/Session.h"
#include "platform/system/Power.h"
#include "platform/system/SystemFacts.h"
#include "support/MachineRoot.h"
#include "support/Wait.h"

namespace {

using testsupport::MachineRootTest;

// The modes used below are "args" and "env", which write to a file, "exit", which ends with the
// given code, and "sleep", which runs until it is ended.
const std::string kHelper = std::string(TOV_BINARY_DIR) + "/tests/helpers/proc_helper/proc_helper";

// The expected list includes the program name as its first entry.
struct SplitCase {
  std::u16string line;
  std::vector<std::u16string> args;
};

// The program name follows simpler rules than the rest: quotes only group, and a backslash is
// never an escape. In later arguments backslashes count only before a quote: an even run is halved
// and the quote delimits, an odd run is halved and the quote is literal. Three backslashes and a
// quote therefore give one backslash and a quote.
TEST(CommandLineTest, SplitsByTheWindowsRules) {
  const SplitCase cases[] = {
      {u"", {}},
      {u"prog", {u"prog"}},
      {u"\"C:\\Program Files\\a.exe\" x", {u"C:\\Program Files\\a.exe", u"x"}},
      {u"C:\\dir\\a.exe  one\ttwo ", {u"C:\\dir\\a.exe", u"one", u"two"}},
      {u"p \"a b\" c", {u"p", u"a b", u"c"}},
      {u"p a\"b c\"d", {u"p", u"ab cd"}},
      {u"p a\\\\b", {u"p", u"a\\\\b"}},                // backslashes without a quote stay
      {u"p a\\\"b", {u"p", u"a\"b"}},                   // \" is a quote
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},           // \\" is a backslash and a delimiter
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},             // \\\" is a backslash and a quote
      {u"p \"C:\\dir\\\\\" x", {u"p", u"C:\\dir\\", u"x"}},
      {u"p \"a\"\"b\"", {u"p", u"a\"b"}},               // "" inside quotes is one quote
      {u"p \"\"", {u"p", u""}},
      {u"\"C:\\a b\\p.exe\"x y", {u"C:\\a b\\p.exe", u"x", u"y"}},  // argv[0] ends at its quote
      {u"C:\\a\\\"p.exe y", {u"C:\\a\\\"p.exe", u"y"}},             // no escapes in argv[0]
  };
  for (const auto& c : cases) EXPECT_EQ(proc::SplitCommandLine(c.line), c.args) << text::ToUtf8(c.line);
}

TEST(CommandLineTest, QuotedArgumentsComeBackUnchanged) {
  // The "p " in front keeps the tested text out of the first position, where the escape rules do
  // not hold. The empty string has to come out quoted, or the split would return one argument
  // instead of two.
  for (std::u16string a : {u"", u"plain", u"a b", u"C:\\dir\\", u"say \"hi\"", u"x\\\\\"y", u"tail\\\\"}) {
    const auto args = proc::SplitCommandLine(u"p " + proc::QuoteArgument(a));
    ASSERT_EQ(args.size(), 2u) << text::ToUtf8(a);
    EXPECT_EQ(args[1], a);
  }
}

class ProcessTest : public MachineRootTest {
 protected:
  // The marker is set in this process's own environment by one test, so it has to go before the
  // next test runs.
  void TearDown() override {
    ::unsetenv("TOV_SERVICE");
    MachineRootTest::TearDown();
  }
  // Copies the helper into the machine root under a Windows name.
  std::u16string Install(const std::string& rel) {
    const std::string host = HostC(rel);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    // Overwriting lets a test install the same name twice.
    std::filesystem::copy_file(kHelper, host, std::filesystem::copy_options::overwrite_existing);
    std::u16string win = u"C:\\" + text::FromUtf8(rel);
    for (auto& c : win)
      if (c == u'/') c = u'\\';
    return win;
  }
  // Reads entries that each end in a NUL, so an empty argument stays visible as an empty string
  // and the last NUL adds no extra entry. A file that cannot be opened gives an empty list.
  static std::vector<std::string> ReadNulList(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> r;
    for (std::string s; std::getline(in, s, '\0');) r.push_back(s);
    return r;
  }
  // The program name in the stat line stands in parentheses and may itself hold spaces or a
  // closing parenthesis, so the search runs from the end. In "42 (a b) S" the last ")" is at 7 and
  // the state at 9. A process that is gone has no such file and gives '?'.
  static char StateOf(DWORD pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(in, s);
    const size_t close = s.rfind(')');
    return close == std::string::npos || close + 2 >= s.size() ? '?' : s[close + 2];
  }
};

TEST_F(ProcessTest, ArgumentsReachTheProgramSplitByTheWindowsRules) {
  const std::u16string exe = Install("Apps/Helper.exe");
  const std::string out = root_ + "/args.bin";
  // Each of the four arguments tries one rule: quoted words, backslashes without a quote, a
  // doubled backslash before the closing quote, and an escaped quote.
  const std::u16string line = u"\"" + exe + u"\" args " + text::FromUtf8(out) +
                              u" \"two words\" back\\\\slash \"C:\\dir\\\\\" q\\\"uote";
  proc::Process p;
  ASSERT_TRUE(proc::Create(u"", line, {}, &p));
  ASSERT_EQ(p.Wait(60000), win::WAIT_OBJECT_0);
  DWORD code = 1;
  ASSERT_TRUE(p.GetExitCode(code));
  EXPECT_EQ(code, 0u);
  // The helper's list starts after its mode word and the output path, so just the four tested
  // arguments are left.
  EXPECT_EQ(ReadNulList(out), (std::vector<std::string>{"two words", "back\\\\slash", "C:\\dir\\", "q\"uote"}));
}

TEST_F(ProcessTest, ProgramIsFoundWithoutExtensionAndMissingOnesFail) {
  Install("Apps/Tool.exe");
  proc::Process p;
  ASSERT_TRUE(proc::Create(u"", u"C:\\Apps\\tool exit 7", {}, &p));  // ".exe" added, case ignored
  ASSERT_EQ(p.Wait(60000), win::WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(p.GetExitCode(code));
  EXPECT_EQ(code, 7u);
  EXPECT_FALSE(proc::Create(u"", u"C:\\Apps\\missing.exe", {}, nullptr));
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
  // A file that is not a program is not started.
  std::ofstream(HostC("Apps/data.exe")) << "text";
  // Taking away the execute permission is what makes the file unfit to start, whatever its
  // extension says.
  std::filesystem::permissions(HostC("Apps/data.exe"), std::filesystem::perms::owner_read);
  EXPECT_FALSE(proc::Create(u"", u"C:\\Apps\\data.exe", {}, nullptr));
}

TEST_F(ProcessTest, ImagePathsAreWindowsPathsAndHandlesEndTheirProcess) {
  const std::u16string exe = Install("Program Files/Tovin/Sleeper.exe");
  proc::Process p;
  ASSERT_TRUE(proc::Create(u"", u"\"" + exe + u"\" sleep", {}, &p));
  // Kept apart from the handle, because the id is still needed after the process has ended.
  const DWORD pid = p.Id();
  EXPECT_EQ(proc::ImagePathOf(pid), exe);
  EXPECT_EQ(p.ImagePath(), exe);
  const auto ids = proc::EnumProcessIds();
  EXPECT_NE(std::find(ids.begin(), ids.end(), pid), ids.end());
  bool listed = false;
  for (const auto& e : proc::Snapshot())
    if (e.pid == pid) {
      listed = true;
      EXPECT_EQ(e.exeFile, u"Sleeper.exe");
      // The program has to be a direct child of this process, with no helper process in between.
      EXPECT_EQ(e.parentPid, proc::CurrentProcessId());
    }
  EXPECT_TRUE(listed);

  DWORD code = 0;
  ASSERT_TRUE(p.GetExitCode(code));
  // A running process has an exit code too, this special value, so a caller has to wait before it
  // trusts the code.
  EXPECT_EQ(code, proc::STILL_ACTIVE);
  EXPECT_EQ(p.Wait(0), win::WAIT_TIMEOUT);

  ASSERT_TRUE(p.Suspend());
  // Stopping takes effect a little after the signal is sent, so the state is polled until it reads
  // 'T', stopped. The check that follows repeats the question to show the actual state if the wait
  // gave up.
  testsupport::WaitUntil([&] { return StateOf(pid) == 'T'; });
  EXPECT_EQ(StateOf(pid), 'T');
  ASSERT_TRUE(p.Resume());
  testsupport::WaitUntil([&] { return StateOf(pid) != 'T'; });
  EXPECT_NE(StateOf(pid), 'T');

  // A second handle, opened by id, ends it; the first sees the end and the code.
  proc::Process byId;
  // Both rights are asked for by name; a handle opened by id carries only what it was opened with.
  ASSERT_TRUE(byId.Open(pid, proc::PROCESS_TERMINATE | proc::PROCESS_QUERY_INFORMATION));
  ASSERT_TRUE(byId.Terminate(42));
  EXPECT_EQ(p.Wait(60000), win::WAIT_OBJECT_0);
  ASSERT_TRUE(p.GetExitCode(code));
  EXPECT_EQ(code, 42u);
  EXPECT_EQ(proc::ImagePathOf(pid), u"");  // ended and reaped: nothing to read
}

TEST_F(ProcessTest, OpenFailsForMissingProcesses) {
  proc::Process p;
  // Id 0 is refused like an id that no process has, with the same error.
  EXPECT_FALSE(p.Open(0, proc::PROCESS_TERMINATE));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  // Beyond the kernel's id range.
  EXPECT_FALSE(p.Open(0x7FFFFFF0u, proc::PROCESS_TERMINATE));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
}

TEST_F(ProcessTest, SessionAndUserReachTheChild) {
  ASSERT_TRUE(machine::SetSetting("console.session", "3"));
  ASSERT_TRUE(machine::SetSetting("console.user", "alice"));
  const std::u16string exe = Install("Apps/Helper.exe");
  const std::string out = root_ + "/env.txt";
  sess::UserToken token;
  ASSERT_TRUE(sess::QueryUserToken(sess::ActiveConsoleSessionId(), token));
  EXPECT_EQ(token.user, u"alice");
  proc::StartOptions o;
  // The options hold only a pointer, so the token has to live until the last start in the loop.
  o.user = &token;
  const std::map<std::string, std::string> expected = {
      {"TOV_SESSION", "3"}, {"USERNAME", "alice"}, {"USERPROFILE", "C:\\Users\\alice"}, {"TOV_SERVICE", ""}};
  ::setenv("TOV_SERVICE", "TovService", 1);  // a service's marker is not passed on
  // One run for each variable: the helper writes a single value to the same file every time.
  // TOV_SERVICE is expected empty although this process has it set.
  for (const auto& [var, value] : expected) {
    proc::Process p;
    ASSERT_TRUE(proc::Create(u"", u"\"" + exe + u"\" env " + text::FromUtf8(out) + u" " + text::FromUtf8(var), o, &p));
    ASSERT_EQ(p.Wait(60000), win::WAIT_OBJECT_0);
    std::ifstream in(out);
    std::string v;
    std::getline(in, v);
    EXPECT_EQ(v, value) << var;
  }
}

TEST_F(ProcessTest, NobodyAtTheConsoleHasNoToken) {
  sess::UserToken token;
  // A console session exists even with nobody logged on, so the id is valid and only the token is
  // missing.
  EXPECT_FALSE(sess::QueryUserToken(sess::ActiveConsoleSessionId(), token));
  EXPECT_EQ(win::GetLastError(), sess::ERROR_NO_TOKEN);
  EXPECT_EQ(sess::SessionUserName(sess::ActiveConsoleSessionId()), u"");
  ASSERT_TRUE(machine::SetSetting("console.user", "bob"));
  // Session 0 stays without a user although the console now has one.
  EXPECT_EQ(sess::SessionUserName(0), u"");  // the services' session has nobody logged on
  EXPECT_EQ(sess::SessionUserName(sess::ActiveConsoleSessionId()), u"bob");
}

TEST_F(ProcessTest, SessionQueryAnswersForExistingSessionsAndFailsOtherwise) {
  ASSERT_TRUE(machine::SetSetting("console.user", "bob"));
  const DWORD console = sess::ActiveConsoleSessionId();
  // Success with an empty name means a session with no user, which differs from a failed query.
  // The injected error stands for a query that fails although the session exists.
  struct Case {
    DWORD session, injected;
    bool ok;
    const char16_t* user;
    DWORD error;
  } cases[] = {
      {console, 0, true, u"bob", 0},
      {0, 0, true, u"", 0},
      {console + 5, 0, false, u"", win::ERROR_INVALID_PARAMETER},
      {console, win::ERROR_ACCESS_DENIED, false, u"", win::ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    sess::InjectSessionQueryFailure(c.injected);
    // The old text must be replaced in every case; a failed query leaves an empty name, so a
    // caller cannot go on with the previous user.
    std::u16string user = u"stale";
    win::SetLastError(0);
    EXPECT_EQ(sess::QuerySessionUserName(c.session, user), c.ok) << c.session;
    EXPECT_EQ(user, c.user) << c.session;
    if (!c.ok) {
      EXPECT_EQ(win::GetLastError(), c.error) << c.session;
    }
  }
  // The last case leaves an injected error behind, which would otherwise fail later queries in
  // this process.
  sess::InjectSessionQueryFailure(0);
}

TEST_F(ProcessTest, HostAccountUidFindsTheHostAccountOfAName) {
  // Starts at a value other than root's, so the 0 below can only come from the lookup.
  uint32_t uid = 1;
  ASSERT_TRUE(sess::HostAccountUid(u"root", uid));
  EXPECT_EQ(uid, 0u);
  EXPECT_FALSE(sess::HostAccountUid(u"no-such-account-here", uid));
  EXPECT_FALSE(sess::HostAccountUid(u"", uid));
}

TEST_F(ProcessTest, LocalAccountsComeFromTheSettings) {
  ASSERT_TRUE(machine::SetSetting("account.Alice", "S-1-5-21-1-2-3-1001"));
  ASSERT_TRUE(machine::SetSetting("account.bob", "S-1-5-21-1-2-3-1002"));
  EXPECT_EQ(sess::LocalAccounts().size(), 2u);
  std::u16string sid;
  // The setting spells the name "Alice"; the lookup ignores case.
  ASSERT_TRUE(sess::LookupAccountSid(u"alice", sid));
  EXPECT_EQ(sid, u"S-1-5-21-1-2-3-1001");
  EXPECT_FALSE(sess::LookupAccountSid(u"carol", sid));
  EXPECT_EQ(win::GetLastError(), sess::ERROR_NONE_MAPPED);
}

TEST_F(ProcessTest, WellKnownAndLocalAccountNames) {
  ASSERT_TRUE(machine::SetSetting("account.alice", "S-1-5-21-1-2-3-1001"));
  ASSERT_TRUE(machine::SetSetting("host.name", "PC1"));
  // A well-known name is found alone or behind the authority it belongs to, and a local account
  // alone or behind this host's name. Case is ignored in both parts.
  const std::pair<const char16_t*, const char16_t*> known[] = {
      {u"SYSTEM", u"S-1-5-18"},
      {u"NT AUTHORITY\\SYSTEM", u"S-1-5-18"},
      {u"nt authority\\local service", u"S-1-5-19"},
      {u"NETWORK SERVICE", u"S-1-5-20"},
      {u"Authenticated Users", u"S-1-5-11"},
      {u"BUILTIN\\Administrators", u"S-1-5-32-544"},
      {u"administrators", u"S-1-5-32-544"},
      {u"Users", u"S-1-5-32-545"},
      {u"Everyone", u"S-1-1-0"},
      {u"alice", u"S-1-5-21-1-2-3-1001"},
      {u"PC1\\Alice", u"S-1-5-21-1-2-3-1001"},
  };
  for (const auto& [name, sid] : known) {
    std::u16string out;
    EXPECT_TRUE(sess::LookupAccountSid(name, out)) << text::ToUtf8(name);
    EXPECT_EQ(out, sid) << text::ToUtf8(name);
  }
  // A prefix is checked, not skipped: SYSTEM belongs to NT AUTHORITY and not to BUILTIN, and alice
  // belongs to PC1 and not to another host.
  for (const char16_t* name : {u"BUILTIN\\SYSTEM", u"OTHERPC\\alice", u"BUILTIN\\alice", u"carol", u""}) {
    std::u16string out;
    EXPECT_FALSE(sess::LookupAccountSid(name, out)) << text::ToUtf8(name);
    EXPECT_EQ(win::GetLastError(), sess::ERROR_NONE_MAPPED);
  }
}

TEST_F(ProcessTest, SidTextIsCheckedOnConversion) {
  // A SID with no sub-authority at all, as in the last entry, is accepted.
  for (const char16_t* ok : {u"S-1-5-18", u"S-1-1-0", u"S-1-5-21-1004336348-1177238915-682003330-1001", u"S-1-5"}) {
    std::u16string out;
    EXPECT_TRUE(sess::ConvertSidToStringSid(ok, out)) << text::ToUtf8(ok);
    EXPECT_EQ(out, ok);
  }
  // The limits are tried one step beyond: 4294967296 is 2^32, one more than a 32-bit sub-authority
  // can hold, and the longest entry has 16 sub-authorities where 15 are allowed.
  for (const char16_t* bad : {u"", u"S-1", u"S-1-", u"S-2-5-18", u"s-1-5-18", u"S-1-5--18", u"S-1-5-18-",
                              u"S-1-5-4294967296", u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", u"alice"}) {
    std::u16string out;
    EXPECT_FALSE(sess::ConvertSidToStringSid(bad, out)) << text::ToUtf8(bad);
    EXPECT_EQ(win::GetLastError(), sess::ERROR_INVALID_SID);
  }
}

TEST_F(ProcessTest, AnotherProcessesTokenIsItsSessionsAccount) {
  ASSERT_TRUE(machine::SetSetting("console.session", "2"));
  ASSERT_TRUE(machine::SetSetting("console.user", "alice"));
  const std::u16string exe = Install("Apps/Helper.exe");
  sess::UserToken alice;
  ASSERT_TRUE(sess::QueryUserToken(2, alice));
  proc::StartOptions asAlice;
  asAlice.user = &alice;
  proc::Process child;
  ASSERT_TRUE(proc::Create(u"", u"\"" + exe + u"\" sleep", asAlice, &child));
  sess::UserToken t;
  // The handle from the start itself can be asked for the token without a separate open.
  ASSERT_TRUE(proc::OpenProcessToken(child, t));
  EXPECT_EQ(t.user, u"alice");
  EXPECT_EQ(t.sessionId, 2u);
  // Opened by id: only with a query right.
  proc::Process byId;
  ASSERT_TRUE(byId.Open(child.Id(), proc::SYNCHRONIZE));
  EXPECT_FALSE(proc::OpenProcessToken(byId, t));
  EXPECT_EQ(win::GetLastError(), win::ERROR_ACCESS_DENIED);
  // The same object is opened again, now with a right that lets it ask for the token.
  ASSERT_TRUE(byId.Open(child.Id(), proc::PROCESS_QUERY_LIMITED_INFORMATION));
  ASSERT_TRUE(proc::OpenProcessToken(byId, t));
  EXPECT_EQ(t.user, u"alice");
  // Nobody logged on in its session any more: no token.
  ASSERT_TRUE(machine::SetSetting("console.user", ""));
  // The account is looked up at the time of the call, so the answer changes while the process and
  // the handle stay the same.
  EXPECT_FALSE(proc::OpenProcessToken(byId, t));
  EXPECT_EQ(win::GetLastError(), sess::ERROR_NO_TOKEN);
  // The helper in its "sleep" mode would otherwise outlive the test.
  child.Terminate(1);
  child.Wait(10000);
  // A service's process runs as SYSTEM.
  sess::UserToken system;
  ASSERT_TRUE(sess::SessionAccount(0, system));
  EXPECT_EQ(system.user, u"SYSTEM");
  // Never opened, so there is no process whose token could be returned.
  proc::Process closed;
  EXPECT_FALSE(proc::OpenProcessToken(closed, t));
}

TEST_F(ProcessTest, ImpersonationChangesTheUserNameOfTheThreadOnly) {
  ASSERT_TRUE(machine::SetSetting("host.user", "SYSTEM"));
  sess::UserToken bob;
  // A token filled in by hand is enough here; nobody called bob has to be logged on.
  bob.user = u"bob";
  bob.sessionId = 1;
  ASSERT_TRUE(sess::ImpersonateLoggedOnUser(bob));
  EXPECT_EQ(sysfacts::UserName(), u"bob");
  std::u16string other;
  // The new thread starts while this one impersonates and must not take over its user. The join
  // comes before the comparison, so the name is complete when it is read.
  std::thread([&] { other = sysfacts::UserName(); }).join();
  EXPECT_EQ(other, u"SYSTEM");
  ASSERT_TRUE(sess::RevertToSelf());
  EXPECT_EQ(sysfacts::UserName(), u"SYSTEM");
  EXPECT_TRUE(sess::RevertToSelf());  // reverting twice changes nothing
  // A token without a user is refused and leaves the thread as it was.
  EXPECT_FALSE(sess::ImpersonateLoggedOnUser(sess::UserToken{}));
  EXPECT_EQ(sysfacts::UserName(), u"SYSTEM");
}

TEST_F(ProcessTest, ShutdownCommandIsRecordedNeverRun) {
  // The way the services ask for it: the command interpreter with the system's program.
  proc::Process p;
  ASSERT_TRUE(proc::Create(u"", u"cmd.exe /C \"C:\\Windows\\system32\\shutdown.exe\" -f -s -t 0", {true, {}, nullptr}, &p));
  // No program runs, so the handle is already signalled and a wait of 0 is enough.
  EXPECT_EQ(p.Wait(0), win::WAIT_OBJECT_0);
  DWORD code = 1;
  ASSERT_TRUE(p.GetExitCode(code));
  EXPECT_EQ(code, 0u);
  ASSERT_TRUE(proc::Create(u"", u"C:\\WINDOWS\\System32\\shutdown -r", {}, nullptr));
  // The record keeps the order of the requests. In the first one the interpreter and the quotes
  // around the path are gone, while the second stays as it was written, without an added
  // extension.
  EXPECT_EQ(power::RecordedRequests(), (std::vector<std::u16string>{u"C:\\Windows\\system32\\shutdown.exe -f -s -t 0",
                                                                     u"C:\\WINDOWS\\System32\\shutdown -r"}));
}

TEST_F(ProcessTest, CommandInterpreterRunsOneProgramAndRefusesShellSyntax) {
  const std::u16string exe = Install("Apps/Helper.exe");
  proc::Process p;
  // The exit code is the helper's own, passed through the interpreter.
  ASSERT_TRUE(proc::Create(u"", u"C:\\Windows\\system32\\cmd.exe /c \"" + exe + u"\" exit 5", {}, &p));
  ASSERT_EQ(p.Wait(60000), win::WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(p.GetExitCode(code));
  EXPECT_EQ(code, 5u);
  const std::string marker = root_ + "/not-created";
  // The redirection is refused, yet the start itself succeeds. The refusal shows only in the exit
  // code 9009 and in the missing file, so a caller who checks the start alone would miss it.
  ASSERT_TRUE(proc::Create(u"", u"cmd.exe /C \"" + exe + u"\" exit 0 > " + text::FromUtf8(marker), {}, &p));
  ASSERT_EQ(p.Wait(60000), win::WAIT_OBJECT_0);
  ASSERT_TRUE(p.GetExitCode(code));
  EXPECT_EQ(code, 9009u);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
