/*
 * Checks how a proxy is chosen for one target URL. The choice can come from the product's own
 * settings, from the console user's registry hive, from a record file in Temp, or from a script
 * that is read from disk or downloaded. The fixture sets up the registry, a console user and a
 * log; most tests then plant one source and call Decide, which runs CProxyInfo::Initialize and
 * returns the object along with its result. Tests about time limits, rights and concurrency go
 * below that level: they call proxyscript::FindProxy or proxyscript::Download directly and watch
 * the helper process through /proc while a thread keeps it busy.
 */
#include "common/ProxyInfo.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "MgmtServer.h"
#include "common/LogFile.h"
#include "common/ProxyScript.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "platform/module/Module.h"
#include "support/MachineRoot.h"
#include "support/PlainLog.h"
#include "support/Wait.h"

namespace {

using namespace win;

// A loopback server that answers each GET of /proxy.pac with the script and every
// other path with 404, one connection at a time, until stopped.
class ScriptServer {
 public:
  explicit ScriptServer(std::string script) : m_script(std::move(script)) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads
    // that pick back into a. If one of the three calls fails, m_port stays 0, which a test can
    // check before using the server.
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_fd, 8) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      m_port = ntohs(a.sin_port);
    // Started last, because the new thread reads m_fd and m_script straight away. If listen
    // failed, its first accept4 fails too and the thread simply ends.
    m_thread = std::thread([this] { Serve(); });
  }
  // The order matters: shutdown makes a blocked accept4 fail, so Serve returns and the join can
  // finish. Closing after the join keeps the descriptor number from being reused while the thread
  // still holds it.
  ~ScriptServer() {
    ::shutdown(m_fd, SHUT_RDWR);
    m_thread.join();
    ::close(m_fd);
  }
  int Port() const { return m_port; }
  // Counts requests for the script alone; a path answered with 404 leaves it unchanged.
  int Hits() const { return m_hits; }

 private:
  void Serve() {
    for (;;) {
      const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept is the way out of the loop, and the destructor's shutdown brings it about.
      if (c < 0) return;
      std::string req;
      char buf[1024];
      // A request may arrive in several reads, so the pieces are collected until the blank line
      // that ends the headers. End of input or an error stops the wait, and what has arrived so
      // far is judged.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // The blank after the path makes the match exact: "GET /proxy.pac HTTP/1.1" matches, "GET
      // /proxy.pacx" does not.
      const bool found = req.rfind("GET /proxy.pac ", 0) == 0;
      // Counted before the answer is written, so a client that holds its answer also finds its own
      // request in Hits().
      if (found) ++m_hits;
      const std::string body = found ? m_script : "missing";
      const std::string res = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, res.data(), res.size());
      ::close(c);
    }
  }
  std::string m_script;
  int m_fd = -1;
  int m_port = 0;
  // Atomic because Serve's thread raises it while the test's thread reads it.
  std::atomic<int> m_hits{0};
  std::thread m_thread;
};

