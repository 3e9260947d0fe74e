// The service killed at every step of a restore and of the start's reboot-move
// handling: after the next start (and the machine's restart where a move waits for
// it) every file is whole at its place or whole in quarantine, no staged file is left
// over, and each restore that was carried out is logged once. Each run goes in a
// child process that kills itself at its k-th step; the test engine's own quarantine
// and restore steps count as steps too.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "RtFixture.h"
#include "ScanHold.h"
#include "UpdateServiceStandIn.h"
#include "common/SysUtil.h"
#include "host/BootFunc.h"
#include "host/PinnedQuarantine.h"
#include "ondemand/ScanMgr.h"
#include "platform/archive/Archive.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/PendingRename.h"
#include "platform/machine/Machine.h"
#include "platform/registry/Registry.h"
#include "protection/QuarantineInfoRecord.h"
#include "protection/TreatmentJournal.h"
#include "protection/TreatmentLog.h"
#include "support/QuietFork.h"
#include "support/ShortPauseClock.h"

namespace {

using rttest::RtFixture;
namespace fs = std::filesystem;

constexpr long kCountOnly = 1000000;
// A restore's journal entry: written, then its outcome before and after.
constexpr int kRestoreJournalSteps = 3;

#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, uint32_t)
#endif
constexpr uint32_t kShutdownNoLogFlush = 0x2;  // EXT4_GOING_FLAGS_NOLOGFLUSH

// A small ext4 volume in an image file, mounted by loop, that can be cut off as by a
// power cut (what its journal has not written is lost) and mounted again.
class PowerCutVolume {
 public:
  PowerCutVolume() {
    char tmpl[] = "/tmp/tovcut.XXXXXX";
    if (!::mkdtemp(tmpl)) {
      m_why = "no temporary folder";
      return;
    }
    m_dir = tmpl;
    m_at = m_dir + "/m";
    fs::create_directories(m_at);
    const std::string path = "PATH=\"$PATH:/usr/sbin:/sbin\" ";
    if (std::system(("truncate -s 64M '" + Image() + "' && " + path + "mkfs.ext4 -q -F '" + Image() +
                     "' >/dev/null 2>&1")
                        .c_str()) != 0) {
      m_why = "mkfs.ext4 is missing or failed";
      return;
    }
    if (!Mount()) m_why = "this machine does not let root mount a loop device";
  }
  ~PowerCutVolume() {
    if (m_mounted) ::umount2(m_at.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!m_dir.empty()) fs::remove_all(m_dir, ec);
  }
  bool Mounted() const { return m_mounted; }
  const std::string& Why() const { return m_why; }
  const std::string& At() const { return m_at; }
  // What was written so far, and the names made, are on the volume.
  void SyncAll() const {
    const int fd = ::open(m_at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) ::syncfs(fd);
    if (fd >= 0) ::close(fd);
  }
  // The power cut: the volume stops at once, its journal not flushed.
  bool Cut() const {
    const int fd = ::open(m_at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    uint32_t flags = kShutdownNoLogFlush;
    const bool ok = fd >= 0 && ::ioctl(fd, EXT4_IOC_SHUTDOWN, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }
  // The machine back: mounted again, the journal replayed.
  bool Remount() {
    if (m_mounted && ::umount2(m_at.c_str(), 0) != 0) return false;
    m_mounted = false;
    return Mount();
  }

 private:
  std::string Image() const { return m_dir + "/vol.img"; }
  bool Mount() {
    // A long commit interval: only what the code syncs reaches the disk before the cut.
    m_mounted = std::system(("PATH=\"$PATH:/usr/sbin:/sbin\" mount -o loop,commit=300 '" + Image() + "' '" + m_at +
                             "' >/dev/null 2>&1")
                                .c_str()) == 0;
    return m_mounted;
  }
  std::string m_dir, m_at, m_why;
  bool m_mounted = false;
};

class QuarantineKillTest : public RtFixture {
 protected:
  void SetUp() override {
    RtFixture::SetUp();
    // Each run hands its logs over a pipe whose connect pauses; the pauses pass at once.
    clk::Set(std::make_shared<testsupport::ShortPauseClock>());
    ASSERT_TRUE(standIn_.Start());
  }
  void TearDown() override {
    clk::Set(nullptr);
    standIn_.Stop();
    if (!otherDrive_.empty()) fs::remove_all(otherDrive_);
    RtFixture::TearDown();
  }

  // D: on another file system (a tmpfs), so a move there is a copy.
  void MountOtherDrive() {
    char tmpl[] = "/dev/shm/tovdrive.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    otherDrive_ = tmpl;
    ASSERT_TRUE(machine::SetSetting("mount.D:\\", otherDrive_));
  }
  std::string Host(const CString& winPath) { return wfs::ToHost(winPath); }
  static std::string Read(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Write(const std::string& host, const std::string& content) {
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
  }

  void Clean(const CString& dataFolder) {
    for (const char* d : {"Prog/Quarantine", "Prog/Log", "Prog/QuarStage"}) {
      fs::remove_all(HostC(d));
      fs::create_directories(HostC(d));
    }
    fs::remove_all(Host(dataFolder));
    fs::create_directories(Host(dataFolder));
    wfs::RunPendingRenames();
  }

  // Runs `work` in a child that kills itself at its k-th step (kCountOnly: never);
  // the number of steps it took, or -1 when it was killed. Of the treatment journal's
  // steps only the first `journalSteps` count: the entry and outcome of the treatment
  // itself, not the saving and hand-off of its log afterwards, which have kill tests
  // of their own.
  int RunChild(long killAt, const std::function<void()>& work, int journalSteps = 0) {
    tovscan::KillAtStep(killAt);
    const pid_t child = testsupport::QuietFork();
    if (child == 0) {
      static int journalLeft = 0;
      journalLeft = journalSteps;
      PinnedQuarantine::SetStepHookForTests([] { tovscan::KillStep(); });
      TreatmentJournal::SetStepHookForTests([] {
        if (journalLeft-- > 0) tovscan::KillStep();
      });
      work();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const long left = tovscan::KillStepsLeft();
    fs::remove(tovscan::KillStepsFile());
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return static_cast<int>(kCountOnly - left);
  }

  // The next start of the service: boot maintenance, then the journal's recovery.
  void StartAgain() {
    BootFunc();
    TreatmentJournal::Recover();
  }

  // The items in the quarantine folder whose content unscrambles to `content`.
  int ItemsHolding(const std::string& content, const CString& path) {
    int found = 0;
    for (const auto& e : fs::directory_iterator(HostC("Prog/Quarantine"))) {
      if (e.path().extension() != ".aqi") continue;
      QuarantineInfoRecord item;
      if (!item.Read(wfs::FromHost(e.path().string()))) continue;
      const std::string copy = HostC("Prog/unscrambled");
      fs::copy_file(Host(item.aqzPath), copy, fs::copy_options::overwrite_existing);
      EXPECT_TRUE(ScrambleFile(wfs::FromHost(copy)));
      if (Read(copy) == content && text::EqualsNoCase(item.path, path)) ++found;
      fs::remove(copy);
    }
    return found;
  }
  // The saved treatment logs in the log folder.
  std::set<std::string> SavedLogs() {
    std::set<std::string> saved;
    for (const auto& e : fs::directory_iterator(HostC("Prog/Log")))
      if (e.path().extension() == ".log" && e.path().filename() != "LastTreat.log") saved.insert(e.path().string());
    return saved;
  }
  // Restores of the path in the logs the update service was handed since the last
  // look, once every log saved since `before` has reached it.
  int RestoresHandedOn(const CString& path, const std::set<std::string>& before) {
    return HandedOn(path, TREAT_RESTORE, before);
  }
  // The same for records of the path with the given result.
  int HandedOn(const CString& path, int32_t result, const std::set<std::string>& before) {
    size_t saved = 0;
    for (const std::string& l : SavedLogs()) saved += before.count(l) == 0;
    EXPECT_TRUE(standIn_.WaitLogs(logsSeen_ + saved, 60000));
    const auto logs = standIn_.Logs();
    int n = 0;
    for (size_t i = logsSeen_; i < logs.size(); ++i) {
      TreatmentLog log;
      EXPECT_TRUE(log.Load(logs[i]));
      for (const auto& r : log.Records()) n += r.result == result && text::EqualsNoCase(r.path, path);
    }
    logsSeen_ = logs.size();
    return n;
  }
  void ExpectNothingStaged() {
    for (const auto& e : fs::directory_iterator(HostC("Prog/QuarStage"))) ADD_FAILURE() << "left staged: " << e.path();
    for (const auto& e : fs::directory_iterator(HostC("Prog/Log"))) EXPECT_NE(e.path().extension(), ".jnl") << e.path();
    for (const auto& e : fs::directory_iterator(HostC("Prog/Quarantine"))) {
      const std::string n = e.path().filename().string();
      EXPECT_TRUE(n.size() > 4 && (n.ends_with(".aqi") || n.ends_with(".aqz"))) << "left in quarantine: " << n;
    }
  }
  // Quarantines the file at `path` while it is held open, as the item `base` in the
  // quarantine folder: the engine can only move it at the machine's next start.
  void QuarantineHeldFile(CVtQuarantiner* quarantiner, const CString& path, const std::string& base) {
    wfs::File holder;
    ASSERT_TRUE(holder.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting, 0));
    QuarantineInfoRecord item;
    item.action = TREAT_QUARANTINE;
    item.malwareName = u"EICAR-Test-File";
    item.path = path;
    const CString q = SysUtil::GetQuarantineDir(true) + text::FromUtf8(base);
    item.aqiPath = q + u".aqi";
    item.aqzPath = q + u".aqz";
    ASSERT_EQ(PinnedQuarantine::Quarantine(quarantiner, item, nullptr), 1);
  }

  tovupdatesim::UpdateServiceStandIn standIn_;
  std::string otherDrive_;
  size_t logsSeen_ = 0;
};

// A restore asked for with a log, on the drive of the program folder and on another
// file system; at the next start its place is free, or taken by a new file.
TEST_F(QuarantineKillTest, RestoreKilledAtAnyStepKeepsTheFileWholeAndLogsItOnce) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a threaded process into a forked child";
#endif
  MountOtherDrive();
  struct Case {
    const char16_t* folder;
    bool placeTaken;
  } cases[] = {{u"C:\\Data\\r", false}, {u"C:\\Data\\r", true}, {u"D:\\Data\\r", false}, {u"D:\\Data\\r", true}};
  const std::string content(300000, 'r');
  const VtQuarantinerRef held = CreateVtQuarantinerRef(CurrentVtEngine());
  CVtQuarantiner* const quarantiner = held.get();
  ASSERT_NE(quarantiner, nullptr);
  for (const Case& c : cases) {
    const CString path = CString(c.folder) + u"\\keep.dat";
    CString aqi;
    auto install = [&] {
      Clean(c.folder);
      Write(Host(path), content);
      QuarantineInfoRecord item;
      item.action = TREAT_QUARANTINE;
      item.malwareName = u"EICAR-Test-File";
      item.path = path;
      const CString q = SysUtil::GetQuarantineDir(true);
      const auto names = MakeFreeQuarantineNames(q);
      item.aqiPath = q + names.first;
      item.aqzPath = q + names.second;
      ASSERT_EQ(PinnedQuarantine::Quarantine(quarantiner, item, nullptr), 0);
      ASSERT_FALSE(fs::exists(Host(path)));
      aqi = item.aqiPath;
    };
    auto restore = [&] {
      CScanMgr session;
      if (session.Bind(-1, nullptr)) session.Restore(aqi, true, false);
    };

    install();
    std::set<std::string> before = SavedLogs();
    const int steps = RunChild(kCountOnly, restore, kRestoreJournalSteps);
    ASSERT_GT(steps, 5);
    EXPECT_EQ(Read(Host(path)), content);
    EXPECT_EQ(ItemsHolding(content, path), 0);
    EXPECT_EQ(RestoresHandedOn(path, before), 1);

    for (int k = 1; k <= steps; ++k) {
      const std::string when = text::ToUtf8(path) + (c.placeTaken ? " taken" : "") + ", killed at step " +
                               std::to_string(k) + " of " + std::to_string(steps);
      SCOPED_TRACE(when);
      install();
      ASSERT_EQ(RunChild(k, restore, kRestoreJournalSteps), -1);
      before = SavedLogs();
      const bool placed = fs::exists(Host(path));
      if (c.placeTaken && !placed) Write(Host(path), "a new file");
      StartAgain();
      const bool back = Read(Host(path)) == content;
      const int items = ItemsHolding(content, path);
      EXPECT_EQ(back ? 0 : 1, items);
      if (c.placeTaken && !placed) {
        EXPECT_EQ(Read(Host(path)), "a new file");
      }
      EXPECT_EQ(RestoresHandedOn(path, before), back ? 1 : 0);
      ExpectNothingStaged();
      if (HasFailure()) break;
    }
  }
}

// A file in use quarantined at the machine's next start, with the service started
// again before the machine (the move still waits) or after it, killed at every step
// of its start; a file staged from a folder other accounts may change goes the same
// way. The item ends whole in quarantine, with its final record and nothing pending.
TEST_F(QuarantineKillTest, RebootMoveHandlingKilledAtAnyStepLosesNoItem) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a threaded process into a forked child";
#endif
  struct Case {
    bool serviceFirst;  // the service starts (and is killed) before the machine restarts
    bool othersFolder;  // the file's folder lets other accounts replace names: staged
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  const std::string content(70000, 'b');
  const CString path = u"C:\\Data\\busy.exe";
  const VtQuarantinerRef held = CreateVtQuarantinerRef(CurrentVtEngine());
  CVtQuarantiner* const quarantiner = held.get();
  ASSERT_NE(quarantiner, nullptr);
  for (const Case& c : cases) {
    auto install = [&] {
      Clean(u"C:\\Data");
      if (c.othersFolder) fs::permissions(HostC("Data"), fs::perms::all);
      Write(Host(path), content);
      ASSERT_NO_FATAL_FAILURE(QuarantineHeldFile(quarantiner, path, "2024-01-02_030405_0001"));
      ASSERT_EQ(wfs::PendingRenames().size(), 1u);
      if (!c.serviceFirst) wfs::RunPendingRenames();
    };
    auto check = [&] {
      EXPECT_FALSE(fs::exists(Host(path)));
      EXPECT_EQ(ItemsHolding(content, path), 1);
      EXPECT_FALSE(fs::exists(HostC("Prog/Quarantine/RebootMoveFile.dat")));
      EXPECT_FALSE(fs::exists(HostC("Data/2024-01-02_030405_0001.aqz")));
      EXPECT_TRUE(wfs::PendingRenames().empty());
      ExpectNothingStaged();
    };

    install();
    const int steps = RunChild(kCountOnly, [] { BootFunc(); });
    ASSERT_GT(steps, 0);
    if (c.serviceFirst) {
      wfs::RunPendingRenames();
      BootFunc();
    }
    check();

    for (int k = 1; k <= steps; ++k) {
      SCOPED_TRACE(std::string(c.serviceFirst ? "service first" : "machine first") +
                   (c.othersFolder ? ", staged" : "") + ", killed at step " + std::to_string(k) + " of " +
                   std::to_string(steps));
      install();
      ASSERT_EQ(RunChild(k, [] { BootFunc(); }), -1);
      BootFunc();
      if (c.serviceFirst) {
        wfs::RunPendingRenames();
        BootFunc();
      }
      check();
      if (HasFailure()) break;
    }
  }
}

// A file in use quarantined for the machine's next start, killed at every step of the
// quarantine (between the reboot move list and the queued move among them): after the
// next start and the machine's restart the file is whole at its place or whole in
// quarantine with its item, never neither, and nothing is left over.
TEST_F(QuarantineKillTest, InUseQuarantineKilledAtAnyStepLeavesTheFileAtOnePlace) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a threaded process into a forked child";
#endif
  const std::string content(60000, 'u');
  const CString path = u"C:\\Data\\busy.exe";
  const std::string base = "2024-01-02_030405_0001";
  const VtQuarantinerRef held = CreateVtQuarantinerRef(CurrentVtEngine());
  CVtQuarantiner* const quarantiner = held.get();
  ASSERT_NE(quarantiner, nullptr);
  for (const bool othersFolder : {false, true}) {
    auto install = [&] {
      Clean(u"C:\\Data");
      if (othersFolder) fs::permissions(HostC("Data"), fs::perms::all);
      Write(Host(path), content);
    };
    auto quarantine = [&] { QuarantineHeldFile(quarantiner, path, base); };
    auto restartAll = [&] {
      StartAgain();
      wfs::RunPendingRenames();
      StartAgain();
    };
    install();
    const int steps = RunChild(kCountOnly, quarantine);
    ASSERT_GT(steps, 0);
    restartAll();
    EXPECT_FALSE(fs::exists(Host(path)));
    EXPECT_EQ(ItemsHolding(content, path), 1);

    for (int k = 1; k <= steps; ++k) {
      SCOPED_TRACE(std::string(othersFolder ? "staged" : "direct") + ", killed at step " + std::to_string(k) +
                   " of " + std::to_string(steps));
      install();
      ASSERT_EQ(RunChild(k, quarantine), -1);
      restartAll();
      const bool inPlace = fs::exists(Host(path));
      if (inPlace) {
        EXPECT_EQ(Read(Host(path)), content);
      }
      EXPECT_EQ(ItemsHolding(content, path), inPlace ? 0 : 1);
      EXPECT_FALSE(fs::exists(HostC("Data/" + base + ".aqz")));
      EXPECT_FALSE(fs::exists(HostC("Prog/Quarantine/RebootMoveFile.dat")));
      EXPECT_TRUE(wfs::PendingRenames().empty());
      ExpectNothingStaged();
      if (HasFailure()) break;
    }
  }
}

// A quarantine of a file in a folder only root may change (the engine takes the file
// by its own path), journaled as a treatment is, killed at every step: after the next
// start the file is gone and its item whole, or the file whole and no item, and the
// handed-on log says which.
TEST_F(QuarantineKillTest, DirectQuarantineKilledAtAnyStepLeavesTheFileAtOnePlaceAndLogsIt) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a threaded process into a forked child";
#endif
  const std::string content(90000, 'd');
  const CString path = u"C:\\Data\\d\\q.exe";
  const VtQuarantinerRef held = CreateVtQuarantinerRef(CurrentVtEngine());
  CVtQuarantiner* const quarantiner = held.get();
  ASSERT_NE(quarantiner, nullptr);
  auto install = [&] {
    Clean(u"C:\\Data\\d");
    Write(Host(path), content);
  };
  auto quarantine = [&] {
    TreatmentRecord rec;
    rec.action = rec.result = TREAT_QUARANTINE;
    rec.malwareName = u"EICAR-Test-File";
    rec.path = path;
    QuarantineInfoRecord item = rec.ToQuarantineInfo();
    item.aqiPath = SysUtil::GetQuarantineDir(true) + u"2024-01-02_030405_0001.aqi";
    item.aqzPath = SysUtil::GetQuarantineDir(true) + u"2024-01-02_030405_0001.aqz";
    const CString entry = TreatmentJournal::Begin(rec, item.aqiPath);
    const int r = PinnedQuarantine::Quarantine(quarantiner, item, nullptr);
    TreatmentJournal::End(entry, r == 0 ? TREAT_QUARANTINE : TREAT_LOG_ONLY);
  };
  // The begin frame, and the outcome before and after it is written.
  constexpr int kJournalSteps = 3;
  install();
  std::set<std::string> before = SavedLogs();
  const int steps = RunChild(kCountOnly, quarantine, kJournalSteps);
  ASSERT_GT(steps, kJournalSteps + 1);
  StartAgain();
  EXPECT_FALSE(fs::exists(Host(path)));
  EXPECT_EQ(ItemsHolding(content, path), 1);
  EXPECT_EQ(HandedOn(path, TREAT_QUARANTINE, before), 1);

