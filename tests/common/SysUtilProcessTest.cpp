#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <list>

#include "common/SysUtilProcess.h"
#include "platform/machine/Machine.h"
#include "platform/process/Process.h"
#include "platform/system/Power.h"
#include "support/MachineRoot.h"
#include "support/Wait.h"

namespace {

using testsupport::MachineRootTest;
namespace fs = std::filesystem;

const std::string kHelper = std::string(TOV_BINARY_DIR) + "/tests/helpers/proc_helper/proc_helper";

class SysUtilProcessTest : public MachineRootTest {
 protected:
  // Ends leftover children before the base class tears down, since the sleeping helpers would
  // otherwise outlive the test. A child whose creation failed is not open and is skipped.
  void TearDown() override {
    for (auto& p : children_) {
      if (p.IsOpen()) {
        p.Terminate(1);
        p.Wait(5000);
      }
    }
    children_.clear();
    MachineRootTest::TearDown();
  }
  // Takes a path with forward slashes relative to drive C and returns its Windows form:
  // "Apps/x.exe" becomes C:\Apps\x.exe. Installing to the same path again overwrites the copy.
  CString Install(const std::string& rel) {
    fs::create_directories(fs::path(HostC(rel)).parent_path());
    fs::copy_file(kHelper, HostC(rel), fs::copy_options::overwrite_existing);
    CString win = u"C:\\" + text::FromUtf8(rel);
    for (auto& c : win)
      if (c == u'/') c = u'\\';
    return win;
  }
  // A sleeping child whose handle the test keeps.
  proc::Process& Start(const CString& exe) {
    // The entry is added first so that Create fills it in place. The check below cannot be an
    // ASSERT, because this function returns a value; after a failure the caller gets a process
    // that is not open.
    children_.emplace_back();
    // The quotes keep a path with spaces, such as one under Program Files, together as the program
    // name.
    EXPECT_TRUE(proc::Create(u"", u"\"" + exe + u"\" sleep", {}, &children_.back()));
    return children_.back();
  }
  // A zero wait only polls. A timeout means the process has not ended; any other result counts as
  // not running.
  static bool Running(proc::Process& p) { return p.Wait(0) == win::WAIT_TIMEOUT; }
  std::list<proc::Process> children_;  // stable addresses for the references Start gives
};

TEST_F(SysUtilProcessTest, TerminateByPathEndsExactlyTheMatchingProcesses) {
  const CString agent = Install("Program Files/Tovin/HelperAgent.exe");
  // Same file name in another folder, then another name in the same folder: neither may match, so
  // both the folder and the name have to be compared.
  const CString elsewhere = Install("Other/HelperAgent.exe");
  const CString other = Install("Program Files/Tovin/HelperTwo.exe");
  proc::Process& a1 = Start(agent);
  proc::Process& a2 = Start(agent);
  proc::Process& b = Start(elsewhere);
  proc::Process& c = Start(other);
  // The path differs from the installed one in case only, and the result counts the processes
  // ended, here a1 and a2.
  EXPECT_EQ(SysUtil::TerminateProcessesByPath(u"c:\\PROGRAM FILES\\tovin\\helperagent.EXE"), 2);
  EXPECT_FALSE(Running(a1));
  EXPECT_FALSE(Running(a2));
  EXPECT_TRUE(Running(b));
  EXPECT_TRUE(Running(c));
  // Starts at 1 so that the 0 expected below must come from GetExitCode.
  DWORD code = 1;
  ASSERT_TRUE(a1.GetExitCode(code));
  EXPECT_EQ(code, 0u);  // terminated with exit code 0
  EXPECT_EQ(SysUtil::TerminateProcessesByPath(agent), 0);  // nothing left to end
}

TEST_F(SysUtilProcessTest, OneProcessThatCannotBeOpenedDoesNotSpareTheOthers) {
  const CString agent = Install("Apps/HelperAgent.exe");
  proc::Process& a1 = Start(agent);
  proc::Process& a2 = Start(agent);
  proc::Process& a3 = Start(agent);
  // a1 can be listed but not ended (another account's process would be so).
  proc::InjectAccessDenied(a1.Id(), proc::PROCESS_TERMINATE);
  // The result is kept and the denial lifted before anything is checked, so that TearDown can
  // still terminate a1.
  const int r = SysUtil::TerminateProcessesByPath(agent);
  proc::InjectAccessDenied(a1.Id(), 0);
  // One failure turns the result into -1 even though two processes were ended, so callers get no
  // count in that case.
  EXPECT_EQ(r, -1);
  EXPECT_TRUE(Running(a1));
  EXPECT_FALSE(Running(a2));
  EXPECT_FALSE(Running(a3));
}

TEST_F(SysUtilProcessTest, TerminateById) {
  proc::Process& p = Start(Install("Apps/x.exe"));
  EXPECT_EQ(SysUtil::TerminateProcessById(p.Id()), 1);
  EXPECT_FALSE(Running(p));
  // Relies on no process having this id; the failure is -1, not 0.
  EXPECT_EQ(SysUtil::TerminateProcessById(0x7FFFFFF0u), -1);
}

TEST_F(SysUtilProcessTest, ProcessListsAndLookups) {
  const CString exe = Install("Apps/Lister.exe");
  proc::Process& p = Start(exe);
  std::vector<ProcessEntry> all, wmiList;
  ASSERT_TRUE(SysUtil::EnumProcessPaths(all, true));
  // Finds the child by id and then demands the exact installed path, including its case.
  auto has = [&](const std::vector<ProcessEntry>& l) {
    for (const auto& e : l)
      if (e.processId == p.Id()) return e.imagePath == exe;
    return false;
  };
  EXPECT_TRUE(has(all));
  ASSERT_TRUE(SysUtil::EnumProcessesWmi(wmiList));
  EXPECT_TRUE(has(wmiList));
  // The name lookup ignores case: the file is installed as Lister.exe.
  EXPECT_EQ(SysUtil::GetProcessIdByName(u"LISTER.exe"), p.Id());
  // An unknown name gives 16777215 rather than 0, so a caller must compare with that value before
  // using the id.
  EXPECT_EQ(SysUtil::GetProcessIdByName(u"nobody-runs-this.exe"), 16777215u);
  EXPECT_EQ(SysUtil::GetProcessPathById(p.Id()), exe);
  EXPECT_EQ(SysUtil::GetProcessPathById(0x7FFFFFF0u), u"");

  // A program file deleted while it runs is left out of the "existing files" list.
  fs::remove(HostC("Apps/Lister.exe"));
  // Emptied before the list is filled again, so an entry from the earlier call cannot decide the
  // check.
  all.clear();
  SysUtil::EnumProcessPaths(all, true);
  EXPECT_FALSE(has(all));
  all.clear();
  SysUtil::EnumProcessPaths(all, false);
  bool listed = false;
  // Compares the id alone, so the check does not depend on the path reported for a deleted file.
  for (const auto& e : all) listed = listed || e.processId == p.Id();
  EXPECT_TRUE(listed);
}

TEST_F(SysUtilProcessTest, ProgramsStartWithTheirArguments) {
  const CString exe = Install("Program Files/Tovin/TovPatch.exe");
  const std::string out1 = root_ + "/run.bin", out2 = root_ + "/hidden.bin";
  ASSERT_TRUE(SysUtil::RunProcess(exe, u"args " + text::FromUtf8(out1) + u" /update \"a b\""));
  // RunProcess takes the program and its arguments apart, while this call takes a single command
  // line, so the path has to be quoted here.
  ASSERT_TRUE(SysUtil::RunCommandHidden(u"\"" + exe + u"\" args " + text::FromUtf8(out2) + u" /svc_start"));
  // The child writes its file on its own time, so the file is reopened until something can be
  // read. Arguments are separated by NUL bytes: "/update", NUL, "a b" gives two entries.
  auto read = [](const std::string& path) {
    std::vector<std::string> r;
    testsupport::WaitUntil([&] {
      std::ifstream in(path, std::ios::binary);
      for (std::string s; std::getline(in, s, '\0');) r.push_back(s);
      return !r.empty();
    });
    return r;
  };
  // The quoted "a b" arrives as one argument without its quotes.
  EXPECT_EQ(read(out1), (std::vector<std::string>{"/update", "a b"}));
  EXPECT_EQ(read(out2), (std::vector<std::string>{"/svc_start"}));
  EXPECT_FALSE(SysUtil::RunProcess(u"C:\\Apps\\missing.exe", u""));
}

TEST_F(SysUtilProcessTest, RunAsConsoleUserNeedsSomeoneAtTheConsole) {
  const CString exe = Install("Program Files/Tovin/HelperAgent.exe");
  const std::string out = root_ + "/user.txt";
  const CString args = u"env " + text::FromUtf8(out) + u" USERNAME";
  EXPECT_FALSE(SysUtil::RunAsConsoleUser(exe, args));
  ::usleep(100000);
  // The pause above gives a child started by mistake time to write its file, so its absence means
  // something.
  EXPECT_FALSE(fs::exists(out));
  ASSERT_TRUE(machine::SetSetting("console.user", "alice"));
  ASSERT_TRUE(SysUtil::RunAsConsoleUser(exe, args));
  std::string v;
  testsupport::WaitUntil([&] {
    std::ifstream in(out);
    std::getline(in, v);
    return !v.empty();
  });
  // The helper wrote its own USERNAME, which shows the child got the console user's environment.
  EXPECT_EQ(v, "alice");
}

TEST_F(SysUtilProcessTest, ConsoleUserSidIsFoundAmongManyAccounts) {
  CString sid;
  EXPECT_FALSE(SysUtil::GetConsoleUserSid(sid));  // nobody at the console
  // Far more accounts than one small enumeration batch holds; the console user sorts last.
  std::ofstream conf(root_ + "/platform.conf", std::ios::app);
  // Creates user1000 to user1299 with SIDs ending in 2000 to 2299, so picking the wrong account
  // yields a visibly different SID.
  for (int i = 0; i < 300; ++i) conf << "account.user" << 1000 + i << "=S-1-5-21-7-8-9-" << 2000 + i << "\n";
  conf << "account.zz-console=S-1-5-21-7-8-9-4242\n";
  conf << "console.user=zz-console\n";
  // Closing flushes the buffered lines to disk before the query needs them.
  conf.close();
  ASSERT_TRUE(SysUtil::GetConsoleUserSid(sid));
  EXPECT_EQ(sid, u"S-1-5-21-7-8-9-4242");
  ASSERT_TRUE(machine::SetSetting("console.user", "ZZ-CONSOLE"));  // names must match exactly
  EXPECT_FALSE(SysUtil::GetConsoleUserSid(sid));
}

TEST_F(SysUtilProcessTest, ArchitectureAndLanguage) {
  ASSERT_TRUE(machine::SetSetting("os.arch", "9"));
  EXPECT_TRUE(SysUtil::Is64BitOS());
  // A second value that must count as 64-bit, so testing for 9 alone would not be enough.
  ASSERT_TRUE(machine::SetSetting("os.arch", "6"));
  EXPECT_TRUE(SysUtil::Is64BitOS());
  ASSERT_TRUE(machine::SetSetting("os.arch", "0"));
  EXPECT_FALSE(SysUtil::Is64BitOS());
  ASSERT_TRUE(machine::SetSetting("os.uilanguage", "ja-JP"));
  EXPECT_EQ(SysUtil::GetLanguageType(), 0);
  ASSERT_TRUE(machine::SetSetting("os.uilanguage", "en-GB"));
  EXPECT_EQ(SysUtil::GetLanguageType(), 1);
}

TEST_F(SysUtilProcessTest, ShutdownIsRecordedNeverCarriedOut) {
  SysUtil::ShutdownPC();
  EXPECT_EQ(power::RecordedRequests(), std::vector<std::u16string>{u"C:\\Windows\\system32\\shutdown.exe -f -s -t 0"});
  // 64-bit XP runs the command a second time.
  for (auto [k, v] : {std::pair{"os.platform", "nt"}, {"os.major", "5"}, {"os.minor", "2"}, {"os.producttype", "1"},
                      {"os.arch", "9"}})
    ASSERT_TRUE(machine::SetSetting(k, v));
  SysUtil::ShutdownPC();
  // The record keeps growing: one request from the first call plus two from the second makes
  // three.
  EXPECT_EQ(power::RecordedRequests().size(), 3u);
}

}  // namespace
