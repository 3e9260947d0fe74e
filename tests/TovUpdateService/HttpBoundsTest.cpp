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

// Files must keep moving; lists must also end in time; both stop at their size.
TEST_F(HttpBoundsTest, DownloadsByKindAndTransport) {
  ASSERT_TRUE(machine::SetSetting("net.http.timeoutMs", "1500"));
  ASSERT_TRUE(machine::SetSetting("tovupdateservice.download_max_bytes", "100000"));
  mgmtfix::Script huge;
  huge.hugeBody = k4Gb;
  mgmtfix::Script overBound;  // no length: only the reading can tell
  overBound.body = std::string(100001, 'o');
  overBound.noContentLength = true;
  struct Case {
    const char* name;
    mgmtfix::Script script;
    bool list;
    bool ok;
    DWORD error;  // of a failure
  };
  const Case cases[] = {
      // Slow but moving: longer than a small exchange may take, and still a download.
      {"file, slow but moving", Drip(96 * 1024, 250, 16 * 1024), false, true, 0},
      {"list, slow but moving", Drip(96 * 1024, 250, 16 * 1024), true, false, http::ERROR_INTERNET_TIMEOUT},
      {"file, dripping", Drip(200, 100), false, false, http::ERROR_INTERNET_TIMEOUT},
      {"file, 4 GB announced", huge, false, false, win::ERROR_FILE_TOO_LARGE},
      {"list, 4 GB announced", huge, true, false, win::ERROR_FILE_TOO_LARGE},
      {"file, over the bound without a length", overBound, false, false, win::ERROR_FILE_TOO_LARGE},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/fs/f" + std::to_string(n++);
    server_.SetScript(path, c.script);
    DownloadBounds bounds;
    bounds.list = c.list;
    bounds.maxBytes = c.list ? kListMaxBytes : 0;
    DownloadErrorPair pair;
    const int got = Util::WinHttpDownloadFile(u"C:\\dl", Port(), Url(path), nullptr, pair, bounds);
    EXPECT_EQ(got == 1, c.ok);
    if (c.ok) {
      EXPECT_EQ(std::filesystem::file_size(HostC("dl/f" + std::to_string(n - 1))), 96u * 1024);
    } else {
      EXPECT_EQ(static_cast<DWORD>(pair.nErrorCode), c.error);
      if (c.script.dripMs) {
        EXPECT_LT(server_.BytesSent(path), c.script.body.size());
      }
    }
    EXPECT_LT(server_.BytesSent(path), kHeldBound);
  }
  // The class-library downloader keeps the same bounds.
  server_.SetScript("/fs/big", huge);
  CHttpDownloader d;
  EXPECT_EQ(d.Download(Url("/fs/big"), u"C:\\dl", Port(), nullptr), -1);
  mgmtfix::Script length;
  length.body = std::string(100001, 'l');
  server_.SetScript("/fs/long", length);
  EXPECT_EQ(d.Download(Url("/fs/long"), u"C:\\dl", Port(), nullptr), -1);
  EXPECT_EQ(static_cast<DWORD>(d.ErrorCode()), win::ERROR_FILE_TOO_LARGE);
  server_.SetScript("/fs/drip", Drip(200, 100));
  EXPECT_EQ(d.Download(Url("/fs/drip"), u"C:\\dl", Port(), nullptr), -1);
  EXPECT_EQ(static_cast<DWORD>(d.ErrorCode()), http::ERROR_INTERNET_TIMEOUT);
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