  for (int k = 1; k <= steps; ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k) + " of " + std::to_string(steps));
    install();
    ASSERT_EQ(RunChild(k, quarantine, kJournalSteps), -1);
    before = SavedLogs();
    StartAgain();
    const bool inPlace = fs::exists(Host(path));
    if (inPlace) {
      EXPECT_EQ(Read(Host(path)), content);
    }
    EXPECT_EQ(ItemsHolding(content, path), inPlace ? 0 : 1);
    EXPECT_EQ(HandedOn(path, inPlace ? TREAT_LOG_ONLY : TREAT_QUARANTINE, before), 1);
    ExpectNothingStaged();
    if (HasFailure()) break;
  }
}

// The start finds a complete item under the name a waiting file was to take: the file
// is taken as done only when that item holds its bytes; an item of another file, also
// one of the same path, stays as it is and the file goes back to its place.
TEST_F(QuarantineKillTest, BootMoveOntoAnotherItemsNameKeepsTheFile) {
  const std::string content(5000, 'w');
  const CString path = u"C:\\Data\\busy.exe";
  const std::string base = "2024-01-02_030405_0001";
  const CString q = SysUtil::GetQuarantineDir(true);
  const VtQuarantinerRef held = CreateVtQuarantinerRef(CurrentVtEngine());
  CVtQuarantiner* const quarantiner = held.get();
  ASSERT_NE(quarantiner, nullptr);
  struct Case {
    const char* what;
    const char16_t* itemPath;  // the path the standing item's record names
    std::string itemContent;
  } cases[] = {
      {"another file's item", u"C:\\Data\\other.exe", "another file"},
      {"an earlier item of the same path", path.c_str(), "the path's earlier content"},
      {"this file's item, made by a start cut short", path.c_str(), content},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clean(u"C:\\Data");
    Write(Host(path), content);
    ASSERT_NO_FATAL_FAILURE(QuarantineHeldFile(quarantiner, path, base));
    wfs::RunPendingRenames();
    ASSERT_TRUE(fs::exists(HostC("Data/" + base + ".aqz")));
    QuarantineInfoRecord other;
    other.action = TREAT_QUARANTINE;
    other.malwareName = u"EICAR-Test-File";
    other.path = c.itemPath;
    other.aqiPath = q + text::FromUtf8(base) + u".aqi";
    other.aqzPath = q + text::FromUtf8(base) + u".aqz";
    Write(Host(other.aqzPath), c.itemContent);
    ASSERT_TRUE(ScrambleFile(other.aqzPath));
    ASSERT_TRUE(other.Write());

    BootFunc();
    const bool same = c.itemContent == content;
    EXPECT_EQ(ItemsHolding(c.itemContent, c.itemPath), 1);
    if (same) {
      EXPECT_FALSE(fs::exists(Host(path)));
    } else {
      EXPECT_TRUE(Read(Host(path)) == content) << "the listed file is not back whole";
    }
    EXPECT_FALSE(fs::exists(HostC("Data/" + base + ".aqz")));
    EXPECT_FALSE(fs::exists(HostC("Prog/Quarantine/RebootMoveFile.dat")));
    ExpectNothingStaged();
  }
}

