#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/machine/Machine.h"
#include "platform/net/Net.h"
#include "support/MachineRoot.h"

namespace {

class NetTest : public testsupport::MachineRootTest {};

TEST_F(NetTest, NetworkAliveFollowsTheSettingElseTheHostInterfaces) {
  ASSERT_TRUE(machine::SetSetting("net.alive", "0"));
  EXPECT_FALSE(net::IsNetworkAlive());
  ASSERT_TRUE(machine::SetSetting("net.alive", "1"));
  EXPECT_TRUE(net::IsNetworkAlive());

  // Without the setting: the kernel's own view of the interfaces, read from /sys.
  ASSERT_TRUE(machine::SetSetting("net.alive", ""));
  bool expected = false;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    std::ifstream in(e.path() / "flags"), op(e.path() / "operstate");
    std::string hex, state;
    if (!(in >> hex) || !(op >> state)) continue;
    const unsigned long flags = std::stoul(hex, nullptr, 16);
    const unsigned long up = 0x1, loopback = 0x8;
    // The kernel reports an interface as running while its operational state is up
    // (or unknown, for drivers that keep none).
    expected |= (flags & up) && !(flags & loopback) && (state == "up" || state == "unknown");
  }
  EXPECT_EQ(net::IsNetworkAlive(), expected);
}

}  // namespace
