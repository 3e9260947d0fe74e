#include "protection/LogUpdateRequest.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "common/CsvCtrl.h"
#include "common/LogFile.h"
#include "common/PipeClient.h"
#include "common/PipeServer.h"
#include "common/SysUtil.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/OwnerOnlyFiles.h"
#include "platform/thread/Thread.h"

namespace {

std::mutex g_cacheMutex;
constexpr int kLockWaitMs = 5000;

// The cache's lock across threads and processes.
class CacheLock {
 public:
  explicit CacheLock(const CString& cachePath) : m_guard(g_cacheMutex) {
    // Root's alone: a lock file another account could open, it could hold for good.
    m_file.Acquire(cachePath + u".lock", kLockWaitMs);
  }
  bool Held() const { return m_file.Held(); }

 private:
  std::unique_lock<std::mutex> m_guard;
  wfs::OwnLockFile m_file;
};

bool IsFile(const CString& path) {
  const DWORD a = wfs::GetAttributes(path);
  return a != win::INVALID_FILE_ATTRIBUTES && !(a & win::FILE_ATTRIBUTE_DIRECTORY);
}

CString FileNameOf(const CString& path) {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == CString::npos ? path : path.substr(slash + 1);
}

// A row names a file of the log folder by its bare name; anything else (a folder
// part, "..", a drive) could hand the uploader a file from elsewhere.
bool IsBareFileName(const CString& name) {
  return !name.empty() && name != u"." && name != u".." && name.find_first_of(u"\\/:") == CString::npos;
}

enum class Rows { Read, Missing, Unreadable };

// The listed names of logs that still exist, as full paths.
Rows ReadRows(const CString& cachePath, std::vector<CString>& logs) {
  logs.clear();
  CCsvCtrl csv;
  if (!csv.Open(cachePath, CStdioFile::modeRead | CStdioFile::shareDenyWrite | CStdioFile::typeText)) {
    const DWORD error = win::GetLastError();
    return error == win::ERROR_FILE_NOT_FOUND || error == win::ERROR_PATH_NOT_FOUND ? Rows::Missing
                                                                                     : Rows::Unreadable;
  }
  const bool read = csv.ReadAll();
  csv.Close();
  if (!read) return Rows::Unreadable;
  const CString folder = SysUtil::GetLogDir();
  for (const CsvRow& row : csv.m_rows) {
    if (row.empty() || !IsBareFileName(row[0].text)) continue;
    const CString path = wfs::FullPath(folder + row[0].text);
    if (IsFile(path)) logs.push_back(path);
  }
  return Rows::Read;
}

// Replaces the cache with one row per log that exists; no rows removes it.
bool WriteRows(const CString& cachePath, const std::vector<CString>& logs) {
  CCsvCtrl csv;
  for (const CString& p : logs) {
    if (!IsFile(p)) continue;
    CsvRow row;
    CCsvCtrl::AddCell(FileNameOf(p), row, 0);
    csv.m_rows.push_back(std::move(row));
  }
  if (csv.m_rows.empty()) return !wfs::Exists(cachePath) || wfs::DeleteFile(cachePath);
  const CString tmp = cachePath + u"_";
  if (!csv.Open(tmp, CStdioFile::modeCreate | CStdioFile::modeWrite | CStdioFile::shareExclusive |
                         CStdioFile::typeText))
    return false;
  bool written = csv.WriteAll() && csv.Flush();
  csv.Close();
  if (written) {
    // On disk before it replaces the old list, and the new name after: a power cut
    // leaves one whole list or the other.
    wfs::File f;
    written = f.Open(tmp, wfs::Access::Write, wfs::Disposition::OpenExisting, 0) && f.Sync();
  }
  if (!written || !wfs::MoveFile(tmp, cachePath, true)) {
    wfs::DeleteFile(tmp);
    return false;
  }
  wfs::SyncFolderOf(cachePath);
  return true;
}

constexpr const char16_t* kHeldPrefix = u"LogHeld_";
// The update service answers once its record is synced: a few file steps.
constexpr uint32_t kHeldWaitMs = 10000;

CString HeldRecordPath(const CString& logPath) { return SysUtil::GetLogDir() + kHeldPrefix + FileNameOf(logPath); }

// A request's connection that hears the update service's answer.
class HandOffClient : public CPipeClient {
 public:
  int OnReceive(const PipeMessage& msg) override {
    if (msg.Id() == -1) return -1;
    if (LogUpdateRequest::IsHeld(msg.Data(), msg.Size())) {
      m_held = true;
      m_done.Set();
    }
    return 0;
  }
  // A receiver that went away without an answer will not answer.
  void OnDisconnect() override {
    CPipeClient::OnDisconnect();
    m_done.Set();
  }
  bool WaitHeld() { return m_done.Wait(kHeldWaitMs) && m_held; }

 private:
  std::atomic<bool> m_held{false};
  thr::Event m_done{true, false};
};

}  // namespace

std::vector<uint8_t> LogUpdateRequest::EncodeHeld() { return MakePipeMessage(DEF_PMID_SEND_MALWARE_LOG, nullptr, 0); }

bool LogUpdateRequest::IsHeld(const uint8_t* data, size_t size) {
  PipeMessageHeader h;
  return PipeMessageHeader::Read(data, size, h) && h.id == DEF_PMID_SEND_MALWARE_LOG && h.size == kHeldSize;
}

