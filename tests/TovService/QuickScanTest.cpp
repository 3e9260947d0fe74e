// The quick scan over the real pipe server and the real test engine, in a prepared
// machine root: what each system area leads to, cancelling in the registry step, the
// hidden service DLL, the folders of a machine with nobody at the console, and the
// rule that keeps quick folders and targets from walking the same files twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

#include "HookEngine.h"
#include "OndemandClient.h"
#include "RtFixture.h"
#include "common/Registry.h"
#include "host/ServiceGlobals.h"
#include "ondemand/OndemandScanServer.h"
#include "ondemand/ScanParamFile.h"
#include "ondemand/ScanQuick.h"
#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "platform/security/FileSecurity.h"
#include "platform/security/Privilege.h"
#include "platform/thread/Thread.h"
#include "support/ShellLinkBuilder.h"

namespace {

using namespace win;
using testhook::HookEngine;
using testhook::HookScanner;

// ---- overlap removal ----

struct OverlapCase {
  // Printed through SCOPED_TRACE, so a failing row of the table names itself.
  const char* name;
  std::vector<ScanTarget> targets;
  bool targetsWalked;
  // The three kept lists are compared element by element, so they fix the order of the survivors
  // as well as their number.
  std::vector<CString> keptTargets;
  std::vector<CString> keptOneLevel;
  std::vector<CString> keptRecursive;
};

// Reduces targets to their paths for comparison. Order and duplicates survive, but the recursive
// and file flags are dropped, so a flag changed by the overlap removal would not show up here.
std::vector<CString> Paths(const std::vector<ScanTarget>& t) {
  std::vector<CString> p;
  for (const auto& x : t) p.push_back(x.path);
  return p;
}

// Checks both directions of the removal: a target goes when a quick folder already covers it, and
// a quick folder goes when a recursive target covers it. With C:\Windows as a recursive target,
// C:\Windows, its system32 and the drivers folder all leave the one-level list, and just C:
// remains.
TEST(QuickScanOverlapTest, RemovesOnlyWhatTheOtherWalkCovers) {
  // The drive stands here without a backslash while a target writes it as C:\, so both spellings
  // have to be matched as the same root. Nested folders are listed one by one because a one-level
  // walk of C:\Windows does not reach system32.
  const std::vector<CString> oneLevel = {u"C:", u"C:\\Windows", u"C:\\Windows\\system32",
                                         u"C:\\Windows\\system32\\drivers"};
  const std::vector<CString> recursive = {u"C:\\ProgramData\\Startup", u"C:\\Users\\a\\Startup"};
  const std::vector<CString> all1 = oneLevel;
  const std::vector<CString> allR = recursive;
  // A target's initialiser reads recursive, isFile, path, so {false, true, ...} is a file. In the
  // row where C:\Windows is passed as a file, the target goes because it lies directly in the
  // one-level folder C:, and the equally named folder stays because a file covers nothing below
  // it.
  const OverlapCase cases[] = {
      {"a folder on C: that no quick walk covers stays (the bare drive is no prefix of it)",
       {{false, false, u"C:\\Data"}}, true, {u"C:\\Data"}, all1, allR},
      {"a file directly in a one-level folder is covered",
       {{false, true, u"C:\\Windows\\notepad.exe"}}, true, {}, all1, allR},
      {"a file in a subfolder of a one-level folder is not",
       {{false, true, u"C:\\Windows\\Sub\\a.exe"}}, true, {u"C:\\Windows\\Sub\\a.exe"}, all1, allR},
      {"the same folder one level deep, any case and trailing backslash",
       {{false, false, u"c:\\windows\\"}}, true, {}, all1, allR},
      {"a recursive target of a one-level folder stays and takes the folder's place",
       {{true, false, u"C:\\Windows"}}, true, {u"C:\\Windows"}, {u"C:"}, allR},
      {"a non-recursive subfolder of a one-level folder stays",
       {{false, false, u"C:\\Windows\\Sub"}}, true, {u"C:\\Windows\\Sub"}, all1, allR},
      {"the drive's root in full replaces every one-level folder",
       {{true, false, u"C:\\"}}, true, {u"C:\\"}, {}, {}},
      {"a target equal to a recursive folder is dropped, the folder stays",
       {{true, false, u"C:\\ProgramData\\Startup"}}, true, {}, all1, allR},
      {"a target below a recursive folder is dropped",
       {{false, false, u"C:\\ProgramData\\Startup\\x"}, {false, true, u"C:\\Users\\a\\Startup\\d\\f.exe"}},
       true, {}, all1, allR},
      {"a name that only starts like a folder is not below it",
       {{true, false, u"C:\\ProgramData\\StartupX"}}, true, {u"C:\\ProgramData\\StartupX"}, all1, allR},
      {"a parent of a recursive folder, recursive, replaces it",
       {{true, false, u"C:\\Users"}}, true, {u"C:\\Users"}, all1, {u"C:\\ProgramData\\Startup"}},
      {"a file target covers nothing",
       {{false, true, u"C:\\Windows"}}, true, {}, all1, allR},
      {"targets that are not walked never remove quick folders",
       {{true, false, u"C:\\"}}, false, {u"C:\\"}, all1, allR},
  };
  for (const OverlapCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The function edits all three lists in place, so each row works on fresh copies; otherwise
    // the folders removed by one row would be absent in the next.
    std::vector<ScanTarget> targets = c.targets;
    std::vector<CString> one = oneLevel, rec = recursive;
    RemoveQuickScanOverlaps(targets, one, rec, c.targetsWalked);
    EXPECT_EQ(Paths(targets), c.keptTargets);
    EXPECT_EQ(one, c.keptOneLevel);
    EXPECT_EQ(rec, c.keptRecursive);
  }
}

// ---- the prepared machine ----

constexpr const char* kAliceSid = "S-1-5-21-1-2-3-1001";
// Relative to a hive: used as it is under HKEY_LOCAL_MACHINE, and behind the console user's SID
// under HKEY_USERS.
const CString kRunKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Runs scans through a client and a real server while a hook around the real engine records the
// scanner's calls and lets a test step in at chosen points. The server, the global engine and the
// privileges are shared state, so SetUp and TearDown must mirror each other.
class QuickScanTest : public rttest::RtFixture {
 protected:
  void SetUp() override {
    RtFixture::SetUp();
    sec::ResetPrivilegesForTests();
    // Keeps a reference to the real engine while the global is replaced; the hook is handed just a
    // raw pointer to it and must not outlive it.
    real_ = g_pVtEngine.Get();
    hook_ = std::make_unique<HookEngine>(real_.get());
    // The deleter does nothing because hook_ owns the object. With a normal deleter the hook would
    // be destroyed twice, once through the global and once through the unique_ptr.
    g_pVtEngine.Set(VtEngineRef(hook_.get(), [](CVtEngine*) {}));
    server_ = std::make_unique<COndemandScanServer>();
    ASSERT_TRUE(server_->Initialize());
  }
  // The order matters: the server stops first so that no session still uses the hook, then the
  // global gets the real engine back, and the hook is destroyed last because the global's
  // reference does not keep it alive.
  void TearDown() override {
    server_->Uninitialize();
    server_.reset();
    g_pVtEngine.Set(std::move(real_));
    hook_.reset();
    sec::ResetPrivilegesForTests();
    RtFixture::TearDown();
  }

