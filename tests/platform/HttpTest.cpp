/*
 * Checks URL splitting and the HTTP request class against a scripted server on loopback, covering
 * the WinHttp and WinInet flavours. The fixture starts a server before each of its tests and stops
 * it afterwards. A test ties a script to a path, then takes a request through Open, its options
 * (headers, timeouts, abort flag or proxy), Send, ReceiveResponse and the status or body reads.
 * What really went over the wire is judged from the server's list of received requests, and
 * failures from the last error code.
 */
#include "platform/http/Http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "MgmtServer.h"
#include "platform/machine/Machine.h"
#include "support/MachineRoot.h"

namespace {

using http::Flavour;
using http::Request;

// A loopback port nobody listens on (bound, then closed).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind lets the kernel pick a free one and getsockname tells which it
  // was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class HttpTest : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    // The machine root comes first and goes last, so the server runs only while the root is in
    // place. If the server does not start, the fatal assertion keeps the test body from running.
    MachineRootTest::SetUp();
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    server_.Stop();
    MachineRootTest::TearDown();
  }
  uint16_t Port() const { return static_cast<uint16_t>(server_.Port()); }

  // Reads the whole body as the services do: ask, read, until nothing is left.
  static bool ReadAll(Request& r, std::string& out) {
    out.clear();
    for (;;) {
      DWORD n = 0;
      if (!r.QueryDataAvailable(n)) return false;
      // A successful query that reports zero bytes marks the end of the body. A false return means
      // the transfer broke, and out then holds what had arrived up to there.
      if (n == 0) return true;
      std::string chunk(n, '\0');
      DWORD got = 0;
      if (!r.ReadData(chunk.data(), n, &got)) return false;
      // Appends the count really read, which may be less than the count announced.
      out.append(chunk.data(), got);
    }
  }

  mgmtfix::Server server_;
};

