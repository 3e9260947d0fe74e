#include <gtest/gtest.h>

#include <fstream>

#include "platform/machine/Machine.h"
#include "support/MachineRoot.h"

namespace {

using testsupport::MachineRootTest;

class MachineSettingsTest : public MachineRootTest {
 protected:
  void WriteConf(const std::string& text) { std::ofstream(root_ + "/platform.conf") << text; }
};

TEST_F(MachineSettingsTest, NamesAreFoundWithoutRegardToCase) {
  WriteConf(
      "Driver.Simulator.TovVtFlt=1\n"
      "OS.Major = 6\n"
      "console.USER=Alice\n"
      "Mount.D:\\=/srv/d\n"
      "# Commented.Out=1\n");
  struct Case {
    const char* asked;
    const char* value;  // nullptr: not set
  } cases[] = {
      {"driver.simulator.tovvtflt", "1"},
      {"DRIVER.SIMULATOR.TOVVTFLT", "1"},
      {"os.major", "6"},
      {"console.user", "Alice"},  // the value keeps its case
      {"mount.d:\\", "/srv/d"},
      {"commented.out", nullptr},
      {"driver.simulator.other", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const auto v = machine::Setting(c.asked);
    ASSERT_EQ(v.has_value(), c.value != nullptr);
    if (c.value) {
      EXPECT_EQ(*v, c.value);
    }
  }
  const auto mounts = machine::SettingsWithPrefix("mount.");
  ASSERT_EQ(mounts.size(), 1u);
  EXPECT_EQ(mounts.begin()->first, "Mount.D:\\");
}

TEST_F(MachineSettingsTest, SettingInAnotherCaseReplacesTheValue) {
  ASSERT_TRUE(machine::SetSetting("console.user", "alice"));
  ASSERT_TRUE(machine::SetSetting("Console.User", "bob"));
  EXPECT_EQ(machine::Setting("CONSOLE.USER", ""), "bob");
  std::ifstream in(root_ + "/platform.conf");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(all, "console.user=bob\n");
}

}  // namespace
