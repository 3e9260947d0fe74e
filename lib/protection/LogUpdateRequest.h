#pragma once
// Handing a treatment-log copy to the update service for upload, and the cache of
// logs not handed over yet ("LogBuf.dat" in the log folder: one CSV row per log,
// its file name only).
//
// The cache is shared by the treating threads of the protection service and by
// the update service, so every read-modify-write of it runs under one lock: a
// process-wide mutex plus an exclusive lock file beside it ("LogBuf.dat.lock"), root's
// alone, so no other account can hold the services back.
// Reading never removes anything: a log leaves the cache only when its uploader
// says it was handed over (RemoveFromLogBuf).
#include <cstdint>
#include <vector>

#include "platform/text/Text.h"

constexpr int32_t DEF_PMID_SEND_MALWARE_LOG = 4;
constexpr const char16_t* kUpdateServicePipeName = u"\\\\.\\pipe\\tov_proc_update_service";
constexpr const char16_t* kLogBufName = u"LogBuf.dat";

// The request message: header {4, 528} and the log's full path, UTF-16LE, 260
// units, zero-terminated and zero-padded.
struct LogUpdateRequest {
  static constexpr uint32_t kSize = 528;
  static constexpr size_t kPathUnits = 260;

  // False when the path does not fit (259 units at most) or is empty.
  static bool Encode(const CString& path, std::vector<uint8_t>& out);
  // The path of a received request; false when the size or id is wrong.
  static bool Decode(const uint8_t* data, size_t size, CString& path);

  // The update service's answer to a request, header only {4, 8}: the log is listed
  // on its side (a synced record of its own, or the cache), so the sender may let it
  // go. A pipe write alone proves nothing: the message may die unread with the receiver.
  static constexpr uint32_t kHeldSize = 8;
  static std::vector<uint8_t> EncodeHeld();
  static bool IsHeld(const uint8_t* data, size_t size);
};

// Sends the request for one log and waits (bounded) for the update service's
// answer that it holds the log; true only then. When the service cannot be reached
// or the request not written, logs it, adds the log to the cache in the log folder
// and returns false. A request written but never answered is neither sent nor
// cached: the receiver may hold it, so a second listing here could send it twice,
// and the caller keeps it for its next start. A missing log (or a folder) sends nothing.
// `cached` (when given) tells whether a log that was not sent is in the cache: one
// that is in neither place is still the caller's to keep.
bool SendLogUpdateRequest(const CString& logPath, bool* cached = nullptr);

// The update service's own records of logs it took over and has not yet uploaded
// or cached ("LogHeld_<log name>" in the log folder, empty files whose name is the
// record, synced with the folder): a log must not sit in the cache while its upload
// is under way (a pass would send it a second time), yet it must stay listed on
// disk until the server has it.
// Records the log as held; false when the record cannot be made durable.
bool HoldLog(const CString& logPath);
// The log was uploaded or cached: its record goes.
void ReleaseHeldLog(const CString& logPath);
// Full paths of the logs whose records a killed update service left.
std::vector<CString> HeldLogs();
// True when the log is held already (its record, or a row of the cache).
bool IsLogHeld(const CString& cachePath, const CString& logPath);

// Adds the log to the cache and drops the rows of logs that no longer exist; false
// when the log is missing or the cache cannot be written.
bool AddToLogBuf(const CString& cachePath, const CString& logPath);
// Full paths of the listed logs that still exist (in the log folder). The cache
// stays as it is. False when it cannot be read; `missing` (when given) then tells
// whether that is because there is no cache, which lists nothing. A cache that
// cannot be read or locked lists what it lists all the same.
bool ReadLogBuf(const CString& cachePath, std::vector<CString>& logs, bool* missing = nullptr);
// Drops the given logs (they were handed over) and the rows of logs that no longer
// exist; an empty cache is removed. False when it cannot be rewritten.
bool RemoveFromLogBuf(const CString& cachePath, const std::vector<CString>& handedOver);