// A staged file that can neither enter quarantine at the start nor go back (its name
// was taken again) stays staged and is logged, start after start, until one of the two
// works: then it is the item, or back at its place.
TEST_F(QuarantineKillTest, StagedFileIsKeptUntilItIsAnItemOrBackInPlace) {
  const std::string content(5000, 's');
  const CString path = u"C:\\Data\\busy.exe";
  const std::string base = "2024-01-02_030405_0001";
  const VtQuarantinerRef held = CreateVtQuarantinerRef(CurrentVtEngine());
  CVtQuarantiner* const quarantiner = held.get();
  ASSERT_NE(quarantiner, nullptr);
  for (const bool freePlace : {false, true}) {
    SCOPED_TRACE(freePlace ? "the place comes free" : "quarantine works again");
    Clean(u"C:\\Data");
    fs::permissions(HostC("Data"), fs::perms::all);
    Write(Host(path), content);
    ASSERT_NO_FATAL_FAILURE(QuarantineHeldFile(quarantiner, path, base));
    wfs::RunPendingRenames();
    const std::string staged = HostC("Prog/QuarStage/" + base + ".aqz");
    ASSERT_TRUE(fs::exists(staged));
    // The copy into quarantine cannot be made, and the name is taken again.
    const CString aqz = SysUtil::GetQuarantineDir(true) + text::FromUtf8(base) + u".aqz";
    wfs::InjectInUse(aqz, true);
    Write(Host(path), "a new file");
    for (int start = 0; start < 2; ++start) {
      BootFunc();
      EXPECT_EQ(Read(staged), content);
      EXPECT_TRUE(fs::exists(HostC("Prog/Quarantine/RebootMoveFile.dat")));
      EXPECT_TRUE(fs::exists(HostC("Prog/Quarantine/" + base + ".aqi~")));
      EXPECT_TRUE(Logged("  Error!! : Boot move kept : C:\\Prog\\QuarStage\\" + base + ".aqz "));
      EXPECT_EQ(Read(Host(path)), "a new file");
    }
    if (freePlace)
      fs::remove(Host(path));
    else
      wfs::InjectInUse(aqz, false);
    BootFunc();
    wfs::InjectInUse(aqz, false);
    if (freePlace) {
      EXPECT_EQ(Read(Host(path)), content);
      EXPECT_EQ(ItemsHolding(content, path), 0);
    } else {
      EXPECT_EQ(Read(Host(path)), "a new file");
      EXPECT_EQ(ItemsHolding(content, path), 1);
    }
    EXPECT_FALSE(fs::exists(HostC("Prog/Quarantine/RebootMoveFile.dat")));
    ExpectNothingStaged();
  }
}