  // An empty name means nobody is at the console, and then no account is registered. For a real
  // name the account is tied to kAliceSid, which is what leads from the user to the hive under
  // HKEY_USERS.
  void SetConsoleUser(const std::string& name) {
    ASSERT_TRUE(machine::SetSetting("console.user", name));
    if (!name.empty()) {
      ASSERT_TRUE(machine::SetSetting("account." + name, kAliceSid));
    }
  }
  // A fatal assertion returns from this helper alone; the calling test goes on, although it is
  // marked as failed.
  void SetString(HKEY root, const CString& key, const CString& name, const CString& value) {
    ASSERT_TRUE(CRegistry::SetStringValue(root, key, name, value));
  }

  // One place of each kind leads to a file with the test string; the files beside
  // them and the folders below the one-level folders hold it too but are never
  // reached.
  void PrepareMachine() {
    SetConsoleUser("alice");
    Put("Windows/w.com", Eicar());
    Put("Windows/system32/s.com", Eicar());
    Put("Windows/system32/drivers/d.sys", Eicar());
    Put("Windows/Sub/deep.com", Eicar());  // below a one-level folder: not walked
    // Placed one folder below StartUp, so it is found only if that folder is walked with its
    // subfolders.
    Put("ProgramData/Microsoft/Windows/Start Menu/Programs/StartUp/sub/st.com", Eicar());
    // The space in the folder name forces the Run value to be parsed by its quotes; cutting at the
    // first space would give C:\Apps\run.
    Put("Apps/run one/r.exe", Eicar());
    Put("Apps/svc.exe", Eicar());
    Put("Apps/open.exe", Eicar());
    Put("Apps/urun.exe", Eicar());
    Put("Apps/lnk.exe", Eicar());
    Put("Apps/other.exe", Eicar());  // named nowhere
    Put("Apps/Hidden/hid.dll", Eicar());
    // The attribute is what makes this DLL a candidate: its twin in Apps\Plain is also named by a
    // netsvcs service but lacks it, and CheckServiceDll turns that one down.
    ASSERT_TRUE(wfs::SetAttributes(u"C:\\Apps\\Hidden\\hid.dll", FILE_ATTRIBUTE_HIDDEN));
    Put("Apps/Plain/plain.dll", Eicar());  // a netsvcs DLL without the attributes: left alone
    // The shortcut file holds no test string itself. Finding lnk.exe therefore proves that the
    // link was resolved to its target.
    const auto link = testsupport::MakeShellLink("C:\\Apps\\lnk.exe");
    ASSERT_TRUE(wfs::CreateDirectoryTree(u"C:\\Users\\alice\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"));
    ASSERT_TRUE(wfs::WriteAtomic(
        u"C:\\Users\\alice\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\app.lnk", link));
    Put("ProgramData/Microsoft/Windows/Start Menu/Programs/cp.com", Eicar());  // common programs, through the console user
    // The parameter file's folders are not used while someone is at the console.
    Put("PF/Programs/p.com", Eicar());

    // The command lines differ on purpose. Here the quotes delimit the path and /background must
    // fall away; the service below has an unquoted path, where everything from the space before -k
    // must go.
    SetString(HKEY_LOCAL_MACHINE, kRunKey, u"Evil", u"\"C:\\Apps\\run one\\r.exe\" /background");
    SetString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EvilSvc", u"ImagePath",
              u"C:\\Apps\\svc.exe -k run");
    // The empty value name addresses the key's default value, which is where Windows keeps the
    // open command. The placeholders after the quoted path are arguments and not part of the file
    // name.
    SetString(HKEY_CLASSES_ROOT, u"exefile\\shell\\open\\command", u"", u"\"C:\\Apps\\open.exe\" \"%1\" %*");
    SetString(HKEY_USERS, CString(u"S-1-5-21-1-2-3-1001\\") + kRunKey, u"Mine", u"C:\\Apps\\urun.exe");
    SetString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\HidSvc\\Parameters", u"ServiceDll",
              u"C:\\Apps\\Hidden\\hid.dll");
    SetString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\PlainSvc\\Parameters", u"ServiceDll",
              u"C:\\Apps\\Plain\\plain.dll");
    // NoSuchSvc is listed without a service key being created for it, so the walk over the list
    // has to pass over a name that leads nowhere and carry on.
    const auto multi = reg::MultiSzBytes({u"HidSvc", u"PlainSvc", u"NoSuchSvc"});
    ASSERT_TRUE(CRegistry::SetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\SvcHost",
                                    u"netsvcs", REG_MULTI_SZ, multi.data(), static_cast<DWORD>(multi.size())));
  }

  // A set, so the order of detections does not matter, and a file reported twice would look the
  // same as one reported once.
  struct Result {
    std::set<CString> found;
    std::vector<ondemand_msg::ScanInfo> infos;
  };

  // Performs one whole session: connect, write the parameter file, start, wait for the end,
  // collect, disconnect. The mid callback runs once the server has the session but before the scan
  // starts, so hooks can be given the client in time. Returning only after the session count is
  // back at zero keeps the hooks' captured locals valid while the session may still call them.
  // Expectations replace assertions because a function that returns a value cannot use the fatal
  // ones.
  Result Scan(int mode, std::vector<ScanTarget> targets, const std::function<void(tovagent::OndemandClient&)>& mid = {}) {
    tovagent::OndemandClient c;
    EXPECT_TRUE(c.Open());
    EXPECT_TRUE(WaitFor([&] { return server_->SessionCount() == 1; }));
    if (mid) mid(c);
    EXPECT_TRUE(WriteParam(mode, targets));
    EXPECT_TRUE(c.StartScan(ScanParamFile::DefaultPath()));
    EXPECT_TRUE(c.WaitEnd(60000));
    Result r;
    // The results are copied out before Disconnect, and the client itself ends with this function.
    for (const auto& d : c.Detections()) r.found.insert(d.path);
    r.infos = c.ScanInfos();
    c.Disconnect();
    EXPECT_TRUE(WaitFor([&] { return server_->SessionCount() == 0; }));
    return r;
  }

  // The parameter file as the agent writes it, with the agent user's four folders.
  static bool WriteParam(int mode, const std::vector<ScanTarget>& targets) {
    // The archive carries no field names, so the sequence of writes is the format: target count,
    // then per target the file flag, the recursive flag and the path, then the mode, a number and
    // four folders. The two flags stand in the opposite order to ScanTarget's initialiser.
    CArchive ar;
    ar.WriteLong(static_cast<LONG>(targets.size()));
    for (const ScanTarget& t : targets) {
      ar.WriteBool(t.isFile);
      ar.WriteBool(t.recursive);
      ar.WriteString(t.path);
    }
    ar.WriteLong(mode);
    ar.WriteLong(0);
    // The folders are told apart by position alone: desktop, templates, programs, startup.
    for (const char16_t* f : {u"C:\\PF\\Desktop", u"C:\\PF\\Templates", u"C:\\PF\\Programs", u"C:\\PF\\Startup"})
      ar.WriteString(f);
    return ar.StoreToFile(ScanParamFile::DefaultPath());
  }

  VtEngineRef real_;
  std::unique_ptr<HookEngine> hook_;
  std::unique_ptr<COndemandScanServer> server_;
};

