/*
 * Checks the record CSystemInfo collects about the operating system, the computer and its network.
 * Tests write settings, and registry keys where needed, then collect a record and compare its
 * fields; without settings the real Linux host is described. A CSystemInfo object keeps its first
 * result, so a change of settings shows only through a new object.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <map>

#include "common/SystemInfo.h"
#include "platform/machine/Machine.h"
#include "platform/registry/Registry.h"
#include "support/MachineRoot.h"

namespace {

using testsupport::MachineRootTest;

class SystemInfoTest : public MachineRootTest {
 protected:
  // Registry keys created by a test are reset here so that they do not carry over to the next one.
  void TearDown() override {
    reg::ResetForTests();
    MachineRootTest::TearDown();
  }
  // Adds to or replaces settings already made, and leaves others in place. A failed ASSERT leaves
  // only this helper; the calling test goes on.
  void Set(const std::map<std::string, std::string>& s) {
    for (const auto& [k, v] : s) ASSERT_TRUE(machine::SetSetting(k, v));
  }
  // Uses a new object for each call, because an existing one would return what it collected
  // before.
  static SystemInfoRecord Collect() {
    CSystemInfo info;
    return info.GetInfo();
  }
};

TEST_F(SystemInfoTest, LinuxIsNotPassedOffAsWindows) {
  const SystemInfoRecord r = Collect();
  EXPECT_EQ(r.osCode, -2);
  EXPECT_EQ(r.osName, u"");
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  // Checks that the version is a prefix of the kernel release. The added dot makes it end at a
  // whole number: "6.1" does not pass for a release starting "6.10.".
  EXPECT_EQ(std::string(u.release).rfind(text::ToUtf8(r.osVersion) + ".", 0), 0u) << text::ToUtf8(r.osVersion);
  EXPECT_EQ(r.workgroup, u"");  // only asked of a Windows version
  EXPECT_GT(r.ramMB, 1);
  EXPECT_FALSE(r.computerName.empty());
  EXPECT_FALSE(r.userName.empty());
  EXPECT_FALSE(r.ipAddress.empty());
}

// One row of the version table: the settings to write, and the name, version and code the record
// must then hold.
struct OsCase {
  std::map<std::string, std::string> settings;
  CString name;
  CString version;
  int code;
};

TEST_F(SystemInfoTest, WindowsVersionsAsTheSettingsDescribeThem) {
  // Names are compared whole, so spacing counts: a service pack is followed directly by "(Build",
  // while a name without one has a space there. The rows also show what selects an edition:
  // product info 48 reads Professional on 6.1 but Pro on 10.0, product type 3 turns 6.1 into
  // Server 2008 R2, and suite 0x200 turns XP Professional into Home Edition. An unknown 9x
  // version, 4.50, keeps its version but has an empty name and code -2.
  const std::vector<OsCase> cases = {
      {{{"os.platform", "nt"}, {"os.major", "6"}, {"os.minor", "1"}, {"os.build", "7601"},
        {"os.csd", "Service Pack 1"}, {"os.productinfo", "48"}},
       u"Microsoft Windows 7 Professional Service Pack 1(Build 7601)", u"6.1", 14},
      // The version query reports 6.2 to a program without a manifest; the kernel tells the truth.
      {{{"os.platform", "nt"}, {"os.major", "6"}, {"os.minor", "2"}, {"os.build", "9200"},
        {"os.kernel", "10.0.19045"}, {"os.productinfo", "48"}},
       u"Microsoft Windows 10 Pro (Build 19045)", u"10.0", 17},
      {{{"os.platform", "nt"}, {"os.major", "6"}, {"os.minor", "2"}, {"os.build", "9200"}, {"os.kernel", "6.3.9600"}},
       u"Microsoft Windows 8.1 (Build 9600)", u"6.3", 15},
      {{{"os.platform", "nt"}, {"os.major", "6"}, {"os.minor", "1"}, {"os.build", "7600"}, {"os.producttype", "3"}},
       u"Microsoft Windows Server 2008 R2 (Build 7600)", u"6.1", 13},
      {{{"os.platform", "nt"}, {"os.major", "5"}, {"os.minor", "1"}, {"os.build", "2600"},
        {"os.csd", "Service Pack 3"}},
       u"Microsoft Windows XP Professional Service Pack 3(Build 2600)", u"5.1", 9},
      {{{"os.platform", "nt"}, {"os.major", "5"}, {"os.minor", "1"}, {"os.build", "2600"}, {"os.suite", "0x200"}},
       u"Microsoft Windows XP Home Edition (Build 2600)", u"5.1", 9},
      {{{"os.platform", "nt"}, {"os.major", "5"}, {"os.minor", "2"}, {"os.build", "3790"}, {"os.producttype", "3"},
        {"os.suite", "0x2"}},
       u"Microsoft Windows Server 2003 family, Enterprise Edition (Build 3790)", u"5.2", 10},
      {{{"os.platform", "nt"}, {"os.major", "6"}, {"os.minor", "0"}, {"os.build", "6002"},
        {"os.csd", "Service Pack 2"}, {"os.productinfo", "3"}},
       u"Microsoft Windows Vista Home Premium Service Pack 2(Build 6002)", u"6.0", 11},
      {{{"os.platform", "9x"}, {"os.major", "4"}, {"os.minor", "10"}, {"os.csd", "\" A \""}},
       u"Microsoft Windows 98 SE", u"4.10", 4},
      {{{"os.platform", "9x"}, {"os.major", "4"}, {"os.minor", "0"}, {"os.csd", "\" C\""}},
       u"Microsoft Windows 95 OSR2", u"4.0", 2},
      {{{"os.platform", "9x"}, {"os.major", "4"}, {"os.minor", "50"}}, u"", u"4.50", -2},
      {{{"os.platform", "win32s"}, {"os.major", "3"}, {"os.minor", "1"}}, u"Microsoft Win32s", u"3.1", 0},
  };
  for (const auto& c : cases) {
    // Starts each row without the previous one's settings. Otherwise "Service Pack 1" from the
    // first row would still be set in the second, which does not set os.csd itself.
    std::filesystem::remove(root_ + "/platform.conf");
    Set(c.settings);
    const SystemInfoRecord r = Collect();
    // The expected name is printed on failure to tell which row failed.
    EXPECT_EQ(r.osName, c.name) << text::ToUtf8(c.name);
    EXPECT_EQ(r.osVersion, c.version) << text::ToUtf8(c.name);
    EXPECT_EQ(r.osCode, c.code) << text::ToUtf8(c.name);
  }
}

TEST_F(SystemInfoTest, BasicVersionStructureReadsTheProductTypeFromTheRegistry) {
  Set({{"os.platform", "nt"}, {"os.major", "4"}, {"os.minor", "0"}, {"os.build", "1381"},
       {"os.csd", "Service Pack 6"}, {"os.query", "basic"}});
  // Without the registry value the query stops: nothing is known.
  EXPECT_EQ(Collect().osCode, -1);
  HKEY k = nullptr;
  ASSERT_EQ(win::RegCreateKeyEx(win::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0,
                                nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &k, nullptr),
            0);
  // With the basic query, this value is what identifies the system as a Workstation and gives it
  // code 7.
  ASSERT_EQ(reg::SetValue(k, u"ProductType", win::REG_SZ, reg::SzBytes(u"WinNT")), 0);
  win::RegCloseKey(k);
  SystemInfoRecord r = Collect();
  EXPECT_EQ(r.osCode, 7);
  EXPECT_EQ(r.osName, u"Microsoft Windows NT Workstation 4.0Service Pack 6(Build 1381)");
  // The existence of this key is enough, as no value is written to it: "Service Pack 6" becomes
  // "Service Pack 6a", now with a space before the build.
  ASSERT_EQ(win::RegCreateKeyEx(win::HKEY_LOCAL_MACHINE,
                                u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009", 0, nullptr, 0,
                                win::KEY_ALL_ACCESS, nullptr, &k, nullptr),
            0);
  win::RegCloseKey(k);
  r = Collect();
  EXPECT_EQ(r.osName, u"Microsoft Windows NT Workstation 4.0Service Pack 6a (Build 1381)");
  // The version settings and registry keys are still there, so the empty name and version below
  // come from the failed query alone.
  Set({{"os.query", "fail"}});
  r = Collect();
  EXPECT_EQ(r.osCode, -1);
  EXPECT_EQ(r.osName, u"");
  EXPECT_EQ(r.osVersion, u"");
}

TEST_F(SystemInfoTest, MachineFactsAndCollectingOnce) {
  Set({{"os.platform", "nt"}, {"os.major", "6"}, {"os.minor", "1"}, {"os.build", "7601"}, {"os.arch", "9"},
       {"host.name", "PC-07"}, {"host.user", "SYSTEM"}, {"host.workgroup", "OFFICE"},
       {"host.memory", "4294967296"}, {"net.ip", "198.51.100.4"},
       {"net.macs", "00:11:22:33:44:55,AA:BB:CC:0D:0E:0F"}});
  // This object is kept for a second GetInfo call further down, unlike the ones made by Collect.
  CSystemInfo info;
  const SystemInfoRecord r = info.GetInfo();
  EXPECT_EQ(r.computerName, u"PC-07");
  EXPECT_EQ(r.userName, u"SYSTEM");
  EXPECT_EQ(r.workgroup, u"OFFICE");
  // 4294967296 bytes are 4096 MB, and the record holds one more than that quotient.
  EXPECT_EQ(r.ramMB, 4097);
  EXPECT_EQ(r.ipAddress, u"198.51.100.4");
  // The address is written in lower case without colons.
  EXPECT_EQ(r.mac, u"aabbcc0d0e0f");  // the last adapter that answers
  EXPECT_EQ(r.is64Bit, 1);
  Set({{"host.name", "OTHER"}, {"net.macs", ""}});
  EXPECT_EQ(info.GetInfo().computerName, u"PC-07");  // collected once per object
  // A new object reads the changed settings, which shows that the old name above came from the
  // first object's stored record.
  const SystemInfoRecord again = Collect();
  EXPECT_EQ(again.computerName, u"OTHER");
  EXPECT_EQ(again.mac, u"");  // no adapter, no address
}

}  // namespace