// ConsoleUser gives this SID to whichever account it is asked for, and the hive helpers write
// below it in HKEY_USERS.
constexpr const char16_t* kSid = u"S-1-5-21-1000-2000-3000-1001";
constexpr uid_t kNobody = 65534;
// Starts with a backslash so that it can be appended directly to a SID.
constexpr const char16_t* kIe = u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Gives each test a machine root with an open log, and offers helpers that plant one proxy source
// at a time. The static helpers use ASSERT, which leaves the helper but not the test that called
// it.
class ProxyInfoTest : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    CRegSettings::CreateInstance();
    // The record file lies in this directory; the tests reach the same file through HostC and
    // through UserProxyRecord::FilePath().
    std::filesystem::create_directories(HostC("Program Files/Tovin/Temp"));
    mod::SetModuleFileNameOverride(u"C:\\Program Files\\Tovin\\TovUpdateService.exe");
    LogFileSettings s;
    s.path = u"C:\\proxy.log";
    s.flags = 0;
    s.invert = false;
    // A fatal failure here keeps the test body from running, so no test searches a log that was
    // never opened.
    ASSERT_TRUE(CLogFile::GetInstance()->Open(s));
  }
  // Undoes SetUp in reverse: the log is closed and the module name reset before the base class
  // tears the root down.
  void TearDown() override {
    CLogFile::GetInstance()->Close();
    mod::SetModuleFileNameOverride(u"");
    MachineRootTest::TearDown();
  }
  std::string Log() { return testsupport::ReadPlainLog(HostC("proxy.log")); }
  // Writing ProxyEnable = 0 creates the settings key below the SID, which is what a loaded hive
  // looks like to the code under test. With hiveLoaded false the key is absent and the choice has
  // to come from the agent's record.
  static void ConsoleUser(const std::string& name, bool hiveLoaded) {
    ASSERT_TRUE(machine::SetSetting("console.user", name));
    ASSERT_TRUE(machine::SetSetting("account." + name, text::ToUtf8(kSid)));
    if (hiveLoaded) {
      ASSERT_TRUE(CRegistry::SetDwordValue(HKEY_USERS, CString(kSid) + kIe, u"ProxyEnable", 0));
    }
  }
  static void UserSetting(WStr name, WStr value) {
    ASSERT_TRUE(CRegistry::SetStringValue(HKEY_USERS, CString(kSid) + kIe, name, value));
  }
  static void UserEnable(DWORD v) { ASSERT_TRUE(CRegistry::SetDwordValue(HKEY_USERS, CString(kSid) + kIe, u"ProxyEnable", v)); }
  // The record as the agent of the account `owner` leaves it.
  static void WriteRecord(int type, WStr server, int port, uid_t owner = ::geteuid(), WStr sid = kSid) {
    UserProxyRecord r;
    r.nProxyType = type;
    r.strSid = CString(sid);
    r.strServer = CString(server);
    r.nPort = port;
    r.strUserName = u"alice";
    CArchive ar;
    ASSERT_TRUE(r.Serialize(ar));
    ASSERT_TRUE(ar.StoreToFile(UserProxyRecord::FilePath()));
    // The number serves as both user and group id. Giving a file to another account needs root, so
    // tests that pass a foreign owner check for root first.
    ASSERT_EQ(::chown(wfs::ToHost(UserProxyRecord::FilePath()).c_str(), owner, owner), 0);
  }
  void WriteScript(const std::string& rel, const std::string& body) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a script run opens it.
    std::ofstream(HostC(rel), std::ios::binary) << body;
  }
  // The result comes back through ok because the return value is the object itself. The URL
  // matters: its host mgr.example and its /policyChk/ part are what kScript looks for before it
  // names a proxy.
  static CProxyInfo Decide(bool& ok) {
    CProxyInfo info;
    ProxyTarget t;
    t.strTargetUrl = u"http://mgr.example:8080/rizu6/clientConnection/policyChk/";
    ok = info.Initialize(t);
    return info;
  }
};

