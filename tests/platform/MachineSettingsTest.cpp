#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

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

// Look-ups stop looking at the file while nothing has told of a change: every way of
// changing it must still be seen by the very next look-up. A file rewritten in place
// changes size each time: within one clock tick its time may stay the same.
TEST_F(MachineSettingsTest, EveryChangeOfTheFileIsSeenByTheNextLookUp) {
  namespace fs = std::filesystem;
  const std::string conf = root_ + "/platform.conf";
  const std::string elsewhere = root_ + "/elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* how;
    std::function<void()> change;
    const char* value;  // nullptr: not set
  } cases[] = {
      {"rewritten in place", [&] { WriteConf("k=two!\n"); }, "two!"},
      {"replaced by a rename", [&] { ASSERT_TRUE(machine::SetSetting("k", "three")); }, "three"},
      {"removed", [&] { fs::remove(conf); }, nullptr},
      {"made anew", [&] { WriteConf("k=four\n"); }, "four"},
      {"given a second name, written through it",
       [&] {
         fs::create_hard_link(conf, elsewhere + "/alias");
         ASSERT_EQ(machine::Setting("k", ""), "four");
         std::ofstream(elsewhere + "/alias") << "k=five!!\n";
       },
       "five!!"},
      {"a link whose file is rewritten",
       [&] {
         fs::remove(conf);
         std::ofstream(elsewhere + "/target") << "k=six\n";
         fs::create_symlink(elsewhere + "/target", conf);
         ASSERT_EQ(machine::Setting("k", ""), "six");
         std::ofstream(elsewhere + "/target") << "k=seven\n";
       },
       "seven"},
      {"changed and read by a forked child",
       [&] {
         fs::remove(conf);
         WriteConf("k=eight\n");
         ASSERT_EQ(machine::Setting("k", ""), "eight");
         const pid_t child = ::fork();
         if (child == 0) {
           WriteConf("k=nine!!\n");
           ::_exit(machine::Setting("k", "") == "nine!!" ? 0 : 1);
         }
         int status = -1;
         ASSERT_EQ(::waitpid(child, &status, 0), child);
         ASSERT_EQ(status, 0);
       },
       "nine!!"},
  };
  WriteConf("k=one\n");
  ASSERT_EQ(machine::Setting("k", ""), "one");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const uint64_t before = machine::SettingsGeneration();
    c.change();
    const auto v = machine::Setting("k");
    ASSERT_EQ(v.has_value(), c.value != nullptr);
    if (c.value) {
      EXPECT_EQ(*v, c.value);
    }
    EXPECT_NE(machine::SettingsGeneration(), before);
  }
}

// The root's path may come to name another folder without the root itself changing:
// a folder on the way renamed and a new one made in its place. The next look-up reads
// the new root's settings, whether the root is watched (a canonical path) or looked at
// each time (reached through a link), and later changes of the new root are seen too.
TEST_F(MachineSettingsTest, ARootWhoseFolderOnTheWayIsReplacedIsReadAnew) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::string made;      // the folders holding the root, made under the test's root
    std::string reached;   // the root's path as TOV_MACHINE_ROOT gives it
    std::string renamed;   // the folder renamed away and made anew
  };
  const std::string t = root_ + "/t";
  const Case cases[] = {
      {"parent, watched root", t + "/p1/r", t + "/p1/r", t + "/p1"},
      {"grandparent, watched root", t + "/g2/p/r", t + "/g2/p/r", t + "/g2"},
      {"the root itself", t + "/p3/r", t + "/p3/r", t + "/p3/r"},
      {"parent, root reached through a link", t + "/p4/r", t + "/l4/r", t + "/p4"},
  };
  fs::create_directories(t);
  fs::create_directory_symlink(t + "/p4", t + "/l4");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(c.made);
    std::ofstream(c.made + "/platform.conf") << "k=old\n";
    ::setenv("TOV_MACHINE_ROOT", c.reached.c_str(), 1);
    ASSERT_EQ(machine::Setting("k", ""), "old");
    ASSERT_EQ(machine::Setting("k", ""), "old");
    const uint64_t before = machine::SettingsGeneration();
    fs::rename(c.renamed, c.renamed + ".old");
    fs::create_directories(c.made);
    std::ofstream(c.made + "/platform.conf") << "k=new\n";
    EXPECT_EQ(machine::Setting("k", ""), "new");
    EXPECT_NE(machine::SettingsGeneration(), before);
    std::ofstream(c.made + "/platform.conf") << "k=newer\n";
    EXPECT_EQ(machine::Setting("k", ""), "newer");
  }
  ::setenv("TOV_MACHINE_ROOT", root_.c_str(), 1);
}

TEST_F(MachineSettingsTest, ASwitchedRootIsReadAtOnce) {
  WriteConf("k=first\n");
  ASSERT_EQ(machine::Setting("k", ""), "first");
  const std::string other = root_ + "/other";
  std::filesystem::create_directories(other);
  std::ofstream(other + "/platform.conf") << "k=second\n";
  ::setenv("TOV_MACHINE_ROOT", other.c_str(), 1);
  EXPECT_EQ(machine::Setting("k", ""), "second");
  ::setenv("TOV_MACHINE_ROOT", root_.c_str(), 1);
  EXPECT_EQ(machine::Setting("k", ""), "first");
}

}  // namespace
