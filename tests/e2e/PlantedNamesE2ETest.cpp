// Names in a program folder open to users (01777), planted by the unprivileged account
// 65534 before the real TovService ("DEBUG_NORT") starts: a folder it made, a list it
// wrote, the list's temporary name as a link and the user list's lock file, held. The
// service refuses the folder and the list, and an exclusion made meanwhile lands in a
// list of root's, at once, without touching what the link points to.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "HostRig.h"
#include "common/RegSettings.h"
#include "platform/console/ConsoleCtrl.h"
#include "protection/ExclusionListFile.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using hostrig::HostRig;

constexpr uid_t kNobody = 65534;
const char* const kMalware = "EICAR-Test-File";

class PlantedNamesE2E : public HostRig {
 protected:
  void SetUp() override {
    HostRig::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another account";
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectCategory", 0xFFFFFFFF));
    Place(TOV_BINARY_DIR "/tools/TovAgent/TovAgent.exe", "TovAgent.exe");
    for (std::string d = root_; d.size() > 1 && d != "/tmp"; d = d.substr(0, d.find_last_of('/'))) {
      struct stat st {};
      if (::stat(d.c_str(), &st) == 0) ::chmod(d.c_str(), st.st_mode | 0011);
    }
    ASSERT_EQ(::chmod(HostProg("").c_str(), 01777), 0);
  }
  void TearDown() override {
    if (service_.IsOpen()) {
      con::GenerateConsoleCtrlEvent(con::CTRL_C_EVENT, service_.Id());
      EXPECT_EQ(service_.Wait(60000), win::WAIT_OBJECT_0);
    }
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
    HostRig::TearDown();
  }
  static std::string RunAs() { return std::string(TOV_BINARY_DIR) + "/tests/helpers/run_as/run_as"; }
  // Runs a program as the unprivileged account; its exit status.
  static int AsNobody(std::vector<std::string> args) {
    std::vector<std::string> all{RunAs(), std::to_string(kNobody), std::to_string(kNobody)};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  // The account holds the lock file it made, with an exclusive lock, until the test ends.
  void HoldAsNobody(const std::string& lockFile) {
    std::vector<std::string> all{RunAs(), std::to_string(kNobody), std::to_string(kNobody), "/usr/bin/flock", "-x",
                                 lockFile, "/usr/bin/sleep", "600"};
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&holder_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(lockFile); }));
  }
  std::string Agent(const std::string& args) {
    FILE* p = ::popen(("'" + HostProg("TovAgent.exe") + "' " + args + " 2>&1").c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  // The Windows path of a name in the program folder.
  static std::string HostRigProgWin(const std::string& name) { return text::ToUtf8(hostrig::kProg) + name; }
  static struct stat Look(const std::string& host) {
    struct stat st {};
    ::lstat(host.c_str(), &st);
    return st;
  }

  proc::Process service_;
  pid_t holder_ = 0;
};

TEST_F(PlantedNamesE2E, NamesAnotherAccountPlantedInTheProgramFolderAreRefused) {
  // The planted server list excludes the test malware by name.
  ExclusionListFile list;
  ExclusionEntry e;
  e.type = EXCLUDE_MALWARE;
  e.SetValue(text::FromUtf8(kMalware));
  list.AddEntry(e);
  ASSERT_TRUE(list.Write(u"C:\\planted.dat"));
  ASSERT_EQ(::chmod(HostC("planted.dat").c_str(), 0644), 0);
  fs::create_directories(HostC("RootOnly"));
  ASSERT_EQ(::chmod(HostC("RootOnly").c_str(), 0700), 0);
  std::ofstream(HostC("RootOnly/victim"), std::ios::binary) << "keep";
  fs::create_directories(HostC("Scan"));
  std::ofstream(HostC("Scan/x.com"), std::ios::binary) << tovscan::EicarTestString();

  fs::remove_all(HostProg("TovTmp"));
  ASSERT_EQ(AsNobody({"/usr/bin/mkdir", HostProg("TovTmp")}), 0);
  ASSERT_EQ(AsNobody({"/usr/bin/cp", HostC("planted.dat"), HostProg("TovSExclude.dat")}), 0);
  ASSERT_EQ(AsNobody({"/usr/bin/ln", "-s", HostC("RootOnly/victim"), HostProg("TovUExclude.dat_")}), 0);
  HoldAsNobody(HostProg("TovUExclude.dat.lock"));
  ASSERT_EQ(Look(HostProg("TovUExclude.dat.lock")).st_uid, kNobody);

  const int ends = LogCount("** Boot Func end ");
  ASSERT_TRUE(StartConsole(u"/debug_nort", service_));
  ASSERT_TRUE(WaitForLogCount("** Boot Func end ", ends + 1));
  EXPECT_EQ(LogCount("Error!! : Folder made by another account, refused (" + HostRigProgWin("TovTmp") + ") "), 1);

  // Root's own scan, answered with Exclude: the planted list excludes nothing, and
  // the exclusion is written while the planter still holds its lock file.
  const std::string out = Agent("--scan 'C:\\Scan' --answer 4 --seconds 60");
  EXPECT_NE(out.find(std::string("detection 1 ") + kMalware), std::string::npos) << out;
  EXPECT_NE(out.find("result 0 for 1"), std::string::npos) << out;
  EXPECT_GT(LogCount("Error!! : Not the service's own file, refused (" + HostRigProgWin("TovSExclude.dat") + ") "), 0);

  const struct stat uexcl = Look(HostProg("TovUExclude.dat"));
  EXPECT_TRUE(S_ISREG(uexcl.st_mode));
  EXPECT_EQ(uexcl.st_uid, 0u);
  EXPECT_EQ(uexcl.st_mode & 022, 0u);
  ExclusionListFile written;
  ASSERT_TRUE(written.Read(text::FromUtf8(HostRigProgWin("TovUExclude.dat"))));
  ASSERT_EQ(written.Entries().size(), 1u);
  EXPECT_EQ(text::ToUtf8(written.Entries()[0].value), kMalware);
  const struct stat lock = Look(HostProg("TovUExclude.dat.lock"));
  EXPECT_EQ(lock.st_uid, 0u);
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
  std::ifstream victim(HostC("RootOnly/victim"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");
  // The refused folder and list are left as their maker left them.
  EXPECT_EQ(Look(HostProg("TovTmp")).st_uid, kNobody);
  EXPECT_EQ(Look(HostProg("TovSExclude.dat")).st_uid, kNobody);
}

}  // namespace
