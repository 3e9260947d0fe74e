/*
 * Downloads a file over HTTP or HTTPS to disk, in two ways: WinHttpDownloadFile reports through an
 * error record, while CHttpDownloader keeps its status, error and progress in members. Both accept
 * only status 200 and return 1 on success and -1 on failure. Both write through BodyFile, which
 * enforces the size limits and deletes the file unless Keep is reached. The file name taken from a
 * URL passes through DownloadFileName before it is joined to a folder.
 */
#include "server/HttpDownload.h"

#include <climits>
#include <vector>

#include "common/HttpSender.h"
#include "common/LogFile.h"
#include "platform/clock/Clock.h"
#include "platform/fs/FileSystem.h"
#include "platform/http/Http.h"
#include "platform/machine/Machine.h"

namespace {

constexpr const char16_t* kAgent = u"Vantrel/6.0";
// The WinInet session's agent: the program's application name.
constexpr const char16_t* kDownloaderAgent = u"TovUpdateService";
// The most CHttpDownloader reads at a time; its statistics are updated after each such read.
constexpr DWORD kBlock = 1024;
constexpr int kServiceHttp = 3;
constexpr int kServiceHttps = 4104;

CString JoinPath(const CString& folder, const CString& name) {
  if (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) return folder + name;
  return folder + u"\\" + name;
}

// Lets a caller record the error and return in one statement. The HTTP status already in the
// record is left alone.
int Fail(DownloadErrorPair& e, DWORD error) {
  e.nErrorCode = static_cast<int32_t>(error);
  return -1;
}

// A bound of 0 means the caller set none, and the configured limit applies.
uint64_t MaxBytesOf(const DownloadBounds& b) { return b.maxBytes ? b.maxBytes : DownloadFileBound(); }

void ApplyBounds(http::Request& request, const DownloadBounds& b) {
  ApplyPace(request, b.list ? HttpPace::Small : HttpPace::Transfer);
  request.SetAbortFlag(b.abort);
}


void LogTooLarge(const CString& url) { CLogFile::Print(u"Error!! : download over its bound (%s) \n", url); }

// The file a download fills, counting every byte read on the connection: a body
// goes no further than the bound, nor past the Content-Length the answer gave (a
// chunked body may carry one it ignores). Unless kept, the file is removed, so a
// failed attempt leaves none of the server's bytes behind.
class BodyFile {
 public:
  // UINT64_MAX stands for "no length given": Append's length test cannot trip then, and Whole
  // accepts whatever arrived.
  BodyFile(const CString& url, uint64_t maxBytes, const uint64_t* announced)
      : m_url(url), m_maxBytes(maxBytes), m_announced(announced ? *announced : UINT64_MAX) {}
  ~BodyFile() {
    if (!m_open || m_keep) return;
    // Closed before the delete because the file is opened with read sharing only, which on Windows
    // blocks deleting it while the handle is open.
    m_file.Close();
    wfs::DeleteFile(m_path);
  }
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  bool Open(const CString& path) {
    m_path = path;
    m_open = m_file.Open(path, wfs::Access::Write, wfs::Disposition::CreateAlways, wfs::SHARE_READ);
    return m_open;
  }
  // False with the error once the body passes its bound or the write fails;
  // nothing past the bound is written.
  bool Append(const void* data, DWORD n, DWORD& error) {
    // Counted before the checks, so a block that crosses a limit is dropped whole. With a bound of
    // 1000 and 900 bytes stored, a block of 200 makes 1100 and none of it is written.
    m_total += n;
    if (m_total > m_maxBytes) {
      LogTooLarge(m_url);
      error = win::ERROR_FILE_TOO_LARGE;
      return false;
    }
    // More data than announced is a malformed answer, reported differently from an oversized one:
    // with 500 announced, 400 and then 200 more bytes end here.
    if (m_total > m_announced) {
      error = http::ERROR_HTTP_INVALID_SERVER_RESPONSE;
      return false;
    }
    if (m_file.Write(data, n)) return true;
    error = win::GetLastError();
    return false;
  }
  // At the body's end: a body shorter than the length the answer gave (a chunked
  // one may end early and still end cleanly) is a failed download, not a success.
  bool Whole(DWORD& error) const {
    if (m_announced == UINT64_MAX || m_total == m_announced) return true;
    error = http::ERROR_INTERNET_CONNECTION_ABORTED;
    return false;
  }
  void Keep() { m_keep = true; }

 private:
  CString m_url;
  uint64_t m_maxBytes;
  uint64_t m_announced;
  CString m_path;
  wfs::File m_file;
  bool m_open = false;
  bool m_keep = false;
  uint64_t m_total = 0;
};

}  // namespace

