// What the update service takes from a server that does not stop: answers are read
// up to a bound that fits what the exchange expects, small exchanges end within an
// overall time, and transfers must keep moving. The server counts what it got onto
// the connection, so a test sees what the client held without measuring the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/HttpProfiles.h"
#include "fileset/FilesetUpdate.h"
#include "platform/fs/FileSystem.h"
#include "platform/http/Http.h"
#include "platform/machine/Machine.h"
#include "server/HttpDownload.h"
#include "server/PolicyUpdate.h"
#include "support/ServedTest.h"

namespace {

constexpr const char* kPolicyPath = "/rizu6/clientConnection/policyChk/";
constexpr uint64_t k4Gb = 4ull * 1024 * 1024 * 1024;
// What the client may hold of an answer that never ends, with what the loopback
// connection's buffers take on top.
constexpr uint64_t kHeldBound = 16 * 1024 * 1024;

class HttpBoundsTest : public testsupport::ServedTest {
 protected:
  HttpBoundsTest() : ServedTest("bounds.log") {}
  void SetUp() override {
    ServedTest::SetUp();
    std::filesystem::create_directories(HostC("dl"));
  }
  CString Url(const std::string& path) const { return text::FromUtf8(server_.BaseUrl() + path); }
  uint16_t Port() const { return static_cast<uint16_t>(server_.Port()); }
  ClientRequestSettings PolicySettings(bool winInetOnly) const {
    ClientRequestSettings s;
    s.strURL = Url(kPolicyPath);
    s.usPort = Port();
    s.strUserKey = u"UK";
    s.strAccountID = u"AC";
    s.bWinInetOnly = winInetOnly ? 1 : 0;
    return s;
  }
  static mgmtfix::Script Drip(size_t bytes, uint32_t everyMs, uint32_t perDrip = 1) {
    mgmtfix::Script s;
    s.body = std::string(bytes, 'd');
    s.dripMs = everyMs;
    s.dripBytes = perDrip;
    return s;
  }
};

// A policy answer announcing 4 GB: both transports stop one byte past the
// 10,000-byte buffer and the fetch fails.
TEST_F(HttpBoundsTest, AHugePolicyAnswerIsCutAtItsBuffer) {
  mgmtfix::Script huge;
  huge.hugeBody = k4Gb;
  server_.SetScript(kPolicyPath, huge);
  for (const bool winInetOnly : {false, true}) {
    SCOPED_TRACE(winInetOnly ? "WinInet" : "WinHttp, then WinInet");
    CPolicyUpdate p;
    EXPECT_FALSE(p.Update(PolicySettings(winInetOnly)));
    EXPECT_EQ(p.m_nError, 1);
  }
  EXPECT_LT(server_.BytesSent(kPolicyPath), kHeldBound);
}

// A policy answer trickling in a byte at a time is no answer: the small exchange's
// overall bound ends each attempt long before the body is in.
TEST_F(HttpBoundsTest, ADrippingPolicyAnswerEndsAtTheOverallBound) {
  ASSERT_TRUE(machine::SetSetting("net.http.timeoutMs", "1500"));
  server_.SetScript(kPolicyPath, Drip(200, 100));
  CPolicyUpdate p;
  EXPECT_FALSE(p.Update(PolicySettings(false)));
  EXPECT_EQ(p.m_nError, 1);
  // Two attempts of about 1.5 s each, 100 ms a byte.
  EXPECT_LT(server_.BytesSent(kPolicyPath), 100u);
}

// Files must keep moving; lists must also end in time; both stop at their size,
// counted as the body is read whatever the headers claim, on either transport; a
// failed download leaves nothing of what it had written.
TEST_F(HttpBoundsTest, DownloadsByKindAndTransport) {
  ASSERT_TRUE(machine::SetSetting("net.http.timeoutMs", "1500"));
  ASSERT_TRUE(machine::SetSetting("tovupdateservice.download_max_bytes", "100000"));
  constexpr uint64_t k64Mb = 64ull * 1024 * 1024;
  mgmtfix::Script huge;
  huge.hugeBody = k4Gb;
  mgmtfix::Script overBound;  // no length: only the reading can tell
  overBound.body = std::string(100001, 'o');
  overBound.noContentLength = true;
  mgmtfix::Script claimsTen;  // "Content-Length: 10" beside a chunked 64 MiB body
  claimsTen.claimLength = 10;
  claimsTen.hugeBody = k64Mb;
  mgmtfix::Script claimsBound = claimsTen;  // a claim within the bound, a body past it
  claimsBound.claimLength = 100000;
  mgmtfix::Script endsShort;  // a chunked body that ends cleanly before its Content-Length
  endsShort.body = std::string(50, 's');
  endsShort.claimLength = 1000;
  struct Expect {
    bool ok;
    DWORD error;  // of a failure
  };
  constexpr Expect kOk{true, 0};
  constexpr Expect kTimeout{false, http::ERROR_INTERNET_TIMEOUT};
  constexpr Expect kTooLarge{false, win::ERROR_FILE_TOO_LARGE};
  constexpr Expect kMalformed{false, http::ERROR_HTTP_INVALID_SERVER_RESPONSE};
  constexpr Expect kCutShort{false, http::ERROR_INTERNET_CONNECTION_ABORTED};
  struct Case {
    const char* name;
    mgmtfix::Script script;
    bool list;
    Expect winHttp, winInet;
  };
  const Case cases[] = {
      // Slow but moving: a piece every 250 ms, a sixth of every bound, so the file moves
      // well inside them; the list would take 6 s, four times its overall 1.5 s.
      {"file, slow but moving", Drip(96 * 1024, 250, 16 * 1024), false, kOk, kOk},
      {"list, slow but moving", Drip(384 * 1024, 250, 16 * 1024), true, kTimeout, kTimeout},
      {"file, dripping", Drip(200, 100), false, kTimeout, kTimeout},
      {"file, 4 GB announced", huge, false, kTooLarge, kTooLarge},
      {"list, 4 GB announced", huge, true, kTooLarge, kTooLarge},
      // The class-library downloader takes no answer without a length.
      {"file, over the bound without a length", overBound, false, kTooLarge, {false, 0}},
      {"list, Content-Length 10 with a chunked 64 MiB body", claimsTen, true, kMalformed, kMalformed},
      {"file, chunked past the bound its length stays within", claimsBound, false, kTooLarge, kTooLarge},
      {"file, chunked and shorter than its length", endsShort, false, kCutShort, kCutShort},
      {"list, chunked and shorter than its length", endsShort, true, kCutShort, kCutShort},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const bool winInet : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (winInet ? ", WinInet" : ", WinHttp"));
      const Expect& want = winInet ? c.winInet : c.winHttp;
      const std::string name = "f" + std::to_string(n++);
      const std::string path = "/fs/" + name;
      server_.SetScript(path, c.script);
      DownloadBounds bounds;
      bounds.list = c.list;
      bounds.maxBytes = c.list ? kListMaxBytes : 0;
      int got = 0;
      DWORD error = 0;
      if (winInet) {
        CHttpDownloader d;
        d.SetBounds(bounds);
        got = d.Download(Url(path), u"C:\\dl", Port(), nullptr);
        error = static_cast<DWORD>(d.ErrorCode());
      } else {
        DownloadErrorPair pair;
        got = Util::WinHttpDownloadFile(u"C:\\dl", Port(), Url(path), nullptr, pair, bounds);
        error = static_cast<DWORD>(pair.nErrorCode);
      }
      EXPECT_EQ(got == 1, want.ok);
      if (want.ok) {
        EXPECT_EQ(std::filesystem::file_size(HostC("dl/" + name)), 96u * 1024);
      } else {
        EXPECT_EQ(error, want.error);
        EXPECT_FALSE(std::filesystem::exists(HostC("dl/" + name))) << "a partial file was left";
        if (c.script.dripMs) {
          EXPECT_LT(server_.BytesSent(path), c.script.body.size());
        }
      }
      EXPECT_LT(server_.BytesSent(path), kHeldBound);
    }
  }
}