// True if a single entry of the given type and SID contains all bits of the mask. For 0x10040, an
// entry with 0x10000 alone does not count, nor do two entries that hold one bit each, while
// FILE_ALL_ACCESS does.
bool HasEntry(const FileAcl& acl, uint8_t type, const std::string& sid, DWORD mask) {
  return std::any_of(acl.aces.begin(), acl.aces.end(),
                     [&](const Ace& a) { return a.type == type && a.sid == sid && (a.mask & mask) == mask; });
}

const CString kHiddenDll = u"C:\\Apps\\Hidden\\hid.dll";

TEST_F(QuickScanTest, FindsWhatEachSystemAreaPointsToAndNothingElse) {
  PrepareMachine();
  // No targets are given, so whatever is found comes from the quick areas themselves.
  const Result r = Scan(1, {});
  const std::set<CString> expected = {
      u"C:\\Windows\\w.com",
      u"C:\\Windows\\system32\\s.com",
      u"C:\\Windows\\system32\\drivers\\d.sys",
      u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp\\sub\\st.com",
      u"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\cp.com",
      u"C:\\Apps\\run one\\r.exe",
      u"C:\\Apps\\svc.exe",
      u"C:\\Apps\\open.exe",
      u"C:\\Apps\\urun.exe",
      u"C:\\Apps\\lnk.exe",
      kHiddenDll,
  };
  // Equality of the sets checks the negative half too: deep.com, other.exe, plain.dll and the
  // parameter file's p.com all hold the test string and would break it if they were reached.
  EXPECT_EQ(r.found, expected);
  ASSERT_FALSE(r.infos.empty());
  EXPECT_EQ(r.infos.back().status, SCAN_INFO_FINISHED);
  EXPECT_TRUE(Logged("ServiceDll is Infected "));
  EXPECT_TRUE(Logged("ScanFileBuffer = 1"));
  EXPECT_TRUE(Logged("ScanAdware() Start"));
  EXPECT_TRUE(Logged("** Quick Scan End "));
  // The DLL without the attributes was never scanned for itself.
  for (const CString& c : hook_->scanner->Calls()) EXPECT_EQ(c.find(u"plain.dll"), CString::npos) << text::ToUtf8(c);
  // Polled rather than read once, so a count that drops shortly after the end of the scan still
  // passes.
  EXPECT_TRUE(WaitFor([] { return g_nScanningCount.load() == 0; }));
}