// The setting applies only if it parses as a number above 0; an absent, empty, "0" or non-numeric
// value gives the default of 1 GiB, 1073741824 bytes.
uint64_t DownloadFileBound() {
  const auto v = machine::Setting("tovupdateservice.download_max_bytes");
  unsigned long long n = 0;
  if (v && !v->empty() && text::ParseUInt(text::FromUtf8(*v), n) && n > 0) return n;
  return 1024ull * 1024 * 1024;
}

namespace Util {

CString DownloadFileName(const CString& url) {
  const size_t slash = url.rfind(u'/');
  if (slash == CString::npos) return CString();
  CString name = url.substr(slash + 1);
  if (name.empty() || name == u"." || name == u"..") return CString();
  for (char16_t c : name) {
    if (c < 0x20 || c == u'\\' || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' ||
        c == u'|')
      return CString();
  }
  // Refuses two dots in a row anywhere, so "a..cab" is turned down too.
  if (name.find(u"..") != CString::npos) return CString();
  return name;
}

int WinHttpDownloadFile(const CString& destination, uint16_t port, const CString& url, ProxySettings* proxy,
                        DownloadErrorPair& error, const DownloadBounds& bounds) {
  error = DownloadErrorPair();
  CString path = destination;
  // An existing folder takes the file name from the URL; any other destination is used as the full
  // path of the file.
  if (wfs::IsDirectory(destination)) {
    if (url.find(u'/') == CString::npos) return -1;
    const CString name = DownloadFileName(url);
    if (name.empty()) {
      CLogFile::Print(u"Error!! : download file name refused (%s) \n", url);
      return Fail(error, win::ERROR_INVALID_NAME);
    }
    path = JoinPath(destination, name);
  }

  http::Url u;
  if (!http::CrackUrl(url, u)) {
    const DWORD e = win::GetLastError();
    CLogFile::Print(u"Error!! : WinHttpCrackUrl() err=%u \n", e);
    return Fail(error, e);
  }
  http::Request request(http::Flavour::WinHttp, kAgent);
  // The port is the caller's argument, not the one in the URL; the scheme decides whether the
  // connection is secure.
  if (!request.Open(u"GET", u.host, port, u.path, u.scheme == http::kSchemeHttps)) {
    const DWORD e = win::GetLastError();
    CLogFile::Print(u"Error!! : WinHttpConnect() err=%u \n", e);
    return Fail(error, e);
  }
  ApplyBounds(request, bounds);
  if (proxy && proxy->bUsed) {
    request.BypassProxyCache();
    Util::SetWinHttpProxy(request, *proxy);
  }
  if (!request.Send(nullptr, 0)) {
    const DWORD e = win::GetLastError();
    CLogFile::Print(u"Error!! : WinHttpSendRequest() err=%u \n", e);
    return Fail(error, e);
  }
  if (!request.ReceiveResponse()) return Fail(error, win::GetLastError());
  DWORD status = 0;
  if (!request.QueryStatus(status)) {
    const DWORD e = win::GetLastError();
    CLogFile::Print(u"Error!! : WinHttpQueryHeaders() err=%u \n", e);
    return Fail(error, e);
  }
  // Stored before the test, so after another status the caller can read it from the record; no
  // error code is set in that case.
  error.nHttpStatus = static_cast<int32_t>(status);
  if (status != 200) return -1;
  const uint64_t maxBytes = MaxBytesOf(bounds);
  uint64_t length = 0;
  const bool hasLength = request.QueryContentLength(length);
  // A Content-Length over the bound is refused before anything is stored.
  if (hasLength && length > maxBytes) {
    LogTooLarge(url);
    return Fail(error, win::ERROR_FILE_TOO_LARGE);
  }

  // Reached only once the answer is accepted, so a refused request leaves an earlier file at this
  // path untouched.
  wfs::DeleteFile(path);
  BodyFile file(url, maxBytes, hasLength ? &length : nullptr);
  if (!file.Open(path)) return Fail(error, win::GetLastError());
  std::vector<uint8_t> chunk;
  for (;;) {
    DWORD available = 0;
    if (!request.QueryDataAvailable(available)) {
      // Also a body that ended before its Content-Length.
      const DWORD e = win::GetLastError();
      CLogFile::Print(u"Error!! : WinHttpQueryDataAvailable() err=%u \n", e);
      return Fail(error, e);
    }
    // Zero bytes available marks the normal end of the body, whereas a read that returns nothing
    // after bytes were promised is treated as a broken connection.
    if (available == 0) break;
    chunk.resize(available);
    DWORD got = 0;
    if (!request.ReadData(chunk.data(), available, &got)) return Fail(error, win::GetLastError());
    if (got == 0) return Fail(error, http::ERROR_INTERNET_CONNECTION_ABORTED);
    DWORD e = 0;
    if (!file.Append(chunk.data(), got, e)) return Fail(error, e);
  }
  DWORD e = 0;
  if (!file.Whole(e)) {
    CLogFile::Print(u"Error!! : WinHttpQueryDataAvailable() err=%u \n", e);
    return Fail(error, e);
  }
  // Every earlier return after the file is opened lets the destructor remove it.
  file.Keep();
  return 1;
}

}  // namespace Util