// A large log backlog on a slow link: the log upload is a transfer that may take as
// long as it keeps moving, where a small exchange ends at its overall bound.
TEST_F(HttpBoundsTest, ALogUploadOverASlowLinkIsATransfer) {
  ASSERT_TRUE(machine::SetSetting("net.http.timeoutMs", "1000"));
  // More than the connection's buffers take, read 64 KiB every 80 ms: about 5 s, five
  // times the small exchange's overall bound, each read well inside the silence bound.
  std::vector<uint8_t> body(4 * 1024 * 1024);
  uint32_t x = 7;
  for (auto& b : body) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  mgmtfix::Script slowLink;
  slowLink.readMs = 80;
  slowLink.readBytes = 64 * 1024;
  // What the server has not read waits in the client's send queue, as the link holds it.
  mgmtfix::Server link;
  link.LimitReceiveBuffer(64 * 1024);
  ASSERT_TRUE(link.Start());
  struct Case {
    const char* name;
    const ExchangeProfile& profile;
    bool ok;
  };
  const Case cases[] = {
      {"log upload", kLogProfile, true},
      {"system information, a small exchange", kSysInfoProfile, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/slow/") + c.profile.name;
    link.SetScript(path, slowLink);
    ExchangeTarget t;
    t.strURL = text::FromUtf8(link.BaseUrl() + path);
    t.usPort = static_cast<uint16_t>(link.Port());
    CHttpExchange exchange(c.profile);
    EXPECT_EQ(exchange.Run(t, body), c.ok);
    if (c.ok) {
      const auto got = link.RequestsFor(path);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].body.size(), body.size());
    } else {
      EXPECT_EQ(exchange.Error(), kExchangeFailure);
    }
  }
}

// A stop ends the fileset's download under way, and no further attempt is made.
TEST_F(HttpBoundsTest, AStopEndsTheFilesetDownloadUnderWay) {
  const std::string path = "/fs/TovPatchList.dat";
  server_.SetScript(path, Drip(200, 100));
  std::atomic<bool> stop{false};
  CFilesetUpdate fileset;
  fileset.SetStopFlag(&stop);
  ProxySettings proxy;
  std::thread stopper([&] {
    for (int i = 0; i < 2000 && server_.BytesSent(path) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
  });
  EXPECT_FALSE(fileset.DownloadFile(Url(path), Port(), u"C:\\dl", 3, proxy, true));
  stopper.join();
  EXPECT_TRUE(fileset.IsCancelled());
  EXPECT_EQ(server_.RequestsFor(path).size(), 1u);
  EXPECT_LT(server_.BytesSent(path), 200u);
  EXPECT_EQ(static_cast<DWORD>(fileset.GetErrorCode()), http::ERROR_INTERNET_OPERATION_CANCELLED);
}

}  // namespace