// Here the machine holds nothing but these files, so the result shows which folders are used and
// how deep: programs and startup with subfolders, the desktop without.
TEST_F(QuickScanTest, NobodyAtTheConsoleUsesTheParameterFilesFolders) {
  SetConsoleUser("");
  Put("PF/Programs/sub/p.com", Eicar());  // with subfolders
  Put("PF/Desktop/d.com", Eicar());
  Put("PF/Desktop/sub/nd.com", Eicar());  // the desktop without them
  Put("PF/Templates/t.com", Eicar());
  Put("PF/Startup/sub/s.com", Eicar());
  Put("ProgramData/Microsoft/Windows/Start Menu/Programs/cp.com", Eicar());  // no console user: not listed
  const Result r = Scan(1, {});
  const std::set<CString> expected = {u"C:\\PF\\Programs\\sub\\p.com", u"C:\\PF\\Desktop\\d.com",
                                      u"C:\\PF\\Templates\\t.com", u"C:\\PF\\Startup\\sub\\s.com"};
  EXPECT_EQ(r.found, expected);
}

TEST_F(QuickScanTest, CancellingInTheRegistryStepSkipsTheFoldersAndTheAdwareCheck) {
  PrepareMachine();
  tovagent::OndemandClient* client = nullptr;
  // The scan runs on the server's side, so the callbacks are installed through setUp on the
  // scanner that session uses, before its registry step begins.
  hook_->setUp = [&](HookScanner& s) {
    // Shared ownership lets the flag outlive this function and stay common to copies of the
    // callback. The exchange yields true once, so just the first registry call sends the cancel
    // and later ones return immediately.
    auto first = std::make_shared<std::atomic<bool>>(true);
    s.onRegistry = [&s, &client, first] {
      if (!first->exchange(false)) return;
      ASSERT_TRUE(client->ChangeStatus(1));
      // Holding the registry step here until the abort arrives makes the test independent of
      // timing; without the wait the scan could move on to the folders before the cancel took
      // effect.
      ASSERT_TRUE(s.aborted.Wait(60000));  // the cancel has reached the session
    };
  };
  // The hook captured the pointer by reference, so setting it now, before the scan starts, is
  // early enough.
  const Result r = Scan(1, {}, [&](tovagent::OndemandClient& c) { client = &c; });
  ASSERT_FALSE(r.infos.empty());
  EXPECT_EQ(r.infos.back().status, SCAN_INFO_CANCELLED);
  for (const char16_t* never : {u"C:\\Windows\\w.com", u"C:\\Apps\\lnk.exe", u"C:\\Apps\\open.exe"})
    EXPECT_EQ(r.found.count(never), 0u) << text::ToUtf8(never);
  // Stronger than the check on detections: it also rules out files in the Windows folder that were
  // scanned and found harmless.
  for (const CString& c : hook_->scanner->Calls())
    EXPECT_EQ(c.find(u"C:\\Windows\\"), CString::npos) << text::ToUtf8(c);
  EXPECT_FALSE(Logged("ScanAdware() Start"));
  EXPECT_FALSE(Logged("** Quick Scan End "));
  // The end line of the registry step still appears, so a cancel lets that step finish its own
  // path and suppresses what follows it.
  EXPECT_TRUE(Logged("CScanMgr::ScanQuick() - Scan Quick Regstry End"));
}

