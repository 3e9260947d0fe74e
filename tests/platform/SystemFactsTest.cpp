/*
 * Checks the facts reported about the machine, first as the Linux host gives them and then as
 * overridden by settings that make it look like a Windows machine. machine::SetSetting stores a
 * text under a key, and the next sysfacts or wfs call answers from it, so changes made halfway
 * through a test take effect at once. The tests rely on starting without settings from an earlier
 * one: the clean boot metric, for example, must be 0 before its key is set.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>

#include "platform/fs/Drives.h"
#include "platform/machine/Machine.h"
#include "platform/system/Hardware.h"
#include "platform/system/SystemFacts.h"
#include "support/MachineRoot.h"

namespace {

using testsupport::MachineRootTest;

class SystemFactsTest : public MachineRootTest {};

TEST_F(SystemFactsTest, LinuxIsReportedAsAnUnknownPlatformWithItsKernelVersion) {
  sysfacts::OsVersion v;
  ASSERT_TRUE(sysfacts::GetVersion(v, true));
  EXPECT_EQ(v.platformId, sysfacts::VER_PLATFORM_UNKNOWN);
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  const std::string release = u.release;
  // rfind with position 0 can match at the start alone, so this asks whether the release begins
  // with "major.minor"; release "6.8.0" needs major 6 and minor 8.
  EXPECT_EQ(release.rfind(std::to_string(v.major) + "." + std::to_string(v.minor), 0), 0u);
  DWORD ma, mi, b;
  EXPECT_FALSE(sysfacts::GetKernelVersion(ma, mi, b));
  EXPECT_FALSE(sysfacts::GetProductInfo(6, 1, b));
  std::u16string wg;
  EXPECT_GT(sysfacts::TotalPhysicalMemory(), 0u);
  EXPECT_FALSE(sysfacts::ComputerName().empty());
  EXPECT_FALSE(sysfacts::UserName().empty());
  std::array<uint8_t, 4> ip{};
  EXPECT_TRUE(sysfacts::FirstIPv4OfHostName(ip));  // at least the loopback address
}

TEST_F(SystemFactsTest, SettingsDescribeAWindowsMachine) {
  // Spelling out the first std::pair fixes the element type of the list; the plain braces after it
  // convert to that type.
  for (auto [k, v] : {std::pair{"os.platform", "nt"}, {"os.major", "6"}, {"os.minor", "2"}, {"os.build", "9200"},
                      {"os.kernel", "10.0.19045"}, {"os.csd", "Service Pack 1"}, {"os.producttype", "3"},
                      {"os.suite", "0x80"}, {"os.productinfo", "48"}, {"os.arch", "9"}, {"host.name", "PC-01"},
                      {"host.user", "SYSTEM"}, {"host.workgroup", "WORKGROUP"}, {"host.memory", "4294967296"},
                      {"net.ip", "192.0.2.7"}, {"net.macs", "00:11:22:33:44:55,0a-0b-0c-0d-0e-0f,bad"}})
    ASSERT_TRUE(machine::SetSetting(k, v));
  sysfacts::OsVersion v;
  ASSERT_TRUE(sysfacts::GetVersion(v, true));
  EXPECT_EQ(v.platformId, sysfacts::VER_PLATFORM_WIN32_NT);
  EXPECT_EQ(v.major, 6u);
  EXPECT_EQ(v.minor, 2u);
  EXPECT_EQ(v.build, 9200u);
  EXPECT_EQ(v.csdVersion, u"Service Pack 1");
  EXPECT_EQ(v.productType, sysfacts::VER_NT_SERVER);
  EXPECT_EQ(v.suiteMask, 0x80);
  DWORD ma, mi, b, type;
  ASSERT_TRUE(sysfacts::GetKernelVersion(ma, mi, b));
  // Folds three numbers into one check: 10 * 100000 + 0 * 10000 + 19045 = 1019045. The value comes
  // from os.kernel and differs from the 6.2.9200 that GetVersion reports.
  EXPECT_EQ(ma * 100000 + mi * 10000 + b, 10u * 100000 + 19045u);
  ASSERT_TRUE(sysfacts::GetProductInfo(6, 2, type));
  EXPECT_EQ(type, 48u);
  EXPECT_EQ(sysfacts::NativeArchitecture(), sysfacts::PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(sysfacts::ComputerName(), u"PC-01");
  EXPECT_EQ(sysfacts::UserName(), u"SYSTEM");
  std::u16string wg;
  ASSERT_TRUE(sysfacts::Workgroup(wg));
  EXPECT_EQ(wg, u"WORKGROUP");
  // 2^32 does not fit in 32 bits, so a narrowed result would come back as 0.
  EXPECT_EQ(sysfacts::TotalPhysicalMemory(), 4294967296ull);
  std::array<uint8_t, 4> ip{};
  ASSERT_TRUE(sysfacts::FirstIPv4OfHostName(ip));
  EXPECT_EQ(ip, (std::array<uint8_t, 4>{192, 0, 2, 7}));
  const auto ad = sysfacts::Adapters();
  // Three entries were set, but "bad" is not a MAC address and is dropped; colons and dashes both
  // work as separators.
  ASSERT_EQ(ad.size(), 2u);
  EXPECT_EQ(ad[1].mac, (std::array<uint8_t, 6>{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}));

  // os.query limits which form of the query succeeds: "basic" refuses the extended one (true) and
  // allows the short one, "fail" refuses the short one too.
  ASSERT_TRUE(machine::SetSetting("os.query", "basic"));
  EXPECT_FALSE(sysfacts::GetVersion(v, true));
  ASSERT_TRUE(sysfacts::GetVersion(v, false));
  EXPECT_EQ(v.productType, 0);  // the basic structure has no product type
  ASSERT_TRUE(machine::SetSetting("os.query", "fail"));
  EXPECT_FALSE(sysfacts::GetVersion(v, false));
}

TEST_F(SystemFactsTest, DrivesFollowTheMountTable) {
  const DWORD mask = wfs::GetLogicalDrives();
  EXPECT_TRUE(mask & (1u << 2));    // C:
  EXPECT_TRUE(mask & (1u << 25));   // Z:
  EXPECT_FALSE(mask & (1u << 3));   // D:
  std::filesystem::create_directories(root_ + "/D");
  ASSERT_TRUE(machine::SetSetting("mount.D:\\", root_ + "/D"));
  EXPECT_TRUE(wfs::GetLogicalDrives() & (1u << 3));
  EXPECT_EQ(wfs::GetDriveType(u"C:\\"), wfs::DRIVE_FIXED);
  EXPECT_EQ(wfs::GetDriveType(u"d:\\"), wfs::DRIVE_FIXED);
  EXPECT_EQ(wfs::GetDriveType(u"E:\\"), wfs::DRIVE_NO_ROOT_DIR);
  // Without the backslash the path names no root, even though C: is mounted.
  EXPECT_EQ(wfs::GetDriveType(u"C:"), wfs::DRIVE_NO_ROOT_DIR);
}

}  // namespace

namespace {

TEST_F(SystemFactsTest, CleanBootMetricComesFromTheSettings) {
  EXPECT_EQ(sysfacts::CleanBootMetric(), 0);
  const std::pair<const char*, int> cases[] = {{"1", 1}, {"2", 2}, {"0", 0}, {"7", 0}, {"x", 0}};
  for (const auto& [v, want] : cases) {
    ASSERT_TRUE(machine::SetSetting("os.cleanboot", v));
    EXPECT_EQ(sysfacts::CleanBootMetric(), want) << v;
  }
}

TEST_F(SystemFactsTest, MachineIdentifierSourcesFromTheSettings) {
#if defined(__x86_64__) || defined(__i386__)
  // The processor itself (no disk is read): EDX then EAX of leaf 1, upper-case.
  const std::string id = sysfacts::ProcessorId();
  ASSERT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
#endif
  ASSERT_TRUE(machine::SetSetting("cpu.processorid", ""));
  EXPECT_EQ(sysfacts::ProcessorId(), "");
  ASSERT_TRUE(machine::SetSetting("disk.signature", "305419896"));
  EXPECT_EQ(sysfacts::DiskSignature(), "305419896");

  std::string hex;
  // Even bytes are 0f and odd ones aB, 1024 digits in all; byte 511 is odd, hence 0xab below, and
  // the mixed case shows that both are accepted.
  for (int i = 0; i < 512; ++i) hex += i % 2 ? "aB" : "0f";
  const struct {
    const char* name;
    std::string value;
    bool ok;
  } cases[] = {
      {"512 bytes", hex, true},
      {"one byte short", hex.substr(2), false},
      {"not hex", "zz" + hex.substr(2), false},
      {"empty: the disk does not answer", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(machine::SetSetting("disk.identify", c.value));
    // Starts with old content so that a failed call is seen to clear it.
    std::vector<uint8_t> data{1, 2, 3};
    EXPECT_EQ(sysfacts::IdentifyDevice(data), c.ok);
    if (c.ok) {
      ASSERT_EQ(data.size(), 512u);
      EXPECT_EQ(data[0], 0x0f);
      EXPECT_EQ(data[511], 0xab);
    } else {
      EXPECT_TRUE(data.empty());
    }
  }
}

}  // namespace
