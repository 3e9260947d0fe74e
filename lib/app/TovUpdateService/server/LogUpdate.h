#pragma once
// CLogUpdate: treatment logs uploaded to the management server (userLog), either
// every log the unsent-log cache "LogBuf.dat" lists (update pass) or one given log
// (a request of the protection service). The detections of each log are grouped
// by detection time, category, result and malware name.
//
// The cache is only read here; the logs that went out leave it once the server
// has accepted the upload, so a failed upload loses nothing and a log added to the
// cache meanwhile waits for the next one. One upload's body takes the cache's logs
// up to a bound of their stored bytes (at least one log); the rest go in further
// uploads of the same update, each after the one before was accepted.
#include <atomic>
#include <cstdint>
#include <vector>

#include "common/ServerConnectionTable.h"
#include "platform/text/Text.h"
#include "protection/DetectionRecord.h"

class CLogUpdate {
 public:
  // The detections of one batch that share time, category, result and name.
  struct LogGroup {
    _DATE_TIME detectTime = DateUtil::kUnsetDate;
    CString malwareName;
    std::vector<CString> paths;
    std::vector<CString> md5s;
    int32_t result = 0;
    int32_t category = 0;
    int32_t kind = 0;
  };
  using Batch = std::vector<TreatmentRecord>;

  static constexpr int kSent = 0;
  static constexpr int kNothing = 1;
  static constexpr int kFailed = 9999;

  // kSent, kNothing or kFailed; m_nError is 2 when the body could not be built.
  int Update(const LogUploadSettings& settings);
  // Posts a body CreateLogData built; after an accepted upload its logs leave the cache.
  int SendLogData(const std::vector<uint8_t>& body);
  // Gathers the logs into m_arrLogPath and builds the deflated body; m_bMore tells
  // that the cache lists logs beyond this body's bound.
  int CreateLogData(std::vector<uint8_t>& body);
  // The stored bytes of the logs one body takes: the platform setting
  // "tovupdateservice.log_upload_max_bytes", else 4 MiB.
  static uint64_t BodyLogBound();
  CString BuildLogJson(const std::vector<Batch>& batches, const CString& userName);
  // Groups in the order their first record appears.
  static std::vector<LogGroup> GroupRecords(const Batch& batch);
  // The server's code of a treatment result.
  static int ServerResult(int32_t result);

  int32_t m_nError = 0;
  std::vector<CString> m_arrLogPath;
  bool m_bMore = false;
  LogUploadSettings m_settings;
  // Set by another thread to end the exchange under way (the service stops); null: none.
  const std::atomic<bool>* m_pAbort = nullptr;
};