TEST_F(QuickScanTest, AHiddenServiceDllTheBufferScanCannotReadIsScannedBetweenAGrantAndADeny) {
  PrepareMachine();
  std::vector<bool> grantedWhileScanned;
  hook_->setUp = [&](HookScanner& s) {
    // Makes the buffer scan fail for this one file, which forces the fallback to a scan by path.
    s.failBuffer = [](const CString& p) { return text::EqualsNoCase(p, kHiddenDll); };
    s.onScanFile = [&](const CString& p) {
      if (!text::EqualsNoCase(p, kHiddenDll)) return;
      // Reads the access list at the very moment the file is scanned, the only time the grant can
      // be observed, since the deny has replaced it by the end.
      FileAcl acl;
      ASSERT_EQ(GetNamedFileAcl(p, acl), ERROR_SUCCESS);
      grantedWhileScanned.push_back(HasEntry(acl, ACCESS_ALLOWED_ACE_TYPE, sec::kSidSystem, 0x10040) &&
                                    !HasEntry(acl, ACCESS_DENIED_ACE_TYPE, sec::kSidSystem, 0x10040));
    };
  };
  const Result r = Scan(1, {});
  EXPECT_EQ(r.found.count(kHiddenDll), 1u);
  // One element means the file was scanned by path exactly once, and true means the grant was in
  // place without a competing deny.
  EXPECT_EQ(grantedWhileScanned, std::vector<bool>{true});
  const auto calls = hook_->scanner->Calls();
  const auto buffer = std::find(calls.begin(), calls.end(), u"buffer " + kHiddenDll);
  const auto file = std::find(calls.begin(), calls.end(), u"file " + kHiddenDll);
  // If the buffer call is missing its iterator equals the end and the first half fails. The second
  // half is needed because a missing file call would also compare as later than the buffer call.
  EXPECT_TRUE(buffer < file && file != calls.end());
  EXPECT_TRUE(Logged("ScanFileBuffer = 0"));
  EXPECT_TRUE(Logged("ScanFile = 1"));
  FileAcl after;
  ASSERT_EQ(GetNamedFileAcl(kHiddenDll, after), ERROR_SUCCESS);
  // The DLL is left with delete rights denied to all three groups, and the earlier grant must be
  // gone rather than merely outranked.
  for (const char* sid : {sec::kSidSystem, sec::kSidAuthenticatedUsers, sec::kSidAdministrators}) {
    EXPECT_TRUE(HasEntry(after, ACCESS_DENIED_ACE_TYPE, sid, 0x10040)) << sid;
    EXPECT_FALSE(HasEntry(after, ACCESS_ALLOWED_ACE_TYPE, sid, 0x10040)) << sid;
  }
}

