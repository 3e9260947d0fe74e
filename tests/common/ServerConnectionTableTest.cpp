/*
 * Checks how ServerConnectionTable::Load turns the stored settings into one record per kind of
 * server request, with its address, identity, port and proxy. SetUp stores a working server, key
 * and account and opens the log; a test then adds the values it is about, calls Load, and looks at
 * the records or at the log text. The settings are read at Load, so they must be stored before it,
 * and a table can be loaded again to pick up changes.
 */
#include "common/ServerConnectionTable.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/Encoding.h"
#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "platform/machine/Machine.h"
#include "platform/module/Module.h"
#include "support/MachineRoot.h"
#include "support/PlainLog.h"

namespace {

class ServerConnectionTableTest : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    MachineRootTest::SetUp();
    CRegSettings::CreateInstance();
    std::filesystem::create_directories(HostC("Program Files/Tovin/Temp"));
    mod::SetModuleFileNameOverride(u"C:\\Program Files\\Tovin\\TovUpdateService.exe");
    LogFileSettings s;
    s.path = u"C:\\conn.log";
    s.flags = 0;
    s.invert = false;
    ASSERT_TRUE(CLogFile::GetInstance()->Open(s));
    ASSERT_TRUE(CRegSettings::SetString(u"Server", u"mgr.example"));
    ASSERT_TRUE(CRegSettings::SetDword(u"Port", 8080));
    ASSERT_TRUE(CRegSettings::SetUserKey(u"KEY-1"));
    ASSERT_TRUE(CRegSettings::SetString(u"AccountId", u"acct 7"));
    ASSERT_TRUE(CRegSettings::SetServerFile(u"http://files.example/fs"));
  }
  // Undoes SetUp in reverse: the log is closed and the module path put back before the machine
  // root goes.
  void TearDown() override {
    CLogFile::GetInstance()->Close();
    mod::SetModuleFileNameOverride(u"");
    MachineRootTest::TearDown();
  }
  std::string Log() { return testsupport::ReadPlainLog(HostC("conn.log")); }
  // Stores the credentials encrypted, which is the form Load expects and decrypts. ProxyKeep is
  // left to the caller, and it decides whether the password outlives a Load.
  static void ProductProxy(const CString& user, const CString& password) {
    ASSERT_TRUE(CRegSettings::SetDword(u"ProxyMode", 1));
    ASSERT_TRUE(CRegSettings::SetString(u"ProxyAddress", u"proxy.corp"));
    ASSERT_TRUE(CRegSettings::SetDword(u"ProxyPort", 3128));
    CString u, p;
    ASSERT_TRUE(Util::EncryptString(user, u));
    ASSERT_TRUE(Util::EncryptString(password, p));
    ASSERT_TRUE(CRegSettings::SetString(u"ProxyUser", u));
    ASSERT_TRUE(CRegSettings::SetProxyPassword(p));
    ASSERT_TRUE(CRegSettings::SetDword(u"ProxyCretification", 1));
  }
  // The pointers lead into the table, so it must outlive the returned list.
  static std::vector<const ProxySettings*> Proxies(const ServerConnectionTable& t) {
    return {&t.policyChk.proxy, &t.userLog.proxy,  &t.updateChk.proxy,  &t.updateOK.proxy,
            &t.setReportInfo.proxy, &t.fileset.proxy, &t.uninstallOK.proxy};
  }
};

TEST_F(ServerConnectionTableTest, UrlsFollowTheProductType) {
  ProductProxy(u"pu", u"pw");
  // Three loads follow; without this an earlier one could use up the password, and the last would
  // get an empty one.
  ASSERT_TRUE(CRegSettings::SetDword(u"ProxyKeep", 1));
  // Type 1 selects the rivo6 base and ignores the stored proxy; types 0 and 2 share rizu6 and use
  // it.
  for (const auto& [type, base, proxied] :
       {std::tuple<DWORD, const char16_t*, bool>{1, u"http://mgr.example:8080/rivo6", false},
        {0, u"http://mgr.example:8080/rizu6", true},
        {2, u"http://mgr.example:8080/rizu6", true}}) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(CRegSettings::SetDword(u"ProductType", type));
    ServerConnectionTable t;
    t.Load();
    const CString b = base;
    // Of the addresses built on the base, only this one ends in a slash.
    EXPECT_EQ(t.policyChk.strURL, b + u"/clientConnection/policyChk/");
    EXPECT_EQ(t.userLog.strURL, b + u"/clientConnection/userLog");
    EXPECT_EQ(t.updateChk.strURL, b + u"/clientConnection/updateChk");
    EXPECT_EQ(t.updateOK.strURL, b + u"/clientConnection/updateOK");
    EXPECT_EQ(t.setReportInfo.strURL, b + u"/clientConnection/setReportInfo");
    EXPECT_EQ(t.uninstallOK.strURL, b + u"/clientConnection/uninstallOK");
    // The file address comes whole from its own setting, whatever the product type.
    EXPECT_EQ(t.fileset.strURL, u"http://files.example/fs");
    for (const ProxySettings* p : Proxies(t)) {
      EXPECT_EQ(p->bUsed != 0, proxied);
      EXPECT_EQ(p->strServer, proxied ? u"proxy.corp" : u"");
      EXPECT_EQ(p->nPort, proxied ? 3128 : 0);
      EXPECT_EQ(p->strUser, proxied ? u"pu" : u"");
      EXPECT_EQ(p->strPassword, proxied ? u"pw" : u"");
      EXPECT_EQ(p->nAuthScheme, 0);
    }
  }
}

