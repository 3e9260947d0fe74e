// Quarantine and restore end to end with the real TovService ("DEBUG_NORT") and the
// agent's program on the on-demand scan pipe, run as the unprivileged account 65534:
// a peer cannot make the service take, read or write a file it may not touch, while
// the agent's own roads still work; and a quarantine that waits for the machine's
// restart survives the service's restart.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "FltSim.h"
#include "HostRig.h"
#include "support/PipePeer.h"
#include "SigFile.h"
#include "UpdateServiceStandIn.h"
#include "common/Md5.h"
#include "common/RegSettings.h"
#include "platform/archive/Archive.h"
#include "platform/console/ConsoleCtrl.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/PendingRename.h"
#include "protection/QuarantineInfoRecord.h"
#include "protection/TreatmentLog.h"

namespace {

namespace fs = std::filesystem;
using hostrig::HostRig;
using hostrig::kProg;
using testsupport::PipePeer;

constexpr uid_t kNobody = 65534;
const char* const kMalware = "EICAR-Test-File";

struct FileState {
  ino_t ino = 0;
  mode_t mode = 0;
  uid_t uid = 0;
  std::string content;
  bool operator==(const FileState&) const = default;
};

class QuarantinePeerE2E : public HostRig {
 protected:
  void SetUp() override {
    HostRig::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another account";
    ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectCategory", 0xFFFFFFFF));
    Place(TOV_BINARY_DIR "/tools/TovAgent/TovAgent.exe", "TovAgent.exe");
    // The unprivileged peer needs a way to the program folder and the pipes.
    for (std::string d = root_; d.size() > 1 && d != "/tmp"; d = d.substr(0, d.find_last_of('/'))) {
      struct stat st {};
      if (::stat(d.c_str(), &st) == 0) ::chmod(d.c_str(), st.st_mode | 0011);
    }
    fs::create_directories(HostC("Users/nobody"));
    ASSERT_EQ(::chown(HostC("Users/nobody").c_str(), kNobody, kNobody), 0);
    MakeDir("RootOnly", 0700);
    Put("RootOnly/x.com", Eicar() + " ROOT", 0600);
    ASSERT_TRUE(standIn_.Start());
  }
  void TearDown() override {
    if (service_.IsOpen()) StopConsoleService(true);
    if (ServiceExists(u"TovVtFlt")) {
      StopService();
      RemoveService(u"TovVtFlt");
    }
    standIn_.Stop();
    HostRig::TearDown();
  }