TEST_F(QuickScanTest, ServiceDllOfALockedKeyIsReachedAfterTheKeyIsRepaired) {
  PrepareMachine();
  KeyAcl lock;
  lock.present = true;
  // Denies the system account everything on the key, so the first attempt to open it must fail;
  // the log line expected below proves that this path was taken before the value was read.
  lock.aces = {{ACCESS_DENIED_ACE_TYPE, 0, KEY_ALL_ACCESS, sec::kSidSystem}};
  // Security functions name registry keys from MACHINE, not from HKEY_LOCAL_MACHINE as the
  // registry functions do.
  ASSERT_EQ(SetNamedKeyAcl(u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\HidSvc\\Parameters", lock), 0);
  CString path;
  EXPECT_TRUE(CheckServiceDll(u"HidSvc", path));
  EXPECT_EQ(path, kHiddenDll);
  EXPECT_TRUE(Logged("Reg ERROR_ACCESS_DENIED = SYSTEM\\CurrentControlSet\\Services\\HidSvc\\Parameters"));
  EXPECT_FALSE(CheckServiceDll(u"PlainSvc", path));  // neither read-only nor hidden
  EXPECT_FALSE(CheckServiceDll(u"NoSuchSvc", path));
}

// ---- delete rights on a file ----

class FileDeleteAccessTest : public hosttest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // Privileges are process-wide here, so they are reset before and after; a test that takes them
    // away would otherwise change the outcome of the next.
    sec::ResetPrivilegesForTests();
    Put("f.dll", "x");
  }
  void TearDown() override {
    sec::ResetPrivilegesForTests();
    HostFixture::TearDown();
  }
  // Makes another account the owner of the file, with a list that gives this
  // process nothing: only a take-over lets it change the list.
  void HandToStranger() {
    FileAcl acl;
    acl.present = true;
    acl.aces = {{ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, kStranger}};
    // The list is changed while this process still owns the file; after the owner has changed it
    // would no longer be allowed to.
    ASSERT_EQ(SetNamedFileAcl(kFile, acl), ERROR_SUCCESS);
    Token t;
    ASSERT_TRUE(OpenProcessToken(t));
    // Windows lets a caller assign a foreign account as owner only with the restore privilege. It
    // is switched off again afterwards so that the code under test cannot lean on it.
    ASSERT_TRUE(AdjustTokenPrivileges(t, false, {{SE_RESTORE_NAME, SE_PRIVILEGE_ENABLED}}));
    ASSERT_EQ(SetNamedFileOwner(kFile, kStranger), ERROR_SUCCESS);
    ASSERT_TRUE(AdjustTokenPrivileges(t, false, {{SE_RESTORE_NAME, 0}}));
  }
  static constexpr const char* kStranger = "S-1-5-21-9-9-9-1005";
  const CString kFile = u"C:\\f.dll";
};

