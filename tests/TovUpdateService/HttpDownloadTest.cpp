/*
 * Runs the two download routes, Util::WinHttpDownloadFile and CHttpDownloader, against a scripted
 * local server and compares result code, error pair and stored file. The fixture's Fetch puts both
 * behind one signature, so a test can loop over the routes and expect the same or deliberately
 * different outcomes. A test scripts the server first, then downloads into C:\dl, then reads the
 * file through its host path and the requests the server recorded. Server scripts and recorded
 * requests last for the whole test, so later steps build on earlier ones.
 */
#include "server/HttpDownload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/LogFile.h"
#include "platform/fs/FileSystem.h"
#include "platform/http/Http.h"
#include "support/ServedTest.h"

namespace {

using testsupport::FreePort;

// A file that cannot be opened gives the same empty string as an empty file, so an empty result
// alone does not prove that the file exists.
std::string ReadHost(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// WinHttp selects the free function, WinInet the CHttpDownloader class.
enum class Way { WinHttp, WinInet };

class HttpDownloadTest : public testsupport::ServedTest {
 protected:
  HttpDownloadTest() : ServedTest("dl.log") {}
  void SetUp() override {
    ServedTest::SetUp();
    std::filesystem::create_directories(HostC("dl"));
  }
  // The path is appended unescaped, so names with backslashes or a colon reach the downloader
  // exactly as the test wrote them.
  CString Url(const std::string& path) const { return text::FromUtf8(server_.BaseUrl() + path); }
  uint16_t Port() const { return static_cast<uint16_t>(server_.Port()); }

  // One download into C:\dl; the error pair either way.
  int Fetch(Way way, const CString& url, DownloadErrorPair& pair, ProxySettings* proxy = nullptr) {
    if (way == Way::WinHttp) return Util::WinHttpDownloadFile(u"C:\\dl", Port(), url, proxy, pair);
    // A new downloader for each call keeps an error or status of an earlier download out of the
    // pair.
    CHttpDownloader d;
    const int r = d.Download(url, u"C:\\dl", Port(), proxy);
    pair.nErrorCode = d.ErrorCode();
    pair.nHttpStatus = d.HttpStatus();
    return r;
  }
};

TEST_F(HttpDownloadTest, OutcomesOfBothWays) {
  std::string data(5000, '\0');
  // The low byte of i * 7 runs through all 256 values before it repeats, so zero bytes and line
  // ends are in the data and a text-mode write or a cut at a zero would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  mgmtfix::Script whole;
  whole.body = data;
  mgmtfix::Script noLength;
  noLength.body = data;
  noLength.noContentLength = true;
  mgmtfix::Script cut;
  cut.body = data;
  cut.closeMidBody = true;
  mgmtfix::Script empty;
  mgmtfix::Script absurd;
  absurd.body = "tiny";
  // The server's own length is switched off so that the header set by hand is the one sent:
  // 99999999999 announced, four bytes delivered.
  absurd.noContentLength = true;
  absurd.headers = {{"Content-Length", "99999999999"}};
  mgmtfix::Script notFound;
  notFound.status = 404;
  mgmtfix::Script proxyAuth;
  proxyAuth.status = 407;
  server_.SetScript("/fs/whole.bin", whole);
  server_.SetScript("/fs/nolength.bin", noLength);
  server_.SetScript("/fs/cut.bin", cut);
  server_.SetScript("/fs/empty.bin", empty);
  server_.SetScript("/fs/absurd.bin", absurd);
  server_.SetScript("/fs/missing.bin", notFound);
  server_.SetScript("/fs/auth.bin", proxyAuth);

  // A refusal by status leaves the error code at 0 (404 and 407), while a broken transfer keeps
  // status 200 and sets a code. The WinInet route without a length has neither, so only the result
  // -1 tells.
  struct Case {
    const char* file;
    Way way;
    int result;
    int32_t status;
    bool errorCode;  // a system error code is in the pair
    const std::string* stored;  // what the file holds afterwards; null: not checked
  } cases[] = {
      {"whole.bin", Way::WinHttp, 1, 200, false, &data},
      {"whole.bin", Way::WinInet, 1, 200, false, &data},
      {"nolength.bin", Way::WinHttp, 1, 200, false, &data},
      {"nolength.bin", Way::WinInet, -1, 200, false, nullptr},
      {"cut.bin", Way::WinHttp, -1, 200, true, nullptr},
      {"cut.bin", Way::WinInet, -1, 200, true, nullptr},
      {"empty.bin", Way::WinHttp, 1, 200, false, &empty.body},
      {"empty.bin", Way::WinInet, 1, 200, false, &empty.body},
      {"absurd.bin", Way::WinHttp, -1, 200, true, nullptr},
      {"absurd.bin", Way::WinInet, -1, 200, true, nullptr},  // over the file bound
      {"missing.bin", Way::WinHttp, -1, 404, false, nullptr},
      {"missing.bin", Way::WinInet, -1, 404, false, nullptr},
      {"auth.bin", Way::WinHttp, -1, 407, false, nullptr},
      {"auth.bin", Way::WinInet, -1, 407, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.way == Way::WinHttp ? " WinHttp" : " WinInet"));
    // Both routes write the same name; without this, the file left by WinHttp could satisfy the
    // content check for WinInet.
    std::filesystem::remove(HostC(std::string("dl/") + c.file));
    DownloadErrorPair pair;
    EXPECT_EQ(Fetch(c.way, Url(std::string("/fs/") + c.file), pair), c.result);
    EXPECT_EQ(pair.nHttpStatus, c.status);
    EXPECT_EQ(pair.nErrorCode != 0, c.errorCode) << pair.nErrorCode;
    if (c.stored) {
      // Compared inside EXPECT_TRUE so that a mismatch does not print 5000 binary bytes.
      EXPECT_TRUE(ReadHost(HostC(std::string("dl/") + c.file)) == *c.stored);
    }
  }
}

TEST_F(HttpDownloadTest, NamesThatLeaveTheFolderAreRefused) {
  mgmtfix::Script s;
  s.body = "x";
  for (const char* path : {"/fs/..", "/fs/a%5C..%5Cb", "/fs/"}) server_.SetScript(path, s);
  // Covers a parent folder, a path through parents, a drive prefix and an empty name. Even a..b,
  // which would stay in the folder, is expected to be refused.
  const CString urls[] = {
      Url("/fs/.."),
      Url("/fs/..\\..\\evil.dll"),
      Url("/fs/C:evil.dll"),
      Url("/fs/"),
      Url("/fs/a..b"),
  };
  for (Way way : {Way::WinHttp, Way::WinInet}) {
    for (const auto& url : urls) {
      SCOPED_TRACE(text::ToUtf8(url) + (way == Way::WinHttp ? " WinHttp" : " WinInet"));
      DownloadErrorPair pair;
      EXPECT_EQ(Fetch(way, url, pair), -1);
      EXPECT_EQ(pair.nErrorCode, static_cast<int32_t>(win::ERROR_INVALID_NAME));
      // Status 0 goes with the empty request list below: the name is checked before anything is
      // sent.
      EXPECT_EQ(pair.nHttpStatus, 0);
    }
  }
  EXPECT_TRUE(server_.Requests().empty());
  // A default-constructed iterator is the end iterator, so equality means the folder is empty.
  EXPECT_EQ(std::filesystem::directory_iterator(HostC("dl")), std::filesystem::directory_iterator());
}

TEST_F(HttpDownloadTest, DestinationsAndThePortOfTheCaller) {
  mgmtfix::Script s;
  s.body = "payload";
  server_.SetScript("/fs/sig/BD.cab", s);
  // The URL names another port: the caller's is used.
  const CString url = u"http://127.0.0.1:" + text::FromUtf8(std::to_string(FreePort())) + u"/fs/sig/BD.cab";

  DownloadErrorPair pair;
  // Here the last part of the destination becomes the file name, in place of BD.cab from the URL.
  ASSERT_EQ(Util::WinHttpDownloadFile(u"C:\\dl\\renamed.tmp", Port(), url, nullptr, pair), 1);
  EXPECT_EQ(ReadHost(HostC("dl/renamed.tmp")), "payload");

  CHttpDownloader d;
  // The class takes the whole destination as a folder, creates the missing levels and adds the
  // name from the URL.
  ASSERT_EQ(d.Download(url, u"C:\\dl\\new\\deeper", Port(), nullptr), 1);
  EXPECT_EQ(ReadHost(HostC("dl/new/deeper/BD.cab")), "payload");
  EXPECT_EQ(d.Stats().totalSize, 7);
  EXPECT_EQ(d.Stats().received, 7);
  EXPECT_EQ(d.Stats().remaining, 0);
  EXPECT_EQ(d.Stats().percent, 100);
  EXPECT_EQ(d.LastStatusCode(), 21);
  EXPECT_EQ(d.StatusText(), u"Connected to 127.0.0.1");

  const auto reqs = server_.Requests();
  // One request per download, in call order, so the first carries the WinHttp route's agent and
  // the second the class's.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Vantrel/6.0");
  EXPECT_EQ(reqs[1].Header("User-Agent"), "TovUpdateService");
  EXPECT_EQ(reqs[1].Header("Accept"), "*/*");
}

TEST_F(HttpDownloadTest, ProxyCredentialsGoOutAsBasicAndTheRecordKeepsIt) {
  mgmtfix::Script s;
  s.body = "through the proxy";
  server_.SetScript("/fs/list.csv", s);
  server_.RequireProxyAuth(mgmtfix::ProxyAuth::Basic, "proxyuser", "pw");
  for (Way way : {Way::WinHttp, Way::WinInet}) {
    SCOPED_TRACE(way == Way::WinHttp ? "WinHttp" : "WinInet");
    // Requests of the previous route would otherwise be counted in the size check below.
    server_.ClearRequests();
    ProxySettings proxy;
    proxy.bUsed = 1;
    proxy.strServer = u"127.0.0.1";
    proxy.nPort = server_.Port();
    proxy.strUser = u"proxyuser";
    proxy.strPassword = u"pw";
    DownloadErrorPair pair;
    // Names under .invalid never resolve, so the download can only succeed if the proxy is given
    // the full URL.
    EXPECT_EQ(Fetch(way, u"http://fileset.invalid/fs/list.csv", pair, &proxy), 1);
    const auto reqs = server_.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_TRUE(reqs.back().viaProxy);
    if (way == Way::WinHttp) {
      EXPECT_EQ(proxy.nAuthScheme, http::kAuthBasic);
      // A single request that already carries the credentials means they went out without waiting
      // for a 407 first.
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].Header("Proxy-Authorization").rfind("Basic ", 0), 0u);
      EXPECT_EQ(reqs[0].Header("Pragma"), "no-cache");
    }
  }
  // A proxy that refuses shows as 407 either way.
  server_.RequireProxyAuth(mgmtfix::ProxyAuth::Basic, "proxyuser", "other");
  // The server now wants another password while the client still sends pw; the file's script is
  // unchanged, so only the proxy login can fail.
  for (Way way : {Way::WinHttp, Way::WinInet}) {
    ProxySettings proxy;
    proxy.bUsed = 1;
    proxy.strServer = u"127.0.0.1";
    proxy.nPort = server_.Port();
    proxy.strUser = u"proxyuser";
    proxy.strPassword = u"pw";
    DownloadErrorPair pair;
    EXPECT_EQ(Fetch(way, u"http://fileset.invalid/fs/list.csv", pair, &proxy), -1);
    EXPECT_EQ(pair.nHttpStatus, 407);
  }
}

}  // namespace