// No console user is set and no hive is written, so server and port can only come from the
// product's own values.
TEST_F(ProxyInfoTest, ProductProxyModeNeedsNoWindowsSetting) {
  ASSERT_TRUE(CRegSettings::SetDword(u"ProxyMode", 1));
  ASSERT_TRUE(CRegSettings::SetString(u"ProxyAddress", u"proxy.corp"));
  ASSERT_TRUE(CRegSettings::SetDword(u"ProxyPort", 8080));
  bool ok = false;
  const CProxyInfo info = Decide(ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(info.UseProxy());
  EXPECT_EQ(info.Server(), u"proxy.corp");
  EXPECT_EQ(info.Port(), 8080);
  EXPECT_EQ(info.Type(), PROXY_TYPE_USER_DECISION);
  EXPECT_NE(Log().find("  Proxy Mode (REG_PROXY_MODE_USER) \n"), std::string::npos);
}

// Mode 7 makes the decision fail, which differs from deciding on no proxy: there Initialize
// succeeds and UseProxy() is false.
TEST_F(ProxyInfoTest, UnknownModeDecidesNothing) {
  ASSERT_TRUE(CRegSettings::SetDword(u"ProxyMode", 7));
  bool ok = true;
  const CProxyInfo info = Decide(ok);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(info.UseProxy());
  EXPECT_NE(Log().find("  Proxy Mode (UNKNOW) \n"), std::string::npos);
}

TEST_F(ProxyInfoTest, ConsoleUserManualSettings) {
  // A single host:port pair is accepted. A missing port, a port that is not a number, one above
  // 65535 such as 99999, and a text with an empty host such as "::3128" are refused.
  const struct {
    const char16_t* server;
    bool ok;
    const char16_t* host;
    int port;
  } cases[] = {
      {u"host:3128", true, u"host", 3128},
      {u"http=a:1;https=b:2", false, u"", 0},  // per-protocol list
      {u"host", false, u"", 0},
      {u"host:port", false, u"", 0},
      {u"host:99999", false, u"", 0},
      {u"::3128", false, u"", 0},
  };
  ConsoleUser("alice", true);
  UserEnable(1);
  UserSetting(u"ProxyOverride", u"*.local;<local>");
  for (const auto& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.server));
    UserSetting(u"ProxyServer", c.server);
    // Starts as the wrong answer, so the check below holds only if Decide has set it.
    bool ok = !c.ok;
    const CProxyInfo info = Decide(ok);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(info.UseProxy(), c.ok);
    if (c.ok) {
      EXPECT_EQ(info.Server(), c.host);
      EXPECT_EQ(info.Port(), c.port);
      EXPECT_EQ(info.Type(), PROXY_TYPE_USER_DECISION);
      EXPECT_EQ(info.Bypass(), u"*.local;<local>");
    }
  }
}

