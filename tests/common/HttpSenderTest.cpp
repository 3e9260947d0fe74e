#include "common/HttpSender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/HttpProfiles.h"
#include "common/LogFile.h"
#include "common/ServerConnectionTable.h"
#include "platform/machine/Machine.h"
#include "support/ServedTest.h"

namespace {

using testsupport::FreePort;

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class HttpSenderTest : public testsupport::ServedTest {
 protected:
  HttpSenderTest() : ServedTest("http.log") {}

  ExchangeTarget Target(const std::string& path) {
    ExchangeTarget t;
    t.strURL = text::FromUtf8(server_.BaseUrl() + "/rizu6/clientConnection/" + path);
    t.usPort = static_cast<uint16_t>(server_.Port());
    t.strUserKey = u"UK1";
    t.strAccountID = u"AC1";
    return t;
  }
  void UseProxy(ExchangeTarget& t, const char16_t* password = u"S3cret!pw") {
    t.proxyUsed = true;
    t.proxy.server = u"127.0.0.1";
    t.proxy.port = server_.Port();
    t.proxy.user = u"corp\\proxyuser";
    t.proxy.password = password;
  }
};

TEST_F(HttpSenderTest, EachProfileSendsItsRequest) {
  struct Case {
    const ExchangeProfile* profile;
    bool winInet;
    const char* path;
    const char* query;
    std::vector<std::string> headers;
    const char* contentType;
    const char* headerValue;
  } cases[] = {
      {&kSysInfoProfile, false, "updateChk", "", {"content-length", "host", "user-agent"}, "", ""},
      {&kDbInfoProfile, false, "updateOK", "userkey=UK1&accountid=AC1", {"content-length", "host", "user-agent"}, "", ""},
      {&kLogProfile, false, "userLog", "userkey=UK1&accountid=AC1", {"content-length", "host", "user-agent"}, "", ""},
      {&kPolicyProfile, false, "policyChk/", "", {"content-length", "content-type", "host", "user-agent"},
       "application/x-www-form-urlencoded", ""},
      {&kReportProfile, false, "setReportInfo", "",
       {"accept", "connection", "content-length", "content-type", "host", "user-agent"},
       "multipart/form-data; boundary=---------------------------9d13a23b368", "---------------------------9d13a23b368"},
      {&kUninstallProfile, false, "uninstallOK", "", {"content-length", "content-type", "host", "user-agent"},
       "application/x-www-form-urlencoded", ""},
      {&kFwReportProfile, false, "fwDangerMail", "userkey=UK1&accountid=AC1",
       {"accept-language", "content-length", "host", "user-agent"}, "", "ja"},
      {&kSysInfoProfile, true, "updateChk", "", {"connection", "content-length", "content-type", "host", "user-agent"},
       "application/octet-stream", ""},
      {&kDbInfoProfile, true, "updateOK", "userkey=UK1&accountid=AC1",
       {"connection", "content-length", "content-type", "host", "user-agent"}, "application/octet-stream", ""},
      {&kLogProfile, true, "userLog", "userkey=UK1&accountid=AC1",
       {"connection", "content-length", "content-type", "host", "user-agent"}, "application/octet-stream", ""},
      {&kPolicyProfile, true, "policyChk/", "", {"connection", "content-length", "content-type", "host", "user-agent"},
       "application/x-www-form-urlencoded", ""},
      {&kReportProfile, true, "setReportInfo", "",
       {"accept", "connection", "content-length", "content-type", "host", "user-agent"},
       "multipart/form-data; boundary=---------------------------9d13a23b368", "---------------------------9d13a23b368"},
      {&kUninstallProfile, true, "uninstallOK", "",
       {"connection", "content-length", "content-type", "host", "user-agent"}, "application/x-www-form-urlencoded", ""},
      {&kFwReportProfile, true, "fwDangerMail", "userkey=UK1&accountid=AC1",
       {"accept-language", "connection", "content-length", "content-type", "host", "user-agent"},
       "application/octet-stream", "en"},
  };
  const std::string given("\x78\xda\x01\x02zz", 6);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile->name) + (c.winInet ? " WinInet" : " WinHttp"));
    const std::string path = std::string("/rizu6/clientConnection/") + c.path;
    mgmtfix::Script answer;
    answer.body = "answer";
    server_.SetScript(path, answer);
    server_.ClearRequests();
    ExchangeTarget t = Target(c.path);
    t.bWinInetOnly = c.winInet;
    CHttpExchange ex(*c.profile);
    ASSERT_TRUE(ex.Run(t, Bytes(given), c.headerValue));
    EXPECT_EQ(ex.Error(), kExchangeOk);
    const auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, *c.query ? path + "?" + c.query : path);
    EXPECT_EQ(r.HeaderNames(), c.headers);
    EXPECT_EQ(r.Header("User-Agent"), "Vantrel/6.0");
    EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    if (c.profile == &kFwReportProfile) {
      EXPECT_EQ(r.Header("Accept-Language"), c.headerValue);
    }
    if (c.profile == &kReportProfile) {
      EXPECT_EQ(r.Header("Accept"), "text/*");
    }
    const bool form = c.profile == &kPolicyProfile || c.profile == &kUninstallProfile;
    EXPECT_EQ(r.body, form ? "userkey=UK1&accountid=AC1" : given);
    if (c.profile == &kPolicyProfile) {
      EXPECT_EQ(std::string(ex.Answer().begin(), ex.Answer().end()), "answer");
    } else {
      EXPECT_TRUE(ex.Answer().empty());
    }
  }
}