CHttpDownloader::CHttpDownloader() = default;
CHttpDownloader::~CHttpDownloader() = default;

// Called back by the request while Download runs. Code 20 with "host" gives "Connecting to host";
// a code without a prefix clears the text.
void CHttpDownloader::OnStatus(int32_t code, const CString& info) {
  m_nLastStatus = code;
  const char16_t* prefix = nullptr;
  switch (code) {
    case 10: prefix = u"Resolving name: "; break;
    case 11: prefix = u"Resolved name to "; break;
    case 20: prefix = u"Connecting to "; break;
    case 21: prefix = u"Connected to "; break;
    case 110: prefix = u"Redirecting to "; break;
    default: break;
  }
  m_strStatus = prefix ? Format(u"%s%s", prefix, info) : CString();
}

void CHttpDownloader::UpdateStatistics(uint32_t block, bool final) {
  m_stats.received += static_cast<int32_t>(block);
  m_stats.remaining = m_stats.totalSize - m_stats.received;
  // Without a total there is no percentage or remaining time to work out, and the division below
  // would be by zero.
  if (m_stats.totalSize == 0) return;
  // Widened to 64 bits because the product outgrows 32 bits from about 21 MB on. For example, 512
  // of 2048 bytes gives 25.
  m_stats.percent = static_cast<int32_t>(static_cast<int64_t>(m_stats.received) * 100 / m_stats.totalSize);
  const uint64_t now = clk::TickMs();
  const uint64_t sinceStats = now - m_tickLastStats;
  // The rates are renewed only when more than a second has passed, or on the final call, so that
  // small blocks do not make them jump.
  if (sinceStats > 1000 || final) {
    // No time or no bytes yet: leave the rates as they are rather than divide by zero.
    if (sinceStats > 0) {
      // Bytes per millisecond over the interval since the last renewal, not since the start.
      m_stats.speed = static_cast<double>(m_stats.received - m_bytesAtLastStats) / static_cast<double>(sinceStats);
      m_tickLastStats = now;
      m_bytesAtLastStats = m_stats.received;
    }
    const uint64_t sinceStart = now - m_tickStart;
    m_stats.elapsedSeconds = static_cast<int32_t>(sinceStart / 1000);
    if (m_stats.received > 0) {
      // Projects the average pace so far onto the rest: 500 bytes in 2000 ms with 1500 left gives
      // 6000 ms, stored as 1 + 6 = 7 seconds.
      const double ms = static_cast<double>(sinceStart) / m_stats.received * m_stats.remaining;
      m_stats.remainingSeconds = 1 + static_cast<int32_t>(ms / 1000);
    }
  }
}