TEST(HttpCrackUrl, SplitsLikeWinHttp) {
  struct Case {
    std::u16string url;
    int scheme;
    std::u16string host;
    int port;
    std::u16string path;
  } cases[] = {
      {u"http://srv.example:8080/rizu6/clientConnection/updateChk", http::kSchemeHttp, u"srv.example", 8080,
       u"/rizu6/clientConnection/updateChk"},
      {u"HTTPS://Srv/a?b=c&d=e", http::kSchemeHttps, u"Srv", 443, u"/a?b=c&d=e"},
      {u"http://srv", http::kSchemeHttp, u"srv", 80, u"/"},
      {u"http://srv?x=1", http::kSchemeHttp, u"srv", 80, u"/?x=1"},
      {u"http://user:pw@srv:81/p#frag", http::kSchemeHttp, u"srv", 81, u"/p"},
      {u"http://[::1]:8080/p", http::kSchemeHttp, u"::1", 8080, u"/p"},
      {u"http://" + std::u16string(255, u'h') + u"/", http::kSchemeHttp, std::u16string(255, u'h'), 80, u"/"},
      {u"http://h/" + std::u16string(2046, u'p'), http::kSchemeHttp, u"h", 80, u"/" + std::u16string(2046, u'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.url.substr(0, 60)));
    http::Url u;
    ASSERT_TRUE(http::CrackUrl(c.url, u));
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
  }
}

TEST(HttpCrackUrl, RefusesWhatWinHttpRefuses) {
  // The error tells which stage refused: no known scheme, a malformed host, port or path behind a
  // good scheme, or a part that is too long. The last two rows are one character longer than the
  // longest accepted above, a host of 256 and a path of 2048.
  struct Case {
    std::u16string url;
    DWORD error;
  } cases[] = {
      {u"ftp://srv/file", http::ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {u"srv/file", http::ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {u"://srv", http::ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {u"", http::ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {u"http://:80/rizu6", http::ERROR_INTERNET_INVALID_URL},
      {u"http://srv:0/", http::ERROR_INTERNET_INVALID_URL},
      {u"http://srv:65536/", http::ERROR_INTERNET_INVALID_URL},
      {u"http://srv:80x/", http::ERROR_INTERNET_INVALID_URL},
      {u"http://srv:/", http::ERROR_INTERNET_INVALID_URL},
      {u"http://[::1/", http::ERROR_INTERNET_INVALID_URL},
      {u"http://[a b]/", http::ERROR_INTERNET_INVALID_URL},
      {u"http://a:b:80/", http::ERROR_INTERNET_INVALID_URL},
      {u"http://sr v/", http::ERROR_INTERNET_INVALID_URL},
      {u"http://srv/a\nb", http::ERROR_INTERNET_INVALID_URL},
      {u"http://" + std::u16string(256, u'h') + u"/", win::ERROR_INSUFFICIENT_BUFFER},
      {u"http://h/" + std::u16string(2047, u'p'), win::ERROR_INSUFFICIENT_BUFFER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.url.substr(0, 60)));
    http::Url u;
    // Cleared so that a code left by the previous row cannot pass for this one.
    win::SetLastError(0);
    EXPECT_FALSE(http::CrackUrl(c.url, u));
    EXPECT_EQ(win::GetLastError(), c.error);
  }
}

TEST_F(HttpTest, PostCarriesOnlyTheCallersHeadersAndTheBody) {
  mgmtfix::Script ok;
  server_.SetScript("/p", ok);
  // The explicit length 7 is needed because the third byte is zero; without it the string would
  // end after two bytes. The body thus also shows that Send goes by the size and not by a
  // terminator.
  const std::string body("\x78\x01\x00zz\r\n", 7);
  for (Flavour f : {Flavour::WinHttp, Flavour::WinInet}) {
    server_.ClearRequests();
    Request r(f, u"Vantrel/6.0");
    ASSERT_TRUE(r.Open(u"POST", u"127.0.0.1", Port(), u"/p?userkey=K&accountid=A", false));
    r.AddHeaders("Connection:Keep-Alive\r\n");
    ASSERT_TRUE(r.Send(body.data(), body.size()));
    ASSERT_TRUE(r.ReceiveResponse());
    DWORD status = 0;
    ASSERT_TRUE(r.QueryStatus(status));
    EXPECT_EQ(status, 200u);
    const auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/p?userkey=K&accountid=A");
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(reqs[0].Header("User-Agent"), "Vantrel/6.0");
    EXPECT_EQ(reqs[0].Header("Content-Length"), "7");
    // Compares the complete set of names, so a header that the client adds on its own, such as
    // Accept, fails the test.
    EXPECT_EQ(reqs[0].HeaderNames(),
              (std::vector<std::string>{"connection", "content-length", "host", "user-agent"}));
  }
}

TEST_F(HttpTest, HeadersAddedOnlyIfNewKeepTheFirst) {
  server_.SetScript("/p", mgmtfix::Script());
  Request r(Flavour::WinInet, u"A");
  ASSERT_TRUE(r.Open(u"POST", u"127.0.0.1", Port(), u"/p", false));
  r.AddHeaders("Content-Type:application/x-www-form-urlencoded");
  // With the flag set, each header line is judged by itself and by name without regard to case:
  // the second Content-Type is dropped, while Connection from the same block still goes out.
  r.AddHeaders("content-type:application/octet-stream\r\nConnection:Keep-Alive\r\n", true);
  ASSERT_TRUE(r.Send("a=b", 3));
  ASSERT_TRUE(r.ReceiveResponse());
  const auto req = server_.Requests().at(0);
  EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.Header("Connection"), "Keep-Alive");
}

TEST_F(HttpTest, AnswersAreReadWholeOrFailWhenCut) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The first term repeats every 256 bytes; the second adds one per 512 bytes, so neighbouring
  // blocks differ and a swapped or doubled block shows up.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
  struct Case {
    const char* name;
    mgmtfix::Script script;
    bool readOk;
    DWORD error;
  };
  mgmtfix::Script plain;
  plain.body = big;
  mgmtfix::Script noLength;
  noLength.body = "ends with the connection";
  // With no length announced, the end of the connection is the end of the body and counts as
  // success. In the cut case below a length is known, so an early close has to be an error.
  noLength.noContentLength = true;
  mgmtfix::Script cut;
  cut.body = std::string(4000, 'c');
  cut.closeMidBody = true;
  mgmtfix::Script notFound;
  notFound.status = 404;
  notFound.body = "nope";
  const Case cases[] = {
      {"large", plain, true, 0},
      {"no Content-Length", noLength, true, 0},
      {"closed mid-body", cut, false, http::ERROR_INTERNET_CONNECTION_ABORTED},
      {"404 with a body", notFound, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetScript("/f", c.script);
    Request r(Flavour::WinHttp, u"A");
    ASSERT_TRUE(r.Open(u"GET", u"127.0.0.1", Port(), u"/f", false));
    ASSERT_TRUE(r.Send(nullptr, 0));
    ASSERT_TRUE(r.ReceiveResponse());
    DWORD status = 0;
    ASSERT_TRUE(r.QueryStatus(status));
    // A 404 is an answer like the others: the calls succeed and its body can be read.
    EXPECT_EQ(static_cast<int>(status), c.script.status);
    uint64_t length = 0;
    EXPECT_EQ(r.QueryContentLength(length), !c.script.noContentLength);
    std::string got;
    EXPECT_EQ(ReadAll(r, got), c.readOk);
    if (c.readOk) {
      // EXPECT_EQ would print both bodies on a mismatch, over 3 MiB each.
      EXPECT_TRUE(got == c.script.body);
    } else {
      EXPECT_EQ(win::GetLastError(), c.error);
    }
  }
}

TEST_F(HttpTest, FailuresCarryInternetCodes) {
  // The slow server answers after 5000 ms and the requests below allow 10000 ms, so the expected
  // timeout can only come from this 200 ms setting overruling the request's own limit.
  machine::SetSetting("net.http.timeoutMs", "200");
  mgmtfix::Script stall;
  stall.stall = true;
  stall.body = "never";
  server_.SetScript("/stall", stall);
  mgmtfix::Script slow;
  slow.delayMs = 5000;
  server_.SetScript("/slow", slow);
  mgmtfix::EndlessHeaderServer endless;
  ASSERT_TRUE(endless.Start());

  struct Case {
    const char* name;
    uint16_t port;
    const char16_t* path;
    DWORD error;
  } cases[] = {
      {"nobody listening", static_cast<uint16_t>(FreePort()), u"/", http::ERROR_INTERNET_CANNOT_CONNECT},
      {"answer never comes", Port(), u"/slow", http::ERROR_INTERNET_TIMEOUT},
      {"body stalls", Port(), u"/stall", http::ERROR_INTERNET_TIMEOUT},
      {"endless headers", static_cast<uint16_t>(endless.Port()), u"/", http::ERROR_WINHTTP_HEADER_SIZE_OVERFLOW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r(Flavour::WinHttp, u"A");
    ASSERT_TRUE(r.Open(u"GET", u"127.0.0.1", c.port, c.path, false));
    r.SetTimeouts(http::Timeouts::All(10000));
    // The chain stops at the first call that fails, so the error checked below belongs to that
    // call. The stalled body gets past this line and fails in ReadAll.
    bool ok = r.Send(nullptr, 0) && r.ReceiveResponse();
    std::string body;
    if (ok) ok = ReadAll(r, body);
    EXPECT_FALSE(ok);
    EXPECT_EQ(win::GetLastError(), c.error);
  }
  // A small count shows that the client broke off at a header limit instead of reading on for as
  // long as data came.
  EXPECT_LT(endless.BytesSent(), 8u * 1024 * 1024);
  endless.Stop();
}

// The caller's abort flag ends a request that waits on a server that never
// answers, in both flavours; set beforehand, nothing goes out.
TEST_F(HttpTest, AbortFlagEndsTheExchangeWhereItStands) {
  mgmtfix::Script slow;
  slow.delayMs = 30000;  // held until the fixture stops
  server_.SetScript("/slow", slow);
  for (const Flavour flavour : {Flavour::WinHttp, Flavour::WinInet}) {
    for (const bool before : {true, false}) {
      SCOPED_TRACE(std::string(flavour == Flavour::WinHttp ? "WinHttp" : "WinInet") +
                   (before ? " set before" : " set while waiting"));
      server_.ClearRequests();
      // Declared before the request, so it is destroyed after it and the pointer handed over stays
      // valid throughout.
      std::atomic<bool> abort{before};
      Request r(flavour, u"A");
      ASSERT_TRUE(r.Open(u"POST", u"127.0.0.1", Port(), u"/slow", false));
      r.SetTimeouts(http::Timeouts::All(10000));
      r.SetAbortFlag(&abort);
      std::thread stopper([&] {
        // Waits until the server has logged the request, at most 5000 rounds of 2 ms, so the flag
        // is raised during the wait for the answer and not before Send. If it was set beforehand,
        // the loop ends at once.
        for (int i = 0; i < 5000 && server_.RequestsFor("/slow").empty() && !abort; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        abort = true;
      });
      const bool ok = r.Send("x", 1) && r.ReceiveResponse();
      // Taken before the join and the checks, so nothing in between can replace the code.
      const DWORD error = win::GetLastError();
      stopper.join();
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, http::ERROR_INTERNET_OPERATION_CANCELLED);
      // One logged request also shows that the aborted exchange was not sent again.
      EXPECT_EQ(server_.RequestsFor("/slow").size(), before ? 0u : 1u);
    }
  }
}

TEST_F(HttpTest, ProxyFromTheEnvironmentIsNeverUsed) {
  server_.SetScript("/p", mgmtfix::Script());
  // Nobody listens on this port, so a request that followed the proxy variables would fail to
  // connect.
  const int dead = FreePort();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead);
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  ::setenv("ALL_PROXY", proxy.c_str(), 1);
  Request r(Flavour::WinInet, u"A");
  ASSERT_TRUE(r.Open(u"POST", u"127.0.0.1", Port(), u"/p", false));
  // The result is kept and asserted only after the variables are removed. A fatal assertion
  // returns from the test at once and would leave them set for later tests in the same process.
  const bool ok = r.Send("x", 1) && r.ReceiveResponse();
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(ok);
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_FALSE(server_.Requests()[0].viaProxy);
}

TEST_F(HttpTest, ProxyAuthenticationPerFlavourAndScheme) {
  server_.SetScript("/p", mgmtfix::Script());
  // WinHttp sticks to the scheme it was given: Basic towards an NTLM proxy stays at 407, and so
  // does a wrong password. WinInet gets no scheme and still reaches 200 with either kind of proxy.
  struct Case {
    const char* name;
    Flavour flavour;
    mgmtfix::ProxyAuth asks;
    int scheme;
    const char16_t* password;
    DWORD status;
    const char* firstAuth;  // scheme of the first request's Proxy-Authorization
  } cases[] = {
      {"WinHTTP Basic goes out at once", Flavour::WinHttp, mgmtfix::ProxyAuth::Basic, http::kAuthBasic, u"pw", 200,
       "Basic"},
      {"WinHTTP Basic to an NTLM proxy", Flavour::WinHttp, mgmtfix::ProxyAuth::Ntlm, http::kAuthBasic, u"pw", 407,
       "Basic"},
      {"WinHTTP NTLM hand-shake", Flavour::WinHttp, mgmtfix::ProxyAuth::Ntlm, http::kAuthNtlm, u"pw", 200, "NTLM"},
      {"WinHTTP wrong Basic password", Flavour::WinHttp, mgmtfix::ProxyAuth::Basic, http::kAuthBasic, u"bad", 407,
       "Basic"},
      {"WinInet answers NTLM", Flavour::WinInet, mgmtfix::ProxyAuth::Ntlm, http::kAuthNotChosen, u"pw", 200, ""},
      {"WinInet answers Basic", Flavour::WinInet, mgmtfix::ProxyAuth::Basic, http::kAuthNotChosen, u"pw", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    server_.RequireProxyAuth(c.asks, "proxyuser", "pw");
    http::Proxy p;
    // The test server itself plays the proxy.
    p.server = u"127.0.0.1";
    p.port = server_.Port();
    p.user = u"proxyuser";
    p.password = c.password;
    p.authScheme = c.scheme;
    Request r(c.flavour, u"A");
    // The .invalid domain is reserved and never resolves, so an answer can only come by way of the
    // proxy, which must be given the name unresolved.
    ASSERT_TRUE(r.Open(u"POST", u"origin.invalid", 8080, u"/p", false));
    r.SetProxy(p);
    ASSERT_TRUE(r.Send("body", 4));
    // A refusal by the proxy arrives as an ordinary answer with status 407, so this succeeds in
    // the failing rows too.
    ASSERT_TRUE(r.ReceiveResponse());
    DWORD status = 0;
    ASSERT_TRUE(r.QueryStatus(status));
    EXPECT_EQ(status, c.status);
    const auto reqs = server_.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_TRUE(reqs[0].viaProxy);
    // A proxy is sent the absolute URL in the request line, where a direct request carries only
    // the path.
    EXPECT_EQ(reqs[0].target, "http://origin.invalid:8080/p");
    EXPECT_EQ(reqs[0].Header("Proxy-Authorization").substr(0, std::string(c.firstAuth).size()), c.firstAuth);
    if (c.status == 200) {
      // The last request is checked because a hand-shake takes several, and the body has to arrive
      // with the one that is finally accepted.
      EXPECT_EQ(reqs.back().body, "body");
    }
  }
}

}  // namespace
