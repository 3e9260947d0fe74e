// The built-in adware check over a prepared machine: Run keys, the agent user's
// uninstall entry, services and shortcuts, each product reported once through the
// session's result callback; and the treatment that hands the product's uninstaller
// to the agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "OndemandClient.h"
#include "RtFixture.h"
#include "app/TovService/ondemand/Adware.h"
#include "common/RegSettings.h"
#include "common/SysUtilProcess.h"
#include "ondemand/OndemandScanServer.h"
#include "ondemand/ScanMgr.h"
#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"
#include "support/ShellLinkBuilder.h"
#include "support/VersionResourceBuilder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::VersionResourceBuilder;

constexpr const char16_t* kRun = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char16_t* kRunOnce = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr const char16_t* kShellFolders = u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
// One SID serves both the account setting in StartAgent() and the HKEY_USERS path in
// AgentUserUninstallEntry(). The two must agree, or the uninstall entry would belong to somebody
// other than the agent's user.
constexpr const char* kAliceSid = "S-1-5-21-1004336348-1177238915-682003330-1001";

// A session without a server whose listed detections the test reads.
class AdwareSession : public CScanMgr {
 public:
  using CScanMgr::ReadSetting;
  using CScanMgr::UninstallAdware;
  // As a scheduled scan that treats what it finds.
  void TreatAutomatically() {
    // These fields stand in for a start request, which a session made by the test has not
    // received. They must be set before AutoTreat() runs.
    m_startRequest.autoTreat = true;
    m_startRequest.autoAction = TREAT_QUARANTINE;
  }
  // Copies name and path of each listed detection while holding the list's lock, so the result
  // stays valid after Stop() and can be compared as a plain vector, order included.
  std::vector<std::pair<CString, CString>> Reports() {
    std::vector<std::pair<CString, CString>> r;
    thr::ScopedLock g(m_csList);
    for (const Listed& l : ScanMalList) r.push_back({l.rec.malwareName, l.rec.path});
    return r;
  }
  std::vector<DetectionRecord> Records() {
    std::vector<DetectionRecord> r;
    thr::ScopedLock g(m_csList);
    for (const Listed& l : ScanMalList) r.push_back(l.rec);
    return r;
  }
};

using Reports = std::vector<std::pair<CString, CString>>;

// Prepares the folders and registry values that the check reads, and offers builders for programs,
// links, services and uninstall entries. Most tests plant traces with these and compare the result
// of Scan(); the treatment tests keep a session of their own, since they need it after the scan.
class AdwareTest : public rttest::RtFixture {
 protected:
  // The base fixture comes first, because the registry writes below need its prepared machine. The
  // current user here is the system profile, so the "user" shortcut folders lie under
  // C:\Windows\system32\config\systemprofile and not under alice's profile.
  void SetUp() override {
    RtFixture::SetUp();
    SetText(win::HKEY_CURRENT_USER, kShellFolders, u"AppData", u"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming");
    SetText(win::HKEY_CURRENT_USER, kShellFolders, u"Desktop", u"C:\\Windows\\system32\\config\\systemprofile\\Desktop");
    // A trailing backslash is not doubled.
    SetText(win::HKEY_LOCAL_MACHINE, kShellFolders, u"Common AppData", u"C:\\ProgramData\\");
    SetText(win::HKEY_LOCAL_MACHINE, kShellFolders, u"Common Desktop", u"C:\\Users\\Public\\Desktop");
  }
  // StartAgent() leaves a process running. Both paths that tests start it from are ended here,
  // before the base fixture takes its machine down; a test that starts the agent from a third path
  // has to be added to this list.
  void TearDown() override {
    SysUtil::TerminateProcessesByPath(u"C:\\Prog\\TovAgent.exe");
    SysUtil::TerminateProcessesByPath(u"C:\\Data\\TovAgent.exe");
    RtFixture::TearDown();
  }