// Keeps two outcomes apart. With ProxyEnable 0 and no script URL the decision succeeds and means a
// direct connection; with a script URL that cannot be used it fails. UseProxy() is false in both,
// so callers need the result to tell them apart.
TEST_F(ProxyInfoTest, ConsoleUserWithoutProxyOrWithAnUnusableScriptUrl) {
  ConsoleUser("alice", true);
  bool ok = false;
  CProxyInfo info = Decide(ok);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(info.UseProxy());
  EXPECT_NE(Log().find("  Proxy not used \n"), std::string::npos);

  // Neither https nor ftp is accepted as the scheme of a script URL; the tests further down use
  // file and http.
  for (const char16_t* url : {u"https://wpad.corp/proxy.pac", u"ftp://wpad.corp/proxy.pac"}) {
    UserSetting(u"AutoConfigURL", url);
    info = Decide(ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(info.UseProxy());
  }
  EXPECT_NE(Log().find("Error!! : strAutoConfigURL = https://wpad.corp/proxy.pac \n"), std::string::npos);
}

TEST_F(ProxyInfoTest, UnloadedHiveFallsBackToTheAgentRecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write the record as the console user";
  // The account is called nobody so that it matches kNobody, the owner given to the records below.
  // The missing hive is what sends the decision to the record.
  ConsoleUser("nobody", false);
  bool ok = true;
  CProxyInfo info = Decide(ok);
  EXPECT_FALSE(ok) << "no hive and no record";

  // Type 9 is outside the known types: server and port are still taken, but Type() reports
  // PROXY_TYPE_NONE. Callers therefore cannot read "no proxy" from Type() alone; for
  // PROXY_TYPE_NONE itself UseProxy() is false.
  const struct {
    int type;
    bool use;
    int wantType;
  } cases[] = {{PROXY_TYPE_NONE, false, PROXY_TYPE_NONE},
               {PROXY_TYPE_AUTO_SCRIPT, true, PROXY_TYPE_AUTO_SCRIPT},
               {PROXY_TYPE_USER_DECISION, true, PROXY_TYPE_USER_DECISION},
               {9, true, PROXY_TYPE_NONE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    WriteRecord(c.type, u"rec.proxy", 3128, kNobody);
    info = Decide(ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(info.UseProxy(), c.use);
    EXPECT_EQ(info.Type(), c.wantType);
    if (c.use) {
      EXPECT_EQ(info.Server(), u"rec.proxy");
      EXPECT_EQ(info.Port(), 3128);
    }
  }
}

// Temp is open to every account: a record is the console user's only when that
// user's account wrote it, no other may change it, and it names that user.
TEST_F(ProxyInfoTest, ARecordNotTheConsoleUsersOwnChoosesNoProxy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write the record as another account";
  ConsoleUser("nobody", false);
  // Each refused row differs from the first in one property (owner, mode, SID or link), so a
  // failing row points at the check that let it through.
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    const char16_t* sid;
    bool link;
    bool taken;
  } cases[] = {
      {"the console user's", kNobody, 0644, kSid, false, true},
      {"another account's", 0, 0644, kSid, false, false},
      {"writable by everyone", kNobody, 0666, kSid, false, false},
      {"naming another user", kNobody, 0644, u"S-1-5-21-1000-2000-3000-1002", false, false},
      {"a link to the user's", kNobody, 0644, kSid, true, false},
  };
  const std::string record = HostC("Program Files/Tovin/Temp/user_proxy.dat");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from no file, so owner and mode of the last round do not carry over. Removing a
    // missing file is no error, and for a link it removes the link and not its target.
    std::filesystem::remove(record);
    std::filesystem::remove(record + ".real");
    WriteRecord(PROXY_TYPE_USER_DECISION, u"planted.proxy", 3128, c.owner, c.sid);
    // Set explicitly after the write, so the process's umask has no say in the mode.
    ASSERT_EQ(::chmod(record.c_str(), c.mode), 0);
    // The link leads to a file with the right owner, mode and SID, one that would be taken if it
    // lay at the path itself. Being a link is thus the sole reason to refuse it.
    if (c.link) {
      std::filesystem::rename(record, record + ".real");
      std::filesystem::create_symlink(record + ".real", record);
    }
    bool ok = true;
    const CProxyInfo info = Decide(ok);
    EXPECT_EQ(ok, c.taken);
    EXPECT_EQ(info.UseProxy(), c.taken);
    // The file did hold planted.proxy; nothing of a refused record may show in the object.
    if (!c.taken) {
      EXPECT_TRUE(info.Server().empty());
    }
  }
}

// With nobody at the console no account answers for the record: no proxy is chosen.
TEST_F(ProxyInfoTest, NobodyAtTheConsoleTakesNoRecord) {
  ASSERT_TRUE(machine::SetSetting("console.user", ""));
  // The hive below kSid holds a usable proxy, but no console user leads to that SID, so it must
  // not be picked up.
  UserEnable(1);
  UserSetting(u"ProxyServer", u"hive.proxy:8000");
  // Run as root, this tries owners 0 and 65534. Otherwise the second round is passed over, since
  // the chown in WriteRecord would fail.
  for (uid_t owner : {static_cast<uid_t>(::geteuid()), kNobody}) {
    SCOPED_TRACE(owner);
    if (owner != ::geteuid() && ::geteuid() != 0) continue;
    WriteRecord(PROXY_TYPE_USER_DECISION, u"rec.proxy", 3128, owner);
    bool ok = true;
    const CProxyInfo info = Decide(ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(info.UseProxy());
    EXPECT_NE(Log().find("  Error!! : strSid.GetLength() <= 0 \n"), std::string::npos);
  }
}

TEST_F(ProxyInfoTest, DamagedOrOversizedRecordIsNotLoaded) {
  // The literal is in two pieces because a hex escape takes in all hex digits that follow it: in
  // one piece, the 6 would become part of the escape.
  std::ofstream(HostC("Program Files/Tovin/Temp/user_proxy.dat"), std::ios::binary) << "\x05" "6.0";
  UserProxyRecord r;
  EXPECT_FALSE(r.Load(::geteuid()));
  // A sound record loads with the same owner and path, which shows that the refusals before and
  // after it are due to the file's content and size.
  WriteRecord(PROXY_TYPE_USER_DECISION, u"p", 1);
  EXPECT_TRUE(r.Load(::geteuid()));
  // The file ends up one byte past the limit, with the start of the sound record still in place.
  std::filesystem::resize_file(HostC("Program Files/Tovin/Temp/user_proxy.dat"), UserProxyRecord::kMaxFileBytes + 1);
  EXPECT_FALSE(r.Load(::geteuid()));
}

// The exact size shows that nothing is cut off and nothing is added. The last account is then
// looked for by name and SID together, because the order of the list is not promised.
TEST_F(ProxyInfoTest, LocalUserSidsListEveryAccount) {
  for (int i = 0; i < 120; ++i)
    ASSERT_TRUE(machine::SetSetting("account.user" + std::to_string(i), "S-1-5-21-9-" + std::to_string(i)));
  std::vector<UserSidPair> sids;
  CProxyInfo::GetLocalUserSids(sids);
  ASSERT_EQ(sids.size(), 120u);
  bool found = false;
  for (const auto& p : sids) found |= p.strUserName == u"user119" && p.strSid == u"S-1-5-21-9-119";
  EXPECT_TRUE(found);
}

TEST_F(ProxyInfoTest, ScriptAnswers) {
  // The answer is parsed directly, without running a script. For "  proxy\tA.B:1 ;PROXY c:2" the
  // first entry counts, the keyword matches in any case, blanks and tabs are skipped and the host
  // is lowered, giving a.b and 1. The host directory.example must not be mistaken for DIRECT.
  // Ports run from 1 to 65535, so 0 and 65536 are refused.
  const struct {
    const char16_t* answer;
    bool ok;
    const char16_t* host;
    int port;
  } cases[] = {
      {u"PROXY 10.0.0.1:8080; DIRECT", true, u"10.0.0.1", 8080},
      {u"PROXY proxy.corp:8080", true, u"proxy.corp", 8080},
      {u"PROXY directory.example:3128", true, u"directory.example", 3128},
      {u"  proxy\tA.B:1 ;PROXY c:2", true, u"a.b", 1},
      {u"DIRECT", false, u"", 0},
      {u"DIRECT; PROXY 10.0.0.1:8080", false, u"", 0},  // the first entry decides
      {u"SOCKS socks.corp:1080", false, u"", 0},
      {u"PROXY host", false, u"", 0},
      {u"PROXY host:0", false, u"", 0},
      {u"PROXY host:65536", false, u"", 0},
      {u"PROXY :8080", false, u"", 0},
      {u"PROXY a:1 b:2", false, u"", 0},
      {u"PROXY [::1]:8080", false, u"", 0},
      {u"", false, u"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.answer));
    // A new object for each answer, so a proxy accepted in an earlier round cannot show up in a
    // refused one.
    CProxyInfo info;
    EXPECT_EQ(info.AnalysisProxy(c.answer), c.ok);
    EXPECT_EQ(info.UseProxy(), c.ok);
    if (c.ok) {
      EXPECT_EQ(info.Server(), c.host);
      EXPECT_EQ(info.Port(), c.port);
      EXPECT_EQ(info.Type(), PROXY_TYPE_AUTO_SCRIPT);
    }
  }
}

// Names a proxy just for the host and path that Decide asks about and answers DIRECT otherwise. A
// wrong url or host argument would therefore make the decision fail instead of passing unseen.
const char kScript[] =
    "function FindProxyForURL(url, host) {\n"
    "  if (host == 'mgr.example' && url.indexOf('/policyChk/') > 0) return 'PROXY proxy.corp:8080; DIRECT';\n"
    "  return 'DIRECT';\n"
    "}\n";

TEST_F(ProxyInfoTest, LocalScriptIsRun) {
  ConsoleUser("alice", true);
  WriteScript("proxy.pac", kScript);
  // Two spellings of one file: two slashes with a Windows path, and three slashes with forward
  // slashes throughout.
  for (const char16_t* url : {u"file://C:\\proxy.pac", u"file:///C:/proxy.pac"}) {
    SCOPED_TRACE(text::ToUtf8(url));
    UserSetting(u"AutoConfigURL", url);
    bool ok = false;
    const CProxyInfo info = Decide(ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(info.Server(), u"proxy.corp");
    EXPECT_EQ(info.Port(), 8080);
    EXPECT_EQ(info.Type(), PROXY_TYPE_AUTO_SCRIPT);
  }
  EXPECT_TRUE(std::filesystem::exists(HostC("proxy.pac"))) << "a local script is the user's: kept";
}

TEST_F(ProxyInfoTest, BadScriptsGiveNoProxyWithinTheLimit) {
  // The 300 ms are there for the script that loops; the others end by themselves.
  ASSERT_TRUE(machine::SetSetting("proxy.scriptlimitms", "300"));
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"loops", "function FindProxyForURL(url, host) { while (true) {} }"},
      {"throws", "function FindProxyForURL(url, host) { throw 'no'; }"},
      {"does not parse", "function FindProxyForURL(url, host) { return "},
      {"no function", "var x = 1;"},
      {"answers nothing", "function FindProxyForURL(url, host) { return ''; }"},
      {"answers DIRECT", "function FindProxyForURL(url, host) { return 'DIRECT'; }"},
  };
  ConsoleUser("alice", true);
  UserSetting(u"AutoConfigURL", u"file://C:\\bad.pac");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The URL stays the same and the file behind it is replaced, so each decision has to read the
    // script anew.
    WriteScript("bad.pac", c.script);
    bool ok = true;
    const CProxyInfo info = Decide(ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(info.UseProxy());
  }
}

// Each run must hand back its own script's answer. FindProxy returns the raw text, keyword
// included; splitting it into host and port is AnalysisProxy's work.
TEST_F(ProxyInfoTest, TwoScriptRunsAtOnceKeepTheirOwnAnswers) {
  const std::string a = "function FindProxyForURL(u, h) { return 'PROXY a.corp:1'; }";
  const std::string b = "function FindProxyForURL(u, h) { return 'PROXY b.corp:2'; }";
  std::string answerA, answerB;
  bool okA = false, okB = false;
  for (int round = 0; round < 5; ++round) {
    std::thread t([&] { okA = proxyscript::FindProxy(a, "http://x/", "x", answerA); });
    okB = proxyscript::FindProxy(b, "http://x/", "x", answerB);
    // Joined before the results are looked at: okA and answerA belong to the other thread until
    // then, and a failing ASSERT would otherwise destroy a running thread, which ends the process.
    t.join();
    ASSERT_TRUE(okA && okB);
    EXPECT_EQ(answerA, "PROXY a.corp:1");
    EXPECT_EQ(answerB, "PROXY b.corp:2");
  }
}

// "Uid:" (real, effective, saved, file system) and "NoNewPrivs:" of each child of this process.
std::vector<std::pair<std::string, std::string>> ChildCredentials() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    // Entries of /proc that are not processes, and processes that have just ended, give no lines,
    // so mine stays false and they are left out.
    std::ifstream in(e.path() / "status");
    std::string line, uid, nnp;
    bool mine = false;
    while (std::getline(in, line)) {
      if (line.rfind("PPid:", 0) == 0) mine = std::stol(line.substr(5)) == ::getpid();
      // The text keeps the tab after the colon and the tabs between the four ids, so whoever
      // compares it must build the same form.
      if (line.rfind("Uid:", 0) == 0) uid = line.substr(4);
      if (line.rfind("NoNewPrivs:", 0) == 0) nnp = line.substr(11);
    }
    if (mine) out.emplace_back(uid, nnp);
  }
  return out;
}

