// The policy fetch against the management server stand-in, applied as the update
// pass applies it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "FullPolicy.h"
#include "MgmtServer.h"
#include "server/PolicyUpdate.h"

namespace {

using policytest::Deflate;
using policytest::kFullPolicy;
using policytest::PolicyJsonWithArrays;
using policytest::SettingsValues;

// Serves both as the tail of the request URL and as the key for scripts and recorded requests, so
// the two stay in step.
constexpr const char* kPath = "/rizu6/clientConnection/policyChk/";

class PolicyFetchTest : public policytest::PolicyWriteFixture {
 protected:
  // The server starts after the base fixture is ready and stops before it is torn down.
  void SetUp() override {
    PolicyWriteFixture::SetUp();
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    server_.Stop();
    PolicyWriteFixture::TearDown();
  }
  // Call only once the server runs, since the URL and port come from it. The accented letter,
  // space and ampersand are there to show in the request body whether anything gets encoded.
  ClientRequestSettings Settings() {
    ClientRequestSettings s;
    s.strURL = text::FromUtf8(server_.BaseUrl() + kPath);
    s.usPort = static_cast<uint16_t>(server_.Port());
    s.strUserKey = u"UK-\u00e9 1";
    s.strAccountID = u"AC&1";
    return s;
  }
  void Answer(const std::string& raw, int status = 200) {
    mgmtfix::Script s;
    s.status = status;
    s.body = raw;
    server_.SetScript(kPath, s);
  }
  // Building from iterators keeps zero bytes, which a zlib stream may contain.
  static std::string Raw(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
  // One fetch as the update pass makes it: apply a policy larger than 100 bytes.
  bool Pass(CPolicyUpdate& p) {
    const bool fetched = p.Update(Settings());
    // The size is that of the compressed answer, and exactly 100 bytes is still too small to be
    // applied.
    if (fetched && p.m_nReceivedSize > 100) p.WriteRegistry();
    return fetched;
  }
  std::map<std::u16string, std::vector<uint8_t>> Snapshot() {
    std::map<std::u16string, std::vector<uint8_t>> s;
    for (const auto& [name, value] : SettingsValues()) s[name] = value.second;
    for (const char16_t* f : {u"Schedule.dat", u"TovSExclude.dat", u"TovUExclude.dat", u"extpro_local.dat"})
      s[f] = FileBytes(Prog(f));
    return s;
  }

  mgmtfix::Server server_;
};

TEST_F(PolicyFetchTest, FullPolicyThroughFetchAndWrite) {
  PutFile("Prog/TovUExclude.dat", "user list");
  const std::vector<uint8_t> answer = Deflate(PolicyJsonWithArrays(kFullPolicy));
  // At 100 bytes or less Pass would fetch the policy without writing it, and the checks below
  // would fail for the wrong reason.
  ASSERT_GT(answer.size(), 100u);
  Answer(Raw(answer));

  CPolicyUpdate p;
  ASSERT_TRUE(Pass(p));
  EXPECT_EQ(p.m_nError, 0);
  EXPECT_EQ(p.m_nReceivedSize, static_cast<int32_t>(answer.size()));
  EXPECT_EQ(p.m_record.fileserver, u"http://files.example/fs");
  EXPECT_EQ(p.m_record.uninstalltarget, 0);
  ExpectFullPolicyWritten();

  // The request: one WinHTTP POST of the form, neither percent-encoded nor ended by a NUL.
  const auto requests = server_.RequestsFor(kPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The accented letter travels as its two UTF-8 bytes C3 A9. Comparing whole strings also catches
  // a trailing NUL, as it would add to the length.
  EXPECT_EQ(requests[0].body, "userkey=UK-\xC3\xA9 1&accountid=AC&1");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].Header("User-Agent"), "Vantrel/6.0");
}

TEST_F(PolicyFetchTest, WinInetReadsTheWholeAnswerToo) {
  const std::vector<uint8_t> answer = Deflate(PolicyJsonWithArrays(kFullPolicy));
  Answer(Raw(answer));
  ClientRequestSettings s = Settings();
  // Leaves WinHTTP out, so the single request, with its Keep-Alive header, is the one WinInet
  // made.
  s.bWinInetOnly = 1;
  CPolicyUpdate p;
  ASSERT_TRUE(p.Update(s));
  EXPECT_EQ(p.m_nReceivedSize, static_cast<int32_t>(answer.size()));
  EXPECT_EQ(p.m_record.pathparameter, (std::vector<CString>{u"a.exe", u"b c.exe"}));
  const auto requests = server_.RequestsFor(kPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Connection"), "Keep-Alive");
}

TEST_F(PolicyFetchTest, TheProxySchemeTheExchangeEndedWithIsKept) {
  // The pass copies it into the other records; the caller's record stays as it was.
  Answer(Raw(Deflate(PolicyJsonWithArrays(kFullPolicy))));
  // The same server plays the proxy, hence its own port in the proxy settings. Scheme 2 is
  // WinHTTP's value for NTLM; the settings start at 0, so the 2 must come from the exchange.
  server_.RequireProxyAuth(mgmtfix::ProxyAuth::Ntlm, "corp\\proxyuser", "S3cret!pw");
  ClientRequestSettings s = Settings();
  s.proxy.bUsed = 1;
  s.proxy.strServer = u"127.0.0.1";
  s.proxy.nPort = server_.Port();
  s.proxy.strUser = u"corp\\proxyuser";
  s.proxy.strPassword = u"S3cret!pw";
  CPolicyUpdate p;
  ASSERT_TRUE(p.Update(s));
  EXPECT_EQ(p.m_settings.proxy.nAuthScheme, 2);
  EXPECT_EQ(s.proxy.nAuthScheme, 0);
  EXPECT_EQ(p.m_record.policyName, u"Office \u00e9");
  EXPECT_EQ(LogText().find("S3cret!pw"), std::string::npos);
}

TEST_F(PolicyFetchTest, FailedFetchesChangeNothing) {
  // A policy in place first, then every kind of failed fetch.
  PutFile("Prog/TovUExclude.dat", "user list");
  Answer(Raw(Deflate(PolicyJsonWithArrays(kFullPolicy))));
  CPolicyUpdate first;
  ASSERT_TRUE(Pass(first));
  // Applying a policy removes the user's list, so it is put back before the snapshot; a policy
  // wrongly applied later would then take it away visibly.
  PutFile("Prog/TovUExclude.dat", "user list again");
  const auto before = Snapshot();
  // A write after this moment would store a different LastGetPolicy, so even rewriting the same
  // policy would show.
  clock_->Advance(3600 * 1000);

  const std::string padding = "\"policyKey\":\"" + std::string(300, 'k') + "\"";
  const std::string good = "{\"policyName\":\"new\",\"scanlevel\":\"1\"," + padding + "}";
  std::string overLong = "{\"policyName\":\"long\"," + padding + ",\"p\":\"";
  // The 2 leaves room for the closing quote and brace, making the text exactly 9,990 bytes. Stored
  // at level 0 it gains 11, which gives 10,001, one over the limit.
  overLong += std::string(9990 - overLong.size() - 2, 'x') + "\"}";
  // Drops one "x" along with the closing quote and brace, then closes the text again: 9,989 bytes,
  // or 10,000 once stored.
  std::string largest = overLong.substr(0, overLong.size() - 3) + "\"}";
  const std::vector<uint8_t> tooLarge = Deflate(overLong, 0);
  ASSERT_EQ(tooLarge.size(), 10001u);
  ASSERT_EQ(Deflate(largest, 0).size(), 10000u);

  // The error tells where a fetch failed: 6 for status 451, 1 for a failed transfer, 0 when the
  // transfer worked but the answer was refused afterwards. Only error 1 leads to a second request,
  // and with WinInet alone there is no other transport to try.
  struct Case {
    const char* what;
    std::string body;
    int status;
    bool winInetOnly;
    int error;
    size_t requests;  // WinHTTP, then WinInet after a communication failure
  } cases[] = {
      {"user key error", Raw(Deflate(good)), 451, false, 6, 1},
      {"server error", Raw(Deflate(good)), 500, false, 1, 2},
      {"empty answer", "", 200, false, 1, 2},
      {"10,001 bytes", Raw(tooLarge), 200, false, 1, 2},
      {"10,001 bytes, WinInet only", Raw(tooLarge), 200, true, 1, 1},
      {"does not inflate", good, 200, false, 0, 1},
      {"inflates to 2 bytes", Raw(Deflate("{}")), 200, false, 0, 1},
      {"does not parse", Raw(Deflate("{\"policyName\":\"x\"," + padding + ",}")), 200, false, 0, 1},
      {"an array at the root", Raw(Deflate("[" + good + "]")), 200, false, 0, 1},
      {"nests too deep",
       Raw(Deflate("{\"policyName\":\"x\"," + padding + ",\"a\":" + std::string(json::kMaxDepth, '[') +
                   std::string(json::kMaxDepth, ']') + "}")),
       200, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Requests pile up across cases and from the first pass, so the count below needs a fresh
    // start.
    server_.ClearRequests();
    Answer(c.body, c.status);
    ClientRequestSettings s = Settings();
    s.bWinInetOnly = c.winInetOnly ? 1 : 0;
    CPolicyUpdate p;
    const bool fetched = p.Update(s);
    EXPECT_FALSE(fetched);
    // Mirrors Pass, so an answer accepted by mistake would be written and also show in the
    // snapshot.
    if (fetched && p.m_nReceivedSize > 100) p.WriteRegistry();
    EXPECT_EQ(p.m_nError, c.error);
    EXPECT_TRUE(p.m_record.policyName.empty());
    EXPECT_EQ(server_.RequestsFor(kPath).size(), c.requests);
    // One snapshot serves every case, because none of them may change anything for the next.
    EXPECT_EQ(Snapshot(), before);
  }

  // The largest answer read: exactly 10,000 bytes, on either transport.
  for (bool winInetOnly : {false, true}) {
    Answer(Raw(Deflate(largest, 0)));
    ClientRequestSettings s = Settings();
    s.bWinInetOnly = winInetOnly ? 1 : 0;
    CPolicyUpdate p;
    EXPECT_TRUE(p.Update(s)) << winInetOnly;
    EXPECT_EQ(p.m_nReceivedSize, 10000);
    EXPECT_EQ(p.m_record.policyName, u"long");
  }
}

}  // namespace
