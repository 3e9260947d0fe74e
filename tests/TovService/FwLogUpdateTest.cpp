/*
 * Checks the report sent when the firewall sees too many connections: its body, its request, and
 * what happens when the server or a proxy refuses it. The fixture starts a local management server
 * and points the product's settings at it, so FwLogUpdate runs its real transport and the tests
 * read the requests that arrived. ThroughProxy makes the same server act as the proxy too. The
 * last test compares the proxy look-up of a report with that of a network block, each with and
 * without a stop.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "HostFixture.h"
#include "MgmtServer.h"
#include "common/Compress.h"
#include "common/Encoding.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "platform/machine/Machine.h"
#include "realtime/FwLogUpdate.h"
#include "realtime/FwMgr.h"

namespace {

const std::string kPath = "/rizu6/clientConnection/fwDangerMail";

class FwLogUpdateTest : public hosttest::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    CRegSettings::CreateInstance();
    // The server has to run before its port is written to the settings below.
    ASSERT_TRUE(server_.Start());
    ASSERT_TRUE(CRegSettings::SetString(u"Server", u"127.0.0.1"));
    ASSERT_TRUE(CRegSettings::SetDword(u"Port", static_cast<DWORD>(server_.Port())));
    ASSERT_TRUE(CRegSettings::SetString(u"UserKey", u"UK-1"));
    ASSERT_TRUE(CRegSettings::SetString(u"AccountId", u"ACC-9"));
    ASSERT_TRUE(CRegSettings::SetDword(u"ProxyMode", 1));  // the product's own setting: none
    ASSERT_TRUE(CRegSettings::SetString(u"ProxyAddress", u""));
  }
  void TearDown() override {
    server_.Stop();
    HostFixture::TearDown();
  }
  // The fixture as the proxy too, asking for credentials.
  void ThroughProxy(mgmtfix::ProxyAuth scheme, const char16_t* password) {
    // The server insists on fixed credentials while `password` goes into the settings, so a case
    // can configure a wrong one and provoke a refusal.
    server_.RequireProxyAuth(scheme, "corp\\fwuser", "Pr0xy!pw");
    CString user, pass;
    // User and password go into the settings in encrypted form.
    ASSERT_TRUE(Util::EncryptString(u"corp\\fwuser", user));
    ASSERT_TRUE(Util::EncryptString(password, pass));
    ASSERT_TRUE(CRegSettings::SetString(u"ProxyAddress", u"127.0.0.1"));
    // The proxy port is the server's own port, so proxied requests reach the same request list and
    // carry the viaProxy mark.
    ASSERT_TRUE(CRegSettings::SetDword(u"ProxyPort", static_cast<DWORD>(server_.Port())));
    ASSERT_TRUE(CRegSettings::SetDword(u"ProxyCretification", 1));
    ASSERT_TRUE(CRegSettings::SetDword(u"ProxyKeep", 1));
    ASSERT_TRUE(CRegSettings::SetString(u"ProxyUser", user));
    ASSERT_TRUE(CRegSettings::SetString(u"ProxyPassword", pass));
  }
  std::string RawLog() {
    std::ifstream in(HostC("Prog/ApLog/TovService.dat"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  mgmtfix::Server server_;
};

TEST_F(FwLogUpdateTest, BodyIsTheDeflatedTextWithThePathAsItIs) {
  const struct {
    int32_t port;
    CString path;
    std::string text;
  } cases[] = {
      {3389, u"C:\\Windows\\System32\\svchost.exe", "[{port:\"3389\",path:\"C:\\Windows\\System32\\svchost.exe\"}]"},
      {22, u"C:\\T\u00f6\u00f6ls\\\"q\".exe", "[{port:\"22\",path:\"C:\\T\xc3\xb6\xc3\xb6ls\\\"q\".exe\"}]"},
      {0, u"", "[{port:\"0\",path:\"\"}]"},
  };
  // The path goes out exactly as given: backslashes and quotes get no escape, and the letter
  // U+00F6 becomes its UTF-8 bytes C3 B6. Port 0 and an empty path still make a complete body.
  for (const auto& c : cases) {
    FwReportInfo info;
    info.port = c.port;
    info.path = c.path;
    std::vector<uint8_t> body;
    ASSERT_TRUE(BuildFwReportBody(info, body));
    std::vector<uint8_t> plain;
    size_t n = 0;
    ASSERT_TRUE(UncompressBuffer(body.size(), body.data(), plain, n));
    // Only the first n bytes belong to the text; n is the length the decompression reported.
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n)), c.text);
  }
}

TEST_F(FwLogUpdateTest, AcceptedReportReachesTheServer) {
  server_.SetScript(kPath, mgmtfix::Script());
  const struct {
    const char* uiLanguage;
    const char* header;
  } languages[] = {{"ja-JP", "ja"}, {"en-US", "en"}, {"de-DE", "en"}};
  for (const auto& l : languages) {
    SCOPED_TRACE(l.uiLanguage);
    ASSERT_TRUE(machine::SetSetting("os.uilanguage", l.uiLanguage));
    // Clearing the list each time lets the count of one request below stand for this language
    // alone.
    server_.ClearRequests();
    FwReportInfo info{u"C:\\Windows\\System32\\svchost.exe", 3389};
    int err = -1;
    ASSERT_TRUE(FwLogUpdate(err, info));
    EXPECT_EQ(err, 0);
    const auto reqs = server_.RequestsFor(kPath);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].query, "userkey=UK-1&accountid=ACC-9");
    // Japanese gives "ja"; the German case shows that a language other than the two named ones
    // falls back to "en".
    EXPECT_EQ(reqs[0].Header("Accept-Language"), l.header);
    ASSERT_TRUE(reqs[0].bodyInflates);
    EXPECT_EQ(reqs[0].inflated, "[{port:\"3389\",path:\"C:\\Windows\\System32\\svchost.exe\"}]");
  }
  EXPECT_TRUE(Logged("* FW Log Update start "));
  EXPECT_TRUE(Logged("* FW Log Update end "));
}

TEST_F(FwLogUpdateTest, ServerErrorTriesBothTransportsOnce) {
  mgmtfix::Script fail;
  fail.status = 500;
  server_.SetScript(kPath, fail);
  int err = -1;
  EXPECT_FALSE(FwLogUpdate(err, FwReportInfo{u"C:\\x.exe", 21}));
  // A status of 500 is answered by one more attempt over the other transport and then by failure,
  // so exactly two requests arrive.
  EXPECT_EQ(server_.RequestsFor(kPath).size(), 2u);
  EXPECT_TRUE(Logged("Error!! : Send Data NG "));
}

TEST_F(FwLogUpdateTest, ProxyRefusalGoesToNtlmThenWinInet) {
  server_.SetScript(kPath, mgmtfix::Script());
  const struct {
    const char* what;
    mgmtfix::ProxyAuth scheme;
    const char16_t* password;
    bool ok;
    int challenges;
  } cases[] = {
      {"NTLM accepted on the second try", mgmtfix::ProxyAuth::Ntlm, u"Pr0xy!pw", true, 2},
      {"refused on every transport", mgmtfix::ProxyAuth::Basic, u"wrong", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.ClearRequests();
    // The count of challenges is taken beforehand, so the difference below belongs to this case
    // only.
    const int before = server_.ProxyChallenges();
    ThroughProxy(c.scheme, c.password);
    int err = -1;
    EXPECT_EQ(FwLogUpdate(err, FwReportInfo{u"C:\\rdp.exe", 3389}), c.ok);
    // The number is a lower bound, one less for the successful case: at least one challenge before
    // NTLM gets through, at least three when every transport is refused.
    EXPECT_GE(server_.ProxyChallenges() - before, c.challenges - (c.ok ? 1 : 0));
    for (const auto& r : server_.Requests()) EXPECT_TRUE(r.viaProxy);
  }
  // The log is read as raw bytes because neither the user name nor a password may appear anywhere
  // in it, failed attempts included.
  const std::string log = RawLog();
  for (const char* secret : {"Pr0xy!pw", "wrong", "fwuser"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// The proxy of the console user found through a script: a stop ends the firewall's
// proxy look-up where it stands, for the report and for a block alike, so neither
// fetches the script once the stop is set (and each does without one).
TEST_F(FwLogUpdateTest, AStopEndsTheProxyLookUpOfTheReportAndOfABlock) {
  server_.SetScript(kPath, mgmtfix::Script());
  mgmtfix::Script pac;
  pac.body = "function FindProxyForURL(u, h) { return \"DIRECT\"; }";
  server_.SetScript("/proxy.pac", pac);
  const CString sid = u"S-1-5-21-1000-2000-3000-1001";
  const CString ie = sid + u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  // The look-up goes from the console user to the account's SID and from there to that user's
  // Internet settings under HKEY_USERS. All three have to agree, or the script address is not
  // found.
  ASSERT_TRUE(machine::SetSetting("console.user", "alice"));
  ASSERT_TRUE(machine::SetSetting("account.alice", text::ToUtf8(sid)));
  ASSERT_TRUE(CRegistry::SetDwordValue(win::HKEY_USERS, ie, u"ProxyEnable", 0));
  ASSERT_TRUE(CRegistry::SetStringValue(win::HKEY_USERS, ie, u"AutoConfigURL",
                                        text::FromUtf8(server_.BaseUrl() + "/proxy.pac")));
  // SetUp turned the proxy off with mode 1; mode 0 is what brings the console user's settings into
  // play.
  ASSERT_TRUE(CRegSettings::SetDword(u"ProxyMode", 0));
  ASSERT_TRUE(CRegSettings::SetDword(u"ProductType", 0));
  for (const bool block : {false, true}) {
    for (const bool stopped : {false, true}) {
      SCOPED_TRACE(std::string(block ? "block" : "report") + (stopped ? ", stopped" : ""));
      server_.ClearRequests();
      if (block) {
        CFwMgr fw;
        // Uninitialize serves as the stop here, on a manager that was never initialised.
        if (stopped) fw.Uninitialize();
        // The block's own result is not looked at; only the fetch of the script counts.
        fw.BlockNetwork();
      } else {
        std::atomic<bool> stop{stopped};
        int err = 0;
        // With the stop set the report returns false and no request reaches the server, not even
        // one without a proxy.
        EXPECT_EQ(FwLogUpdate(err, FwReportInfo{u"C:\\rdp.exe", 3389}, &stop), !stopped);
        EXPECT_EQ(server_.RequestsFor(kPath).size(), stopped ? 0u : 1u);
      }
      EXPECT_EQ(server_.RequestsFor("/proxy.pac").size(), stopped ? 0u : 1u);
    }
  }
}

}  // namespace