bool LogUpdateRequest::Encode(const CString& path, std::vector<uint8_t>& out) {
  out.clear();
  if (path.empty() || path.size() > kPathUnits - 1) return false;
  std::vector<uint8_t> payload((kPathUnits) * 2, 0);
  for (size_t i = 0; i < path.size(); ++i) {
    payload[2 * i] = static_cast<uint8_t>(path[i] & 0xFF);
    payload[2 * i + 1] = static_cast<uint8_t>(path[i] >> 8);
  }
  out = MakePipeMessage(DEF_PMID_SEND_MALWARE_LOG, payload.data(), payload.size());
  return out.size() == kSize;
}

bool LogUpdateRequest::Decode(const uint8_t* data, size_t size, CString& path) {
  path.clear();
  PipeMessageHeader h;
  if (!PipeMessageHeader::Read(data, size, h) || h.id != DEF_PMID_SEND_MALWARE_LOG || h.size != kSize ||
      size < kSize)
    return false;
  const uint8_t* p = data + PipeMessageHeader::kSize;
  for (size_t i = 0; i < kPathUnits; ++i) {
    const char16_t c = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    if (c == 0) break;
    path.push_back(c);
  }
  return !path.empty();
}

bool SendLogUpdateRequest(const CString& logPath, bool* cached) {
  if (cached) *cached = false;
  if (!IsFile(logPath)) return false;
  bool sent = false;
  bool answered = false;
  std::vector<uint8_t> msg;
  // A path too long for the message would arrive cut short: it waits in the cache.
  if (LogUpdateRequest::Encode(logPath, msg)) {
    auto client = std::make_shared<HandOffClient>();
    PipeClientConfig config;
    config.strPipeName = kUpdateServicePipeName;
    config.nRecvBufferSize = 1024;
    config.nReconnect = 0;
    config.nRetryInterval = 1000;
    if (client->Connect(config)) {
      sent = client->Send(msg.data());
      answered = sent && client->WaitHeld();
      client->Disconnect();
    }
  }
  if (answered) return true;
  if (sent) {
    CLogFile::Print(u"Error!! : Send log update request, no answer (kept) \n");
    return false;
  }
  CLogFile::Print(u"Send log update request NG (add cache file) \n");
  const bool added = AddToLogBuf(SysUtil::GetLogDir() + kLogBufName, logPath);
  if (!added) CLogFile::Print(u"Error!! : Add log cache file NG (%s) \n", logPath);
  if (cached) *cached = added;
  return false;
}

bool ReadLogBuf(const CString& cachePath, std::vector<CString>& logs, bool* missing) {
  logs.clear();
  if (missing) *missing = false;
  CacheLock lock(cachePath);
  if (!lock.Held()) return false;
  const Rows rows = ReadRows(cachePath, logs);
  if (missing) *missing = rows == Rows::Missing;
  return rows == Rows::Read;
}

bool AddToLogBuf(const CString& cachePath, const CString& logPath) {
  CacheLock lock(cachePath);
  if (!lock.Held()) return false;
  std::vector<CString> logs;
  // A cache that exists but cannot be read is left as it is: rewriting it would lose its rows.
  if (ReadRows(cachePath, logs) == Rows::Unreadable) return false;
  const CString full = wfs::FullPath(logPath);
  const bool added = IsFile(full);
  if (added) {
    bool listed = false;
    for (const CString& p : logs) listed = listed || text::EqualsNoCase(FileNameOf(p), FileNameOf(full));
    if (!listed) logs.push_back(full);
  }
  const bool written = WriteRows(cachePath, logs);
  return added && written;
}

bool RemoveFromLogBuf(const CString& cachePath, const std::vector<CString>& handedOver) {
  CacheLock lock(cachePath);
  if (!lock.Held()) return false;
  std::vector<CString> logs;
  const Rows rows = ReadRows(cachePath, logs);
  if (rows == Rows::Missing) return true;  // nothing listed
  if (rows == Rows::Unreadable) return false;
  std::vector<CString> keep;
  for (const CString& p : logs) {
    bool gone = false;
    for (const CString& h : handedOver) gone = gone || text::EqualsNoCase(FileNameOf(p), FileNameOf(h));
    if (!gone) keep.push_back(p);
  }
  return WriteRows(cachePath, keep);
}

bool HoldLog(const CString& logPath) {
  const CString record = HeldRecordPath(logPath);
  wfs::File f;
  if (!f.Open(record, wfs::Access::Write, wfs::Disposition::OpenAlways, 0)) return false;
  f.Close();
  // The record's name is all it holds: on disk once its folder is.
  return wfs::SyncFolderOf(record);
}

void ReleaseHeldLog(const CString& logPath) {
  const CString record = HeldRecordPath(logPath);
  // A record that came back after a power cut would have its log listed again.
  if (wfs::DeleteFile(record)) wfs::SyncFolderOf(record);
}

std::vector<CString> HeldLogs() {
  std::vector<CString> logs;
  const CString folder = SysUtil::GetLogDir();
  const CString prefix = kHeldPrefix;
  for (const wfs::FindData& d : wfs::List(folder + prefix + u"*")) {
    if ((d.attributes & win::FILE_ATTRIBUTE_DIRECTORY) || d.name.size() <= prefix.size()) continue;
    const CString name = d.name.substr(prefix.size());
    if (IsBareFileName(name)) logs.push_back(folder + name);
  }
  return logs;
}

bool IsLogHeld(const CString& cachePath, const CString& logPath) {
  if (wfs::Exists(HeldRecordPath(logPath))) return true;
  std::vector<CString> listed;
  ReadLogBuf(cachePath, listed);
  for (const CString& p : listed)
    if (text::EqualsNoCase(FileNameOf(p), FileNameOf(logPath))) return true;
  return false;
}