// A quarantine staged from a folder other accounts may change, on the program folder's
// drive (a second name of the file) and on another file system (a copy), killed at
// every step: the next start leaves the file whole at its place or whole in
// quarantine, never both and never neither, and nothing staged.
TEST_F(QuarantineKillTest, StagedQuarantineKilledAtAnyStepKeepsTheFileWhole) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a threaded process into a forked child";
#endif
  MountOtherDrive();
  const std::string content(100000, 'q');
  const VtQuarantinerRef held = CreateVtQuarantinerRef(CurrentVtEngine());
  CVtQuarantiner* const quarantiner = held.get();
  ASSERT_NE(quarantiner, nullptr);
  for (const char16_t* folder : {u"C:\\Data\\open", u"D:\\Data\\open"}) {
    const CString path = CString(folder) + u"\\q.exe";
    auto install = [&] {
      Clean(folder);
      fs::permissions(Host(folder), fs::perms::all);
      Write(Host(path), content);
    };
    auto quarantine = [&] {
      QuarantineInfoRecord item;
      item.action = TREAT_QUARANTINE;
      item.malwareName = u"EICAR-Test-File";
      item.path = path;
      item.aqiPath = SysUtil::GetQuarantineDir(true) + u"2024-01-02_030405_0001.aqi";
      item.aqzPath = SysUtil::GetQuarantineDir(true) + u"2024-01-02_030405_0001.aqz";
      PinnedQuarantine::Quarantine(quarantiner, item, nullptr);
    };
    install();
    const int steps = RunChild(kCountOnly, quarantine);
    ASSERT_GT(steps, 3);
    EXPECT_FALSE(fs::exists(Host(path)));
    EXPECT_EQ(ItemsHolding(content, path), 1);

    for (int k = 1; k <= steps; ++k) {
      SCOPED_TRACE(text::ToUtf8(path) + ", killed at step " + std::to_string(k) + " of " + std::to_string(steps));
      install();
      ASSERT_EQ(RunChild(k, quarantine), -1);
      StartAgain();
      const bool inPlace = fs::exists(Host(path));
      if (inPlace) {
        EXPECT_EQ(Read(Host(path)), content);
      }
      EXPECT_EQ(ItemsHolding(content, path), inPlace ? 0 : 1);
      ExpectNothingStaged();
      if (HasFailure()) break;
    }
  }
}