TEST_F(ServerConnectionTableTest, IdentityPortAndSwitchesInEveryRecord) {
  ASSERT_TRUE(CRegSettings::SetDword(u"WinInetOnly", 1));
  ServerConnectionTable t;
  // Set beforehand to show that Load overwrites what the record held.
  t.userLog.bUseLogCache = 1;
  t.Load();
  for (const ClientRequestSettings* r : {&t.policyChk, &t.updateOK, &t.uninstallOK}) {
    EXPECT_EQ(r->strUserKey, u"KEY-1");
    EXPECT_EQ(r->strAccountID, u"acct 7");
    EXPECT_EQ(r->usPort, 8080);
    EXPECT_EQ(r->bWinInetOnly, 1);
  }
  EXPECT_EQ(t.userLog.strUserKey, u"KEY-1");
  EXPECT_EQ(t.userLog.bUseLogCache, 0);
  EXPECT_EQ(t.updateChk.strAccountID, u"acct 7");
  // No install date is stored yet; the second Load below finds one and clears the flag.
  EXPECT_EQ(t.updateChk.bInstallDateEmpty, 1);
  EXPECT_EQ(t.setReportInfo.usPort, 8080);
  EXPECT_EQ(t.fileset.bWinInetOnly, 1);
  EXPECT_NE(Log().find("communication method WinInet Only \n"), std::string::npos);

  ASSERT_TRUE(CRegSettings::SetString(u"InstallDate", u"20240101"));
  ASSERT_TRUE(CRegSettings::SetDword(u"WinInetOnly", 2));  // a switch: only 1 is on
  t.Load();
  EXPECT_EQ(t.updateChk.bInstallDateEmpty, 0);
  EXPECT_EQ(t.policyChk.bWinInetOnly, 0);
}

// Only a DebugMode of exactly 2 appends "_d". The value 3 shares a bit with 2 and leaves the
// address alone, so this is a comparison and not a bit test. The suffix is added to an empty
// address too.
TEST_F(ServerConnectionTableTest, FilesetUrlInDebugMode) {
  const struct {
    const char16_t* serverFile;
    DWORD debugMode;
    const char16_t* want;
  } cases[] = {
      {u"http://files.example/fs", 2, u"http://files.example/fs_d"},
      {u"http://files.example/fs", 1, u"http://files.example/fs"},
      {u"http://files.example/fs", 3, u"http://files.example/fs"},
      {u"", 2, u"_d"},
      {u"", 0, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debugMode);
    ASSERT_TRUE(CRegSettings::SetServerFile(c.serverFile));
    ASSERT_TRUE(CRegSettings::SetDword(u"DebugMode", c.debugMode));
    ServerConnectionTable t;
    t.Load();
    EXPECT_EQ(t.fileset.strURL, c.want);
  }
}

TEST_F(ServerConnectionTableTest, CredentialsAreMaskedInTheLog) {
  // Both words have five letters, so the five stars below do not tell whether a mask follows the
  // length of what it hides.
  ProductProxy(u"alice", u"hunts");
  ServerConnectionTable t;
  t.Load();
  const std::string log = Log();
  EXPECT_NE(log.find("-- Proxy Used ---------------------------- \n"
                     "Used Flag = 1 \n"
                     "Server    = proxy.corp \n"
                     "Port      = 3128 \n"
                     "User      = ***** \n"
                     "Password  = ***** \n"
                     "------------------------------------------ \n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("alice"), std::string::npos);
  EXPECT_EQ(log.find("hunts"), std::string::npos);
}

TEST_F(ServerConnectionTableTest, CredentialsOnlyWhenAskedFor) {
  ProductProxy(u"alice", u"hunts");
  // Overrides the 1 that ProductProxy stored. The credentials then do not reach the record, and
  // the log shows blanks instead of stars.
  ASSERT_TRUE(CRegSettings::SetDword(u"ProxyCretification", 0));
  ServerConnectionTable t;
  t.Load();
  EXPECT_EQ(t.policyChk.proxy.strUser, u"");
  EXPECT_EQ(t.policyChk.proxy.strPassword, u"");
  EXPECT_NE(Log().find("User      =  \nPassword  =  \n"), std::string::npos);
}

TEST_F(ServerConnectionTableTest, PasswordNotKeptServesOneLoad) {
  ProductProxy(u"alice", u"hunts");
  const CString stored = CRegSettings::GetProxyPassword();
  ASSERT_TRUE(CRegSettings::SetDword(u"ProxyKeep", 1));
  ServerConnectionTable kept;
  kept.Load();
  EXPECT_EQ(kept.updateOK.proxy.strPassword, u"hunts");
  EXPECT_EQ(CRegSettings::GetProxyPassword(), stored);

  // With ProxyKeep at 0 the first Load takes the password into its records and empties the stored
  // one. The next Load still uses the proxy, only without a password.
  ASSERT_TRUE(CRegSettings::SetDword(u"ProxyKeep", 0));
  ServerConnectionTable first;
  first.Load();
  EXPECT_EQ(first.updateOK.proxy.strPassword, u"hunts");
  EXPECT_EQ(CRegSettings::GetProxyPassword(), u"");
  ServerConnectionTable second;
  second.Load();
  EXPECT_EQ(second.updateOK.proxy.strPassword, u"");
  EXPECT_TRUE(second.updateOK.proxy.bUsed);
}

TEST_F(ServerConnectionTableTest, FailedProxyDecisionGoesDirect) {
  // A mode the proxy setup does not accept: Load logs the failure and leaves every record without
  // a proxy.
  ASSERT_TRUE(CRegSettings::SetDword(u"ProxyMode", 5));
  ServerConnectionTable t;
  t.Load();
  for (const ProxySettings* p : Proxies(t)) EXPECT_EQ(p->bUsed, 0);
  EXPECT_NE(Log().find("Error!! : CProxyInfo::Initialize() \n"), std::string::npos);
}

}  // namespace