  // Creates the key when it is missing and overwrites a value of the same name, which the
  // table-driven tests rely on. It returns void because the ASSERT macros demand it: a failed one
  // leaves this helper and marks the test failed, but the caller runs on.
  static void SetText(HKEY root, const CString& key, const CString& name, const CString& value,
                      DWORD type = win::REG_SZ) {
    HKEY h = nullptr;
    ASSERT_EQ(win::RegCreateKeyEx(root, key.c_str(), 0, nullptr, 0, win::KEY_ALL_ACCESS, nullptr, &h, nullptr), 0);
    ASSERT_EQ(reg::SetValue(h, name, type, reg::SzBytes(value)), 0);
    win::RegCloseKey(h);
  }
  // A program file at C:\<rel> whose version resource names `company` ("" for a
  // file without one); its Windows path.
  CString Program(const std::string& rel, const std::u16string& company) {
    // An empty company stands for a file without any version resource, which is a different case
    // from a resource that lacks a CompanyName. Calling this again with the same path replaces the
    // file's content.
    if (company.empty()) {
      Put(rel, "MZ no resource");
    } else {
      // The string table and the translation list carry the same pair of numbers. The company is
      // looked up through the translation, so a mismatch would leave the name unfound.
      const auto block = VersionResourceBuilder::Block({{0x0409, 0x04B0, {{u"CompanyName", company}}}}, {{0x0409, 0x04B0}});
      const auto image = VersionResourceBuilder::Image(block);
      Put(rel, std::string(image.begin(), image.end()));
    }
    // "Apps/t.exe" becomes C:\Apps\t.exe: the drive is put in front and each slash is turned, so
    // the result can be compared directly with a reported path.
    CString w = u"C:\\" + text::FromUtf8(rel);
    for (auto& c : w)
      if (c == u'/') c = u'\\';
    return w;
  }
  // The target is a Windows path in UTF-8, not a path relative to the host folder like `rel`;
  // callers pass the converted result of Program().
  void Link(const std::string& rel, const std::string& target) {
    const auto b = testsupport::MakeShellLink(target);
    Put(rel, std::string(b.begin(), b.end()));
  }
  // Registers a service without starting it. `image` is the raw command line, so a caller decides
  // about quotes and arguments, and `type` decides whether the check looks at the service at all.
  void Service(const CString& name, const CString& display, const CString& image, DWORD type) {
    SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    SC_HANDLE h = svc::CreateService(scm, name, display, svc::SERVICE_ALL_ACCESS, type, svc::SERVICE_DEMAND_START,
                                     svc::SERVICE_ERROR_IGNORE, image, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    // The registration outlives its handles. Under the Windows service rules a deleted service
    // disappears once its last handle is closed, so a handle kept here would get in the way of
    // tests that delete services between cases.
    svc::CloseServiceHandle(h);
    svc::CloseServiceHandle(scm);
  }
  // The agent stand-in, run as the console user "alice".
  void StartAgent(const std::string& rel = "Prog/TovAgent.exe") {
    fs::create_directories(fs::path(HostC(rel)).parent_path());
    // copy_file throws when the destination exists, so one test can start the agent from a given
    // path once only.
    fs::copy_file(TOV_BINARY_DIR "/tests/helpers/proc_helper/proc_helper", HostC(rel));
    // The console user and the SID of that account have to be known before the launch below, which
    // runs the program as that user.
    ASSERT_TRUE(machine::SetSetting("console.user", "alice"));
    ASSERT_TRUE(machine::SetSetting("account.alice", kAliceSid));
    const CString path = u"C:\\" + text::ReplaceAll(text::FromUtf8(rel), u"/", u"\\");
    ASSERT_TRUE(SysUtil::RunAsConsoleUser(path, u""));
    // The launch returns without telling that the helper is up. Its ".starts" file beside the
    // program does, and a scan begun earlier could miss the agent.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(HostC(rel) + ".starts"); }));
  }
  // Writes under HKEY_USERS and alice's SID, because HKEY_CURRENT_USER belongs to the system
  // profile in this fixture. A second call replaces the command, so a loop may call it once per
  // case.
  void AgentUserUninstallEntry(const CString& uninstallString) {
    SetText(win::HKEY_USERS,
            text::FromUtf8(kAliceSid) + u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\hao123desk-jp",
            u"UninstallString", uninstallString);
  }

  // The products' uninstall entries stand in the 32-bit part of a 64-bit system.
  static CString UninstallKey(const CString& product) {
    // For "Babylon" on a 64-bit system this gives
    // SOFTWARE\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall\Babylon; on a 32-bit one the
    // Wow6432Node part is absent.
    return CString(SysUtil::Is64BitOS() ? u"SOFTWARE\\Wow6432Node" : u"SOFTWARE") +
           u"\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + product;
  }
  // A log line, without the carriage returns of lines written with their own.
  bool Has(const std::string& line) {
    // Each line is copied, since the loop below trims it. The comparison is for the whole line and
    // not for a part of it, so expected texts must be complete.
    for (auto l : LogLines()) {
      while (!l.empty() && l.back() == '\r') l.pop_back();
      if (l == line) return true;
    }
    return false;
  }

  // The scan server with the agent client connected, and a session bound to the
  // agent's pipe; null when any step fails.
  std::shared_ptr<AdwareSession> ConnectedSession(COndemandScanServer& server, tovagent::OndemandClient& agent) {
    // The server has to be listening before the agent client opens its connection; the
    // short-circuit keeps that order and skips the agent when the server fails.
    if (!server.Initialize() || !agent.Open()) return nullptr;
    int pipeId = -1;
    const bool found = WaitFor([&] {
      // The client's pipe number is not known in advance, so ids 0 to 63 are probed until one has
      // a session. The comma expression stores the id and ends the wait in one step.
      for (int id = 0; id < 64; ++id)
        if (server.FindSession(id)) return pipeId = id, true;
      return false;
    });
    // On success the caller has to call Stop() on the session, disconnect the agent and
    // uninitialize the server, in that order. ReadSetting() is not called here; a test that scans
    // with this session does so itself.
    auto s = std::make_shared<AdwareSession>();
    if (!found || !s->Bind(pipeId, &server)) return nullptr;
    return s;
  }
  // Binds to no pipe and no server, so detections stay in the session's own list. Settings are
  // read at this point, which means a test must write its registry settings before calling this or
  // Scan().
  std::shared_ptr<AdwareSession> Session() {
    auto s = std::make_shared<AdwareSession>();
    // EXPECT is used because ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(s->Bind(-1, nullptr));
    EXPECT_TRUE(s->ReadSetting());
    return s;
  }
  // Takes a new session for each call. A session that still lists a path does not report it again,
  // so reusing one across the cases of a table would hide later detections. The reports are copied
  // before Stop().
  Reports Scan() {
    auto s = Session();
    ScanAdware(*s);
    Reports r = s->Reports();
    s->Stop();
    return r;
  }
};

TEST_F(AdwareTest, WordsAndVendorNames) {
  // The words match anywhere in the text, as "x-hao123desk" shows, but only in certain spellings:
  // "Babylon" and "babylon" count while "BABYLON" does not.
  struct Case {
    const char16_t* text;
    bool babylon, hao123, baidu;
  } cases[] = {
      {u"C:\\Babylon\\a.exe", true, false, false}, {u"babylon", true, false, false},
      {u"BABYLON", false, false, false},  // the words are case-sensitive
      {u"Hao123 toolbar", false, true, false},     {u"x-hao123desk", false, true, false},
      {u"HAO123", false, false, false},            {u"Baidu IME", false, false, true},
      {u"baiduSd", false, false, true},            {u"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.text));
    EXPECT_EQ(ContainsBabylon(c.text), c.babylon);
    EXPECT_EQ(ContainsHao123(c.text), c.hao123);
    EXPECT_EQ(ContainsBaidu(c.text), c.baidu);
    // The combined test must agree with the three single ones on every row, so a word added to one
    // of them has to be known to ContainsAdwareWord() too.
    EXPECT_EQ(ContainsAdwareWord(c.text), c.babylon || c.hao123 || c.baidu);
  }
  // Vendor names are compared as a whole and without regard to case, unlike the adware words.
  // "Microsoft" alone and "Microsoft Corporation Ltd" both fail, so neither a shortened nor an
  // extended name earns the exemption.
  for (const char16_t* v : {u"Microsoft Corporation", u"microsoft corp.", u"Microsoft Corp., Veritas Software",
                            u"MICROSOFT CORP., VERITAS SOFTWARE."})
    EXPECT_TRUE(IsMicrosoftCompany(v)) << text::ToUtf8(v);
  for (const char16_t* v : {u"Microsoft", u"Microsoft Corporation Ltd", u""})
    EXPECT_FALSE(IsMicrosoftCompany(v)) << text::ToUtf8(v);
}

TEST_F(AdwareTest, CompanyNameOfTheFirstTranslation) {
  // Two string tables: the first translation's table answers.
  const auto block = VersionResourceBuilder::Block(
      {{0x0411, 0x04B0, {{u"CompanyName", u"Second Co"}}}, {0x0409, 0x04B0, {{u"CompanyName", u"First Co"}}}},
      {{0x0409, 0x04B0}, {0x0411, 0x04B0}});
  const auto image = VersionResourceBuilder::Image(block);
  Put("Data/two.exe", std::string(image.begin(), image.end()));
  // The 0x0411 table is stored first, but the translation list starts with 0x0409. Getting "First
  // Co" proves that the list decides and not the order of the tables.
  EXPECT_EQ(GetFileCompanyName(u"C:\\Data\\two.exe"), u"First Co");
  // Without a CompanyName, without a resource, missing, or no path: nothing.
  const auto noCompany = VersionResourceBuilder::Image(
      VersionResourceBuilder::Block({{0x0409, 0x04B0, {{u"FileVersion", u"1.0"}}}}, {{0x0409, 0x04B0}}));
  Put("Data/nocompany.exe", std::string(noCompany.begin(), noCompany.end()));
  EXPECT_EQ(GetFileCompanyName(u"C:\\Data\\nocompany.exe"), u"");
  EXPECT_EQ(GetFileCompanyName(Program("Data/plain.exe", u"")), u"");
  EXPECT_EQ(GetFileCompanyName(u"C:\\Data\\missing.exe"), u"");
  EXPECT_EQ(GetFileCompanyName(u""), u"");
}

TEST_F(AdwareTest, ProgramNamedInARunValueIsReportedOnce) {
  // Neither the path nor the value names below contain an adware word, so the detection can come
  // only from the company "Babylon Ltd.".
  const CString program = Program("Program Files/Tools/tbupdate.exe", u"Babylon Ltd.");
  // The same program in all three Run keys: one report, with its path.
  SetText(win::HKEY_LOCAL_MACHINE, kRun, u"Updater", u"\"" + program + u"\" /silent");
  // The command is unquoted here although "Program Files" has a blank in it, while the other two
  // values quote the path. All of them must lead to the same program, or a second path would be
  // reported.
  SetText(win::HKEY_CURRENT_USER, kRun, u"Updater", program);
  SetText(win::HKEY_LOCAL_MACHINE, kRunOnce, u"Once", u"\"" + program + u"\"");
  auto s = Session();
  ScanAdware(*s);
  const auto recs = s->Records();
  // Stops the test on any other count, because the lines below read the first record.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].malwareName, u"D.ADS.BABYLON");
  EXPECT_EQ(recs[0].path, program);
  EXPECT_EQ(recs[0].category, 27);
  EXPECT_EQ(recs[0].action, 0);
  EXPECT_NE(recs[0].detectTime, DateUtil::kUnsetDate);
  EXPECT_EQ(recs[0].notifyOnly, 0);
  EXPECT_TRUE(Has("ScanAdware() Start"));
  EXPECT_TRUE(Has("Babylon Detected"));
  EXPECT_TRUE(Has("ScanAdware() end"));
  // A second run of the same session finds the same path still listed: no second report.
  ScanAdware(*s);
  EXPECT_EQ(s->Records().size(), 1u);
  s->Stop();
}

TEST_F(AdwareTest, RunValues) {
  // The program is C:\Apps\t.exe in each case, a path without any adware word. What is found
  // therefore comes from the value's name, the rest of the command line or the company.
  struct Case {
    const char* name;
    std::u16string company;
    CString valueName;
    CString valueTail;  // after the program's path
    Reports expected;
  } cases[] = {
      {"the value's name", u"Tools Inc", u"hao123 helper", u"", {{u"D.ADS.HAO123", u"C:\\Apps\\t.exe"}}},
      {"the command line", u"Tools Inc", u"Helper", u" --from=baidu", {{u"D.ADS.BAIDU", u"C:\\Apps\\t.exe"}}},
      {"the company", u"Baidu Online Network", u"Helper", u"", {{u"D.ADS.BAIDU", u"C:\\Apps\\t.exe"}}},
      // Every product counts, but one path is listed once: the first report stands.
      {"three products, one program", u"Hao123 Babylon", u"baidu", u"", {{u"D.ADS.BABYLON", u"C:\\Apps\\t.exe"}}},
      {"the system's vendor exempts the program", u"Microsoft Corporation", u"Babylon", u" babylon", {}},
      {"whatever the case of the vendor name", u"MICROSOFT CORP.", u"Babylon", u"", {}},
      {"no word anywhere", u"Tools Inc", u"Helper", u" /quiet", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CString program = Program("Apps/t.exe", c.company);
    SetText(win::HKEY_LOCAL_MACHINE, kRun, c.valueName, program + c.valueTail);
    EXPECT_EQ(Scan(), c.expected);
    // Value names differ between the cases, so a leftover would be found again by the next one.
    // Deleting the whole key is fine, as SetText() creates it anew.
    ASSERT_EQ(win::RegDeleteTree(win::HKEY_LOCAL_MACHINE, kRun), 0);
  }
}

TEST_F(AdwareTest, AnEmptyProgramPathIsSkipped) {
  // Both value names carry an adware word, but neither command names a program: one is empty and
  // the other only blanks. A detection needs a path to report, so the name alone is not enough.
  SetText(win::HKEY_LOCAL_MACHINE, kRun, u"Babylon", u"");
  SetText(win::HKEY_LOCAL_MACHINE, kRun, u"Baidu", u"   ");
  EXPECT_EQ(Scan(), Reports{});
}

TEST_F(AdwareTest, AValueTooLongForTheBuffersEndsTheWalkOfItsKeyOnly) {
  const CString program = Program("Apps/b.exe", u"Babylon Ltd");
  const CString other = Program("Apps/h.exe", u"hao123 Inc");
  // The path C:\Apps\none.exe has 16 characters. Padded to 255 and with its terminator it takes
  // 256 * 2 = 512 bytes, which fits; one more blank makes 257 * 2 = 514 and does not. Likewise a
  // name of 255 characters plus terminator fills 256 places.
  struct Case {
    const char* name;
    CString valueName;
    CString data;
    bool walkEnds;
  } cases[] = {
      {"a name of 255 characters fits", CString(255, u'n'), u"C:\\Apps\\none.exe", false},
      {"a name of 256 does not", CString(256, u'n'), u"C:\\Apps\\none.exe", true},
      {"data of 512 bytes fits", u"big", u"C:\\Apps\\none.exe" + CString(255 - 16, u' '), false},
      {"data of 514 bytes does not", u"big", u"C:\\Apps\\none.exe" + CString(256 - 16, u' '), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The long value stands before the Babylon one; the next key is walked all the same.
    SetText(win::HKEY_LOCAL_MACHINE, kRun, c.valueName, c.data);
    SetText(win::HKEY_LOCAL_MACHINE, kRun, u"Later", program);
    SetText(win::HKEY_LOCAL_MACHINE, kRunOnce, u"Next", other);
    Reports expected;
    // A walk that ends early loses the value "Later" behind the long one, and with it the Babylon
    // report. The hao123 report from the other key is expected in each case.
    if (!c.walkEnds) expected.push_back({u"D.ADS.BABYLON", program});
    expected.push_back({u"D.ADS.HAO123", other});
    EXPECT_EQ(Scan(), expected);
    // Without this the 256-character name would still be there in the next case and end a walk
    // that should go through.
    ASSERT_EQ(win::RegDeleteTree(win::HKEY_LOCAL_MACHINE, kRun), 0);
    ASSERT_EQ(win::RegDeleteTree(win::HKEY_LOCAL_MACHINE, kRunOnce), 0);
  }
}

TEST_F(AdwareTest, ReportsComeInTheOrderBabylonHao123Baidu) {
  // Found in the other order: services, then a Run value.
  const CString baidu = Program("Apps/baidu/ime.exe", u"");
  // Only the folder name "baidu" gives this service away; its name, display name and missing
  // company do not. The other two products are recognised by a company and by a value name.
  Service(u"ImeSvc", u"IME", u"\"" + baidu + u"\"", svc::SERVICE_WIN32_OWN_PROCESS);
  const CString hao = Program("Apps/h.exe", u"Hao123 Co");
  SetText(win::HKEY_LOCAL_MACHINE, kRun, u"h", hao);
  const CString bab = Program("Apps/b.exe", u"");
  SetText(win::HKEY_LOCAL_MACHINE, kRunOnce, u"Babylon", bab);
  // Vector equality compares positions as well. The reports have to follow the fixed product order
  // and not the order or the place in which the traces were found.
  EXPECT_EQ(Scan(), (Reports{{u"D.ADS.BABYLON", bab}, {u"D.ADS.HAO123", hao}, {u"D.ADS.BAIDU", baidu}}));
}

TEST_F(AdwareTest, ServicesOfOwnSharedAndFileSystemTypes) {
  // The folder holds both the adware word and a blank. The service and display names used in the
  // loop have no such word, so the program's path alone decides.
  const CString prog = Program("Apps/baidu sd/svc.exe", u"");
  struct Case {
    const char* name;
    DWORD type;
    bool found;
  } cases[] = {
      {"own process", svc::SERVICE_WIN32_OWN_PROCESS, true},
      {"shared process", svc::SERVICE_WIN32_SHARE_PROCESS, true},
      {"file-system driver", svc::SERVICE_FILE_SYSTEM_DRIVER, true},
      {"kernel driver", svc::SERVICE_KERNEL_DRIVER, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names run svca, svcb and so on. They differ per case, so creating one does not depend on the
    // previous one's name being free again.
    const CString name = u"svc" + CString(1, static_cast<char16_t>(u'a' + n++));
    // An unquoted path with a blank: the longest existing prefix is the program.
    Service(name, u"Sync", prog + u" -k", c.type);
    EXPECT_EQ(Scan(), (c.found ? Reports{{u"D.ADS.BAIDU", prog}} : Reports{}));
    SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
    SC_HANDLE h = svc::OpenService(scm, name, svc::SERVICE_ALL_ACCESS);
    // The service has to go before the next case. Otherwise the kernel driver case, which expects
    // nothing, would still find an earlier service with the same program.
    ASSERT_TRUE(svc::DeleteService(h));
    svc::CloseServiceHandle(h);
    svc::CloseServiceHandle(scm);
  }
  // Many matching services: still one report. A display name counts too; the system's
  // vendor exempts a service whatever its name.
  Service(u"one", u"Sync", u"\"" + prog + u"\"", svc::SERVICE_WIN32_OWN_PROCESS);
  Service(u"two", u"Sync 2", u"\"" + prog + u"\" /two", svc::SERVICE_WIN32_SHARE_PROCESS);
  const CString haoProg = Program("Apps/helper.exe", u"");
  Service(u"three", u"Hao123 Helper", haoProg, svc::SERVICE_WIN32_OWN_PROCESS);
  // Path and display name both contain a Babylon word, so the absence of a Babylon report below
  // can be due only to the company.
  const CString msProg = Program("Apps/babylonsvc.exe", u"Microsoft Corporation");
  Service(u"four", u"Babylon", msProg, svc::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(Scan(), (Reports{{u"D.ADS.HAO123", haoProg}, {u"D.ADS.BAIDU", prog}}));
}

TEST_F(AdwareTest, ShortcutPatterns) {
  const CString prog = Program("Apps/hao123/start.exe", u"");
  // These four folders are the Shell Folders values of SetUp() written relative to C:\, with the
  // Quick Launch part added below the two AppData folders. A change in one place needs the same
  // change in the other.
  const std::string userDesktop = "Windows/system32/config/systemprofile/Desktop/";
  const std::string userQuick = "Windows/system32/config/systemprofile/AppData/Roaming/Microsoft/Internet Explorer/Quick Launch/";
  const std::string commonDesktop = "Users/Public/Desktop/";
  const std::string commonQuick = "ProgramData/Microsoft/Internet Explorer/Quick Launch/";
  // The seven patterns are "*.lnk" in all four folders and "*.url" in three of them, the common
  // Quick Launch folder being left out. Subfolders are not searched, so "sub/a.lnk" stays unfound.
  struct Case {
    std::string file;
    bool found;
  } cases[] = {
      {userDesktop + "a.lnk", true},  {commonDesktop + "a.lnk", true},  {userQuick + "a.lnk", true},
      {commonQuick + "a.lnk", true},
      // ".url" files are looked at but never hold a shell link's target.
      {userQuick + "a.url", false},   {userDesktop + "a.url", false},   {commonDesktop + "a.url", false},
      // Not one of the seven patterns.
      {commonQuick + "a.url", false}, {"Users/alice/Desktop/a.lnk", false}, {userDesktop + "sub/a.lnk", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.file.ends_with(".url"))
      Put(c.file, "[InternetShortcut]\r\nURL=http://www.hao123.com/\r\n");
    else
      Link(c.file, text::ToUtf8(prog));
    EXPECT_EQ(Scan(), (c.found ? Reports{{u"D.ADS.HAO123", prog}} : Reports{}));
    // Each case must stand alone: a link left behind would still yield its report when a later
    // case expects none.
    fs::remove(HostC(c.file));
  }
}

TEST_F(AdwareTest, ShortcutRules) {
  const std::string desk = "Users/Public/Desktop/";
  // A shortcut is given to one product, tried in the order Babylon, hao123, Baidu.
  // C:\Apps\baidu\hao123.exe holds two words and is reported as hao123 only.
  struct Case {
    const char* name;
    std::string program;
    std::u16string company;
    Reports expected;  // paths: C:\ + program
  } cases[] = {
      {"both words in the target: Babylon only", "Apps/Babylon/hao123.exe", u"", {{u"D.ADS.BABYLON", u""}}},
      {"hao123 before Baidu", "Apps/baidu/hao123.exe", u"", {{u"D.ADS.HAO123", u""}}},
      {"the company alone", "Apps/app.exe", u"Baidu Inc", {{u"D.ADS.BAIDU", u""}}},
      {"no vendor exemption for shortcuts", "Apps/baidu/ime.exe", u"Microsoft Corporation", {{u"D.ADS.BAIDU", u""}}},
      {"nothing", "Apps/app.exe", u"Tools Inc", {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CString prog = Program(c.program, c.company);
    // The table leaves the expected path empty, since it is known only after Program() has built
    // it. This is why the loop takes the cases by non-const reference.
    for (auto& e : c.expected) e.second = prog;
    Link(desk + "s.lnk", text::ToUtf8(prog));
    EXPECT_EQ(Scan(), c.expected);
    fs::remove(HostC(desk + "s.lnk"));
    fs::remove(HostC(c.program));
  }
}

TEST_F(AdwareTest, CategoryOffDropsTheReports) {
  SetText(win::HKEY_LOCAL_MACHINE, kRun, u"Babylon", Program("Apps/b.exe", u""));
  // First every bit but bit 15 is set (0xFFFF7FFF) and the report is dropped; then bit 15 alone is
  // set and it appears. Together the two scans show that this one bit governs adware reports.
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectCategory", 0xFFFFFFFFu & ~(1u << 15)));
  EXPECT_EQ(Scan(), Reports{});
  ASSERT_TRUE(CRegSettings::SetDword(u"ConfigDetectCategory", 1u << 15));
  EXPECT_EQ(Scan(), (Reports{{u"D.ADS.BABYLON", u"C:\\Apps\\b.exe"}}));
}

TEST_F(AdwareTest, AgentUsersHao123UninstallEntry) {
  const CString uninst = Program("Users/alice/AppData/Roaming/hao123/uninst.exe", u"");
  AgentUserUninstallEntry(u"\"" + uninst + u"\" -uninstall");
  // Without the agent the entry is not looked for.
  EXPECT_EQ(Scan(), Reports{});
  EXPECT_TRUE(Has("GetTokenByName error"));
  // A program of that name elsewhere is not the agent.
  StartAgent("Data/TovAgent.exe");
  EXPECT_EQ(Scan(), Reports{});
  StartAgent();
  EXPECT_EQ(Scan(), (Reports{{u"D.ADS.HAO123", uninst + u" -uninstall"}}));
  const std::string key = std::string(kAliceSid) + "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\hao123desk-jp";
  EXPECT_TRUE(Has("lswKeyPath= " + key));
  EXPECT_TRUE(Has("KEY OPEN"));
  EXPECT_TRUE(Has("szValue= \"" + text::ToUtf8(uninst) + "\" -uninstall"));
}

TEST_F(AdwareTest, Hao123UninstallEntryCases) {
  StartAgent();
  // This path has no adware word, whereas the next one contains "hao123" and is held back by its
  // company. The word in the registry key's own name does not count.
  const CString remover = Program("Users/alice/remove.exe", u"");
  const CString msRemover = Program("Users/alice/hao123/msremove.exe", u"Microsoft Corporation");
  // In the last case the command has 10 + 130 + 4 = 144 characters, or 290 bytes with the
  // terminator. That is over the limit of 254 bytes, so it is ignored although it contains
  // "hao123".
  struct Case {
    const char* name;
    CString value;
    bool babylonRunValue;
    Reports expected;
  } cases[] = {
      // The entry counts for hao123 but is reported only when a word shows.
      {"no word: nothing", remover, false, {}},
      {"no word, but another trace: both", remover, true,
       {{u"D.ADS.BABYLON", u"C:\\Apps\\b.exe"}, {u"D.ADS.HAO123", remover}}},
      {"the system's vendor", msRemover, false, {}},
      {"longer than 254 bytes: not read", u"C:\\hao123\\" + CString(130, u'x') + u".exe", false, {}},
  };
  const CString bab = Program("Apps/b.exe", u"");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentUserUninstallEntry(c.value);
    if (c.babylonRunValue) SetText(win::HKEY_LOCAL_MACHINE, kRun, u"Babylon", bab);
    EXPECT_EQ(Scan(), c.expected);
    // The result is not checked, because just one of the cases creates this key and the deletion
    // may find nothing in the others.
    win::RegDeleteTree(win::HKEY_LOCAL_MACHINE, kRun);
  }
  // No entry at all: logged.
  ASSERT_EQ(win::RegDeleteTree(win::HKEY_USERS, text::FromUtf8(kAliceSid).c_str()), 0);
  EXPECT_EQ(Scan(), Reports{});
  EXPECT_TRUE(Has("OpenKeyEx error = " + std::string(kAliceSid) +
                     "\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\hao123desk-jp"));
}

TEST_F(AdwareTest, UninstallCommandsByProduct) {
  auto server = std::make_unique<COndemandScanServer>();
  tovagent::OndemandClient agent;
  auto s = ConnectedSession(*server, agent);
  ASSERT_TRUE(s);

  // The folder name has a hyphen of its own. Cutting the reported command at the first hyphen
  // would leave C:\Users\alice\hao123; cutting at the last one leaves the program's full path.
  const CString hao = Program("Users/alice/hao123-jp/uninst.exe", u"");
  StartAgent();
  AgentUserUninstallEntry(u"\"" + hao + u"\" -uninstall");
  // Any user may put a shortcut in the common Quick Launch folder.
  const CString planted = Program("ProgramData/e/x.exe", u"");
  const CString babylon = Program("Program Files/Babylon/Setup/unins000.exe", u"");
  const CString baidu = Program("Program Files/Baidu IME/uninst.exe", u"");
  SetText(win::HKEY_LOCAL_MACHINE, UninstallKey(u"Babylon"), u"UninstallString", u"\"" + babylon + u"\" /uninstall");
  SetText(win::HKEY_LOCAL_MACHINE, UninstallKey(u"Baidu IME"), u"UninstallString", baidu);
  // `command` is compared only when `sent` is true. An empty command that is sent and no command
  // at all are different outcomes, which is why the flag is needed.
  struct Case {
    const char* name;
    CString malware, path;
    bool sent;
    CString command;
  } cases[] = {
      {"hao123: the path cut before its last hyphen, quotes removed", u"D.ADS.HAO123", hao + u" -uninstall", true, hao},
      {"hao123: no hyphen sends an empty command", u"D.ADS.HAO123", u"C:\\Apps\\x.exe", true, u""},
      {"hao123: a hyphen only first", u"D.ADS.HAO123", u"-C:\\x.exe", true, u""},
      {"hao123: what is left names no program", u"D.ADS.HAO123", u"calc.exe & del x -y", false, u""},
      {"hao123: another program than the agent user's uninstaller", u"D.ADS.HAO123", planted + u"-hao123", false,
       u""},
      {"Babylon: its uninstall entry's program", u"D.ADS.BABYLON", u"C:\\whatever", true, babylon},
      {"Baidu: its uninstall entry's program", u"D.ADS.BAIDU", u"C:\\whatever", true, baidu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Commands arrive over the pipe some time after the call, so the count is taken first and the
    // test waits for it to grow by one. Cases that send nothing are settled by the full list at
    // the end.
    const size_t before = agent.UninstallCommands().size();
    s->UninstallAdware(c.malware, c.path);
    if (c.sent) {
      ASSERT_TRUE(WaitFor([&] { return agent.UninstallCommands().size() == before + 1; }));
      EXPECT_EQ(agent.UninstallCommands().back(), c.command);
    }
  }
  // Nothing is sent for a product whose uninstall entry is missing; the commands
  // above came in order and nothing else followed.
  ASSERT_EQ(win::RegDeleteTree(win::HKEY_LOCAL_MACHINE, UninstallKey(u"Babylon").c_str()), 0);
  ASSERT_EQ(win::RegDeleteTree(win::HKEY_LOCAL_MACHINE, UninstallKey(u"Baidu IME").c_str()), 0);
  s->UninstallAdware(u"D.ADS.BAIDU", u"C:\\whatever");
  s->UninstallAdware(u"D.ADS.BABYLON", u"C:\\whatever");
  s->UninstallAdware(u"D.ADS.HAO123", u"-C:\\x.exe");  // a marker that everything before has arrived
  // Five cases of the table send a command and the marker adds one, which makes six. A command
  // from a refused case or a missing entry would arrive before the marker and upset this count.
  ASSERT_TRUE(WaitFor([&] { return agent.UninstallCommands().size() == 6; }));
  EXPECT_EQ(agent.UninstallCommands(), (std::vector<CString>{hao, u"", u"", babylon, baidu, u""}));
  s->Stop();
  agent.Disconnect();
  server->Uninitialize();
}

TEST_F(AdwareTest, DetectionTreatedByTheAgentSendsItsUninstaller) {
  StartAgent();
  const CString uninst = Program("Users/alice/AppData/Roaming/hao123/uninst.exe", u"");
  AgentUserUninstallEntry(u"\"" + uninst + u"\" -uninstall");
  auto server = std::make_unique<COndemandScanServer>();
  tovagent::OndemandClient agent;
  auto s = ConnectedSession(*server, agent);
  ASSERT_TRUE(s);
  // ConnectedSession() only binds the session, so the settings have to be read here before the
  // scan.
  ASSERT_TRUE(s->ReadSetting());
  ScanAdware(*s);
  ASSERT_TRUE(WaitFor([&] { return agent.Detections().size() == 1; }));
  const auto det = agent.Detections()[0];
  EXPECT_EQ(det.malwareName, u"D.ADS.HAO123");
  EXPECT_EQ(det.category, 27);
  EXPECT_EQ(det.path, uninst + u" -uninstall");
  // The detection is named by the number the agent received with it. Quarantine is asked for, but
  // for adware the treatment sends the uninstaller's command and leaves the file in place.
  s->Quarantine(det.no, TREAT_QUARANTINE);
  // Command and treatment result are separate messages, so the test waits for both before it reads
  // either.
  ASSERT_TRUE(WaitFor([&] { return agent.UninstallCommands().size() == 1 && agent.TreatResults().size() == 1; }));
  EXPECT_EQ(agent.UninstallCommands()[0], uninst);
  EXPECT_EQ(agent.TreatResults()[0].result, 0);
  EXPECT_TRUE(wfs::Exists(uninst));  // the file itself is not quarantined
  s->Stop();
  agent.Disconnect();
  server->Uninitialize();
}

TEST_F(AdwareTest, AutomaticTreatmentWithoutAServer) {
  // A scheduled scan's session has no agent to send to: its treatment goes on quietly.
  StartAgent();
  const CString uninst = Program("Users/alice/AppData/Roaming/hao123/uninst.exe", u"");
  AgentUserUninstallEntry(u"\"" + uninst + u"\" -uninstall");
  // With uninstall entries for both products, each treatment gets as far as having a command to
  // send. What is tested is the missing server and not a missing entry.
  SetText(win::HKEY_LOCAL_MACHINE, UninstallKey(u"Babylon"), u"UninstallString", Program("Apps/unins.exe", u""));
  SetText(win::HKEY_LOCAL_MACHINE, kRun, u"Babylon", Program("Apps/b.exe", u""));
  auto s = Session();
  s->TreatAutomatically();
  ScanAdware(*s);
  ASSERT_EQ(s->Records().size(), 2u);
  s->AutoTreat();
  // Both detections leave the list although no command could be delivered, so a scheduled scan
  // does not keep them waiting for an agent.
  EXPECT_EQ(s->ListedCount(), 0u);
  EXPECT_TRUE(wfs::Exists(uninst));
  s->Stop();
}

}  // namespace
