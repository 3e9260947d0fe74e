// The update pass killed at every step of its policy step (each settings value,
// "Schedule.dat", "TovSExclude.dat", "extpro_local.dat", the removal of
// "TovUExclude.dat", the notices to TovService): every policy file is whole, the
// former one or the new one, none is lost, the user's list goes only with a policy
// written whole, and the next pass applies the policy whole. Each run goes in a child
// that kills itself at its k-th step and opens the registry database for itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "SettingsValues.h"
#include "UpdateHostFixture.h"
#include "common/SysUtil.h"
#include "host/UpdateExchanges.h"
#include "host/UpdateMgr.h"
#include "platform/clock/Clock.h"
#include "platform/fs/FileSystem.h"
#include "platform/registry/Registry.h"
#include "protection/UserExcludeFile.h"
#include "server/PolicyUpdate.h"
#include "support/QuietFork.h"

namespace {

namespace fs = std::filesystem;
using Policy = std::vector<std::pair<std::u16string, std::u16string>>;

// Answers the policy exchange with the policy it holds and writes it with the real writer.
struct PolicyServer : IUpdateExchanges {
  Policy policy;
  bool IsNetworkAlive() override { return true; }
  void UpdateUserKey(UserKeyInfo&) override {}
  bool SendSysInfo(const SysInfoRequestSettings&, int& error) override {
    error = 0;
    return true;
  }
  bool FetchPolicy(const ClientRequestSettings&, CPolicyUpdate& p) override {
    p.m_nError = 0;
    p.m_nReceivedSize = 500;
    for (const auto& [k, v] : policy) EXPECT_TRUE(p.SetPolicyValue(k, v)) << text::ToUtf8(k);
    return true;
  }
  bool WritePolicy(CPolicyUpdate& p) override { return p.WriteRegistry(); }
  int UploadLogs(const LogUploadSettings&, int& error) override {
    error = 0;
    return 0;
  }
  bool UpdateFileset(CFilesetUpdate&, const EndpointSettings&) override { return true; }
  bool SendDbInfo(const ClientRequestSettings&) override { return true; }
  bool SendUninstallInfo(const ClientRequestSettings&) override { return true; }
};

// Every value of the settings key and the content of every policy file ("<none>"
// when missing).
struct State {
  policytest::SettingsValueMap values;
  std::map<std::string, std::string> files;
};

const std::vector<std::pair<std::string, CString>>& PolicyFiles() {
  static const std::vector<std::pair<std::string, CString>> files = {
      {"Schedule.dat", u"C:\\Prog\\Schedule.dat"},
      {"TovSExclude.dat", SysUtil::GetTovSExcludePath()},
      {"extpro_local.dat", u"C:\\Prog\\extpro_local.dat"},
      {"TovUExclude.dat", SysUtil::GetTovUExcludePath()},
  };
  return files;
}

State Snapshot() {
  State s;
  s.values = policytest::SettingsValues();
  for (const auto& [name, path] : PolicyFiles()) {
    std::vector<uint8_t> bytes;
    s.files[name] = wfs::Exists(path) && wfs::ReadAll(path, bytes) ? std::string(bytes.begin(), bytes.end()) : "<none>";
  }
  return s;
}

// Each instance kills at every kShards-th step from its own first one, so the
// steps are shared out among tests that run apart.
constexpr int kShards = 8;

class PolicyKillTest : public updtest::UpdateHostFixture, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    UpdateHostFixture::SetUp();
    clock_ = std::make_shared<clk::FakeClock>(1700000000);
    clk::Set(clock_);
    CRegSettings::SetServerFile(u"http://files.example/fs");
  }
  void TearDown() override {
    CPolicyUpdate::SetStepHookForTests(nullptr);
    clk::Set(nullptr);
    UpdateHostFixture::TearDown();
  }

  static bool Pass(const Policy& policy) {
    auto server = std::make_shared<PolicyServer>();
    server->policy = policy;
    CUpdateMgr mgr(server);
    return mgr.UpdatePass(false, true, false);
  }

  // The former policy in force, the user's own list beside it.
  void InstallFormer() {
    ASSERT_TRUE(Pass(former_));
    ASSERT_TRUE(UserExclude::AddMalwareNames(SysUtil::GetTovUExcludePath(), {u"UserChoice"}));
  }

  // The registry database and the program folder's policy files, kept aside and put
  // back (with no connection open) before each run: quicker than a pass.
  void Keep(bool back) {
    reg::ResetForTests();
    const std::string saved = root_ + "/saved/";
    fs::create_directories(saved);
    std::vector<std::string> paths;
    for (const char* tail : {"", "-wal", "-shm"}) paths.push_back(reg::DatabasePath() + tail);
    for (const auto& f : PolicyFiles()) paths.push_back(wfs::ToHost(f.second));
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string copy = saved + std::to_string(i);
      const std::string& from = back ? copy : paths[i];
      const std::string& to = back ? paths[i] : copy;
      fs::remove(to);
      if (fs::exists(from)) fs::copy_file(from, to);
    }
  }

  // Every value and file is the former or the new one; the user's list is gone only
  // when everything else is new.
  void CheckWhole(const State& got, const State& before, const State& after, const std::string& when) {
    SCOPED_TRACE(when);
    std::set<std::u16string> names;
    for (const auto& v : before.values) names.insert(v.first);
    for (const auto& v : after.values) names.insert(v.first);
    for (const auto& v : got.values) names.insert(v.first);
    bool allNew = true;
    for (const std::u16string& n : names) {
      const auto g = got.values.find(n);
      const auto b = before.values.find(n);
      const auto a = after.values.find(n);
      if (g == got.values.end()) {
        EXPECT_TRUE(b == before.values.end()) << "value lost: " << text::ToUtf8(n);
        allNew = allNew && a == after.values.end();
        continue;
      }
      // Dated or protected anew by every pass: present is all a pass can promise.
      if (varying_.count(n)) continue;
      const bool isOld = b != before.values.end() && b->second == g->second;
      const bool isNew = a != after.values.end() && a->second == g->second;
      // The launch list is rewritten after each of its elements, as the agent has
      // always seen it written: the text built so far is no damage.
      const bool building = n == u"ConfigLaunchProgram" && a != after.values.end() &&
                            reg::TextFromBytes(a->second.second).rfind(reg::TextFromBytes(g->second.second), 0) == 0;
      EXPECT_TRUE(isOld || isNew || building) << "value neither former nor new: " << text::ToUtf8(n);
      allNew = allNew && isNew;
    }
    for (const auto& [name, content] : got.files) {
      const std::string& b = before.files.at(name);
      const std::string& a = after.files.at(name);
      EXPECT_TRUE(content == b || content == a) << name << " holds " << content.size() << " bytes";
      // The user's list has its own rule below.
      if (b != "<none>" && name != "TovUExclude.dat") {
        EXPECT_NE(content, "<none>") << name << " lost";
      }
      if (name != "TovUExclude.dat") allNew = allNew && content == a;
    }
    if (got.files.at("TovUExclude.dat") == "<none>") {
      EXPECT_TRUE(allNew) << "the user's list went before the policy was whole";
    }
  }

  // The settings are one policy or the other, never a mix: every value that
  // differs between the two stands wholly on one side.
  void CheckOneSide(const State& got, const State& before, const State& after, const std::string& when) {
    SCOPED_TRACE(when);
    std::set<std::u16string> names;
    for (const auto& v : before.values) names.insert(v.first);
    for (const auto& v : after.values) names.insert(v.first);
    std::vector<std::string> oldOnes, newOnes, neither;
    for (const std::u16string& n : names) {
      if (varying_.count(n)) continue;
      const auto g = got.values.find(n);
      const auto b = before.values.find(n);
      const auto a = after.values.find(n);
      const bool isOld = g == got.values.end() ? b == before.values.end() : b != before.values.end() && b->second == g->second;
      const bool isNew = g == got.values.end() ? a == after.values.end() : a != after.values.end() && a->second == g->second;
      if (isOld && isNew) continue;  // the same in both
      (isOld ? oldOnes : isNew ? newOnes : neither).push_back(text::ToUtf8(n));
    }
    EXPECT_TRUE(neither.empty()) << "neither policy: " << neither.front();
    EXPECT_TRUE(oldOnes.empty() || newOnes.empty())
        << oldOnes.size() << " former values beside " << newOnes.size() << " new ones, e.g. " << oldOnes.front()
        << " and " << newOnes.front();
  }

  std::shared_ptr<clk::FakeClock> clock_;
  std::set<std::u16string> varying_;
  const Policy former_ = {
      {u"policyName", u"former"},  {u"scanlevel", u"0"},          {u"quickscan", u"1"},
      {u"quickcycle", u"2"},       {u"scanfile", u"former.txt"},  {u"excluderansomfile", u"former.exe"},
      {u"pathparameter", u"old"},
  };
  const Policy next_ = {
      {u"policyName", u"next"},     {u"scanlevel", u"2"},         {u"basicscan", u"1"},
      {u"basiccycle", u"3"},        {u"scanfile", u"next1.txt"},  {u"scanfile", u"next2.txt"},
      {u"scanext", u"tmp"},         {u"excluderansomfile", u"a.exe"}, {u"excluderansomfile", u"b.exe"},
      {u"pathparameter", u"p1"},    {u"pathparameter", u"p2"},
  };
  static int s_killAt;
  static int s_steps;
};
int PolicyKillTest::s_killAt = 0;
int PolicyKillTest::s_steps = 0;