TEST(HttpServerStatus, MapsToExchangeCodes) {
  struct Case {
    DWORD status;
    int code;
  } cases[] = {{406, kExchangeFailure}, {407, kExchangeProxyAuth}, {450, kExchangeAccount}, {451, kExchangeUserKey},
               {455, kExchangeServer},  {456, kExchangeFailure},   {500, kExchangeFailure}, {200, kExchangeFailure}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(TovUtil::MapServerStatus(c.status), c.code);
  }
}

TEST_F(HttpSenderTest, StatusDecidesCodeLogAndFallback) {
  struct Case {
    int status;
    bool ok;
    int error;
    std::vector<std::string> attempts;
    const char* line;  // logged after the status line; "" for none
  } cases[] = {
      {200, true, kExchangeOk, {"WinHttp"}, ""},
      {406, false, kExchangeFailure, {"WinHttp", "WinInet"}, ""},
      {404, false, kExchangeFailure, {"WinHttp", "WinInet"}, ""},
      {450, false, kExchangeAccount, {"WinHttp"}, "  User account Error \n"},
      {451, false, kExchangeUserKey, {"WinHttp"}, "  User key error \n"},
      {455, false, kExchangeServer, {"WinHttp"}, "  Other error \n"},
      {456, false, kExchangeFailure, {"WinHttp", "WinInet"}, ""},
      {500, false, kExchangeFailure, {"WinHttp", "WinInet"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    mgmtfix::Script s;
    s.status = c.status;
    server_.SetScript("/rizu6/clientConnection/updateChk", s);
    ExchangeTarget t = Target("updateChk");
    CHttpExchange ex(kSysInfoProfile);
    EXPECT_EQ(ex.Run(t, Bytes("x")), c.ok);
    EXPECT_EQ(ex.Error(), c.error);
    EXPECT_EQ(ex.Attempts(), c.attempts);
    if (*c.line) {
      const std::string status = "Error!! : Http Status Code = " + std::to_string(c.status) + " \n";
      EXPECT_NE(Log().find(status + c.line), std::string::npos) << Log();
    }
  }
}

TEST_F(HttpSenderTest, TransportOrder) {
  const int dead = FreePort();
  struct Case {
    const char* name;
    const ExchangeProfile* profile;
    bool winInetOnly;
    bool serverDown;
    mgmtfix::ProxyAuth proxy;
    const char16_t* password;
    bool ok;
    int error;
    std::vector<std::string> attempts;
    int finalScheme;
  } cases[] = {
      {"WinInet only, server down", &kLogProfile, true, true, mgmtfix::ProxyAuth::None, u"", false, kExchangeFailure,
       {"WinInet"}, 0},
      {"server down falls back once", &kLogProfile, false, true, mgmtfix::ProxyAuth::None, u"", false,
       kExchangeFailure, {"WinHttp", "WinInet"}, 0},
      {"Basic refused, NTLM accepted", &kSysInfoProfile, false, false, mgmtfix::ProxyAuth::Ntlm, u"S3cret!pw", true,
       kExchangeOk, {"WinHttp", "WinHttp"}, http::kAuthNtlm},
      {"proxy refuses both", &kSysInfoProfile, false, false, mgmtfix::ProxyAuth::Basic, u"wrong", false,
       kExchangeProxyAuth, {"WinHttp", "WinHttp"}, http::kAuthNtlm},
      {"Basic accepted at once", &kPolicyProfile, false, false, mgmtfix::ProxyAuth::Basic, u"S3cret!pw", true,
       kExchangeOk, {"WinHttp"}, http::kAuthBasic},
      {"firewall report: proxy refuses, then WinInet", &kFwReportProfile, false, false, mgmtfix::ProxyAuth::Basic,
       u"wrong", false, kExchangeOk, {"WinHttp", "WinHttp", "WinInet"}, http::kAuthNtlm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mgmtfix::Script answer;
    answer.body = "{}";
    for (const char* p : {"updateChk", "userLog", "policyChk/", "fwDangerMail"})
      server_.SetScript(std::string("/rizu6/clientConnection/") + p, answer);
    server_.RequireProxyAuth(c.proxy, "corp\\proxyuser", "S3cret!pw");
    ExchangeTarget t = Target("updateChk");
    if (c.profile == &kLogProfile) t = Target("userLog");
    if (c.profile == &kPolicyProfile) t = Target("policyChk/");
    if (c.profile == &kFwReportProfile) t = Target("fwDangerMail");
    t.bWinInetOnly = c.winInetOnly;
    if (c.serverDown) t.usPort = static_cast<uint16_t>(dead);
    if (c.proxy != mgmtfix::ProxyAuth::None) UseProxy(t, c.password);
    CHttpExchange ex(*c.profile);
    EXPECT_EQ(ex.Run(t, Bytes("body")), c.ok);
    EXPECT_EQ(ex.Error(), c.error);
    EXPECT_EQ(ex.Attempts(), c.attempts);
    EXPECT_EQ(t.proxy.authScheme, c.finalScheme);
  }
  const std::string log = Log();
  EXPECT_EQ(log.find("S3cret!pw"), std::string::npos);
  EXPECT_EQ(log.find("wrong"), std::string::npos);
  EXPECT_EQ(log.find("proxyuser"), std::string::npos);
  EXPECT_NE(log.find("Error!! : WinHttp() NG err=1 \n"), std::string::npos);
}

TEST_F(HttpSenderTest, FirewallReportFallsBackWhateverFailed) {
  struct Case {
    int status;
    std::vector<std::string> attempts;
  } cases[] = {
      {500, {"WinHttp", "WinInet"}},
      {451, {"WinHttp", "WinInet"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    mgmtfix::Script s;
    s.status = c.status;
    server_.SetScript("/rizu6/clientConnection/fwDangerMail", s);
    server_.ClearRequests();
    ExchangeTarget t = Target("fwDangerMail");
    CHttpExchange ex(kFwReportProfile);
    EXPECT_FALSE(ex.Run(t, Bytes("r"), "en"));
    EXPECT_EQ(ex.Attempts(), c.attempts);
    EXPECT_EQ(server_.Requests().size(), 2u);
  }
}

TEST_F(HttpSenderTest, UnchosenSchemeGoesOutAsBasicAndStaysChosen) {
  server_.SetScript("/rizu6/clientConnection/updateChk", mgmtfix::Script());
  server_.RequireProxyAuth(mgmtfix::ProxyAuth::Basic, "corp\\proxyuser", "S3cret!pw");
  ExchangeTarget t = Target("updateChk");
  UseProxy(t);
  ASSERT_EQ(t.proxy.authScheme, http::kAuthNotChosen);
  CHttpExchange ex(kSysInfoProfile);
  ASSERT_TRUE(ex.Run(t, Bytes("b")));
  EXPECT_EQ(t.proxy.authScheme, http::kAuthBasic);
  const auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].viaProxy);
  EXPECT_EQ(reqs[0].Header("Proxy-Authorization").rfind("Basic ", 0), 0u);
}

TEST_F(HttpSenderTest, SenderRecordInAndSchemeBackOut) {
  server_.SetScript("/rizu6/clientConnection/updateOK", mgmtfix::Script());
  server_.RequireProxyAuth(mgmtfix::ProxyAuth::Ntlm, "proxyuser", "pw");
  ClientRequestSettings record;
  record.strURL = text::FromUtf8(server_.BaseUrl() + "/rizu6/clientConnection/updateOK");
  record.usPort = static_cast<uint16_t>(server_.Port());
  record.strUserKey = u"UK1";
  record.strAccountID = u"AC1";
  record.proxy.bUsed = 1;
  record.proxy.strServer = u"127.0.0.1";
  record.proxy.nPort = server_.Port();
  record.proxy.strUser = u"proxyuser";
  record.proxy.strPassword = u"pw";
  ExchangeTarget t = MakeTarget(record);
  CHttpExchange ex(kDbInfoProfile);
  ASSERT_TRUE(ex.Run(t, Bytes("v")));
  EXPECT_EQ(record.proxy.nAuthScheme, http::kAuthNotChosen);
  KeepAuthScheme(record, t);
  EXPECT_EQ(record.proxy.nAuthScheme, http::kAuthNtlm);
  EXPECT_EQ(server_.Requests().back().target, "http://127.0.0.1:" + std::to_string(server_.Port()) +
                                                  "/rizu6/clientConnection/updateOK?userkey=UK1&accountid=AC1");
}

TEST_F(HttpSenderTest, CallersPortWinsOverTheUrls) {
  server_.SetScript("/rizu6/clientConnection/updateChk", mgmtfix::Script());
  for (bool winInet : {false, true}) {
    ExchangeTarget t = Target("updateChk");
    t.strURL = u"http://127.0.0.1:" + text::FromUtf8(std::to_string(FreePort())) + u"/rizu6/clientConnection/updateChk";
    t.bWinInetOnly = winInet;
    CHttpExchange ex(kSysInfoProfile);
    EXPECT_TRUE(ex.Run(t, Bytes("b")));
  }
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(HttpSenderTest, PolicyAnswerMustFitItsBuffer) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {std::string(kPolicyAnswerSize, 'p'), true},
      {std::string(kPolicyAnswerSize + 1, 'p'), false},
      {std::string(), false},
  };
  for (bool winInet : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.body.size()) + (winInet ? " WinInet" : " WinHttp"));
      mgmtfix::Script s;
      s.body = c.body;
      server_.SetScript("/rizu6/clientConnection/policyChk/", s);
      ExchangeTarget t = Target("policyChk/");
      t.bWinInetOnly = winInet;
      CHttpExchange ex(kPolicyProfile);
      EXPECT_EQ(ex.Run(t, {}), c.ok);
      EXPECT_EQ(ex.Error(), c.ok ? kExchangeOk : kExchangeFailure);
      EXPECT_EQ(ex.Answer().size(), c.ok ? c.body.size() : 0u);
    }
  }
}