TEST_F(FileDeleteAccessTest, GrantAndDenyMergeIntoTheFilesOwnList) {
  FileAcl acl;
  acl.present = true;
  acl.aces = {{ACCESS_ALLOWED_ACE_TYPE, 0, FILE_READ_DATA, sec::kSidUsers}};
  ASSERT_EQ(SetNamedFileAcl(kFile, acl), ERROR_SUCCESS);
  // The flag selects deny: false grants the delete rights, true denies them.
  ASSERT_TRUE(SetFileDeleteAccess(kFile, false));
  FileAcl granted;
  ASSERT_EQ(GetNamedFileAcl(kFile, granted), ERROR_SUCCESS);
  EXPECT_TRUE(HasEntry(granted, ACCESS_ALLOWED_ACE_TYPE, sec::kSidUsers, FILE_READ_DATA));  // kept
  for (const char* sid : {sec::kSidSystem, sec::kSidAuthenticatedUsers, sec::kSidAdministrators})
    EXPECT_TRUE(HasEntry(granted, ACCESS_ALLOWED_ACE_TYPE, sid, 0x10040)) << sid;
  ASSERT_TRUE(SetFileDeleteAccess(kFile, false));  // twice changes nothing
  FileAcl again;
  ASSERT_EQ(GetNamedFileAcl(kFile, again), ERROR_SUCCESS);
  // Comparing whole lists catches duplicates: a second grant that appended its entries again would
  // still satisfy the HasEntry checks.
  EXPECT_EQ(again, granted);
  ASSERT_TRUE(SetFileDeleteAccess(kFile, true));
  FileAcl denied;
  ASSERT_EQ(GetNamedFileAcl(kFile, denied), ERROR_SUCCESS);
  EXPECT_TRUE(HasEntry(denied, ACCESS_ALLOWED_ACE_TYPE, sec::kSidUsers, FILE_READ_DATA));
  for (const char* sid : {sec::kSidSystem, sec::kSidAuthenticatedUsers, sec::kSidAdministrators}) {
    EXPECT_TRUE(HasEntry(denied, ACCESS_DENIED_ACE_TYPE, sid, 0x10040)) << sid;
    EXPECT_FALSE(HasEntry(denied, ACCESS_ALLOWED_ACE_TYPE, sid, 0x10040)) << sid;
  }
  // Windows reads a list from the front and stops once the request is decided, so a deny placed
  // behind a matching allow would have no effect.
  EXPECT_EQ(denied.aces.front().type, ACCESS_DENIED_ACE_TYPE);  // deny entries lead
}

TEST_F(FileDeleteAccessTest, AStrangersFileIsTakenOverForAdministrators) {
  HandToStranger();
  EXPECT_TRUE(SetFileDeleteAccess(kFile, false));
  std::string owner;
  ASSERT_EQ(GetNamedFileOwner(kFile, owner), ERROR_SUCCESS);
  EXPECT_EQ(owner, sec::kSidAdministrators);
  EXPECT_FALSE(sec::IsPrivilegeEnabled(SE_TAKE_OWNERSHIP_NAME));  // disabled again
  // Disabled, not removed: the next file can be taken over too.
  Put("g.dll", "y");
  const CString second = u"C:\\g.dll";
  // HandToStranger works on kFile alone, so its steps are repeated for the second file.
  FileAcl acl;
  acl.present = true;
  acl.aces = {{ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, kStranger}};
  ASSERT_EQ(SetNamedFileAcl(second, acl), ERROR_SUCCESS);
  Token t;
  ASSERT_TRUE(OpenProcessToken(t));
  ASSERT_TRUE(AdjustTokenPrivileges(t, false, {{SE_RESTORE_NAME, SE_PRIVILEGE_ENABLED}}));
  ASSERT_EQ(SetNamedFileOwner(second, kStranger), ERROR_SUCCESS);
  ASSERT_TRUE(AdjustTokenPrivileges(t, false, {{SE_RESTORE_NAME, 0}}));
  // Denies this time, so the take-over is exercised for both values of the flag.
  EXPECT_TRUE(SetFileDeleteAccess(second, true));
}

TEST_F(FileDeleteAccessTest, WithoutTheTakeOwnershipPrivilegeAStrangersFileStaysAsItIs) {
  HandToStranger();
  // With no privileges held, enabling take-ownership has to fail and the call must give up before
  // touching the list or the owner.
  sec::SetHeldPrivilegesForTests({});
  FileAcl before;
  ASSERT_EQ(GetNamedFileAcl(kFile, before), ERROR_SUCCESS);
  EXPECT_FALSE(SetFileDeleteAccess(kFile, false));
  FileAcl after;
  ASSERT_EQ(GetNamedFileAcl(kFile, after), ERROR_SUCCESS);
  EXPECT_EQ(after, before);
  std::string owner;
  ASSERT_EQ(GetNamedFileOwner(kFile, owner), ERROR_SUCCESS);
  EXPECT_EQ(owner, kStranger);
  EXPECT_FALSE(SetFileDeleteAccess(u"C:\\missing.dll", false));
}

