#include "protection/TreatmentJournal.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <span>

#include "common/LogFile.h"
#include "common/SysUtil.h"
#include "common/WireBytes.h"
#include "platform/fs/FileSystem.h"
#include "platform/process/Process.h"
#include "platform/text/Format.h"
#include "protection/LogUpdateRequest.h"
#include "protection/TreatmentLog.h"
#include "protection/UserExcludeFile.h"

namespace {

constexpr const char16_t* kPrefix = u"LastTreat_";
constexpr const char16_t* kExtension = u".jnl";
constexpr BYTE kBeginFrame = 1;
constexpr BYTE kEndFrame = 2;
constexpr uint32_t kMaxFrame = 1 << 20;

// Names this process's entries apart from those a killed one left: the process id
// may come again after a restart, the random part does not; a forked child makes its own.
CString ProcessToken() {
  struct Token {
    std::mutex lock;
    DWORD owner = 0;
    CString token;
  };
  static Token* t = new Token;  // never destroyed: a treatment left running may journal during exit()
  std::lock_guard<std::mutex> g(t->lock);
  if (t->owner != proc::CurrentProcessId()) {
    t->owner = proc::CurrentProcessId();
    std::random_device rd;
    t->token = Format(u"%08X%08X", static_cast<uint32_t>(rd()), static_cast<uint32_t>(t->owner));
  }
  return t->token;
}

std::atomic<uint32_t> g_nextEntry{0};
std::function<void()> g_stepHook;

void Step() {
  if (g_stepHook) g_stepHook();
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out(4 + body.size() + 4);
  wire::StoreU32(out.data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  wire::StoreU32(out.data() + 4 + body.size(), static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
  return out;
}

// The whole frames of a journal file, in order; reading ends at the first torn one.
std::vector<std::vector<uint8_t>> Frames(const std::vector<uint8_t>& bytes) {
  std::vector<std::vector<uint8_t>> frames;
  size_t pos = 0;
  while (bytes.size() - pos >= 8) {
    const uint32_t size = wire::LoadU32(bytes.data() + pos);
    if (size == 0 || size > kMaxFrame || bytes.size() - pos - 8 < size) break;
    const uint8_t* body = bytes.data() + pos + 4;
    if (wire::LoadU32(body + size) != static_cast<uint32_t>(crc32(0, body, size))) break;
    frames.emplace_back(body, body + size);
    pos += 8 + size;
  }
  return frames;
}

bool AppendFrame(const CString& path, const std::vector<uint8_t>& body, wfs::Disposition disposition) {
  wfs::File f;
  if (!f.Open(path, wfs::Access::Write, disposition, wfs::SHARE_READ)) return false;
  const std::vector<uint8_t> frame = Frame(body);
  return f.Seek(0, SEEK_END) && f.Write(frame.data(), frame.size()) && f.Sync();
}

struct EntryName {
  CString token;
  uint32_t seq = 0;
};

// "LastTreat_<token>_<n>.jnl"; false for any other name.
bool ParseName(const CString& name, EntryName& out) {
  const CString prefix = kPrefix;
  const CString ext = kExtension;
  if (name.size() <= prefix.size() + ext.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      !text::EqualsNoCase(name.substr(name.size() - ext.size()), ext))
    return false;
  const CString middle = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
  const size_t sep = middle.find(u'_');
  if (sep == 0 || sep == CString::npos || sep + 1 == middle.size() || middle.size() - sep - 1 > 9) return false;
  uint32_t seq = 0;
  for (size_t i = sep + 1; i < middle.size(); ++i) {
    if (middle[i] < u'0' || middle[i] > u'9') return false;
    seq = seq * 10 + static_cast<uint32_t>(middle[i] - u'0');
  }
  out.token = middle.substr(0, sep);
  out.seq = seq;
  return true;
}

}  // namespace

namespace TreatmentJournal {

CString Begin(const TreatmentRecord& record, const CString& aqiPath) {
  CArchive ar;
  ar.WriteByte(kBeginFrame);
  TreatmentLog::StoreRecord(ar, record, true);
  ar.WriteString(aqiPath);
  const CString path = SysUtil::GetLogDir() + kPrefix + ProcessToken() + Format(u"_%u", g_nextEntry++) + kExtension;
  if (!AppendFrame(path, ar.Buffer(), wfs::Disposition::CreateNew)) {
    CLogFile::Print(u"Error!! : Treat journal write NG : %s \n", path);
    wfs::DeleteFile(path);
    return CString();
  }
  Step();
  return path;
}

void End(const CString& entry, int32_t result) {
  Step();
  if (entry.empty()) return;
  CArchive ar;
  ar.WriteByte(kEndFrame);
  ar.WriteLong(result);
  // Without the outcome the entry still tells what was done, from the quarantine folder.
  if (!AppendFrame(entry, ar.Buffer(), wfs::Disposition::OpenExisting))
    CLogFile::Print(u"Error!! : Treat journal write NG : %s \n", entry);
  Step();
}

void Drop(const std::vector<CString>& entries) {
  for (const CString& e : entries) {
    Step();
    if (!e.empty()) wfs::DeleteFile(e);
  }
}

void SetStepHookForTests(std::function<void()> hook) { g_stepHook = std::move(hook); }

bool Read(const CString& entry, TreatmentRecord& out) {
  std::vector<uint8_t> bytes;
  if (!wfs::ReadAll(entry, bytes)) return false;
  const auto frames = Frames(bytes);
  if (frames.empty()) return false;
  CArchive begin{std::span<const uint8_t>(frames[0])};
  BYTE kind = 0;
  CString aqiPath;
  if (!begin.ReadByte(kind) || kind != kBeginFrame || !TreatmentLog::LoadRecord(begin, out, true) ||
      !begin.ReadString(aqiPath))
    return false;
  if (frames.size() > 1) {
    CArchive end{std::span<const uint8_t>(frames[1])};
    LONG result = 0;
    if (end.ReadByte(kind) && kind == kEndFrame && end.ReadLong(result)) {
      out.result = result;
      return true;
    }
  }
  if (!aqiPath.empty()) {
    const bool itemThere = wfs::Exists(aqiPath) || wfs::Exists(aqiPath + u"~");
    // A restore happened when its item left the quarantine folder; else there is nothing to log.
    if (out.result == TREAT_RESTORE) return !itemThere;
    out.result = itemThere ? TREAT_QUARANTINE : TREAT_LOG_ONLY;
  }
  return true;
}

bool Recover() {
  const CString folder = SysUtil::GetLogDir();
  std::map<CString, std::vector<std::pair<uint32_t, CString>>> byProcess;
  for (const wfs::FindData& d : wfs::List(folder + kPrefix + u"*" + kExtension)) {
    EntryName n;
    if ((d.attributes & win::FILE_ATTRIBUTE_DIRECTORY) || !ParseName(d.name, n) || n.token == ProcessToken()) continue;
    byProcess[n.token].emplace_back(n.seq, folder + d.name);
  }
  std::vector<CString> excludeNames;
  for (auto& [token, entries] : byProcess) {
    std::sort(entries.begin(), entries.end());
    std::vector<JournaledTreatment> batch;
    std::vector<CString> unreadable;
    for (const auto& [seq, path] : entries) {
      JournaledTreatment t;
      t.entry = path;
      if (!Read(path, t.record)) {
        unreadable.push_back(path);  // killed before its first frame was whole: nothing was done yet
        continue;
      }
      if (t.record.result == TREAT_EXCLUDE &&
          std::find(excludeNames.begin(), excludeNames.end(), t.record.malwareName) == excludeNames.end())
        excludeNames.push_back(t.record.malwareName);
      batch.push_back(std::move(t));
    }
    Drop(unreadable);
    CString copyPath;
    std::vector<CString> saved;
    if (batch.empty() || !SaveTreatmentBatch(batch, copyPath, saved)) continue;
    CLogFile::Print(u"** Treat journal to log (%s) \n", copyPath);
    if (!SendLogUpdateRequest(copyPath)) CLogFile::Print(u"Error!! : Send Log Request NG (Add Unsend log list)");
    Drop(saved);
  }
  if (excludeNames.empty()) return false;
  if (!UserExclude::AddMalwareNames(UserExclude::DefaultPath(), excludeNames)) {
    CLogFile::Print(u"Error!! : TovUExclude.dat write NG \n");
    return false;
  }
  return true;
}

}  // namespace TreatmentJournal

bool SaveTreatmentBatch(std::vector<JournaledTreatment>& batch, CString& copyPath, std::vector<CString>& entries) {
  copyPath.clear();
  entries.clear();
  if (batch.empty()) return true;
  TreatmentLog log;
  for (const JournaledTreatment& t : batch) log.Records().push_back(t.record);
  if (!log.Save()) {
    CLogFile::Print(u"Error!! : Treat log save NG \n");
    return false;
  }
  Step();
  copyPath = log.GetCopyPath();
  for (const JournaledTreatment& t : batch) entries.push_back(t.entry);
  batch.clear();
  return true;
}