TEST_F(HttpSenderTest, WinInetErrorPolicyPerProfile) {
  struct Case {
    const ExchangeProfile* profile;
    const char* path;
    int status;
    int error;
    const char* line;
  } cases[] = {
      {&kSysInfoProfile, "updateChk", 451, kExchangeUserKey, "Error!! : Http Status Code = 451 \n  User key error \n"},
      {&kDbInfoProfile, "updateOK", 451, kExchangeOk, "Error!! : StatusCode = 451 \n"},
      {&kLogProfile, "userLog", 451, kExchangeFailure, "Error!! : StatusCode = 451 \n"},
      {&kUninstallProfile, "uninstallOK", 451, kExchangeOk,
       "Error!! : HTTP status NG (451)\nError!! : Http Status Code = 451 \n  User key error \n"},
      {&kFwReportProfile, "fwDangerMail", 407, kExchangeOk, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile->name);
    mgmtfix::Script s;
    s.status = c.status;
    server_.SetScript(std::string("/rizu6/clientConnection/") + c.path, s);
    ExchangeTarget t = Target(c.path);
    t.bWinInetOnly = true;
    CHttpExchange ex(*c.profile);
    EXPECT_FALSE(ex.Run(t, Bytes("b")));
    EXPECT_EQ(ex.Error(), c.error);
    if (*c.line) {
      EXPECT_NE(Log().find(c.line), std::string::npos) << Log();
    }
  }
}

TEST_F(HttpSenderTest, StalledServerEndsWithinTheTimeOut) {
  machine::SetSetting("net.http.timeoutMs", "200");
  mgmtfix::Script s;
  s.delayMs = 5000;
  server_.SetScript("/rizu6/clientConnection/updateChk", s);
  ExchangeTarget t = Target("updateChk");
  CHttpExchange ex(kSysInfoProfile);
  EXPECT_FALSE(ex.Run(t, Bytes("b")));
  EXPECT_EQ(ex.Error(), kExchangeFailure);
  EXPECT_EQ(ex.Attempts(), (std::vector<std::string>{"WinHttp", "WinInet"}));
  EXPECT_NE(Log().find("Error!! : WinHttpReceiveResponse() err=12002 NG \n"), std::string::npos) << Log();
}

}  // namespace