// On Windows AdjustTokenPrivileges can report success without having assigned the privilege, so
// the wrapper's result has to reflect what the token really got.
TEST(SetTokenPrivilegeTest, TrueOnlyForAPrivilegeTheTokenHolds) {
  sec::ResetPrivilegesForTests();
  Token t;
  ASSERT_TRUE(OpenProcessToken(t));
  EXPECT_TRUE(SetTokenPrivilege(true, SE_TAKE_OWNERSHIP_NAME, t));
  EXPECT_TRUE(sec::IsPrivilegeEnabled(SE_TAKE_OWNERSHIP_NAME));
  EXPECT_TRUE(SetTokenPrivilege(false, SE_TAKE_OWNERSHIP_NAME, t));
  EXPECT_FALSE(sec::IsPrivilegeEnabled(SE_TAKE_OWNERSHIP_NAME));
  EXPECT_FALSE(SetTokenPrivilege(true, u"SeNoSuchPrivilege", t));
  sec::SetHeldPrivilegesForTests({SE_BACKUP_NAME});
  EXPECT_FALSE(SetTokenPrivilege(true, SE_TAKE_OWNERSHIP_NAME, t));
  EXPECT_FALSE(sec::IsPrivilegeEnabled(SE_TAKE_OWNERSHIP_NAME));
  Token closed;
  // The backup privilege is held at this point, so the token that was never opened is the sole
  // reason for the failure.
  EXPECT_FALSE(SetTokenPrivilege(true, SE_BACKUP_NAME, closed));
  sec::ResetPrivilegesForTests();
}

}  // namespace

namespace {

// Sets the mode and targets directly on the manager, so the count can be tested without a server,
// a client or a parameter file.
class CountProbe : public CScanMgr {
 public:
  using CScanMgr::SetState;
  void Set(int mode, std::vector<ScanTarget> targets) {
    ScanMode = mode;
    m_targets = std::move(targets);
  }
};

// The service account's temporary folder, as on Windows, apart from the Windows folder.
class QuickScanEstimateTest : public hosttest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // Copied into a string at once, because the pointer from getenv may become invalid when setenv
    // replaces the variable.
    if (const char* t = ::getenv("TMP")) savedTmp_ = t;
    ::setenv("TMP", "C:\\Windows\\Temp", 1);
  }
  void TearDown() override {
    // The optional tells a variable that was unset from one that was empty, and each is restored
    // as it was.
    if (savedTmp_) ::setenv("TMP", savedTmp_->c_str(), 1);
    else ::unsetenv("TMP");
    HostFixture::TearDown();
  }
  std::optional<std::string> savedTmp_;
};

TEST_F(QuickScanEstimateTest, CountsTheQuickAreasOnlyForAQuickScan) {
  Put("Windows/system32/drivers/etc/hosts", "");
  auto probe = std::make_shared<CountProbe>();
  probe->SetState(SCAN_STATE_SCANNING);
  probe->Set(1, {});
  // Measured instead of written as a number, because the prepared machine may already hold files
  // and registry entries that count; the steps then check differences.
  const int base = probe->CountFiles();
  // The steps build on one another and nothing is undone, so their order matters. Together they
  // add 7 to the base. Temp lies below the Windows folder, which counts one level only, so t.tmp
  // is counted through the TMP folder, and once. The registry steps count entries: C:\x.exe is
  // never created and still adds one.
  struct Step {
    const char* what;
    std::function<void()> change;
    int added;
  } steps[] = {
      {"a file in the Windows folder", [&] { Put("Windows/a.exe", "x"); }, 1},
      {"a file below it: one level only", [&] { Put("Windows/Sub/b.exe", "x"); }, 0},
      {"a file deep in SysWOW64: counted in full", [&] { Put("Windows/SysWOW64/x/y/c.dll", "x"); }, 1},
      {"a file in the drive's root", [&] { Put("d.txt", "x"); }, 1},
      {"a file in the temporary folder", [&] { Put("Windows/Temp/t.tmp", "x"); }, 1},
      {"a Run value", [&] {
         ASSERT_TRUE(CRegistry::SetStringValue(HKEY_LOCAL_MACHINE, kRunKey, u"New", u"C:\\x.exe"));
       }, 1},
      {"a service key", [&] {
         ASSERT_TRUE(CRegistry::SetStringValue(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\New",
                                               u"ImagePath", u"C:\\x.exe"));
       }, 1},
      {"a value of a CLSID subkey", [&] {
         ASSERT_TRUE(CRegistry::SetStringValue(HKEY_CLASSES_ROOT, u"CLSID\\{1}", u"", u"x"));
       }, 1},
  };
  int expected = base;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    expected += s.added;
    EXPECT_EQ(probe->CountFiles(), expected);
  }
  // A detail scan counts its targets only; a file target counts one.
  probe->Set(2, {{true, false, u"C:\\Windows"}, {false, true, u"C:\\d.txt"}});
  EXPECT_EQ(probe->CountFiles(), 5 + 1);  // a.exe, Sub\b.exe, Temp\t.tmp, SysWOW64\x\y\c.dll, hosts; d.txt
  EXPECT_TRUE(Logged("Scan File Count End !! (6)"));
}

}  // namespace