// Run as root, the helper must have given up its rights: all four ids are 65534, the saved one
// included, so there is none to switch back to. Run as another account, it keeps that account's
// id.
TEST_F(ProxyInfoTest, ScriptRunsAsNobodyAndCannotGainRights) {
  ASSERT_TRUE(machine::SetSetting("proxy.scriptlimitms", "5000"));
  const std::string id = std::to_string(::geteuid() == 0 ? 65534 : ::geteuid());
  const std::string want = "\t" + id + "\t" + id + "\t" + id + "\t" + id;
  std::atomic<bool> done{false};
  std::thread t([&] {
    std::string answer;
    EXPECT_FALSE(proxyscript::FindProxy("function FindProxyForURL(u, h) { while (true) {} }", "http://x/", "x", answer));
    done = true;
  });
  bool seen = false;
  // Polls, because a child that has just been started may not have changed its ids yet. The loop
  // also ends once the script's own limit has ended the run.
  for (int i = 0; i < 6000 && !seen && !done; ++i) {
    for (const auto& [uid, nnp] : ChildCredentials()) seen = seen || (uid == want && nnp == "\t1");
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // EXPECT rather than ASSERT, so that the join below is reached even when nothing was seen.
  EXPECT_TRUE(seen) << "no script helper ran with uid" << want << " and no new privileges";
  t.join();
}

// The value of one line of /proc/PID/limits ("Max cpu time" ...): its soft limit.
std::string SoftLimit(pid_t pid, const std::string& name) {
  // If the process has already gone, the file does not open and the result is an empty string.
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name, 0) != 0) continue;
    // Behind the name come the soft limit, the hard limit and the unit, parted by blanks. The
    // first field is therefore the soft limit, either a number or "unlimited".
    std::istringstream fields(line.substr(name.size()));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return std::string();
}