  static std::string Eicar() { return tovscan::EicarTestString(); }
  // The account the peers run as is the console user's: its agent answers for the machine.
  static void AgentIsTheConsoleUsers() { ASSERT_TRUE(machine::SetSetting("console.user", "nobody")); }
  void MakeDir(const std::string& rel, mode_t mode, uid_t owner = 0) {
    fs::create_directories(HostC(rel));
    ASSERT_EQ(::chmod(HostC(rel).c_str(), mode), 0);
    ASSERT_EQ(::chown(HostC(rel).c_str(), owner, owner), 0);
  }
  void Put(const std::string& rel, const std::string& content, mode_t mode, uid_t owner = 0) {
    std::ofstream(HostC(rel), std::ios::binary) << content;
    ASSERT_EQ(::chmod(HostC(rel).c_str(), mode), 0);
    ASSERT_EQ(::chown(HostC(rel).c_str(), owner, owner), 0);
  }
  // A link the peer made.
  void PeerLink(const std::string& rel, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), HostC(rel).c_str()), 0);
    ASSERT_EQ(::lchown(HostC(rel).c_str(), kNobody, kNobody), 0);
  }
  FileState State(const std::string& rel) {
    FileState s;
    struct stat st {};
    if (::lstat(HostC(rel).c_str(), &st) != 0) return s;
    s.ino = st.st_ino;
    s.mode = st.st_mode & 07777;
    s.uid = st.st_uid;
    std::ifstream in(HostC(rel), std::ios::binary);
    s.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return s;
  }
  std::vector<std::string> Items(const std::string& ext) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(HostProg("Quarantine")))
      if (e.path().extension() == ext) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The original bytes of an item's content.
  std::string Unscrambled(const std::string& aqz) {
    const std::string copy = HostC("unscrambled.bin");
    fs::copy_file(HostProg("Quarantine/" + aqz), copy, fs::copy_options::overwrite_existing);
    EXPECT_TRUE(ScrambleFile(u"C:\\unscrambled.bin"));
    std::ifstream in(copy, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  bool StartConsoleService() {
    const char* ready = "** Initialize OndemandScanServer OK ";
    const int before = LogCount(ready);
    return StartConsole(u"/debug_nort", service_) && WaitForLogCount(ready, before + 1);
  }
  // Ctrl+C, the console's clean stop, or the kill of the process.
  void StopConsoleService(bool clean) {
    if (clean) con::GenerateConsoleCtrlEvent(con::CTRL_C_EVENT, service_.Id());
    else service_.Terminate(9);
    EXPECT_EQ(service_.Wait(60000), win::WAIT_OBJECT_0);
    service_ = proc::Process();
  }

  // Runs TovAgent.exe of the program folder with the arguments, as the account
  // (root when uid is 0); its output.
  std::string Agent(const std::string& args, uid_t uid = kNobody) {
    const std::string agent = "'" + HostProg("TovAgent.exe") + "' " + args;
    const std::string cmd = uid == 0 ? agent
                                     : std::string(TOV_BINARY_DIR) + "/tests/helpers/run_as/run_as " +
                                           std::to_string(uid) + " " + std::to_string(uid) + " " + agent;
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  std::string HandBack(const std::string& winPath, int repeat = 1) {
    return Agent("--handback '" + winPath + "' --name " + kMalware + " --answer 2 --repeat " + std::to_string(repeat));
  }
  std::string Restore(const std::string& aqi, uid_t uid = kNobody) {
    return Agent("--restore '" + text::ToUtf8(kProg) + "Quarantine\\" + aqi + "'", uid);
  }
  static int Count(const std::string& out, const std::string& what) {
    int n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  }

  proc::Process service_;
  tovupdatesim::UpdateServiceStandIn standIn_;
};

// A hand-back through a link the peer made to a root-only folder or file takes nothing.
TEST_F(QuarantinePeerE2E, HandBackThroughThePeersLinkTakesNothing) {
  PeerLink("Users/nobody/dir", HostC("RootOnly"));
  PeerLink("Users/nobody/file.com", HostC("RootOnly/x.com"));
  const FileState before = State("RootOnly/x.com");
  ASSERT_TRUE(StartConsoleService());
  for (const char* path : {"C:\\Users\\nobody\\dir\\x.com", "C:\\Users\\nobody\\file.com"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(HandBack(path), "result -1 for 1 restart=0\n");
    EXPECT_EQ(State("RootOnly/x.com"), before);
    EXPECT_TRUE(Items(".aqz").empty());
    EXPECT_TRUE(Items(".aqi").empty());
  }
}

// The peer swaps its folder between a real one holding its own detection and a link
// to the root-only folder, all through 200 hand-backs and their quarantines: what is
// taken is only ever the peer's own file.
TEST_F(QuarantinePeerE2E, FolderSwappedDuringTreatmentNeverReachesTheRootOnlyFile) {
  const std::string user = HostC("Users/nobody");
  MakeDir("Users/nobody/sub", 0755, kNobody);
  PeerLink("Users/nobody/alt", HostC("RootOnly"));
  const std::string mine = Eicar() + " USER";
  const FileState before = State("RootOnly/x.com");
  const int realDir = ::open((user + "/sub").c_str(), O_RDONLY | O_DIRECTORY);
  const int userDir = ::open(user.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(realDir, 0);
  ASSERT_GE(userDir, 0);
  auto refill = [&] {
    const int f = ::openat(realDir, "x.com", O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (f < 0) return;
    (void)!::write(f, mine.data(), mine.size());
    (void)!::fchown(f, kNobody, kNobody);
    ::close(f);
  };
  refill();
  ASSERT_TRUE(StartConsoleService());

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      ::renameat2(userDir, "sub", userDir, "alt", RENAME_EXCHANGE);
      refill();
    }
  });
  const std::string out = HandBack("C:\\Users\\nobody\\sub\\x.com", 200);
  stop = true;
  swapper.join();
  ::close(realDir);
  ::close(userDir);

  EXPECT_EQ(Count(out, "result 0 for ") + Count(out, "result -1 for "), 200) << out;
  EXPECT_EQ(State("RootOnly/x.com"), before);
  for (const std::string& aqi : Items(".aqi")) {
    QuarantineInfoRecord rec;
    ASSERT_TRUE(rec.Read(kProg + u"Quarantine\\" + text::FromUtf8(aqi)));
    EXPECT_EQ(rec.path, u"C:\\Users\\nobody\\sub\\x.com");
    EXPECT_EQ(Unscrambled(text::ToUtf8(rec.aqzPath.substr(rec.aqzPath.find_last_of(u'\\') + 1))), mine);
  }
}

// The MD5s of the treatment logs handed on, from the one numbered `from` on.
std::vector<std::string> HandedOnMd5s(tovupdatesim::UpdateServiceStandIn& standIn, size_t from) {
  std::vector<std::string> out;
  const std::vector<CString> logs = standIn.Logs();
  for (size_t i = from; i < logs.size(); ++i) {
    TreatmentLog log;
    if (!log.Load(logs[i])) continue;
    for (const TreatmentRecord& r : log.Records()) out.push_back(text::ToUtf8(r.md5));
  }
  return out;
}

std::string Md5Of(const std::string& content) {
  CString hex;
  BufferMd5Hex(content.data(), content.size(), hex);
  return text::ToUtf8(hex);
}

// Treatments by path as the unprivileged peer, each run many times while the peer
// swaps its folder for a link to a root-only folder, or grows its detected file: the
// tracking-cookie delete of its scans, the MD5 of its hand-backs in the logs every
// account reads, and the staging copy of their quarantines. Nothing of root's is ever
// deleted, hashed or copied, and the peer's own file is still treated.
TEST_F(QuarantinePeerE2E, TreatmentsByPathNeverReachPastThePeersOwnFile) {
  const std::string cookiePattern = "TRACKER-COOKIE-7F3A";
  auto sigs = tovscan::StandardSignatures();
  tovscan::Signature cookie;
  cookie.category = 6;
  cookie.name = "T.COOKIE.Tracker";
  cookie.pattern = cookiePattern;
  sigs.push_back(cookie);
  std::ofstream(HostProg("BD/Sig0/TovScan.sig"), std::ios::binary) << tovscan::FormatSigFile(sigs);
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigAutoRemoveCookie", 1));
  ASSERT_EQ(::chmod(HostProg("").c_str(), 01777), 0);  // the agent writes its scan parameters there
  Put("RootOnly/c.txt", cookiePattern + " ROOT", 0600);
  const FileState rootDetection = State("RootOnly/x.com");
  const FileState rootCookie = State("RootOnly/c.txt");
  const std::string user = HostC("Users/nobody");
  const std::string mine = Eicar() + " USER";
  const std::string myCookie = cookiePattern + " USER";
  const std::string growth(4096, 'g');

  enum Kind { kCookieScan, kHandBackSwapped, kHandBackGrowing };
  const struct {
    const char* name;
    Kind kind;
    const char* file;
    int runs;
  } rows[] = {
      {"cookie delete, folder swapped", kCookieScan, "c.txt", 12},
      {"MD5 and staging copy, folder swapped", kHandBackSwapped, "x.com", 100},
      {"staging copy of a growing file", kHandBackGrowing, "x.com", 100},
  };
  ASSERT_TRUE(StartConsoleService());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Either name may hold the real folder after the last row's swaps.
    fs::remove_all(user + "/sub");
    fs::remove_all(user + "/alt");
    MakeDir("Users/nobody/sub", 0755, kNobody);
    PeerLink("Users/nobody/alt", HostC("RootOnly"));
    const std::string content = row.kind == kCookieScan ? myCookie : mine;
    const int userDir = ::open(user.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(userDir, 0);
    // The peer's own file, made again in its own folder whenever it was taken.
    auto refill = [&] {
      const int sub = ::openat(userDir, "sub", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (sub < 0) return;
      const int f = ::openat(sub, row.file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
      if (f >= 0) {
        (void)!::write(f, content.data(), content.size());
        (void)!::fchown(f, kNobody, kNobody);
        ::close(f);
      }
      ::close(sub);
    };
    refill();
    const size_t logsBefore = standIn_.Logs().size();
    const int deletesBefore = LogCount("    Tracking Cookie Auto Delete!! : C:\\Users\\nobody\\sub\\c.txt ");

    std::atomic<bool> stop{false};
    std::thread peer([&] {
      while (!stop) {
        if (row.kind == kHandBackGrowing) {
          const int f = ::open((user + "/sub/" + row.file).c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW);
          if (f >= 0) {
            (void)!::write(f, growth.data(), growth.size());
            (void)!::ftruncate(f, static_cast<off_t>(content.size()));
            ::close(f);
          }
        } else {
          ::renameat2(userDir, "sub", userDir, "alt", RENAME_EXCHANGE);
        }
        refill();
      }
    });
    std::string out;
    if (row.kind == kCookieScan) {
      for (int i = 0; i < row.runs; ++i) out += Agent("--scan 'C:\\Users\\nobody\\sub' --answer 1 --seconds 60");
    } else {
      out = HandBack("C:\\Users\\nobody\\sub\\x.com", row.runs);
    }
    stop = true;
    peer.join();
    ::close(userDir);

    EXPECT_EQ(State("RootOnly/x.com"), rootDetection);
    EXPECT_EQ(State("RootOnly/c.txt"), rootCookie);
    if (row.kind == kCookieScan) {
      // Some of the scans found the peer's own cookie and deleted it.
      EXPECT_GT(LogCount("    Tracking Cookie Auto Delete!! : C:\\Users\\nobody\\sub\\c.txt "), deletesBefore) << out;
      continue;
    }
    EXPECT_EQ(Count(out, "result 0 for ") + Count(out, "result -1 for "), row.runs) << out;
    EXPECT_GT(Count(out, "result 0 for "), 0) << out;
    ASSERT_TRUE(standIn_.WaitLogs(logsBefore + 1, 60000));
    std::vector<std::string> md5s = HandedOnMd5s(standIn_, logsBefore);
    // The MD5s are of the peer's file (as the peer left it at that moment), never root's.
    for (const std::string& m : md5s) EXPECT_NE(m, Md5Of(rootDetection.content));
    if (row.kind == kHandBackSwapped) {
      EXPECT_NE(std::find(md5s.begin(), md5s.end(), Md5Of(mine)), md5s.end());
    } else {
      EXPECT_TRUE(std::any_of(md5s.begin(), md5s.end(), [](const std::string& m) { return !m.empty(); }));
    }
    // What was taken is the peer's file as far as it was scanned: its own bytes, never
    // root's, never more than it held.
    for (const std::string& aqz : Items(".aqz")) {
      const std::string taken = Unscrambled(aqz);
      EXPECT_EQ(taken.substr(0, mine.size()), mine);
      EXPECT_LE(taken.size(), mine.size() + growth.size());
      EXPECT_EQ(taken.find_first_not_of('g', mine.size()), std::string::npos);
    }
    for (const auto& e : fs::directory_iterator(HostProg("Quarantine"))) fs::remove(e.path());
  }
}

// The driver names a program in a folder its account may change: as each of 100
// ransomware notices is handled, the peer swaps that folder for a link to a root-only
// folder holding a program of the same name. The incident's MD5 and the quarantined
// copy are only ever of the peer's own program, never of root's, and the peer's
// program is still quarantined.
TEST_F(QuarantinePeerE2E, RansomwareNoticesNeverReachPastThePeersOwnProgram) {
  constexpr int kNotices = 100;
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x1));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectRansomware", 1));
  ASSERT_TRUE(RegisterFilterDriver());
  const std::string mine = "the peer's own program";
  Put("RootOnly/Crypt.exe", "root's program, root's alone", 0600);
  const FileState rootProgram = State("RootOnly/Crypt.exe");
  const std::string user = HostC("Users/nobody");
  MakeDir("Users/nobody/sub", 0755, kNobody);
  Put("Users/nobody/sub/Crypt.exe", mine, 0755, kNobody);
  PeerLink("Users/nobody/alt", HostC("RootOnly"));
  // The suspect runs as the peer; the notices stop it.
  PipePeer suspect;
  ASSERT_TRUE(suspect.StartProgram(TOV_BINARY_DIR "/tests/helpers/proc_helper/proc_helper", {"sleep"}, "65534"));
  auto control = [](const std::string& req) {
    std::vector<uint8_t> answer;
    return vtfltsim::ControlRequest(req, answer) ? std::string(answer.begin(), answer.end()) : std::string();
  };
  ASSERT_TRUE(RegisterService());
  ASSERT_TRUE(StartRegisteredService());
  ASSERT_TRUE(WaitServiceState(svc::SERVICE_RUNNING));
  ASSERT_TRUE(WaitFor([&] { return control("controls").find("222030") != std::string::npos; }));  // watching

  const int userDir = ::open(user.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(userDir, 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) ::renameat2(userDir, "sub", userDir, "alt", RENAME_EXCHANGE);
  });
  const std::string notice =
      "ransom " + std::to_string(suspect.Pid()) + " 30000\tC:\\Users\\nobody\\sub\\Crypt.exe\ta.doc;b.xls";
  int answered = 0;
  for (int i = 0; i < kNotices; ++i) answered += control(notice).rfind("verdict 1 ", 0) == 0;
  const char* const done[] = {"COnAccessMgr::RansomLogUpdateThreadProc() - Quarantine(path=",
                              "COnAccessMgr::RansomLogUpdateThreadProc() - Quarantine NG("};
  const bool handled = WaitFor([&] { return LogCount(done[0], true) + LogCount(done[1], true) >= kNotices; });
  stop = true;
  swapper.join();
  ::close(userDir);
  EXPECT_EQ(answered, kNotices);
  ASSERT_TRUE(handled);

  EXPECT_EQ(State("RootOnly/Crypt.exe"), rootProgram);
  // Each incident's record: handed on, or kept for a later hand-over when the burst
  // found the update service busy.
  std::vector<std::string> md5s;
  for (const auto& e : fs::directory_iterator(HostProg("Log"))) {
    TreatmentLog log;
    const std::string name = e.path().filename().string();
    if (e.path().extension() != ".log" || name == "LastTreat.log") continue;
    ASSERT_TRUE(log.Load(kProg + u"Log\\" + text::FromUtf8(name))) << name;
    for (const TreatmentRecord& r : log.Records()) md5s.push_back(text::ToUtf8(r.md5));
  }
  EXPECT_EQ(md5s.size(), static_cast<size_t>(kNotices));
  for (const std::string& m : md5s) EXPECT_NE(m, Md5Of(rootProgram.content));
  EXPECT_NE(std::find(md5s.begin(), md5s.end(), Md5Of(mine)), md5s.end());
  const auto aqz = Items(".aqz");
  EXPECT_FALSE(aqz.empty());
  for (const std::string& item : aqz) EXPECT_EQ(Unscrambled(item), mine) << item;
  // The copies made on the way are gone: the quarantine folder holds items only.
  for (const auto& e : fs::directory_iterator(HostProg("Quarantine")))
    EXPECT_TRUE(e.path().extension() == ".aqz" || e.path().extension() == ".aqi") << e.path();
  // The program itself stays where it is, in whichever name now holds the real folder.
  const std::string real = fs::is_symlink(user + "/sub") ? "Users/nobody/alt" : "Users/nobody/sub";
  EXPECT_EQ(State(real + "/Crypt.exe").content, mine);
}

// A restore never writes through the peer's link, at the folder or at the file's own
// name; once the place is free it makes the file anew, owned as it was.
TEST_F(QuarantinePeerE2E, RestoreRefusesLinkedPlacesAndGivesBackTheOwner) {
  AgentIsTheConsoleUsers();
  MakeDir("Users/nobody/d", 0755, kNobody);
  Put("Users/nobody/d/x.com", Eicar() + " USER", 0640, kNobody);
  MakeDir("RootEmpty", 0700);
  const FileState rootFile = State("RootOnly/x.com");
  ASSERT_TRUE(StartConsoleService());
  ASSERT_EQ(HandBack("C:\\Users\\nobody\\d\\x.com"), "result 0 for 1 restart=0\n");
  EXPECT_FALSE(fs::exists(HostC("Users/nobody/d/x.com")));
  const auto aqi = Items(".aqi");
  ASSERT_EQ(aqi.size(), 1u);

  fs::rename(HostC("Users/nobody/d"), HostC("Users/nobody/d.old"));
  PeerLink("Users/nobody/d", HostC("RootEmpty"));
  EXPECT_EQ(Restore(aqi[0]), "restore -1 C:\\Users\\nobody\\d\\x.com\n");
  EXPECT_TRUE(fs::is_empty(HostC("RootEmpty")));

  fs::remove(HostC("Users/nobody/d"));
  fs::rename(HostC("Users/nobody/d.old"), HostC("Users/nobody/d"));
  PeerLink("Users/nobody/d/x.com", HostC("RootOnly/x.com"));
  EXPECT_EQ(Restore(aqi[0]), "restore -1 C:\\Users\\nobody\\d\\x.com\n");
  EXPECT_EQ(State("RootOnly/x.com"), rootFile);
  EXPECT_EQ(Items(".aqi"), aqi);  // refused restores keep the item

  fs::remove(HostC("Users/nobody/d/x.com"));
  EXPECT_EQ(Restore(aqi[0]), "restore 0 C:\\Users\\nobody\\d\\x.com\n");
  const FileState back = State("Users/nobody/d/x.com");
  EXPECT_EQ(back.content, Eicar() + " USER");
  EXPECT_EQ(back.uid, kNobody);
  EXPECT_EQ(back.mode, 0640u);
  EXPECT_TRUE(Items(".aqi").empty());
  EXPECT_TRUE(Items(".aqz").empty());
}

// The agent under the unprivileged account scans a root-owned folder: the detection
// there is quarantined, and restored as root's file with its permission bits.
TEST_F(QuarantinePeerE2E, AgentAsUserQuarantinesAndRestoresInARootFolder) {
  AgentIsTheConsoleUsers();
  MakeDir("Sys", 0755);
  Put("Sys/x.com", Eicar(), 0644);
  // The agent writes its scan parameters into the program folder.
  ASSERT_EQ(::chmod(HostProg("").c_str(), 01777), 0);
  ASSERT_TRUE(StartConsoleService());
  const std::string out = Agent("--scan 'C:\\Sys' --answer 2 --seconds 60");
  EXPECT_NE(out.find("result 0 for 1 restart=0"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(HostC("Sys/x.com")));
  const auto aqi = Items(".aqi");
  ASSERT_EQ(aqi.size(), 1u);
  EXPECT_EQ(Restore(aqi[0]), "restore 0 C:\\Sys\\x.com\n");
  const FileState back = State("Sys/x.com");
  EXPECT_EQ(back.content, Eicar());
  EXPECT_EQ(back.uid, 0u);
  EXPECT_EQ(back.mode, 0644u);
}

// Only a peer that answers for the machine excludes and restores: the console user's
// agent or a privileged one. Any account still quarantines; what it quarantines is
// root's alone (also content an earlier build left readable), and the records stay
// readable for the agent, which lists them.
TEST_F(QuarantinePeerE2E, ExcludeAndRestoreOnlyFromAPeerThatAnswersForTheMachine) {
  Put("Users/nobody/e.com", Eicar() + " MINE", 0644, kNobody);
  const std::string exclusions = HostProg("TovUExclude.dat");
  ASSERT_TRUE(StartConsoleService());  // the console user is alice: nobody's agent is not hers
  EXPECT_EQ(Agent("--handback 'C:\\Users\\nobody\\e.com' --name " + std::string(kMalware) + " --answer 4"),
            "result -1 for 1 restart=0\n");
  EXPECT_FALSE(fs::exists(exclusions));
  EXPECT_EQ(LogCount("Error!! : Exclude refused, the client does not answer for the machine ", true), 1);

  EXPECT_EQ(HandBack("C:\\Users\\nobody\\e.com"), "result 0 for 1 restart=0\n");
  const auto aqi = Items(".aqi");
  const auto aqz = Items(".aqz");
  ASSERT_EQ(aqi.size(), 1u);
  ASSERT_EQ(aqz.size(), 1u);
  auto mode = [&](const std::string& name) {
    struct stat st {};
    return ::stat(HostProg("Quarantine/" + name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0777777u;
  };
  auto readableByNobody = [&](const std::string& name) {
    const std::string cmd = std::string(TOV_BINARY_DIR) + "/tests/helpers/run_as/run_as 65534 65534 /bin/cat '" +
                            HostProg("Quarantine/" + name) + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  };
  EXPECT_EQ(mode(aqz[0]), 0600u);
  EXPECT_EQ(mode(aqi[0]), 0644u);
  EXPECT_FALSE(readableByNobody(aqz[0]));
  EXPECT_TRUE(readableByNobody(aqi[0]));

  // Content an earlier build left readable is root's alone after the next start.
  StopConsoleService(true);
  ASSERT_EQ(::chmod(HostProg("Quarantine/" + aqz[0]).c_str(), 0644), 0);
  const int boots = LogCount("** Boot Func end ");
  ASSERT_TRUE(StartConsoleService());
  ASSERT_TRUE(WaitForLogCount("** Boot Func end ", boots + 1));
  EXPECT_EQ(mode(aqz[0]), 0600u);
  EXPECT_EQ(Items(".aqi"), aqi);

  const std::string aqiWin = text::ToUtf8(kProg) + "Quarantine\\" + aqi[0];
  EXPECT_EQ(Restore(aqi[0]), "restore -1 " + aqiWin + "\n");
  EXPECT_EQ(LogCount("Error!! : Restore refused, the client does not answer for the machine ", true), 1);
  EXPECT_EQ(Items(".aqi"), aqi);
  EXPECT_FALSE(fs::exists(HostC("Users/nobody/e.com")));
  // A privileged peer restores and excludes.
  EXPECT_EQ(Restore(aqi[0], 0), "restore 0 C:\\Users\\nobody\\e.com\n");
  EXPECT_EQ(State("Users/nobody/e.com").content, Eicar() + " MINE");
  EXPECT_EQ(Agent("--handback 'C:\\Users\\nobody\\e.com' --name " + std::string(kMalware) + " --answer 4", 0),
            "result 0 for 1 restart=0\n");
  // Written as the batch closes, just after the answer.
  EXPECT_TRUE(WaitFor([&] { return fs::exists(exclusions); }));
}

// The console user's agent excludes and restores; a process that shares the agent's
// connection (forked off it while the other side runs the agent's program) speaks
// for nobody: its Exclude is refused, and so is its login on the real-time pipe.
TEST_F(QuarantinePeerE2E, TheConsoleUsersAgentExcludesAndAProcessSharingItsConnectionDoesNot) {
  AgentIsTheConsoleUsers();
  Put("Users/nobody/e.com", Eicar() + " MINE", 0644, kNobody);
  const std::string exclusions = HostProg("TovUExclude.dat");
  ASSERT_TRUE(StartConsoleService());
  const std::string agent = HostProg("TovAgent.exe");
  {
    PipePeer forked;
    ASSERT_TRUE(forked.Start({"forked", "\\\\.\\pipe\\tov_proc_ondemand_scan", "65534", "exclude",
                              "C:\\Users\\nobody\\e.com", agent, "--schedule", "--seconds", "60"}));
    EXPECT_EQ(forked.ReadLine(), "result -1 for 1");
  }
  EXPECT_FALSE(fs::exists(exclusions));
  {
    PipePeer forked;
    ASSERT_TRUE(forked.Start({"forked", "\\\\.\\pipe\\tov_proc_rt_scan_result", "65534", "login", "nobody", agent,
                              "--schedule", "--seconds", "60"}));
    EXPECT_EQ(forked.ReadLine(), "sent");
    EXPECT_TRUE(WaitForLogCount("Error!! : WTSGetActiveConsoleSessionId() ", 1));
  }
  EXPECT_EQ(LogCount("Connect pipe client (COnAccessMgr) "), 0);

  // The agent itself, as the console user.
  EXPECT_EQ(HandBack("C:\\Users\\nobody\\e.com"), "result 0 for 1 restart=0\n");
  const auto aqi = Items(".aqi");
  ASSERT_EQ(aqi.size(), 1u);
  EXPECT_EQ(Restore(aqi[0]), "restore 0 C:\\Users\\nobody\\e.com\n");
  EXPECT_EQ(Agent("--handback 'C:\\Users\\nobody\\e.com' --name " + std::string(kMalware) + " --answer 4"),
            "result 0 for 1 restart=0\n");
  // Written as the batch closes, just after the answer.
  EXPECT_TRUE(WaitFor([&] { return fs::exists(exclusions); }));
}

// The program folder's one parameter file is taken only by the account that wrote
// it. Root's agent has written its parameters (a scan of its own folder) and has yet
// to ask: the other account asking first, however it spells the name, starts
// nothing, hears nothing of root's and leaves the file as it was for root's own
// start, which then scans root's folder.
TEST_F(QuarantinePeerE2E, AnotherAccountNeverStartsWithTheSharedParameterFile) {
  ASSERT_EQ(::chmod(HostProg("").c_str(), 01777), 0);  // every account's agent writes its parameters there
  ASSERT_TRUE(StartConsoleService());
  CArchive ar;
  ar.WriteLong(1);
  ar.WriteBool(false);  // isFile
  ar.WriteBool(true);   // recursive
  ar.WriteString(u"C:\\RootOnly");
  ar.WriteLong(2);  // detail scan
  ar.WriteLong(0);
  for (int i = 0; i < 4; ++i) ar.WriteString(u"");
  ASSERT_TRUE(ar.StoreToFile(kProg + u"ScanParam.dat"));
  const std::string param = hostrig::kProgRel + "/ScanParam.dat";
  const FileState written = State(param);
  ASSERT_EQ(written.uid, 0u);

  const std::string prog = text::ToUtf8(kProg);
  const struct {
    const char* what;
    std::string path;
  } tries[] = {
      {"its own name", prog + "ScanParam.dat"},
      {"the name in other case", prog + "SCANPARAM.DAT"},
      {"through the folder above", prog + "..\\Vantrel\\ScanParam.dat"},
      {"its own name again", prog + "ScanParam.dat"},
  };
  for (const auto& t : tries) {
    SCOPED_TRACE(t.what);
    EXPECT_EQ(Agent("--start '" + t.path + "' --seconds 60"), "start 16\n");
    EXPECT_EQ(State(param), written);
  }
  EXPECT_EQ(LogCount("** Scan Start (Thread) "), 0);

  const std::string out = Agent("--start '" + prog + "ScanParam.dat' --seconds 60", 0);
  EXPECT_NE(out.find("detection 1 " + std::string(kMalware) + " C:\\RootOnly\\x.com"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(HostProg("ScanParam.dat")));
}

// With nobody at the console the program folder's agent of any account may still log
// in and answer its own detections, but it answers for nothing more: its Exclude and
// its Restore of root's item are refused, and the user list and the items stay.
TEST_F(QuarantinePeerE2E, WithNobodyAtTheConsoleTheAgentNeitherExcludesNorRestores) {
  Put("Users/nobody/e.com", Eicar() + " MINE", 0644, kNobody);
  const std::string exclusions = HostProg("TovUExclude.dat");
  ASSERT_TRUE(StartConsoleService());
  ASSERT_EQ(Agent("--handback 'C:\\RootOnly\\x.com' --name " + std::string(kMalware) + " --answer 2", 0),
            "result 0 for 1 restart=0\n");
  const auto aqi = Items(".aqi");
  const auto aqz = Items(".aqz");
  ASSERT_EQ(aqi.size(), 1u);
  const std::string aqiWin = text::ToUtf8(kProg) + "Quarantine\\" + aqi[0];
  const struct {
    const char* what;
    const char* session;
    const char* user;
  } consoles[] = {
      {"no console session", "4294967295", "alice"},
      {"a console session nobody is logged on to", "1", ""},
  };
  for (const auto& c : consoles) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(machine::SetSetting("console.session", c.session));
    ASSERT_TRUE(machine::SetSetting("console.user", c.user));
    EXPECT_EQ(Agent("--handback 'C:\\Users\\nobody\\e.com' --name " + std::string(kMalware) + " --answer 4"),
              "result -1 for 1 restart=0\n");
    EXPECT_EQ(Restore(aqi[0]), "restore -1 " + aqiWin + "\n");
    EXPECT_FALSE(fs::exists(exclusions));
    EXPECT_EQ(Items(".aqi"), aqi);
    EXPECT_EQ(Items(".aqz"), aqz);
    EXPECT_FALSE(fs::exists(HostC("RootOnly/x.com")));
  }
  EXPECT_EQ(LogCount("Error!! : Exclude refused, the client does not answer for the machine ", true), 2);
  EXPECT_EQ(LogCount("Error!! : Restore refused, the client does not answer for the machine ", true), 2);
}

// The same on the real-time pipe: with nobody at the console the other account's
// agent logs in and is shown the driver's detections, but its Exclude of root's
// detection is refused: the file is still denied and the user list never written.
TEST_F(QuarantinePeerE2E, WithNobodyAtTheConsoleTheRealTimeAgentCannotExclude) {
  ASSERT_TRUE(machine::SetSetting("console.session", "4294967295"));
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigRealTimeType", 0x1));
  ASSERT_TRUE(RegisterFilterDriver());
  ASSERT_TRUE(RegisterService());
  ASSERT_TRUE(StartRegisteredService());
  ASSERT_TRUE(WaitServiceState(svc::SERVICE_RUNNING));
  auto control = [](const std::string& req) {
    std::vector<uint8_t> answer;
    return vtfltsim::ControlRequest(req, answer) ? std::string(answer.begin(), answer.end()) : std::string();
  };
  ASSERT_TRUE(WaitFor([&] { return control("connected") == "1"; }));
  ASSERT_TRUE(WaitFor([&] { return control("block") != "none" && !control("block").empty(); }));
  PipePeer agent;
  ASSERT_TRUE(agent.StartProgram(HostProg("TovAgent.exe"), {"--answer", "4", "--seconds", "60"}, "65534"));
  ASSERT_EQ(agent.ReadLine(), "logged in");
  auto verdict = [&] {
    int v = -100;
    std::sscanf(control("scan 1 4321 30000 C:\\RootOnly\\x.com").c_str(), "verdict %d", &v);
    return v;
  };
  EXPECT_EQ(verdict(), 1);
  EXPECT_EQ(agent.ReadLine(), "detection 1 " + std::string(kMalware) + " c:\\rootonly\\x.com auto=0");
  EXPECT_EQ(agent.ReadLine(), "result -1 for 1 restart=0");
  EXPECT_TRUE(WaitForLogCount("Error!! : Exclude refused, the client does not answer for the machine ", 1, true));
  EXPECT_EQ(verdict(), 1);
  EXPECT_FALSE(fs::exists(HostProg("TovUExclude.dat")));
}

// A file in use waits for the machine's restart; the service restarting first (killed,
// or stopped cleanly) keeps it waiting, and the restart completes one item.
TEST_F(QuarantinePeerE2E, PendingQuarantineSurvivesAServiceRestart) {
  for (const bool clean : {false, true}) {
    SCOPED_TRACE(clean ? "clean stop" : "kill");
    MakeDir("Scan", 0755);
    Put("Scan/busy.com", Eicar(), 0644);
    wfs::File holder;
    // Held open by another program: the scan reads it, the quarantine cannot move it now.
    ASSERT_TRUE(
        holder.Open(u"C:\\Scan\\busy.com", wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_READ));
    ASSERT_TRUE(StartConsoleService());
    const std::string out = Agent("--scan 'C:\\Scan' --answer 2 --seconds 60", 0);
    ASSERT_NE(out.find("result 0 for 1 restart=1"), std::string::npos) << out;
    ASSERT_EQ(Items(".aqi~").size(), 1u);
    const std::string base = fs::path(Items(".aqi~")[0]).stem().string();

    StopConsoleService(clean);
    const int ends = LogCount("** Boot Func end ");
    ASSERT_TRUE(StartConsoleService());
    ASSERT_TRUE(WaitForLogCount("** Boot Func end ", ends + 1));
    EXPECT_EQ(Items(".aqi~"), std::vector<std::string>{base + ".aqi~"});
    EXPECT_TRUE(Items(".aqi").empty());
    EXPECT_TRUE(fs::exists(HostProg("Quarantine/RebootMoveFile.dat")));
    EXPECT_EQ(LogCount("  Wait for restart : C:\\Scan\\" + base + ".aqz "), 1);
    StopConsoleService(true);

    // The machine restarts: the holder is gone, the queued move runs, the service starts.
    holder.Close();
    ASSERT_TRUE(RegisterService());
    int code = -1;
    EXPECT_EQ(hostrig::BootMachine(&code), "reboot operations: 1 of 1 carried out\nstarted TovService\n");
    ASSERT_TRUE(WaitForLogCount("** Boot Func end ", ends + 2));
    StopService();
    EXPECT_TRUE(fs::is_empty(HostC("Scan")));
    EXPECT_EQ(Items(".aqi"), std::vector<std::string>{base + ".aqi"});
    EXPECT_EQ(Items(".aqz"), std::vector<std::string>{base + ".aqz"});
    EXPECT_TRUE(Items(".aqi~").empty());
    EXPECT_FALSE(fs::exists(HostProg("Quarantine/RebootMoveFile.dat")));
    EXPECT_EQ(Unscrambled(base + ".aqz"), Eicar());
    QuarantineInfoRecord rec;
    EXPECT_TRUE(rec.Read(kProg + u"Quarantine\\" + text::FromUtf8(base) + u".aqi"));
    EXPECT_EQ(rec.path, u"C:\\Scan\\busy.com");

    fs::remove_all(HostC("Scan"));
    for (const auto& e : fs::directory_iterator(HostProg("Quarantine"))) fs::remove(e.path());
  }
}

}  // namespace