TEST_P(PolicyKillTest, KilledAtAnyStepOfThePolicyStepLosesNoFileAndTheNextPassAppliesThePolicy) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a threaded process into a forked child";
#endif
  CPolicyUpdate::SetStepHookForTests([] {
    if (++s_steps == s_killAt) ::raise(SIGKILL);
  });

  // Two whole passes of each policy: their states, the values every pass writes
  // anew, and the number of steps of the step under test.
  InstallFormer();
  Keep(false);
  const State before = Snapshot();
  ASSERT_TRUE(Pass(former_));
  ASSERT_TRUE(UserExclude::AddMalwareNames(SysUtil::GetTovUExcludePath(), {u"UserChoice"}));
  for (const auto& [n, v] : Snapshot().values)
    if (!before.values.count(n) || before.values.at(n) != v) varying_.insert(n);
  s_steps = 0;
  ASSERT_TRUE(Pass(next_));
  const int steps = s_steps;
  const State after = Snapshot();
  ASSERT_TRUE(Pass(next_));
  for (const auto& [n, v] : Snapshot().values)
    if (!after.values.count(n) || after.values.at(n) != v) varying_.insert(n);
  EXPECT_LE(varying_.size(), 6u);
  for (const auto& [name, content] : before.files) {
    EXPECT_NE(content, "<none>") << name;
    EXPECT_NE(content, after.files.at(name)) << name;
  }
  EXPECT_EQ(after.files.at("TovUExclude.dat"), "<none>");
  ASSERT_GT(steps, 60);

  for (int k = 1 + GetParam(); k <= steps; k += kShards) {
    Keep(true);  // also leaves the child to open the database for itself
    s_killAt = k;
    s_steps = 0;
    const pid_t child = testsupport::QuietFork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Pass(next_);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << k;
    s_killAt = 0;
    const State killed = Snapshot();
    CheckWhole(killed, before, after, "killed at step " + std::to_string(k));
    CheckOneSide(killed, before, after, "killed at step " + std::to_string(k));

    // The restarted service's next pass applies the policy whole.
    ASSERT_TRUE(Pass(next_)) << "after step " << k;
    CheckWhole(Snapshot(), after, after, "next pass after step " + std::to_string(k));
    if (::testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, PolicyKillTest, ::testing::Range(0, kShards));

// A policy step that fails part of the way (the disk fills from some write on)
// leaves the settings wholly on the former policy, and the pass says so.
class PolicyFailTest : public PolicyKillTest {};

TEST_F(PolicyFailTest, APolicyStepFailingMidWayLeavesTheSettingsOnTheFormerPolicy) {
  // The values every pass writes anew, from two passes of the same policy.
  InstallFormer();
  const State first = Snapshot();
  ASSERT_TRUE(Pass(former_));
  ASSERT_TRUE(UserExclude::AddMalwareNames(SysUtil::GetTovUExcludePath(), {u"UserChoice"}));
  const State before = Snapshot();
  for (const auto& [n, v] : before.values)
    if (!first.values.count(n) || first.values.at(n) != v) varying_.insert(n);
  EXPECT_LE(varying_.size(), 6u);
  for (int failFrom : {1, 10, 40}) {
    SCOPED_TRACE(failFrom);
    int steps = 0;
    CPolicyUpdate::SetStepHookForTests([&] {
      if (++steps == failFrom) reg::SetDiskFullForTests(true);
    });
    Pass(next_);
    reg::SetDiskFullForTests(false);
    EXPECT_NE(Log().find("Error!! : Policy write NG"), std::string::npos);
    CPolicyUpdate::SetStepHookForTests(nullptr);
    const State got = Snapshot();
    for (const auto& [n, v] : before.values) {
      if (varying_.count(n)) continue;
      const auto g = got.values.find(n);
      ASSERT_TRUE(g != got.values.end()) << text::ToUtf8(n);
      EXPECT_TRUE(g->second == v) << "changed: " << text::ToUtf8(n);
    }
    for (const auto& v : got.values) EXPECT_TRUE(before.values.count(v.first)) << "added: " << text::ToUtf8(v.first);
    EXPECT_NE(got.files.at("TovUExclude.dat"), "<none>") << "the user's list stays with the former policy";
  }
}

}  // namespace
