// The user report: what is gathered and packed, the multipart body exactly as the
// server receives it, the statuses and heartbeats its requester hears over the
// update-service pipe, a stop while it uploads, and an attached file read only
// when the requesting account may read it.
#include <gtest/gtest.h>
#include <atomic>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "MgmtServer.h"
#include "UiPipeClient.h"
#include "UpdateHostFixture.h"
#include "common/PipeClient.h"
#include "common/ServerConnectionTable.h"
#include "common/SystemInfo.h"
#include "common/WireBytes.h"
#include "fileset/Cab.h"
#include "host/UpdatePipeServers.h"
#include "platform/clock/Clock.h"
#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "platform/pipe/Pipe.h"
#include "server/ReportUpdate.h"

namespace {

using updtest::Eventually;

namespace fs = std::filesystem;

constexpr const char* kReportPath = "/rizu6/clientConnection/setReportInfo";
constexpr const char* kBoundary = "---------------------------9d13a23b368";

std::string ReadHost(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
void WriteHost(const std::string& p, const std::string& data) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}
std::vector<std::string> Names(const std::string& hostFolder) {
  std::vector<std::string> names;
  if (!fs::exists(hostFolder)) return names;
  for (const auto& e : fs::directory_iterator(hostFolder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The system's time, moved on by the test: waits take their real time, while
// allowances counted on the process clock see the interval pass at once.
class OffsetClock : public clk::Clock {
 public:
  int64_t Now() override { return sys_.Now() + static_cast<int64_t>(offset_.load() / 1000); }
  uint64_t TickMs() override { return sys_.TickMs() + offset_.load(); }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  void Advance(uint64_t ms) { offset_ += ms; }

 private:
  // The system clock's answers, read while this one is installed.
  struct System {
    int64_t Now() {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    uint64_t TickMs() {
      return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    }
  } sys_;
  std::atomic<uint64_t> offset_{0};
};

// Asks for a report as that account over a connection of its own; the status heard:
// 0 sent, 1 failed or busy, other values when no status came.
int RequestReportAs(uid_t uid) {
  const pid_t child = ::fork();
  if (child < 0) return 100;
  if (child == 0) {
    ::setgroups(0, nullptr);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(102);
    npipe::Connection conn;
    if (!npipe::Connect(kUpdateServicePipeName, conn)) ::_exit(103);
    const auto m = MakePipeMessage(DEF_PMID_SEND_REPORT);
    if (!conn.Send(m.data(), m.size(), 2000)) ::_exit(104);
    for (;;) {
      uint8_t buf[600];
      size_t n = 0;
      if (!conn.Recv(buf, sizeof buf, &n)) ::_exit(105);
      if (n == kReportStatusMessageSize && wire::LoadI32(buf) == DEF_PMID_REPORT_STATUS)
        ::_exit(wire::LoadI32(buf + 8) == 16 ? wire::LoadI32(buf + 12) : 106);
    }
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 101;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 107;
}

// The user interface's end of the update-service pipe.
class Requester : public updtest::UiPipeClient {
 public:
  Requester() : UiPipeClient(DEF_PMID_REPORT_STATUS, kReportStatusMessageSize) {}
  void Request() {
    const auto m = MakePipeMessage(DEF_PMID_SEND_REPORT);
    ASSERT_TRUE(Send(m.data()));
  }
};

class ReportUpdateTest : public updtest::UpdateHostFixture {
 protected:
  void SetUp() override {
    UpdateHostFixture::SetUp();
    // Heartbeats every 10 ms, so a report's end is not held up by their pause.
    ASSERT_TRUE(machine::SetSetting("tovupdateservice.tick_ms", "10"));
    ASSERT_TRUE(server_.Start());
    server_.SetScript(kReportPath, mgmtfix::Script{});
    ASSERT_TRUE(CRegSettings::SetString(u"Server", u"127.0.0.1"));
    ASSERT_TRUE(CRegSettings::SetDword(u"Port", static_cast<DWORD>(server_.Port())));
    ASSERT_TRUE(CRegSettings::SetString(u"UserKey", u"UK-1"));
    ASSERT_TRUE(CRegSettings::SetString(u"AccountId", u"ACC-9"));
    ASSERT_TRUE(CRegSettings::SetDword(u"ProxyMode", 1));  // the product's own setting: none
    ASSERT_TRUE(CRegSettings::SetString(u"ProxyAddress", u""));
    ASSERT_TRUE(CCab::LoadCabinetDll(u"C:\\Prog\\cabinet.dll"));
    fs::create_directories(HostC("Prog/Log/UserFile"));
    WriteHost(HostC("Prog/ApLog/TovService.dat"), "protection service log");
    WriteHost(HostC("Data/small.txt"), "attached text");
  }
  void TearDown() override {
    server_.Stop();
    clk::Set(nullptr);
    CCab::UnbindForTest();
    UpdateHostFixture::TearDown();
  }

  // The record as the agent of the account `owner` writes it.
  static void WriteReport(const CString& title, const CString& mail, const CString& message, const CString& file,
                          uid_t owner = ::geteuid()) {
    ReportData d;
    d.strTitle = title;
    d.strMail = mail;
    d.strMessage = message;
    d.strFilePath = file;
    CArchive ar;
    ASSERT_TRUE(d.Serialize(ar));
    ASSERT_TRUE(ar.StoreToFile(u"C:\\Prog\\Log\\UserFile\\ReportTmp"));
    ASSERT_EQ(::chown(wfs::ToHost(u"C:\\Prog\\Log\\UserFile\\ReportTmp").c_str(), owner, static_cast<gid_t>(-1)), 0);
  }
  static EndpointSettings Endpoint() {
    ServerConnectionTable t;
    t.Load();
    return t.setReportInfo;
  }
  // The members of the cabinet left in the report folder, by name.
  std::vector<std::string> CabMembers() {
    fs::remove_all(HostC("Unpacked"));
    std::vector<CString> names;
    EXPECT_TRUE(CCab::Extract(&names, nullptr, u"C:\\Prog\\Log\\UserFile\\UserFile.cab", u"C:\\Unpacked"));
    return Names(HostC("Unpacked"));
  }
  std::string UserFileHost(const std::string& name = "") { return HostC("Prog/Log/UserFile/" + name); }
  std::string OneReportBody() {
    const auto requests = server_.RequestsFor(kReportPath);
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? std::string() : requests[0].body;
  }
  // A test-side CUpdaterServer serving the report, as RunUpdateMgr wires it.
  void StartPipeServer() {
    ctx_ = std::make_shared<ReportThreadContext>();
    pipe_ = std::make_shared<CUpdaterServer>();
    pipe_->SetReportContext(ctx_);
    ctx_->pServer = pipe_;
    ASSERT_TRUE(pipe_->Initialize());
  }
  void StopPipeServer() {
    if (!pipe_) return;
    pipe_->Stop();
    pipe_->StopReport();
  }
  static PipeClientConfig PipeConfig() {
    PipeClientConfig c;
    c.strPipeName = kUpdateServicePipeName;
    return c;
  }

  mgmtfix::Server server_;
  std::shared_ptr<ReportThreadContext> ctx_;
  std::shared_ptr<CUpdaterServer> pipe_;
};

std::string Field(const std::string& name, const std::string& value) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
         "\r\n";
}

TEST_F(ReportUpdateTest, BodyIsTheSevenFieldsTheCabinetAndTheClosingExactly) {
  const struct {
    const char* name;
    CString title, mail, message;
    std::string title8, mail8, message8;
  } cases[] = {
      {"plain", u"Crash on start", u"a@b.example", u"It stops.\r\nTwice.", "Crash on start", "a@b.example",
       "It stops.\r\nTwice."},
      {"non-ASCII in UTF-8", u"\u8d77\u52d5\u3057\u306a\u3044", u"\u00fc@b.example", u"Fehler: \u00e4\"q\"&x=1",
       "\xe8\xb5\xb7\xe5\x8b\x95\xe3\x81\x97\xe3\x81\xaa\xe3\x81\x84", "\xc3\xbc@b.example",
       "Fehler: \xc3\xa4\"q\"&x=1"},
      {"empty texts", u"", u"", u"", "", "", ""},
  };
  const std::string os = text::ToUtf8(CSystemInfo().GetInfo().osName);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    WriteReport(c.title, c.mail, c.message, u"");
    CReportUpdate report;
    ASSERT_TRUE(report.Update(Endpoint()));
    const std::string cab = ReadHost(UserFileHost("UserFile.cab"));
    ASSERT_FALSE(cab.empty());
    const std::string expected =
        Field("userKey", "UK-1") + Field("accountid", "ACC-9") + Field("userOS", os) + Field("productType", "ASP") +
        Field("reportTitle", c.title8) + Field("reportContents", c.message8) + Field("userMail", c.mail8) + "--" +
        kBoundary +
        "\r\nContent-Disposition: form-data; name=\"uploadFile\"; filename=\"UserFile.cab\"\r\n"
        "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
        cab + "\r\n--" + kBoundary + "--\r\n";
    const std::string body = OneReportBody();
    EXPECT_TRUE(body == expected) << "sent " << body.size() << " bytes, expected " << expected.size();
    const auto requests = server_.RequestsFor(kReportPath);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].Header("Content-Type"), std::string("multipart/form-data; boundary=") + kBoundary);
    EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(requests[0].Header("Accept"), "text/*");
    // The report, the program's logs and the ApLog tree went into the cabinet.
    EXPECT_EQ(CabMembers(), (std::vector<std::string>{"ReportTmp", "TovService.dat", "TovUpdateService.dat"}));
  }
}

TEST_F(ReportUpdateTest, AttachedFileIsPackedWhenItIsAPlainFileOfAtMostFourMebibytes) {
  WriteHost(HostC("Data/big.bin"), RandomBytes(5 * 1024 * 1024, 1));
  WriteHost(HostC("Data/limit.bin"), RandomBytes(4 * 1024 * 1024, 2));
  ASSERT_EQ(::mkfifo(HostC("Data/pipe").c_str(), 0644), 0);
  const struct {
    const char* name;
    CString path;
    const char* member;  // null: nothing attached
    const char* logged;
  } cases[] = {
      {"small file", u"C:\\Data\\small.txt", "small.txt", nullptr},
      {"4 MiB exactly", u"C:\\Data\\limit.bin", "limit.bin", nullptr},
      {"5 MiB dropped", u"C:\\Data\\big.bin", nullptr,
       "report filesize over path=C:\\Prog\\Log\\UserFile\\big.bin (5242880)"},
      {"missing file", u"C:\\Data\\none.txt", nullptr, nullptr},
      {"a folder", u"C:\\Data", nullptr, nullptr},
      {"a FIFO", u"C:\\Data\\pipe", nullptr, nullptr},
      {"relative path", u"small.txt", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    WriteReport(u"t", u"m", u"x", c.path);
    CReportUpdate report;
    report.m_requester.valid = true;
    report.m_requester.uid = ::geteuid();
    report.m_requester.gid = ::getegid();
    ASSERT_TRUE(report.Update(Endpoint()));
    std::vector<std::string> want{"ReportTmp", "TovService.dat", "TovUpdateService.dat"};
    if (c.member) want.push_back(c.member);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(CabMembers(), want);
    if (c.logged) {
      EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    }
    // The report went out all the same.
    EXPECT_EQ(server_.RequestsFor(kReportPath).size(), 1u);
    report.CleanUserFile();
  }
  // Without a known requester nothing is attached.
  WriteReport(u"t", u"m", u"x", u"C:\\Data\\small.txt");
  CReportUpdate anonymous;
  ASSERT_TRUE(anonymous.Update(Endpoint()));
  EXPECT_EQ(CabMembers(), (std::vector<std::string>{"ReportTmp", "TovService.dat", "TovUpdateService.dat"}));
}

// Links a user planted in the report folder under the names the gathered files take:
// each is replaced, and nothing is written where it points.
TEST_F(ReportUpdateTest, LinksPlantedInTheReportFolderAreReplacedNeverWrittenThrough) {
  WriteHost(HostC("Prog/ApLog/dumps/d.dmp"), "dump");
  WriteHost(HostC("Victim/file.txt"), "root only");
  fs::create_directories(HostC("Victim/dir"));
  fs::create_symlink(HostC("Victim/file.txt"), UserFileHost("TovService.dat"));         // an ApLog file's name
  fs::create_symlink(HostC("Victim/made.txt"), UserFileHost("TovUpdateService.dat"));   // dangling, a log's name
  fs::create_directory_symlink(HostC("Victim/dir"), UserFileHost("dumps"));             // a sub-folder's name
  WriteReport(u"t", u"m", u"x", u"");
  CReportUpdate report;
  ASSERT_TRUE(report.Update(Endpoint()));
  EXPECT_EQ(ReadHost(HostC("Victim/file.txt")), "root only");
  EXPECT_EQ(Names(HostC("Victim")), (std::vector<std::string>{"dir", "file.txt"}));
  EXPECT_TRUE(Names(HostC("Victim/dir")).empty());
  EXPECT_EQ(CabMembers(), (std::vector<std::string>{"ReportTmp", "TovService.dat", "TovUpdateService.dat", "d.dmp"}));
  EXPECT_EQ(ReadHost(HostC("Unpacked/TovService.dat")), "protection service log");
  EXPECT_EQ(ReadHost(HostC("Unpacked/d.dmp")), "dump");
}

// "ReportTmp" has one name for every account: a report goes out only with the text
// its requester's account wrote.
TEST_F(ReportUpdateTest, TheRecordIsTakenOnlyFromTheRequestersAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write the record as another account";
  const struct {
    const char* name;
    uid_t requester;
    uid_t owner;
    mode_t mode;
    bool sent;
  } cases[] = {
      {"the requester's own", 65534, 65534, 0644, true},
      {"root's, for another requester", 65534, 0, 0644, false},
      {"another account's, for root", 0, 65534, 0644, false},
      {"the requester's, writable by all", 65534, 65534, 0666, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    WriteReport(u"planted title", u"m", u"x", u"", c.owner);
    ASSERT_EQ(::chmod(UserFileHost("ReportTmp").c_str(), c.mode), 0);
    CReportUpdate report;
    report.m_requester.valid = true;
    report.m_requester.uid = c.requester;
    report.m_requester.gid = c.requester;
    EXPECT_EQ(report.Update(Endpoint()), c.sent);
    EXPECT_EQ(server_.RequestsFor(kReportPath).size(), c.sent ? 1u : 0u);
    if (!c.sent) {
      EXPECT_NE(Log().find("Error!! : ReportTmp not written by the requester"), std::string::npos);
    }
    report.CleanUserFile();
  }
}

// A folder another account made in the report folder under a gathered folder's name,
// holding links under the gathered files' names: the copy goes into a folder of the
// service's own, and nothing outside the report folder changes.
TEST_F(ReportUpdateTest, AFolderPlantedUnderAGatheredNameIsReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder as another account";
  WriteHost(HostC("Prog/ApLog/dumps/d.dmp"), "dump");
  WriteHost(HostC("Victim/file.txt"), "root only");
  ASSERT_EQ(::chmod(HostC("Victim/file.txt").c_str(), 0400), 0);
  fs::create_directories(UserFileHost("dumps"));
  ASSERT_EQ(::chown(UserFileHost("dumps").c_str(), 65534, 65534), 0);
  fs::create_symlink(HostC("Victim/file.txt"), UserFileHost("dumps/d.dmp"));
  WriteReport(u"t", u"m", u"x", u"");
  CReportUpdate report;
  ASSERT_TRUE(report.Update(Endpoint()));
  EXPECT_EQ(ReadHost(HostC("Victim/file.txt")), "root only");
  struct stat st {};
  ASSERT_EQ(::stat(HostC("Victim/file.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  ASSERT_EQ(::lstat(UserFileHost("dumps").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(ReadHost(UserFileHost("dumps/d.dmp")), "dump");
}

// The attachment's size is taken from the opened file: a huge sparse file is never
// copied, and a stop ends the copy.
TEST_F(ReportUpdateTest, AnAttachmentIsMeasuredBeforeItIsCopiedAndAStopEndsTheCopy) {
  {
    std::ofstream(HostC("Data/huge.bin"));
  }
  ASSERT_EQ(::truncate(HostC("Data/huge.bin").c_str(), int64_t(1) << 40), 0);  // 1 TiB, sparse
  WriteHost(HostC("Data/three.bin"), RandomBytes(3 * 1024 * 1024, 3));
  const struct {
    const char* name;
    const char16_t* path;
    bool stop;
    const char* logged;
  } cases[] = {
      {"1 TiB sparse", u"C:\\Data\\huge.bin", false, "report filesize over path=C:\\Prog\\Log\\UserFile\\huge.bin"},
      {"stopped", u"C:\\Data\\three.bin", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    WriteReport(u"t", u"m", u"x", c.path);
    std::atomic<bool> stop{c.stop};
    CReportUpdate report;
    report.m_requester.valid = true;
    report.m_requester.uid = ::geteuid();
    report.m_requester.gid = ::getegid();
    report.m_pStop = &stop;
    EXPECT_EQ(report.Update(Endpoint()), !c.stop);
    const auto left = Names(UserFileHost());
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.find(".bin") != std::string::npos; }), 0);
    if (c.logged) {
      EXPECT_NE(Log().find(c.logged), std::string::npos);
    }
    EXPECT_EQ(server_.RequestsFor(kReportPath).size(), c.stop ? 0u : 1u);
    report.CleanUserFile();
  }
}

// A sub-folder of the report folder swapped again and again for a link to a root-only
// folder while the report packs and cleans: nothing there is ever packed or deleted,
// and what the folder itself holds still is.
TEST_F(ReportUpdateTest, AFolderSwappedForALinkNeverLeadsThePackingOrCleaningOutside) {
  const std::string userFile = UserFileHost();
  ASSERT_EQ(::chmod(userFile.c_str(), 01777), 0);
  fs::create_directories(HostC("Victim"));
  ASSERT_EQ(::chmod(HostC("Victim").c_str(), 0700), 0);
  WriteHost(HostC("Victim/secret.txt"), "VICTIM-SECRET");
  const int dir = ::open(userFile.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  const std::string victim = HostC("Victim");
  // The user's side: its folder (made again after a clean-up) with its own file, and
  // its link to the root-only folder.
  auto refill = [&] {
    ::mkdirat(dir, "sub", 0755);
    ::symlinkat(victim.c_str(), dir, "alt");
    const int sub = ::openat(dir, "sub", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (sub < 0) return;
    const int f = ::openat(sub, "secret.txt", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (f >= 0) {
      (void)!::write(f, "mine", 4);
      ::close(f);
    }
    ::close(sub);
  };
  refill();
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      ::renameat2(dir, "sub", dir, "alt", RENAME_EXCHANGE);
      refill();
    }
  });
  int packed = 0;
  for (int i = 0; i < 100; ++i) {
    WriteReport(u"t", u"m", u"x", u"");
    CReportUpdate report;
    if (report.CreateReportData()) {
      ++packed;
      fs::remove_all(HostC("Unpacked"));
      std::vector<CString> names;
      ASSERT_TRUE(CCab::Extract(&names, nullptr, u"C:\\Prog\\Log\\UserFile\\UserFile.cab", u"C:\\Unpacked"));
      if (fs::exists(HostC("Unpacked/secret.txt"))) {
        std::ifstream in(HostC("Unpacked/secret.txt"), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "mine");
      }
    }
    report.CleanUserFile();
  }
  stop = true;
  swapper.join();
  ::close(dir);
  EXPECT_GT(packed, 0);
  std::ifstream in(HostC("Victim/secret.txt"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "VICTIM-SECRET");
  EXPECT_EQ(Names(HostC("Victim")), std::vector<std::string>{"secret.txt"});
}

// The report folder is the users': one filled with more names than a report packs is
// packed up to the bound, and what was left out is logged.
TEST_F(ReportUpdateTest, AFolderFilledWithEmptyFilesIsPackedUpToItsBound) {
  WriteReport(u"t", u"m", u"x", u"");
  for (size_t i = 0; i < kMaxReportEntries + 500; ++i) {
    const int fd = ::open(UserFileHost("e" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  CReportUpdate report;
  ASSERT_TRUE(report.CreateReportData());
  // Every entry gathered is a file, so the bound is the number of members.
  size_t gathered = 0;
  for (const auto& e : fs::directory_iterator(UserFileHost())) {
    ASSERT_FALSE(e.is_directory()) << e.path();
    gathered += e.path().filename() != "UserFile.cab";
  }
  ASSERT_GT(gathered, kMaxReportEntries);
  // The member count of the cabinet's header (cFiles, at offset 28).
  const std::string cab = ReadHost(UserFileHost("UserFile.cab"));
  ASSERT_GT(cab.size(), 30u);
  EXPECT_EQ(static_cast<uint8_t>(cab[28]) | static_cast<uint8_t>(cab[29]) << 8, static_cast<int>(kMaxReportEntries));
  EXPECT_NE(Log().find("report file count over path=C:\\Prog\\Log\\UserFile (" +
                       std::to_string(gathered - kMaxReportEntries) + " left out, at most " +
                       std::to_string(kMaxReportEntries) + ")"),
            std::string::npos)
      << Log().substr(0, 4000);
}

// The cabinet sent is the one packed, whatever a user of the folder puts at its name
// before it is sent.
TEST_F(ReportUpdateTest, TheCabinetSentIsTheOnePackedNotWhatStandsAtItsName) {
  WriteReport(u"t", u"m", u"x", u"");
  CReportUpdate report;
  ASSERT_TRUE(report.CreateReportData());
  const std::string packed = ReadHost(UserFileHost("UserFile.cab"));
  ASSERT_FALSE(packed.empty());
  ASSERT_TRUE(fs::remove(UserFileHost("UserFile.cab")));
  WriteHost(UserFileHost("UserFile.cab"), "NOT THE PACKED CABINET");
  report.m_settings = Endpoint();
  ASSERT_TRUE(report.SendReport());
  const std::string body = OneReportBody();
  EXPECT_NE(body.find("\r\n\r\n" + packed + "\r\n--" + kBoundary + "--\r\n"), std::string::npos);
  EXPECT_EQ(body.find("NOT THE PACKED CABINET"), std::string::npos);
}

TEST_F(ReportUpdateTest, NothingIsSentWithoutARecordOrWithAnOversizedCabinet) {
  CReportUpdate noRecord;
  EXPECT_FALSE(noRecord.Update(Endpoint()));
  EXPECT_NE(Log().find("Error!! : Create Report Data NG"), std::string::npos);

  // Files each within the bound that together make a cabinet above the limit.
  for (unsigned i = 0; i < 5; ++i)
    WriteHost(HostC("Prog/ApLog/dumps/d" + std::to_string(i) + ".dmp"), RandomBytes(4000 * 1024, 10 + i));
  WriteReport(u"t", u"m", u"x", u"");
  CReportUpdate oversized;
  EXPECT_FALSE(oversized.Update(Endpoint()));
  EXPECT_NE(Log().find("Error!! : UserFile.cab size is over. size = "), std::string::npos);
  EXPECT_TRUE(server_.Requests().empty());
}

// The event logs are exported through the command interpreter, whose built-in form
// runs no redirection: the commands run where the system has them, nothing is
// exported, and the report goes out all the same.
TEST_F(ReportUpdateTest, EventLogExportRunsWhereTheSystemHasItAndNeverStopsTheReport) {
  const struct {
    const char* name;
    const char* major;
    const char* minor;
    bool eventQueryScript;  // "eventquery.vbs" in the system folder
    bool exports;
  } cases[] = {
      {"Windows 7", "6", "1", false, true},
      {"XP without the script", "5", "1", false, false},
      {"XP with the script", "5", "1", true, true},
  };
  ASSERT_TRUE(machine::SetSetting("os.platform", "nt"));
  ASSERT_TRUE(machine::SetSetting("os.producttype", "1"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(machine::SetSetting("os.major", c.major));
    ASSERT_TRUE(machine::SetSetting("os.minor", c.minor));
    fs::remove(HostC("Windows/system32/eventquery.vbs"));
    if (c.eventQueryScript) WriteHost(HostC("Windows/system32/eventquery.vbs"), "' script");
    const size_t before = Log().size();
    WriteReport(u"t", u"m", u"x", u"");
    CReportUpdate report;
    ASSERT_TRUE(report.Update(Endpoint()));
    const std::string log = Log().substr(before);
    EXPECT_EQ(log.find("system info output start") != std::string::npos, c.exports) << log;
    EXPECT_EQ(log.find("system info output end") != std::string::npos, c.exports);
    EXPECT_EQ(CabMembers(), (std::vector<std::string>{"ReportTmp", "TovService.dat", "TovUpdateService.dat"}));
    report.CleanUserFile();
  }
}

TEST_F(ReportUpdateTest, AnEmptyLogFolderEndsTheReport) {
  // The log goes elsewhere, leaving the log folder without files.
  CLogFile::GetInstance()->Close();
  fs::remove(HostC("Prog/Log/TovUpdateService.dat"));
  WriteReport(u"t", u"m", u"x", u"");
  CReportUpdate report;
  EXPECT_FALSE(report.Update(Endpoint()));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ReportUpdateTest, RequesterHearsTheOutcomeAndTheFolderIsCleanedOrKept) {
  const struct {
    const char* name;
    int status;         // the server's answer
    bool proxyAuth;     // the way goes through a proxy that wants credentials
    bool record;        // ReportTmp is there
    std::pair<int, int> heard;
    bool kept;          // the gathered files stay
  } cases[] = {
      {"accepted", 200, false, true, {16, 0}, false},
      {"server error", 500, false, true, {16, 1}, false},
      {"no record", 200, false, false, {16, 1}, false},
      {"proxy wants credentials", 200, true, true, {112, 0}, true},
  };
  StartPipeServer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mgmtfix::Script s;
    s.status = c.status;
    server_.SetScript(kReportPath, s);
    if (c.proxyAuth) {
      server_.RequireProxyAuth(mgmtfix::ProxyAuth::Basic, "corp\\user", "pw");
      ASSERT_TRUE(CRegSettings::SetString(u"ProxyAddress", u"127.0.0.1"));
      ASSERT_TRUE(CRegSettings::SetDword(u"ProxyPort", static_cast<DWORD>(server_.Port())));
    }
    if (c.record) WriteReport(u"t", u"m", u"x", u"");
    Requester ui;
    ASSERT_TRUE(ui.Connect(PipeConfig()));
    ui.Request();
    ASSERT_TRUE(ui.WaitUntil([&] { return !ui.statuses.empty(); }));
    ASSERT_TRUE(Eventually([&] { return !ctx_->bRunning; }));
    EXPECT_EQ(ui.Statuses(), (std::vector<std::pair<int, int>>{c.heard}));
    const auto left = Names(UserFileHost());
    if (c.kept) {
      EXPECT_EQ(left, (std::vector<std::string>{"ReportTmp", "TovService.dat", "TovUpdateService.dat",
                                                "UserFile.cab"}));
      EXPECT_NE(Log().find("Error! : Need attestation proxy input"), std::string::npos);
    } else if (c.record) {
      EXPECT_EQ(left, (std::vector<std::string>{"UserFile.cab"}));
    } else {
      EXPECT_TRUE(left.empty());
    }
    ui.Disconnect();
  }
  StopPipeServer();
}

TEST_F(ReportUpdateTest, HeartbeatsWhileItRunsAndASecondRequestHearsBusy) {
  mgmtfix::Script slow;
  slow.delayMs = 30000;  // held until the fixture stops
  server_.SetScript(kReportPath, slow);
  WriteReport(u"t", u"m", u"x", u"");
  StartPipeServer();
  Requester first, second;
  ASSERT_TRUE(first.Connect(PipeConfig()));
  ASSERT_TRUE(second.Connect(PipeConfig()));
  first.Request();
  ASSERT_TRUE(first.WaitUntil([&] { return first.heartbeats >= 2; }));
  second.Request();
  ASSERT_TRUE(second.WaitUntil([&] { return !second.statuses.empty(); }));
  EXPECT_EQ(second.Statuses(), (std::vector<std::pair<int, int>>{{16, 1}}));
  EXPECT_EQ(second.heartbeats, 0);
  // The server goes away: the running report fails and says so to its requester alone.
  server_.Stop();
  ASSERT_TRUE(first.WaitUntil([&] { return !first.statuses.empty(); }));
  EXPECT_EQ(first.Statuses(), (std::vector<std::pair<int, int>>{{16, 1}}));
  ASSERT_TRUE(Eventually([&] { return Log().find("** Heart Beet Thread (Report) End") != std::string::npos; }));
  first.Disconnect();
  second.Disconnect();
  StopPipeServer();
}

// A report asked for while the last one's heartbeat still sleeps: that heartbeat
// ends with its own report and never beats for the next one.
TEST_F(ReportUpdateTest, AHeartbeatEndsWithItsOwnReportWhenTheNextOneStartsAtOnce) {
  ASSERT_TRUE(machine::SetSetting("tovupdateservice.tick_ms", "1000"));  // it sleeps 500 ms a time
  StartPipeServer();
  Requester first, second;
  ASSERT_TRUE(first.Connect(PipeConfig()));
  ASSERT_TRUE(second.Connect(PipeConfig()));
  WriteReport(u"t", u"m", u"x", u"");
  first.Request();
  ASSERT_TRUE(first.WaitUntil([&] { return !first.statuses.empty(); }));
  ASSERT_TRUE(Eventually([&] { return !ctx_->bRunning; }));
  WriteReport(u"t", u"m", u"x", u"");
  second.Request();
  ASSERT_TRUE(second.WaitUntil([&] { return !second.statuses.empty(); }));
  EXPECT_EQ(second.Statuses(), (std::vector<std::pair<int, int>>{{16, 0}}));
  ASSERT_TRUE(Eventually([&] { return !ctx_->bRunning; }));
  StopPipeServer();
  // The first heartbeat ended before the second report began.
  const std::string log = Log();
  const size_t firstEnd = log.find("** Heart Beet Thread (Report) End");
  const size_t secondStart = log.find("** Report Update Start", log.find("** Report Update Start") + 1);
  ASSERT_NE(secondStart, std::string::npos);
  EXPECT_LT(firstEnd, secondStart) << log;
  first.Disconnect();
  second.Disconnect();
}

TEST_F(ReportUpdateTest, StopWhileUploadingEndsTheReportCleanly) {
  mgmtfix::Script slow;
  slow.delayMs = 30000;
  server_.SetScript(kReportPath, slow);
  WriteReport(u"t", u"m", u"x", u"");
  StartPipeServer();
  Requester ui;
  ASSERT_TRUE(ui.Connect(PipeConfig()));
  ui.Request();
  ASSERT_TRUE(Eventually([&] { return !server_.RequestsFor(kReportPath).empty(); }));
  // The service stops mid-upload.
  pipe_->Stop();
  pipe_->StopReport();
  EXPECT_FALSE(ctx_->bRunning);
  // The upload ended where it stood: no fallback attempt followed.
  EXPECT_EQ(server_.RequestsFor(kReportPath).size(), 1u);
  const std::string log = Log();
  EXPECT_NE(log.find("** Report Update End"), std::string::npos);
  EXPECT_EQ(log.find("Report thread did not end"), std::string::npos);
  EXPECT_TRUE(ui.Statuses().empty());
  ui.Disconnect();
}

// A peer under another account names files: only one it may read is attached.
TEST_F(ReportUpdateTest, AttachmentIsReadOnlyWhenTheRequestingAccountMayReadIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another account";
  WriteHost(HostC("Data/open.txt"), "anyone may read");
  WriteHost(HostC("Data/secret.txt"), "root only");
  ASSERT_EQ(::chmod(HostC("Data/open.txt").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(HostC("Data/secret.txt").c_str(), 0600), 0);
  fs::create_symlink(HostC("Data/secret.txt"), HostC("Data/link.txt"));
  // The unprivileged peer needs a way to the pipe folder and the data folder.
  for (std::string d = HostC(""); d.size() > 1; d = d.substr(0, d.find_last_of('/'))) {
    struct stat st{};
    if (::stat(d.c_str(), &st) == 0) ::chmod(d.c_str(), st.st_mode | 0011);
    if (d == "/tmp") break;
  }
  ASSERT_EQ(::chmod(HostC("Data").c_str(), 0755), 0);
  // Each case is a report of the same account: a new interval for each.
  auto clock = std::make_shared<OffsetClock>();
  clk::Set(clock);
  StartPipeServer();

  const struct {
    const char* name;
    CString path;
    const char* member;
  } cases[] = {
      {"readable by the peer", u"C:\\Data\\open.txt", "open.txt"},
      {"readable by the service only", u"C:\\Data\\secret.txt", nullptr},
      {"a link to such a file", u"C:\\Data\\link.txt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock->Advance(CUpdaterServer::kUntrustedReportEveryMs);
    server_.ClearRequests();
    WriteReport(u"t", u"m", u"x", c.path, 65534);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::setgroups(0, nullptr);
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
      npipe::Connection conn;
      if (!npipe::Connect(kUpdateServicePipeName, conn)) ::_exit(3);
      const auto m = MakePipeMessage(DEF_PMID_SEND_REPORT);
      if (!conn.Send(m.data(), m.size(), 2000)) ::_exit(4);
      for (;;) {
        uint8_t buf[600];
        size_t n = 0;
        if (!conn.Recv(buf, sizeof buf, &n)) ::_exit(5);
        if (n == kReportStatusMessageSize && wire::LoadI32(buf) == DEF_PMID_REPORT_STATUS)
          ::_exit(wire::LoadI32(buf + 8) == 16 && wire::LoadI32(buf + 12) == 0 ? 0 : 6);
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(Eventually([&] { return !ctx_->bRunning; }));
    // The cabinet of a sent report stays in the folder.
    std::vector<std::string> want{"ReportTmp", "TovService.dat", "TovUpdateService.dat"};
    if (c.member) want.push_back(c.member);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(CabMembers(), want);
    if (!c.member) {
      EXPECT_NE(Log().find("Report file not readable by the requester"), std::string::npos);
    }
  }
  StopPipeServer();

  // On the thread that made the report, the service's own rights are back
  // afterwards: a file no account may read is read by the service again.
  WriteHost(HostC("Data/locked.txt"), "service only");
  ASSERT_EQ(::chmod(HostC("Data/locked.txt").c_str(), 0), 0);
  WriteReport(u"t", u"m", u"x", u"C:\\Data\\locked.txt", 65534);
  CReportUpdate report;
  report.m_requester.valid = true;
  report.m_requester.uid = 65534;
  report.m_requester.gid = 65534;
  ASSERT_TRUE(report.Update(Endpoint()));
  EXPECT_EQ(CabMembers(), (std::vector<std::string>{"ReportTmp", "TovService.dat", "TovUpdateService.dat"}));
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(wfs::ReadAll(u"C:\\Data\\locked.txt", bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "service only");
}

// Another account's report requests start one report per interval of the process
// clock, the rest hear "busy"; a writer that answers for the machine is not held to it.
TEST_F(ReportUpdateTest, ReportRequestsOfAnotherAccountStartOneReportPerInterval) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer under another account";
  for (std::string d = HostC(""); d.size() > 1; d = d.substr(0, d.find_last_of('/'))) {
    struct stat st{};
    if (::stat(d.c_str(), &st) == 0) ::chmod(d.c_str(), st.st_mode | 0011);
    if (d == "/tmp") break;
  }
  auto clock = std::make_shared<OffsetClock>();
  clk::Set(clock);
  StartPipeServer();
  const auto count = [&](const std::string& line) {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  const struct {
    const char* step;
    uint64_t advanceMs;
    bool privileged;
    size_t started;  // reports started so far
  } steps[] = {
      {"first", 0, false, 1},
      {"again at once", 0, false, 1},
      {"again within the interval", CUpdaterServer::kUntrustedReportEveryMs / 2, false, 1},
      {"privileged within the interval", 0, true, 2},
      {"after the interval", CUpdaterServer::kUntrustedReportEveryMs / 2, false, 3},
      {"again at once after it", 0, false, 3},
  };
  size_t refused = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.step);
    clock->Advance(st.advanceMs);
    WriteReport(u"t", u"m", u"x", u"");
    const size_t before = count("** Report Update Start");
    if (st.privileged) {
      Requester ui;
      ASSERT_TRUE(ui.Connect(PipeConfig()));
      ui.Request();
      ASSERT_TRUE(ui.WaitUntil([&] { return !ui.statuses.empty(); }));
      EXPECT_EQ(ui.Statuses(), (std::vector<std::pair<int, int>>{{16, 0}}));
      ui.Disconnect();
    } else {
      // Sent or failed, a refused request hears the same "busy" a running report gives.
      const int heard = RequestReportAs(65534);
      EXPECT_TRUE(heard == 0 || heard == 1) << heard;
    }
    ASSERT_TRUE(Eventually([&] { return !ctx_->bRunning; }));
    const bool started = count("** Report Update Start") > before;
    refused += started ? 0 : 1;
    EXPECT_EQ(count("** Report Update Start"), st.started);
    EXPECT_EQ(count("Error!! : Report request refused"), refused);
  }
  StopPipeServer();
}

}  // namespace
