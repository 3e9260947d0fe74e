#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "FilesetRig.h"
#include "fileset/SafeReplace.h"
#include "support/QuietFork.h"

namespace filesettest {
namespace {

// A pass killed at any of its steps (a download, a progress report, a file written
// beside its destination or renamed into place) never touches the live slot and
// never leaves a destination that is neither its old nor its new content; the next
// pass finishes the job.
class FilesetKillTest : public FilesetRig {
 protected:
  // Old and new content of every destination below Prog. The slot being filled is
  // not live: until it is complete it may also hold the live slot's copy.
  std::map<std::string, std::pair<std::string, std::string>> files_ = {
      {"BD/Sig0/main.sig", {"old sig", "old sig"}},  // live slot: never changes
      {"BD/Sig0/Plugins/p.dat", {"old p", "old p"}},
      {"BD/Sig1/main.sig", {"<missing>", "new sig"}},
      {"BD/Sig1/Plugins/p.dat", {"<missing>", "new p"}},
      {"Tov/rules.dat", {"old rules", "new rules"}},
      {"TovAgent.exe", {"old agent", "new agent"}},
  };
  std::map<std::string, std::string> copies_ = {{"BD/Sig1/main.sig", "old sig"}, {"BD/Sig1/Plugins/p.dat", "old p"}};

  void Install() {
    fs::remove_all(HostC("Prog"));
    for (const auto& [rel, v] : files_) {
      if (v.first != "<missing>") Put("Prog/" + rel, v.first);
    }
    fs::create_directories(HostC("Prog/BD/Sig0/Plugins"));
  }
  void Check(const std::string& when) {
    SCOPED_TRACE(when);
    for (const auto& [rel, v] : files_) {
      const std::string got = Get("Prog/" + rel);
      const bool copy = copies_.count(rel) && copies_[rel] == got;
      EXPECT_TRUE(got == v.first || got == v.second || copy) << rel << " holds \"" << got << "\"";
    }
    EXPECT_EQ(CRegSettings::GetBdDirNo(), 0u);
  }

  static int s_killAt;
  static int s_events;
  static void Event() {
    if (++s_events == s_killAt) ::raise(SIGKILL);
  }
};
int FilesetKillTest::s_killAt = 0;
int FilesetKillTest::s_events = 0;

TEST_F(FilesetKillTest, KilledAtAnyStepLeavesWholeFilesAndTheLiveSlot) {
  Publish({{u"BD", u"BD\\Sig\\main.sig", Bytes("new sig")},
           {u"BD", u"BD\\Sig\\Plugins\\p.dat", Bytes("new p")},
           {u"TOV", u"Tov\\rules.dat", Bytes("new rules")},
           {u"PROG", u"TovAgent.exe", Bytes("new agent")}});
  std::shared_ptr<State> state = state_;
  CFilesetUpdate::SetDownloadHookForTest([state](const CString& url, const CString& folder, int32_t& e, int32_t& s) {
    Event();
    return Serve(*state, url, folder, e, s);
  });
  fileset::SetReplaceStepHookForTest([](const CString&, int) { Event(); });
  // Hashing writes nothing: its reports are no step worth stopping at.
  auto progress = [](int32_t code, int32_t, const CString*, void*) {
    if (code != 34) Event();
  };

  // A whole pass first, to count its steps.
  Install();
  s_killAt = 0;
  s_events = 0;
  {
    CFilesetUpdate f;
    f.SetProgressCallback(progress, nullptr);
    ASSERT_TRUE(f.Update(endpoint_));
  }
  Check("whole pass");
  for (const auto& [rel, v] : files_) EXPECT_EQ(Get("Prog/" + rel), v.second) << rel;
  const int steps = s_events;
  ASSERT_GT(steps, 12);

  for (int k = 1; k <= steps; ++k) {
    Install();
    s_killAt = k;
    s_events = 0;
    const pid_t child = testsupport::QuietFork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      CFilesetUpdate f;
      f.SetProgressCallback(progress, nullptr);
      f.Update(endpoint_);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << k;
    Check("killed at step " + std::to_string(k));

    // The next pass completes what the killed one began.
    s_killAt = 0;
    CFilesetUpdate f;
    ASSERT_TRUE(f.Update(endpoint_)) << "after step " << k;
    for (const auto& [rel, v] : files_) EXPECT_EQ(Get("Prog/" + rel), v.second) << rel << " after step " << k;
    for (const auto& e : fs::recursive_directory_iterator(HostC("Prog"))) {
      EXPECT_NE(e.path().filename().string().rfind(".~", 0), 0u) << e.path() << " after step " << k;
    }
  }
  fileset::SetReplaceStepHookForTest(nullptr);
}

}  // namespace
}  // namespace filesettest