// A copy staged for a quarantine that never went through, also one cut short half
// way, goes at the next start: the file it was made from never left its place.
TEST_F(QuarantineKillTest, UnfinishedStagedCopyGoesAndTheFileStays) {
  Clean(u"C:\\Data");
  Write(HostC("Data/f.exe"), "the whole file");
  Write(HostC("Prog/QuarStage/2024-01-02_030405_0001.src"), "the who");
  QuarantineInfoRecord item;
  item.action = TREAT_QUARANTINE;
  item.malwareName = u"EICAR-Test-File";
  item.path = u"C:\\Data\\f.exe";
  item.aqiPath = SysUtil::GetQuarantineDir(true) + u"2024-01-02_030405_0001.aqi";
  item.aqzPath = SysUtil::GetQuarantineDir(true) + u"2024-01-02_030405_0001.aqz";
  CArchive ar;
  ASSERT_TRUE(item.Serialize(ar));
  ASSERT_TRUE(ar.StoreToFile(PinnedQuarantine::StagingDir(true) + u"2024-01-02_030405_0001.src.rec"));
  BootFunc();
  EXPECT_EQ(Read(HostC("Data/f.exe")), "the whole file");
  EXPECT_EQ(ItemsHolding("the who", item.path) + ItemsHolding("the whole file", item.path), 0);
  ExpectNothingStaged();
}

