/*
 * Turns treatment logs into a compressed body and posts it to the management server, in rounds
 * while the cache holds more. Update drives the rounds: CreateLogData picks the paths, loads the
 * logs and has BuildLogJson format their grouped records, then SendLogData posts the body and
 * takes the same paths out of the cache. The two steps share m_arrLogPath and m_bMore, so a send
 * must follow the creation of its own body with neither changed in between.
 */
#include "server/LogUpdate.h"

#include <string>

#include "common/Compress.h"
#include "common/HttpProfiles.h"
#include "common/HttpSender.h"
#include "common/LogFile.h"
#include "common/SysUtil.h"
#include "host/TovUtilUpdate.h"
#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "protection/LogUpdateRequest.h"
#include "protection/TreatmentLog.h"
#include "server/ReportText.h"

namespace {

CString Stamp(const _DATE_TIME& d) { return DateUtil::Format(d, u"%Y%m%d%H%M%S"); }

// The name goes out unquoted and the braces are left to the caller: location with a and b gives
// location:["a","b"], an empty list location:[].
CString QuotedList(WStr name, const std::vector<CString>& items) {
  CString t = CString(name) + u":[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) t += u",";
    t += u"\"" + report::JsonText(items[i]) + u"\"";
  }
  return t + u"]";
}

CString CachePath() { return SysUtil::GetLogDir() + kLogBufName; }

}  // namespace

// Results 0, 1, 3 and 4 are sent as 3, 1, 4 and 2; anything else, 2 included, is sent as 0.
int CLogUpdate::ServerResult(int32_t result) {
  switch (result) {
    case 0: return 3;
    case 1: return 1;
    case 3: return 4;
    case 4: return 2;
    default: return 0;
  }
}

int CLogUpdate::Update(const LogUploadSettings& settings) {
  m_settings = settings;
  m_nError = 0;
  // Each accepted upload takes its logs out of the cache, so every round sends others.
  for (bool first = true;; first = false) {
    std::vector<uint8_t> body;
    const int made = CreateLogData(body);
    if (made == kFailed) {
      CLogFile::Print(u"Error!! : Send log create ng \n");
      m_nError = kExchangeNoBody;
      return kFailed;
    }
    // Running out of logs after an accepted round is still a success; only an empty first round
    // reports kNothing.
    if (made == kNothing) return first ? kNothing : kSent;
    CLogFile::Print(u"** Create Log Data OK \n");
    const int sent = SendLogData(body);
    // m_bMore has to be read after the send, which may clear it to end the rounds.
    if (sent != kSent || !m_bMore) return sent;
  }
}

uint64_t CLogUpdate::BodyLogBound() {
  const auto v = machine::Setting("tovupdateservice.log_upload_max_bytes");
  unsigned long long n = 0;
  // An absent, empty, unparsable or zero setting falls through to the default, so the bound is
  // never 0.
  if (v && !v->empty() && text::ParseUInt(text::FromUtf8(*v), n) && n > 0) return n;
  return 4ull * 1024 * 1024;
}

int CLogUpdate::SendLogData(const std::vector<uint8_t>& body) {
  ExchangeTarget target = MakeTarget(m_settings);
  target.pAbort = m_pAbort;
  CHttpExchange exchange(kLogProfile);
  const bool sent = exchange.Run(target, body);
  KeepAuthScheme(m_settings, target);
  m_nError = exchange.Error();
  if (!sent) return kFailed;
  // Exactly the logs of this body (and those that did not load) leave the cache.
  // A cache that cannot be rewritten would hand the same logs out again: no further round.
  if (m_settings.bUseLogCache && !RemoveFromLogBuf(CachePath(), m_arrLogPath)) m_bMore = false;
  return kSent;
}