// Clears the results of an earlier call first, but m_bounds is kept, so limits have to be set
// beforehand. The proxy is remembered as a plain pointer and stays the caller's. Some failures
// return -1 with m_nErrorCode still 0, so the return value is what decides.
int CHttpDownloader::Download(const CString& url, const CString& folder, uint16_t port, ProxySettings* proxy) {
  m_nErrorCode = 0;
  m_nHttpStatus = 0;
  m_stats = Statistics();
  m_nContentLength = 0;
  m_strURL = url;
  m_strFolder = folder;
  m_usPort = port;
  m_pProxy = proxy;
  m_strUser.clear();
  m_strPassword.clear();
  m_tickStart = m_tickLastRead = m_tickLastStats = clk::TickMs();
  m_bytesAtLastStats = 0;

  http::Url u;
  if (!http::CrackUrl(url, u, 0x7FFFFFFF, 0x7FFFFFFF)) return -1;
  m_nServiceType = u.scheme == http::kSchemeHttps ? kServiceHttps : kServiceHttp;
  m_strServer = u.host;
  m_strObject = u.path;
  // The query is cut off first so that a slash inside it is not mistaken for part of the path. A
  // URL with a query is then refused anyway: "/a/b.cab?x=1" ends with ERROR_INVALID_NAME.
  const size_t q = m_strObject.find(u'?');
  const CString objectPath = m_strObject.substr(0, q);
  if (objectPath.find(u'/') == CString::npos) return -1;
  m_strFileName = Util::DownloadFileName(objectPath);
  if (m_strFileName.empty() || q != CString::npos) {
    CLogFile::Print(u"Error!! : download file name refused (%s) \n", url);
    m_nErrorCode = static_cast<int32_t>(win::ERROR_INVALID_NAME);
    return -1;
  }

  http::Request request(http::Flavour::WinInet, kDownloaderAgent);
  // Capturing this is sound because the request is local and ends before the call returns.
  request.SetStatusCallback([this](int code, const std::u16string& info) { OnStatus(code, info); });
  if (!request.Open(u"GET", m_strServer, port, m_strObject, u.scheme == http::kSchemeHttps)) {
    m_nErrorCode = static_cast<int32_t>(win::GetLastError());
    CLogFile::Print(u"Failed in call to InternetConnect, Error:%d\n", m_nErrorCode);
    return -1;
  }
  request.AddHeaders("Accept: */*");
  ApplyBounds(request, m_bounds);
  if (proxy && proxy->bUsed) {
    http::Proxy p = ToHttpProxy(*proxy);
    request.SetProxy(p);
  }
  if (!request.Send(nullptr, 0) || !request.ReceiveResponse()) {
    m_nErrorCode = static_cast<int32_t>(win::GetLastError());
    CLogFile::Print(u"Failed in call to HttpSendRequest, Error:%d\n", m_nErrorCode);
    return -1;
  }
  DWORD status = 0;
  if (!request.QueryStatus(status)) {
    CLogFile::Print(u"Failed in call to HttpQueryInfo for HTTP query status code, Error:%d\n", win::GetLastError());
    return -1;
  }
  m_nHttpStatus = static_cast<int32_t>(status);
  if (status == 401 || status == 407) {
    CLogFile::Print(u"Handle any authentication errors:%d\n", status);
    return -1;
  }
  if (status != 200) {
    CLogFile::Print(u"Failed to retrieve a HTTP 200 status, Status Code:%d\n", status);
    return -1;
  }
  uint64_t length = 0;
  // Unlike WinHttpDownloadFile, this path needs a Content-Length, since the progress figures are
  // based on it.
  if (!request.QueryContentLength(length)) {
    CLogFile::Print(u"Failed in call to HttpQueryInfo for HTTP query status code, Error:%d\n", win::GetLastError());
    return -1;
  }
  if (length > MaxBytesOf(m_bounds)) {
    LogTooLarge(url);
    m_nErrorCode = static_cast<int32_t>(win::ERROR_FILE_TOO_LARGE);
    return -1;
  }
  // The length must fit the record's 32 bits.
  if (length > static_cast<uint64_t>(INT32_MAX)) {
    CLogFile::Print(u"Failed in call to HttpQueryInfo for HTTP query status code, Error:%d\n", win::GetLastError());
    return -1;
  }
  m_nContentLength = static_cast<int32_t>(length);
  m_stats.totalSize = m_nContentLength;
  m_stats.remaining = m_nContentLength;

  // The folder is created only after the answer has passed its checks, so a refused download
  // leaves no new folder.
  if (!wfs::CreateDirectoryTree(folder)) {
    m_nErrorCode = static_cast<int32_t>(win::GetLastError());
    CLogFile::Print(u"Failed to open the file to download into, Error:%d\n", m_nErrorCode);
    return -1;
  }
  BodyFile file(url, MaxBytesOf(m_bounds), &length);
  if (!file.Open(JoinPath(folder, m_strFileName))) {
    m_nErrorCode = static_cast<int32_t>(win::GetLastError());
    CLogFile::Print(u"Failed to open the file to download into, Error:%d\n", m_nErrorCode);
    return -1;
  }
  char block[kBlock];
  for (;;) {
    DWORD got = 0;
    if (!request.ReadData(block, kBlock, &got)) {
      m_nErrorCode = static_cast<int32_t>(win::GetLastError());
      CLogFile::Print(u"Failed in call to InternetReadFile, Error:%d\n", m_nErrorCode);
      return -1;
    }
    if (got == 0) break;
    DWORD e = 0;
    if (!file.Append(block, got, e)) {
      m_nErrorCode = static_cast<int32_t>(e);
      // An oversized body adds no line here because Append has already logged it.
      if (e == http::ERROR_HTTP_INVALID_SERVER_RESPONSE)
        CLogFile::Print(u"Failed in call to InternetReadFile, Error:%d\n", m_nErrorCode);
      else if (e != win::ERROR_FILE_TOO_LARGE)
        CLogFile::Print(u"An exception occured while writing to the download file\n");
      return -1;
    }
    m_tickLastRead = clk::TickMs();
    UpdateStatistics(got, false);
  }
  // Adds no bytes; it forces a last renewal of the rates, which the one-second limit may have held
  // back.
  UpdateStatistics(0, true);
  DWORD e = 0;
  if (!file.Whole(e)) {
    m_nErrorCode = static_cast<int32_t>(e);
    CLogFile::Print(u"Failed in call to InternetReadFile, Error:%d\n", m_nErrorCode);
    return -1;
  }
  file.Keep();
  return 1;
}
