#pragma once
// File downloads from the management server: one HTTP GET stored on disk, over
// the WinHTTP flavour (Util::WinHttpDownloadFile) or the WinInet flavour
// (CHttpDownloader). Both connect to the caller's port, whatever the URL says, go
// through the caller's proxy record, and report failure as -1 with an error pair
// {system error code, HTTP status}.
//
// A file stored under the name the URL ends with gets that name only when it is a
// bare file name (no "\", "/", ":", wildcard or "..", not "." or empty); any other
// name fails with the pair {ERROR_INVALID_NAME, 0}. A body that ends before its
// Content-Length, or runs past it (a chunked body beside a Content-Length), fails
// (ERROR_HTTP_INVALID_SERVER_RESPONSE for the latter). Every byte read on either
// transport counts against the bound, whatever the headers say, and a failed
// download removes what it had written rather than leave a partial file behind.
#include <atomic>
#include <cstdint>

#include "common/ProxySettings.h"
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

// What one download may take. A body over maxBytes fails with ERROR_FILE_TOO_LARGE
// (a Content-Length over it before anything is stored, a longer body as soon as
// the running total passes it). A list is a small exchange with an overall time
// bound; a file a transfer that must keep moving.
struct DownloadBounds {
  uint64_t maxBytes = 0;  // 0: the file bound, DownloadFileBound()
  bool list = false;
  const std::atomic<bool>* abort = nullptr;  // set by another thread to end the download
};
// The bound of a fileset list.
constexpr uint64_t kListMaxBytes = 4 * 1024 * 1024;
// The bound of a downloaded file: the platform setting
// "tovupdateservice.download_max_bytes", else 1 GiB.
uint64_t DownloadFileBound();

struct DownloadErrorPair {
  int32_t nErrorCode = 0;   // the failing step's system error; 0 when only the status was wrong
  int32_t nHttpStatus = 0;  // 0 until a status was read
};

namespace Util {
// destination: an existing folder (the file gets the URL's last name), else the
// file's own path. 1 on success, -1 on failure.
int WinHttpDownloadFile(const CString& destination, uint16_t port, const CString& url, ProxySettings* proxy,
                        DownloadErrorPair& error, const DownloadBounds& bounds = {});
// The URL's part after its last "/" when it is a bare file name; "" otherwise.
CString DownloadFileName(const CString& url);
}  // namespace Util

class CHttpDownloader {
 public:
  struct Statistics {
    int32_t totalSize = 0;
    int32_t received = 0;
    int32_t remaining = 0;
    int32_t percent = 0;
    double speed = 0;  // bytes per millisecond
    int32_t elapsedSeconds = 0;
    int32_t remainingSeconds = 0;
  };

  CHttpDownloader();
  ~CHttpDownloader();
  CHttpDownloader(const CHttpDownloader&) = delete;
  CHttpDownloader& operator=(const CHttpDownloader&) = delete;

  // Stores <folder>\<the URL's last name>, creating every missing folder level.
  // The answer must carry a Content-Length. 1 on success, -1 on failure.
  int Download(const CString& url, const CString& folder, uint16_t port, ProxySettings* proxy);
  void SetBounds(const DownloadBounds& bounds) { m_bounds = bounds; }

  int32_t ErrorCode() const { return m_nErrorCode; }
  int32_t HttpStatus() const { return m_nHttpStatus; }
  const Statistics& Stats() const { return m_stats; }
  int32_t LastStatusCode() const { return m_nLastStatus; }
  const CString& StatusText() const { return m_strStatus; }

  // The session's status events: 10 resolving, 11 resolved, 20 connecting,
  // 21 connected, 110 redirecting; any other code empties the text.
  void OnStatus(int32_t code, const CString& info);

 private:
  void UpdateStatistics(uint32_t block, bool final);

  int32_t m_nErrorCode = 0;
  int32_t m_nHttpStatus = 0;
  CString m_strURL, m_strFolder, m_strFileName;
  CString m_strUser, m_strPassword;  // always empty: the server is reached without credentials
  int32_t m_nServiceType = 0;
  CString m_strServer, m_strObject;
  uint16_t m_usPort = 0;
  int32_t m_nContentLength = 0;
  uint64_t m_tickStart = 0, m_tickLastRead = 0, m_tickLastStats = 0;
  int32_t m_bytesAtLastStats = 0;
  ProxySettings* m_pProxy = nullptr;
  DownloadBounds m_bounds;
  Statistics m_stats;
  int32_t m_nLastStatus = 0;
  CString m_strStatus;
};