int CLogUpdate::CreateLogData(std::vector<uint8_t>& body) {
  body.clear();
  m_arrLogPath.clear();
  m_bMore = false;
  if (m_settings.bUseLogCache) {
    if (!ReadLogBuf(CachePath(), m_arrLogPath)) return kNothing;
    // The logs pile up while the server cannot be reached: one body takes them up to
    // its bound, and the rest wait for the next.
    const uint64_t bound = BodyLogBound();
    uint64_t taken = 0;
    size_t n = 0;
    for (; n < m_arrLogPath.size(); ++n) {
      wfs::FindData d;
      const uint64_t size = wfs::StatPlain(m_arrLogPath[n], d) ? d.size : 0;
      // The first log is exempt, so one larger than the bound still goes out, alone. With a bound
      // of 4 MiB, logs of 3, 2 and 1 MiB give a body of the first only: 3 + 2 passes the bound and
      // the walk stops there, though the third would fit.
      if (n > 0 && taken + size > bound) break;
      taken += size;
    }
    m_bMore = n < m_arrLogPath.size();
    m_arrLogPath.resize(n);
    if (m_arrLogPath.empty()) return kNothing;
  } else {
    const CString& given = m_settings.strLogPath;
    const bool usable = !given.empty() && wfs::Exists(given) && !wfs::IsDirectory(given);
    m_arrLogPath.push_back(usable ? given : SysUtil::GetLogDir() + TreatmentLog::kLastTreatName);
  }

  std::vector<Batch> batches;
  size_t records = 0;
  for (const CString& path : m_arrLogPath) {
    CLogFile::Print(u"■LOG FILE = %s \n", path);
    TreatmentLog log;
    // A log skipped here keeps its place in m_arrLogPath, so it leaves the cache with the accepted
    // upload instead of coming back on each pass.
    if (!log.Load(path)) continue;
    records += log.Records().size();
    batches.push_back(std::move(log.Records()));
  }
  CLogFile::Print(u"  Send Log File Size  = %d \n", static_cast<int>(batches.size()));
  CLogFile::Print(u"  Send Log Data Count = %d \n", static_cast<int>(records));

  const std::string utf8 = text::ToUtf8(BuildLogJson(batches, TovUtil::GetReportUserName()));
  size_t length = 0;
  if (utf8.empty() || !CompressBuffer(utf8.size(), reinterpret_cast<const uint8_t*>(utf8.data()), body, length)) {
    body.clear();
    return kFailed;
  }
  return kSent;
}

std::vector<CLogUpdate::LogGroup> CLogUpdate::GroupRecords(const Batch& batch) {
  std::vector<LogGroup> groups;
  for (const TreatmentRecord& r : batch) {
    LogGroup* group = nullptr;
    for (LogGroup& g : groups) {
      if (g.detectTime == r.detectTime && g.category == r.category && g.result == r.result &&
          g.malwareName == r.malwareName) {
        group = &g;
        break;
      }
    }
    if (!group) {
      LogGroup g;
      g.detectTime = r.detectTime;
      g.malwareName = r.malwareName;
      g.result = r.result;
      g.category = r.category;
      // The kind takes no part in the comparison above: a group carries that of its first record.
      g.kind = r.kind;
      groups.push_back(std::move(g));
      // push_back may move the groups in memory, so the pointer is taken only after it.
      group = &groups.back();
    }
    // Both lists grow together, so the same index in each describes one record.
    group->paths.push_back(r.path);
    group->md5s.push_back(r.md5);
  }
  return groups;
}

CString CLogUpdate::BuildLogJson(const std::vector<Batch>& batches, const CString& userName) {
  CString t = u"[{\"clienttime\":\"" + report::NowStamp() + u"\"}]\r\n[";
  bool first = true;
  for (const Batch& batch : batches) {
    if (batch.empty()) continue;
    // A flag rather than the loop position, because a skipped empty batch must not leave a stray
    // comma.
    if (!first) t += u",";
    first = false;
    t += u"{\"exetime\":\"" + Stamp(batch.front().treatTime) + u"\",\"logArray\":[";
    const std::vector<LogGroup> groups = GroupRecords(batch);
    for (size_t i = 0; i < groups.size(); ++i) {
      const LogGroup& g = groups[i];
      if (i) t += u",";
      t += text::Format(u"{log:[\"%s\",\"%d\",\"%d\",\"%d\",\"%s\",\"%s\",\"%d\"]},{%s},{%s}",
                        report::JsonText(g.malwareName), g.category, static_cast<int>(g.paths.size()),
                        ServerResult(g.result), Stamp(g.detectTime), report::JsonText(userName), g.kind,
                        QuotedList(u"location", g.paths), QuotedList(u"hash_md5", g.md5s));
    }
    t += u"]}";
  }
  return t + u"]";
}
