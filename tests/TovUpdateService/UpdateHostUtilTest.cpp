#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "TovUpdateService/UpdateHostFixture.h"
#include "common/SystemInfo.h"
#include "host/SysInfoUpdate.h"
#include "host/SysUtilUpdate.h"
#include "host/TovUtilUpdate.h"
#include "host/UserInfoRecord.h"
#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "platform/process/Process.h"

namespace {

namespace fs = std::filesystem;
// This path lies outside the machine root, so tests copy the program under C:\Prog before starting
// it by a Windows path.
const std::string kHelper = std::string(TOV_BINARY_DIR) + "/tests/helpers/proc_helper/proc_helper";

class UpdateHostUtilTest : public updtest::UpdateHostFixture {
 protected:
  // Stores a record through the same serialization that Load reads back. A failed ASSERT here ends
  // only this helper, not the calling test.
  void WriteUserInfo(WStr version, WStr name) {
    UserInfoRecord r;
    r.strVersion = CString(version);
    r.strUserName = CString(name);
    CArchive ar;
    ASSERT_TRUE(r.Serialize(ar));
    ASSERT_TRUE(ar.StoreToFile(UserInfoRecord::FilePath()));
  }
  // Creates missing parent folders first. The temporary stream closes at the end of its statement,
  // so the bytes are in the file before the next step looks at it.
  void Write(const std::string& rel, const std::string& body) {
    fs::create_directories(fs::path(HostC(rel)).parent_path());
    std::ofstream(HostC(rel), std::ios::binary) << body;
  }
  // A missing file reads as an empty string, so comparing with non-empty text also proves that the
  // file exists.
  std::string Read(const std::string& rel) {
    std::ifstream in(HostC(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A physical machine: no virtual hardware anywhere.
  static void PhysicalMachine() {
    // Sets the four keys that the virtual machine cases override, so calling this again undoes an
    // earlier case.
    ASSERT_TRUE(machine::SetSetting("dmi.sys_vendor", "Dell Inc."));
    ASSERT_TRUE(machine::SetSetting("dmi.product_name", "OptiPlex 7090"));
    ASSERT_TRUE(machine::SetSetting("disk.models", "Samsung SSD 980,WDC WD10EZEX"));
    ASSERT_TRUE(machine::SetSetting("cpu.hypervisor", ""));
  }
};

TEST_F(UpdateHostUtilTest, ProductFolders) {
  // The flag decides only whether the path ends in a backslash.
  EXPECT_EQ(SysUtil::GetPluginsDir(false), u"C:\\Prog\\BD\\Sig0\\Plugins");
  EXPECT_EQ(SysUtil::GetPluginsDir(true), u"C:\\Prog\\BD\\Sig0\\Plugins\\");
  // The stored number picks the signature folder: 1 turns Sig0 into Sig1.
  ASSERT_TRUE(CRegSettings::SetBdDirNo(1));
  EXPECT_EQ(SysUtil::GetPluginsDir(false), u"C:\\Prog\\BD\\Sig1\\Plugins");
  EXPECT_EQ(SysUtil::GetSkinDir(), u"C:\\Prog\\Skin");
  EXPECT_EQ(SysUtil::GetUserFileDir(true), u"C:\\Prog\\Log\\UserFile\\");
}

TEST_F(UpdateHostUtilTest, UserInfoRecordYieldsTheNameWhateverItsVersion) {
  UserInfoRecord r;
  EXPECT_FALSE(r.Load());
  WriteUserInfo(u"7.123", u"Alice");
  ASSERT_TRUE(r.Load());
  EXPECT_EQ(r.strUserName, u"Alice");
  EXPECT_EQ(r.strVersion, u"7.123");

  Write("Prog/Temp/user_info.dat", std::string("\x05", 1));  // a string cut short
  UserInfoRecord damaged;
  EXPECT_FALSE(damaged.Load());
  EXPECT_EQ(damaged.strUserName, u"");
  WriteUserInfo(u"6.000", u"Bob");
  // Growing the file keeps the record at its start and adds zero bytes, ending one byte past the
  // size limit.
  fs::resize_file(HostC("Prog/Temp/user_info.dat"), UserInfoRecord::kMaxFileBytes + 1);
  EXPECT_FALSE(damaged.Load());
}

TEST_F(UpdateHostUtilTest, ReportUserName) {
  ASSERT_TRUE(machine::SetSetting("account.alice", "S-1-5-21-1-1001"));
  ASSERT_TRUE(machine::SetSetting("account.bob", "S-1-5-21-1-1002"));
  ASSERT_TRUE(machine::SetSetting("fullname.alice", "Alice Example"));
  // The record is present from the start, so the console checks below also show that a console
  // user takes precedence over carol.
  WriteUserInfo(u"6.000", u"carol");

  ASSERT_TRUE(machine::SetSetting("console.user", "alice"));
  EXPECT_EQ(TovUtil::GetReportUserName(), u"Alice Example");
  ASSERT_TRUE(machine::SetSetting("console.user", "bob"));
  EXPECT_EQ(TovUtil::GetReportUserName(), u"bob") << "no full name: the login name";

  // The record still names carol, but without a running agent it is not used.
  ASSERT_TRUE(machine::SetSetting("console.user", ""));
  EXPECT_EQ(TovUtil::GetReportUserName(), u"") << "nobody at the console and no agent";
  EXPECT_NE(Log().find("CSysInfoUpdate::GetUserName() log off or remote desktop.\nnew log off. username is empty.\n"),
            std::string::npos);

  // The copy must carry the agent's name, and its sleep argument keeps the process alive during
  // the next checks.
  fs::copy_file(kHelper, HostC("Prog/tovagent.exe"));
  proc::Process agent;
  ASSERT_TRUE(proc::Create(u"", u"\"C:\\Prog\\tovagent.exe\" sleep", {}, &agent));
  EXPECT_EQ(TovUtil::GetReportUserName(), u"carol");
  // The agent still runs here, so the empty result comes from the missing record alone.
  fs::remove(HostC("Prog/Temp/user_info.dat"));
  EXPECT_EQ(CSysInfoUpdate::GetUserName(), u"");
  ASSERT_TRUE(agent.Terminate(1));
  // Waiting for the exit keeps the process from outliving the machine root it was started in.
  EXPECT_EQ(agent.Wait(60000), win::WAIT_OBJECT_0);
}

TEST_F(UpdateHostUtilTest, CreateDirectoryPathMakesEachMissingFolder) {
  fs::create_directories(HostC("a"));
  EXPECT_TRUE(SysUtil::CreateDirectoryPath(u"C:\\a\\b\\c"));
  EXPECT_TRUE(fs::is_directory(HostC("a/b/c")));
  EXPECT_TRUE(SysUtil::CreateDirectoryPath(u"C:\\\\a\\\\b\\"));  // empty pieces skipped
  // None of these paths names a folder below the drive, so there is nothing to create and the call
  // reports failure.
  for (const char16_t* bare : {u"C:", u"C:\\", u"", u"\\\\"}) EXPECT_FALSE(SysUtil::CreateDirectoryPath(bare));
  Write("file", "x");
  EXPECT_FALSE(SysUtil::CreateDirectoryPath(u"C:\\file\\below"));
}

TEST_F(UpdateHostUtilTest, EnsureDirectory) {
  EXPECT_FALSE(SysUtil::EnsureDirectory(u"", true));
  EXPECT_FALSE(SysUtil::EnsureDirectory(u"C:\\x\\y\\", false));
  // A refused call must not leave even the first folder of the path behind.
  EXPECT_FALSE(fs::exists(HostC("x")));
  EXPECT_TRUE(SysUtil::EnsureDirectory(u"C:\\x\\y\\", true));
  EXPECT_TRUE(fs::is_directory(HostC("x/y")));
  EXPECT_TRUE(SysUtil::EnsureDirectory(u"C:\\x\\y", false));
  Write("plain", "x");
  EXPECT_FALSE(SysUtil::EnsureDirectory(u"C:\\plain\\sub", true)) << "a folder that could not be made is no success";
}

TEST_F(UpdateHostUtilTest, CopyDirectoryTreeCopiesAndReportsFailures) {
  Write("src/a.txt", "A");
  Write("src/sub/b.txt", "B");
  Write("src/.hidden", "H");
  Write("src/.dotdir/c.txt", "C");
  Write("src/.~a.txt.123.tmp", "leftover of a write beside a.txt");
  Write("src/d.txt", "D");
  Write("src/e.txt", "E");
  Write("dst/a.txt", "old");
  // The link dangles until the next line creates its target. By the time of the copy it leads to a
  // real folder, so the missing dst/link shows that source links are skipped.
  fs::create_directory_symlink(HostC("elsewhere"), HostC("src/link"));
  Write("elsewhere/secret.txt", "S");
  // Links planted in the target under the names the copies take: a file's, a
  // dangling one and a sub-folder's.
  Write("victim/file.txt", "V");
  fs::create_symlink(HostC("victim/file.txt"), HostC("dst/d.txt"));
  fs::create_symlink(HostC("victim/made.txt"), HostC("dst/e.txt"));
  fs::create_directory_symlink(HostC("victim"), HostC("dst/sub"));
  ASSERT_TRUE(SysUtil::CopyDirectoryTree(u"C:\\src", u"C:\\dst"));
  EXPECT_EQ(Read("dst/a.txt"), "A");
  EXPECT_EQ(Read("dst/sub/b.txt"), "B");
  EXPECT_EQ(Read("dst/.hidden"), "H");
  EXPECT_EQ(Read("dst/.dotdir/c.txt"), "C");
  EXPECT_FALSE(fs::exists(HostC("dst/.~a.txt.123.tmp")));
  EXPECT_FALSE(fs::exists(HostC("dst/link")));
  // Reading follows links, so the right content alone would not show that the planted links were
  // replaced by real files and a real folder.
  for (const char* name : {"dst/d.txt", "dst/e.txt", "dst/sub"}) EXPECT_FALSE(fs::is_symlink(HostC(name))) << name;
  EXPECT_EQ(Read("dst/d.txt"), "D");
  EXPECT_EQ(Read("dst/e.txt"), "E");
  // Nothing reached the links' targets.
  std::set<std::string> victim;
  // Comparing the whole set of names catches both made.txt, written through the dangling link, and
  // b.txt, written through the folder link.
  for (const auto& e : fs::directory_iterator(HostC("victim"))) victim.insert(e.path().filename().string());
  EXPECT_EQ(victim, (std::set<std::string>{"file.txt"}));
  EXPECT_EQ(Read("victim/file.txt"), "V");

  // A file that cannot be replaced fails the copy, and the rest is still copied.
  Write("src/z.txt", "Z");
  wfs::InjectInUse(u"C:\\dst\\a.txt", true);
  // Removing the earlier copy makes its return proof that the second run went on despite the
  // failure on a.txt.
  fs::remove(HostC("dst/sub/b.txt"));
  EXPECT_FALSE(SysUtil::CopyDirectoryTree(u"C:\\src\\", u"C:\\dst\\"));
  wfs::InjectInUse(u"C:\\dst\\a.txt", false);
  EXPECT_EQ(Read("dst/z.txt"), "Z");
  EXPECT_EQ(Read("dst/sub/b.txt"), "B");

  const struct {
    const char16_t* source;
    const char16_t* target;
  } refused[] = {
      {u"C:\\src", u"C:\\SRC\\"},      // the same folder in another case
      {u"C:\\src", u"C:\\src\\inner"},  // into itself
      {u"C:\\missing", u"C:\\dst2"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(text::ToUtf8(c.target));
    EXPECT_FALSE(SysUtil::CopyDirectoryTree(c.source, c.target));
  }
  // Refusal has to come before any target folder is made.
  EXPECT_FALSE(fs::exists(HostC("src/inner")));
  EXPECT_FALSE(fs::exists(HostC("dst2")));
}

TEST_F(UpdateHostUtilTest, RunCommandHiddenWaitReturnsAfterTheCommand) {
  fs::copy_file(kHelper, HostC("Prog/helper.exe"));
  // This is the host name of C:\args.out, the file that Read opens below.
  const std::string out = root_ + "/C/args.out";
  // The helper is a host program: it writes to the host path.
  SysUtil::RunCommandHiddenWait(u"\"C:\\Prog\\helper.exe\" args " + text::FromUtf8(out) + u" one two");
  // The file is read at once without polling, so it is complete only if the call waited. The
  // explicit length 8 counts two words of three letters with a zero byte each; without it the
  // string would end at the first zero.
  EXPECT_EQ(Read("args.out"), std::string("one\0two\0", 8));
}

TEST_F(UpdateHostUtilTest, RandomCoversTheWholeRange) {
  for (int n : {0, -1, -360}) EXPECT_EQ(Random(n), 0);
  std::set<int> seen;
  // With four possible values, 2000 even draws leave practically no chance of missing one, so the
  // count of 4 below is stable.
  for (int i = 0; i < 2000; ++i) {
    const int v = Random(3);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 3);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 4u) << "both ends are reachable";
  // Only the bounds are checked here, as 2000 draws over 361 values need not hit each one.
  for (int i = 0; i < 2000; ++i) {
    const int v = Random(360);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 360);
  }
}

TEST_F(UpdateHostUtilTest, VirtualMachineTestsReadTheHardwareFacts) {
  PhysicalMachine();
  EXPECT_FALSE(SysUtil::IsVirtualPC());
  EXPECT_FALSE(SysUtil::IsVMware());
  EXPECT_FALSE(SysUtil::IsVirtualBox());

  // Each row changes one fact of the physical machine. The disk row has its match in the second
  // list entry, and the KVM row is a hypervisor that none of the three tests claims.
  const struct {
    const char* key;
    const char* value;
    bool vpc, vmware, vbox;
  } cases[] = {
      {"dmi.sys_vendor", "VMware, Inc.", false, true, false},
      {"cpu.hypervisor", "VMwareVMware", false, true, false},
      {"dmi.product_name", "VMware Virtual Platform", false, true, false},
      {"cpu.hypervisor", "Microsoft Hv", true, false, false},
      {"disk.models", "Samsung SSD,VBOX HARDDISK", false, false, true},
      {"cpu.hypervisor", "KVMKVMKVM", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    // Without this reset, the VMware vendor of the first row would still be set when the later
    // rows run.
    PhysicalMachine();
    ASSERT_TRUE(machine::SetSetting(c.key, c.value));
    EXPECT_EQ(SysUtil::IsVirtualPC(), c.vpc);
    EXPECT_EQ(SysUtil::IsVMware(), c.vmware);
    EXPECT_EQ(SysUtil::IsVirtualBox(), c.vbox);
  }
  PhysicalMachine();
  // The vendor stays the same for both checks, so the product name alone tells a virtual machine
  // from a Microsoft laptop.
  ASSERT_TRUE(machine::SetSetting("dmi.sys_vendor", "Microsoft Corporation"));
  ASSERT_TRUE(machine::SetSetting("dmi.product_name", "Virtual Machine"));
  EXPECT_TRUE(SysUtil::IsVirtualPC());
  ASSERT_TRUE(machine::SetSetting("dmi.product_name", "Surface Pro"));
  EXPECT_FALSE(SysUtil::IsVirtualPC());
}

TEST_F(UpdateHostUtilTest, NtVersionNumbers) {
  ASSERT_TRUE(machine::SetSetting("os.platform", "nt"));
  ASSERT_TRUE(machine::SetSetting("os.kernel", "10.0.19045"));
  const CSystemInfo::NtVersionNumbers v = CSystemInfo::GetNtVersionNumbers();
  EXPECT_EQ(v.major, 10u);
  EXPECT_EQ(v.minor, 0u);
  EXPECT_EQ(v.build, 19045u);
  // The kernel string is still 10.0.19045, so the zeros come from the platform not being NT.
  ASSERT_TRUE(machine::SetSetting("os.platform", "9x"));
  const CSystemInfo::NtVersionNumbers none = CSystemInfo::GetNtVersionNumbers();
  EXPECT_EQ(none.major + none.minor + none.build, 0u);
}

TEST_F(UpdateHostUtilTest, ReportProductType) { EXPECT_EQ(TovUtil::GetReportProductType(), u"ASP"); }

}  // namespace