// The children of this process whose command is the script helper's.
std::vector<pid_t> ScriptHelpers() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "status");
    std::string line, name;
    bool mine = false;
    while (std::getline(in, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(5);
      if (line.rfind("PPid:", 0) == 0) mine = std::stol(line.substr(5)) == ::getpid();
    }
    // The arguments in cmdline are parted by null bytes, so reading up to the first one gives
    // argv[0]. A child that has been forked but has not yet started the helper still shows the
    // test's own command and is left out.
    std::ifstream cmd(e.path() / "cmdline");
    std::string argv0;
    std::getline(cmd, argv0, '\0');
    if (mine && argv0 == "proxy-script") out.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
  }
  return out;
}

// The helper runs with a bounded address space, processor time and no core file, and
// a stop ends the run at once rather than at the limit.
TEST_F(ProxyInfoTest, ScriptHelperRunsUnderResourceLimitsAndEndsAtAStop) {
  // The longest limit: only the stop can end the run within half of it.
  ASSERT_TRUE(machine::SetSetting("proxy.scriptlimitms", "60000"));
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::thread t([&] {
    std::string answer;
    EXPECT_FALSE(proxyscript::FindProxy("function FindProxyForURL(u, h) { while (true) {} }", "http://x/", "x", answer,
                                        &stop));
    done = true;
  });
  std::string cpu, space, core;
  for (int i = 0; i < 6000 && cpu.empty() && !done; ++i) {
    for (pid_t pid : ScriptHelpers()) {
      // The processor time is set last: once it is, all three are.
      const std::string c = SoftLimit(pid, "Max cpu time");
      // Empty means the process has gone, "unlimited" that the limit is not set yet; either way
      // the search goes on.
      if (c.empty() || c == "unlimited") continue;
      cpu = c;
      space = SoftLimit(pid, "Max address space");
      core = SoftLimit(pid, "Max core file size");
    }
    if (cpu.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Set after the limits have been read, since they vanish from /proc along with the helper.
  stop = true;
  // Ended by the stop, long before the 60 s limit would have ended it.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return done.load(); }, std::chrono::seconds(30)))
      << "the stop did not end the script's run";
  t.join();
  EXPECT_EQ(cpu, "61");  // the limit's 60 s, one more for the start
  // Needs the check for empty text below as well, because a helper that ended between two reads
  // would give "" and pass this one.
  EXPECT_NE(space, "unlimited");
  EXPECT_FALSE(space.empty());
  EXPECT_EQ(core, "0");
  EXPECT_TRUE(ScriptHelpers().empty());
}

// A script that allocates without end runs into the helper's address-space limit:
// no answer, even with a time limit long enough for the allocation to finish.
TEST_F(ProxyInfoTest, AScriptThatAllocatesPastTheHelpersBoundGivesNoAnswer) {
  ASSERT_TRUE(machine::SetSetting("proxy.scriptlimitms", "60000"));
  // The string doubles from one character, so the first script needs 28 rounds to reach 268435456
  // and the second 20 to reach 1048576. The code of 'x' is 120, less 119 is 1, hence port 1 in the
  // answer of a script that finishes.
  std::string answer;
  // 2^28 characters, twice the bound's bytes and more.
  EXPECT_FALSE(proxyscript::FindProxy(
      "function FindProxyForURL(u, h) { var s = 'x'; while (s.length < 268435456) s += s; "
      "return 'PROXY big.corp:' + (s.charCodeAt(s.length - 1) - 119); }",
      "http://x/", "x", answer));
  EXPECT_EQ(answer, "");
  // A script within the bound still answers.
  EXPECT_TRUE(proxyscript::FindProxy(
      "function FindProxyForURL(u, h) { var s = 'x'; while (s.length < 1048576) s += s; "
      "return 'PROXY big.corp:' + (s.charCodeAt(s.length - 1) - 119); }",
      "http://x/", "x", answer));
  EXPECT_EQ(answer, "PROXY big.corp:1");
}

// The script's download is a small exchange: a server dripping it is cut off at the
// overall bound, and a stop ends it where it stands; nothing is left at the path.
TEST_F(ProxyInfoTest, ScriptDownloadEndsAtItsOverallBoundOrAStop) {
  mgmtfix::Server server;
  ASSERT_TRUE(server.Start());
  mgmtfix::Script drip;
  // The blanks mean nothing to the script; they make the body long enough for an early end to show
  // clearly in the bytes sent.
  drip.body = std::string(1000, ' ') + kScript;
  drip.dripMs = 100;
  server.SetScript("/proxy.pac", drip);
  const CString url = text::FromUtf8(server.BaseUrl() + "/proxy.pac");
  struct Case {
    const char* name;
    const char* capMs;  // net.http.timeoutMs
    bool stop;
  };
  // The first case can end early only by the 1.5 s bound. The second has a bound of 60 s, so there
  // the stop has to end it.
  const Case cases[] = {{"dripping", "1500", false}, {"stopped", "60000", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(machine::SetSetting("net.http.timeoutMs", c.capMs));
    ASSERT_TRUE(machine::SetSetting("proxy.scriptlimitms", "60000"));
    // The server's count runs on from case to case, so each case measures against its own start.
    const uint64_t before = server.BytesSent("/proxy.pac");
    std::atomic<bool> stop{false};
    // Download blocks the test's thread, so the stop has to come from another one. It waits until
    // this round's first bytes have gone out, for at most 2000 times 5 ms, so that the stop falls
    // into a running transfer.
    std::thread stopper([&] {
      if (!c.stop) return;
      for (int i = 0; i < 2000 && server.BytesSent("/proxy.pac") == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      stop = true;
    });
    EXPECT_FALSE(proxyscript::Download(url, u"C:\\dl.pac", &stop));
    stopper.join();
    EXPECT_LT(server.BytesSent("/proxy.pac") - before, drip.body.size() / 2);
    EXPECT_FALSE(std::filesystem::exists(HostC("dl.pac")));
  }
  server.Stop();
}

TEST_F(ProxyInfoTest, DownloadedScriptIsRunAndDeleted) {
  ScriptServer server(kScript);
  const int port = server.Port();
  // Port 0 would mean that the server never came to listen.
  ASSERT_GT(port, 0);
  ConsoleUser("alice", true);
  const CString base = Format(u"http://127.0.0.1:%d", port);
  UserSetting(u"AutoConfigURL", base + u"/proxy.pac");
  bool ok = false;
  CProxyInfo info = Decide(ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(info.Server(), u"proxy.corp");
  EXPECT_EQ(server.Hits(), 1);

  UserSetting(u"AutoConfigURL", base + u"/missing.pac");
  info = Decide(ok);
  EXPECT_FALSE(ok);
  EXPECT_NE(Log().find("  Error!! : URLDownloadToFile \n"), std::string::npos);

  // What automatic detection found wins over the user's URL.
  UserSetting(u"AutoConfigURL", u"file://C:\\nothing-here.pac");
  // The user's URL now names a file that does not exist, so success can come only from the
  // detected address.
  ASSERT_TRUE(machine::SetSetting("net.autoproxyurl", text::ToUtf8(base + u"/proxy.pac")));
  info = Decide(ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(info.Port(), 8080);
  // Three decisions, two hits: the missing path was answered with 404 and not counted, and the
  // last decision fetched the script again instead of reusing the first copy.
  EXPECT_EQ(server.Hits(), 2);

  for (const auto& e : std::filesystem::directory_iterator(HostC("Program Files/Tovin")))
    EXPECT_NE(e.path().extension(), ".pac") << e.path() << " was left behind";
}

}  // namespace