// Content entered at the start from a staged file readable by all is root's alone.
TEST_F(QuarantineKillTest, ContentEnteredAtTheStartIsRootsAlone) {
  Write(HostC("Prog/QuarStage/2024-01-02_030405_0001.src"), "staged content");
  ::chmod(HostC("Prog/QuarStage/2024-01-02_030405_0001.src").c_str(), 0644);
  const CString aqz = SysUtil::GetQuarantineDir(true) + u"2024-01-02_030405_0001.aqz";
  ASSERT_TRUE(PinnedQuarantine::EnterQuarantine(PinnedQuarantine::StagingDir(true) + u"2024-01-02_030405_0001.src", aqz));
  struct stat st {};
  ASSERT_EQ(::stat(wfs::ToHost(aqz).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The machine root on a volume that loses power right after the answer of a restore,
// a quarantine (of a root folder's file, and one staged from a folder open to others)
// and an in-use quarantine: once the machine is back, the restored file is whole at
// its place, the item unscrambles to the file, and the waiting move is still queued
// and claimed (the machine's restart then makes it the item).
TEST_F(QuarantineKillTest, PowerCutRightAfterTheAnswerLosesNothing) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a threaded process into a forked child";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a volume";
  enum Kind { kRestore, kQuarantine, kQuarantineStaged, kInUse };
  const std::string content(200000, 'p');
  const CString path = u"C:\\Data\\f\\cut.exe";
  const std::string base = "2024-01-02_030405_0001";
  const VtQuarantinerRef held = CreateVtQuarantinerRef(CurrentVtEngine());
  CVtQuarantiner* const quarantiner = held.get();
  ASSERT_NE(quarantiner, nullptr);
  const std::string ownRoot = root_;
  for (const Kind kind : {kRestore, kQuarantine, kQuarantineStaged, kInUse}) {
    SCOPED_TRACE("case " + std::to_string(kind));
    PowerCutVolume volume;
    if (!volume.Mounted()) GTEST_SKIP() << volume.Why();
    // The machine root on the volume; the engine already loaded stays as it is.
    auto useRoot = [&](const std::string& r) {
      reg::ResetForTests();
      root_ = r;
      ::setenv("TOV_MACHINE_ROOT", r.c_str(), 1);
    };
    useRoot(volume.At());
    for (const char* d : {"Prog/Quarantine", "Prog/QuarStage", "Prog/Log", "Data/f"}) fs::create_directories(HostC(d));
    if (kind == kQuarantineStaged) fs::permissions(HostC("Data/f"), fs::perms::all);
    Write(Host(path), content);
    QuarantineInfoRecord item;
    item.action = TREAT_QUARANTINE;
    item.malwareName = u"EICAR-Test-File";
    item.path = path;
    item.aqiPath = SysUtil::GetQuarantineDir(true) + text::FromUtf8(base) + u".aqi";
    item.aqzPath = SysUtil::GetQuarantineDir(true) + text::FromUtf8(base) + u".aqz";
    const pid_t child = testsupport::QuietFork();
    if (child == 0) {
      bool ok = true;
      if (kind == kRestore) ok = PinnedQuarantine::Quarantine(quarantiner, item, nullptr) == 0;
      volume.SyncAll();  // what stands before the step is on disk
      if (kind == kRestore) {
        ok = ok && PinnedQuarantine::Restore(quarantiner, item);
      } else if (kind == kInUse) {
        wfs::File holder;
        ok = holder.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting, 0) &&
             PinnedQuarantine::Quarantine(quarantiner, item, nullptr) == 1;
      } else {
        ok = PinnedQuarantine::Quarantine(quarantiner, item, nullptr) == 0;
      }
      // Cut right after the answer.
      ::_exit(!ok ? 1 : volume.Cut() ? 0 : 2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    reg::ResetForTests();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
      useRoot(ownRoot);
      GTEST_SKIP() << "the volume cannot be shut down as by a power cut";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(volume.Remount());

    if (kind == kRestore) {
      EXPECT_TRUE(Read(Host(path)) == content) << "the restored file is not whole";
    } else if (kind == kInUse) {
      const auto queue = wfs::PendingRenames();
      ASSERT_EQ(queue.size(), 1u);
      EXPECT_TRUE(text::EqualsNoCase(queue[0].from, path));
      EXPECT_TRUE(fs::exists(HostC("Prog/Quarantine/RebootMoveFile.dat")));
      EXPECT_TRUE(fs::exists(HostC("Prog/Quarantine/" + base + ".aqi~")));
      wfs::RunPendingRenames();
      BootFunc();
      EXPECT_FALSE(fs::exists(Host(path)));
      EXPECT_EQ(ItemsHolding(content, path), 1);
    } else {
      EXPECT_FALSE(fs::exists(Host(path)));
      EXPECT_EQ(ItemsHolding(content, path), 1);
    }
    useRoot(ownRoot);
    if (HasFailure()) break;
  }
}

}  // namespace
