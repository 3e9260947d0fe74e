/*
 * Crashes a helper program in a child process and examines what it leaves behind: its exit status
 * and the dump file in the ApLog folder beside it. The child is needed because each fault ends the
 * process it happens in. The fixture installs the helper under the service's name, runs it in a
 * chosen mode and reads the dumps back. The file name builder is tested directly, without a crash.
 */
#include "common/MiniDump.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "platform/text/Format.h"
#include "platform/text/Text.h"
#include "support/MachineRoot.h"

// POSIX leaves the declaration of this variable to the program; it is passed on so that the child
// gets the test's own environment.
extern char** environ;

namespace {

class MiniDumpTest : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    folder_ = HostC("Program Files/Tov");
    std::filesystem::create_directories(folder_ + "/ApLog");
    // The copy's name matters: dump files are named after the running program, and the tests look
    // for TovService.exe in both the file name and the memory map.
    std::filesystem::copy_file(TOV_BINARY_DIR "/tests/helpers/crasher/crasher", folder_ + "/TovService.exe");
  }
  // Runs the program in the machine root and returns its wait status.
  int Run(const std::string& mode) {
    const std::string exe = folder_ + "/TovService.exe";
    // The spawn call wants non-const pointers but does not change the strings; the null entry ends
    // the list.
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>(mode.c_str()), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return status;
  }
  std::vector<std::string> Dumps() {
    std::vector<std::string> r;
    // Iterating a missing folder would throw, and one test removes it on purpose, so that case
    // counts as no dumps.
    if (!std::filesystem::exists(folder_ + "/ApLog")) return r;
    for (const auto& e : std::filesystem::directory_iterator(folder_ + "/ApLog")) r.push_back(e.path().string());
    return r;
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  std::string folder_;
};

TEST_F(MiniDumpTest, CrashLeavesDumpAndFailureExitCode) {
  struct Case {
    const char* mode;
    int signal;
  };
  const Case cases[] = {
      {"segv", SIGSEGV}, {"abort", SIGABRT}, {"fpe", SIGFPE},
      {"bus", SIGBUS},   {"ill", SIGILL},    {"overflow", SIGSEGV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Dumps of the previous mode are removed first, so that the count of one below speaks for this
    // run alone.
    for (const std::string& d : Dumps()) std::filesystem::remove(d);
    const int status = Run(c.mode);
    // The child must exit by itself, not be killed by the signal. Its code is 128 plus the signal
    // number, so SIGSEGV (11) gives 139.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal);
    const std::vector<std::string> dumps = Dumps();
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_TRUE(std::regex_match(std::filesystem::path(dumps[0]).filename().string(),
                                 std::regex(R"(TovService\.exe\.-?[0-9]+\.dmp)")))
        << dumps[0];
    const std::string dump = Read(dumps[0]);
    EXPECT_NE(dump.find("Signal: " + std::to_string(c.signal) + " ("), std::string::npos) << dump.substr(0, 400);
    EXPECT_NE(dump.find("Backtrace:\n"), std::string::npos);
    EXPECT_NE(dump.find("Memory map:\n"), std::string::npos);
    EXPECT_NE(dump.find("TovService.exe\n"), std::string::npos);  // the program's own mapping
    // The closing line is written last, so finding it at the very end shows that the dump was not
    // cut short.
    EXPECT_TRUE(dump.ends_with("End of dump\n"));
  }
}

TEST_F(MiniDumpTest, TwoFailingThreadsLeaveOneWholeDump) {
  const int status = Run("threads");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGSEGV);
  const std::vector<std::string> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  const std::string dump = Read(dumps[0]);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(dump.rfind("Unhandled fault in TovService.exe\n", 0), 0u);
  EXPECT_TRUE(dump.ends_with("End of dump\n"));
  // Only one dump was written into the file.
  EXPECT_EQ(dump.find("Unhandled fault", 1), std::string::npos);
}

TEST_F(MiniDumpTest, MissingDumpFolderStillEndsWithFailure) {
  std::filesystem::remove_all(folder_ + "/ApLog");
  const int status = Run("segv");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGSEGV);
  // Empty whether the folder is still missing or was created again without a dump; the exit code
  // must not depend on writing one.
  EXPECT_TRUE(Dumps().empty());
}

TEST_F(MiniDumpTest, DumpFileNameLayout) {
  MiniDumpContext ctx;
  const CString folder = u"C:\\Program Files\\Tov\\";
  const CString name = u"TovService.exe";
  // The copies bring no terminator, so the context's buffers have to start out zeroed.
  std::copy(folder.begin(), folder.end(), ctx.programFolder);
  std::copy(name.begin(), name.end(), ctx.programName);
  strcpy(ctx.hostDumpFolder, "/r/C/Program Files/Tov/ApLog");
  strcpy(ctx.hostProgramName, "TovService.exe");
  // Only the low 32 bits of the time are used, read as signed: 0x180000005 becomes 0x80000005,
  // written as -2147483643. This is why the pattern in the crash test allows a minus sign.
  for (int64_t now : {int64_t{1714979289}, int64_t{0x180000005}, int64_t{-7}}) {
    SCOPED_TRACE(now);
    BuildMiniDumpFileName(&ctx, now);
    const LONG low = static_cast<LONG>(static_cast<uint32_t>(now));
    EXPECT_EQ(CString(ctx.dumpFileName), Format(u"%s\\%s\\%s.%ld.dmp", folder, u"ApLog", name, low));
    EXPECT_EQ(std::string(ctx.hostDumpFileName),
              "/r/C/Program Files/Tov/ApLog/TovService.exe." + std::to_string(low) + ".dmp");
  }
  // The context still holds the loop's last name. The folder already ends in a backslash and the
  // builder adds its own, so the separator is doubled.
  EXPECT_EQ(CString(ctx.dumpFileName), u"C:\\Program Files\\Tov\\\\ApLog\\TovService.exe.-7.dmp");
  // An overlong name is cut at the buffer, never written past it.
  MiniDumpContext big;
  // The folder alone fills the buffer up to its terminator, so nothing of the rest fits and the
  // result has exactly this length.
  std::fill(big.programFolder, big.programFolder + MINIDUMP_PATH_UNITS - 1, u'x');
  BuildMiniDumpFileName(&big, 1);
  EXPECT_EQ(std::char_traits<char16_t>::length(big.dumpFileName), size_t(MINIDUMP_PATH_UNITS - 1));
  EXPECT_TRUE(EnableDebugPrivilege(nullptr, nullptr));
}

}  // namespace
