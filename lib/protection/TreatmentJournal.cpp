#include "protection/TreatmentJournal.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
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
constexpr BYTE kMarkFrame = 3;     // a saved batch: its log, its entries, its exclusions not yet written
constexpr BYTE kHandedFrame = 4;   // that log was sent or cached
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

CString NewEntryPath() {
  return SysUtil::GetLogDir() + kPrefix + ProcessToken() + Format(u"_%u", g_nextEntry++) + kExtension;
}

// A saved batch's mark, as read back.
struct Mark {
  CString path;
  CString log;                   // the saved log's full path
  std::vector<CString> entries;  // full paths of the batch's entries
  std::vector<CString> names;    // exclusions not yet in the user's list
  bool handed = false;
};

// False for a file that is not a whole mark (an entry, or torn).
bool ReadMark(const CString& path, Mark& out) {
  std::vector<uint8_t> bytes;
  if (!wfs::ReadAll(path, bytes)) return false;
  const auto frames = Frames(bytes);
  if (frames.empty()) return false;
  CArchive ar{std::span<const uint8_t>(frames[0])};
  BYTE kind = 0;
  LONG count = 0;
  if (!ar.ReadByte(kind) || kind != kMarkFrame || !ar.ReadString(out.log) || !ar.ReadLong(count) || count < 0)
    return false;
  const CString folder = SysUtil::GetLogDir();
  for (LONG i = 0; i < count; ++i) {
    CString name;
    if (!ar.ReadString(name)) return false;
    out.entries.push_back(folder + name);
  }
  if (!ar.ReadLong(count) || count < 0) return false;
  for (LONG i = 0; i < count; ++i) {
    CString name;
    if (!ar.ReadString(name)) return false;
    out.names.push_back(name);
  }
  out.path = path;
  out.handed = frames.size() > 1 && !frames[1].empty() && frames[1][0] == kHandedFrame;
  return true;
}

// Marks of this process whose log could be neither sent nor cached: the next start's.
std::mutex g_marksLock;
// Never destroyed: a treatment left running may hand its log on during exit().
std::vector<CString>& g_owedMarks = *new std::vector<CString>;

}  // namespace

namespace TreatmentJournal {

CString Begin(const TreatmentRecord& record, const CString& aqiPath) {
  CArchive ar;
  ar.WriteByte(kBeginFrame);
  TreatmentLog::StoreRecord(ar, record, true);
  ar.WriteString(aqiPath);
  const CString path = NewEntryPath();
  if (!AppendFrame(path, ar.Buffer(), wfs::Disposition::CreateNew)) {
    CLogFile::Print(u"Error!! : Treat journal write NG : %s \n", path);
    wfs::DeleteFile(path);
    return CString();
  }
  // The entry's name too must survive a power cut, or the synced content is lost with it.
  wfs::SyncFolderOf(path);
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

std::vector<CString> UnfinishedQuarantines() {
  const CString folder = SysUtil::GetLogDir();
  std::vector<CString> found;
  for (const wfs::FindData& d : wfs::List(folder + kPrefix + u"*" + kExtension)) {
    EntryName n;
    if ((d.attributes & win::FILE_ATTRIBUTE_DIRECTORY) || !ParseName(d.name, n) || n.token == ProcessToken()) continue;
    std::vector<uint8_t> bytes;
    if (!wfs::ReadAll(folder + d.name, bytes)) continue;
    const auto frames = Frames(bytes);
    if (frames.size() != 1) continue;
    CArchive begin{std::span<const uint8_t>(frames[0])};
    BYTE kind = 0;
    TreatmentRecord record;
    CString aqiPath;
    if (begin.ReadByte(kind) && kind == kBeginFrame && TreatmentLog::LoadRecord(begin, record, true) &&
        begin.ReadString(aqiPath) && record.result == TREAT_QUARANTINE && !aqiPath.empty())
      found.push_back(aqiPath);
  }
  return found;
}

HandOff HandOn(const CString& copyPath, const std::vector<CString>& entries,
                const std::vector<CString>& pendingNames, CString* nameMark) {
  if (nameMark) nameMark->clear();
  // The mark first: a kill from here on hands this very log on at the next start,
  // rather than a second log of the same batch beside an orphan.
  CArchive ar;
  ar.WriteByte(kMarkFrame);
  ar.WriteString(copyPath);
  std::vector<CString> named;
  for (const CString& e : entries)
    if (!e.empty()) named.push_back(SysUtil::GetFileName(e));
  ar.WriteLong(static_cast<LONG>(named.size()));
  for (const CString& n : named) ar.WriteString(n);
  ar.WriteLong(static_cast<LONG>(pendingNames.size()));
  for (const CString& n : pendingNames) ar.WriteString(n);
  CString mark = NewEntryPath();
  if (AppendFrame(mark, ar.Buffer(), wfs::Disposition::CreateNew)) {
    wfs::SyncFolderOf(mark);
  } else {
    CLogFile::Print(u"Error!! : Treat journal write NG : %s \n", mark);
    wfs::DeleteFile(mark);
    mark.clear();
  }
  Step();
  bool cached = false;
  const bool sent = SendLogUpdateRequest(copyPath, &cached);
  if (!sent && !cached) {
    // Neither handed on nor cached: the entries stay, and the next start hands the log on.
    CLogFile::Print(u"Error!! : Treat log kept for the next start : %s \n", copyPath);
    if (!mark.empty()) {
      std::lock_guard<std::mutex> g(g_marksLock);
      g_owedMarks.push_back(mark);
    }
    if (nameMark && !pendingNames.empty()) *nameMark = mark;
    return HandOff::Kept;
  }
  if (!mark.empty()) {
    CArchive handed;
    handed.WriteByte(kHandedFrame);
    if (!AppendFrame(mark, handed.Buffer(), wfs::Disposition::OpenExisting))
      CLogFile::Print(u"Error!! : Treat journal write NG : %s \n", mark);
    Step();
  }
  // Without a mark the entries are all that keeps exclusions not yet written.
  if (mark.empty() && !pendingNames.empty()) return sent ? HandOff::Sent : HandOff::Cached;
  Drop(entries);
  if (pendingNames.empty())
    Drop({mark});
  else if (nameMark)
    *nameMark = mark;
  return sent ? HandOff::Sent : HandOff::Cached;
}

void DropMark(const CString& mark) {
  if (mark.empty()) return;
  {
    std::lock_guard<std::mutex> g(g_marksLock);
    // A mark whose log is still owed stays for the next start.
    if (std::find(g_owedMarks.begin(), g_owedMarks.end(), mark) != g_owedMarks.end()) return;
  }
  Drop({mark});
}

bool Recover() {
  const CString folder = SysUtil::GetLogDir();
  std::map<CString, std::vector<std::pair<uint32_t, CString>>> byProcess;
  for (const wfs::FindData& d : wfs::List(folder + kPrefix + u"*" + kExtension)) {
    EntryName n;
    if ((d.attributes & win::FILE_ATTRIBUTE_DIRECTORY) || !ParseName(d.name, n) || n.token == ProcessToken()) continue;
    byProcess[n.token].emplace_back(n.seq, folder + d.name);
  }
  // Marks of saved batches, of any process (the recovery of an earlier start
  // included); the entries they name belong to their batch.
  std::vector<Mark> marks;
  std::set<CString> claimed;
  for (auto& [token, files] : byProcess) {
    std::sort(files.begin(), files.end());
    for (const auto& [seq, path] : files) {
      Mark m;
      if (!ReadMark(path, m)) continue;
      for (const CString& e : m.entries) claimed.insert(e);
      marks.push_back(std::move(m));
    }
  }
  std::vector<CString> excludeNames;
  auto addName = [&](const CString& name) {
    if (std::find(excludeNames.begin(), excludeNames.end(), name) == excludeNames.end()) excludeNames.push_back(name);
  };
  // Batches not saved yet, one per process.
  std::vector<std::vector<JournaledTreatment>> batches;
  std::vector<CString> unreadable;
  for (auto& [token, files] : byProcess) {
    std::vector<JournaledTreatment> batch;
    for (const auto& [seq, path] : files) {
      JournaledTreatment t;
      t.entry = path;
      if (!Read(path, t.record)) {
        Mark m;
        if (!ReadMark(path, m)) unreadable.push_back(path);  // killed before its first frame was whole: nothing was done yet
        continue;
      }
      if (t.record.result == TREAT_EXCLUDE) addName(t.record.malwareName);
      if (!claimed.count(path)) batch.push_back(std::move(t));
    }
    if (!batch.empty()) batches.push_back(std::move(batch));
  }
  for (const Mark& m : marks)
    for (const CString& n : m.names) addName(n);
  Drop(unreadable);

  // The exclusions first: every entry and mark that holds one stays until they are written.
  bool namesWritten = true;
  if (!excludeNames.empty() && !UserExclude::AddMalwareNames(UserExclude::DefaultPath(), excludeNames)) {
    CLogFile::Print(u"Error!! : TovUExclude.dat write NG \n");
    namesWritten = false;
  }
  const std::vector<CString> pending = namesWritten ? std::vector<CString>() : excludeNames;

  for (const Mark& m : marks) {
    if (!m.handed) {
      const DWORD a = wfs::GetAttributes(m.log);
      if (a == win::INVALID_FILE_ATTRIBUTES || (a & win::FILE_ATTRIBUTE_DIRECTORY)) {
        // The log went before it was handed on: its batch is written again.
        std::vector<JournaledTreatment> batch;
        for (const CString& e : m.entries) {
          JournaledTreatment t;
          t.entry = e;
          if (Read(e, t.record)) batch.push_back(std::move(t));
        }
        if (!batch.empty()) batches.push_back(std::move(batch));
        Drop({m.path});
        continue;
      }
      // Saved and marked, perhaps handed on already: this log, once.
      CLogFile::Print(u"** Treat journal to log (%s) \n", m.log);
      bool cached = false;
      if (!SendLogUpdateRequest(m.log, &cached)) {
        CLogFile::Print(u"Error!! : Send Log Request NG (Add Unsend log list)");
        if (!cached) continue;  // the next start tries again
      }
      CArchive handed;
      handed.WriteByte(kHandedFrame);
      AppendFrame(m.path, handed.Buffer(), wfs::Disposition::OpenExisting);
    }
    Step();
    if (!namesWritten && !m.names.empty()) continue;
    std::vector<CString> members;
    for (const CString& e : m.entries)
      if (wfs::Exists(e)) members.push_back(e);
    if (!namesWritten) {
      // Entries of exclusions stay with their names.
      std::vector<CString> keep;
      for (const CString& e : members) {
        TreatmentRecord r;
        if (Read(e, r) && r.result == TREAT_EXCLUDE) keep.push_back(e);
      }
      if (!keep.empty()) continue;
    }
    Drop(members);
    Drop({m.path});
  }

  for (auto& batch : batches) {
    CString copyPath;
    std::vector<CString> saved;
    // Killed after its log was saved but before it was marked: that log, not a second one.
    TreatmentLog log;
    for (const JournaledTreatment& t : batch) log.Records().push_back(t.record);
    copyPath = log.FindSavedCopy();
    if (!copyPath.empty()) {
      for (const JournaledTreatment& t : batch) saved.push_back(t.entry);
    } else if (!SaveTreatmentBatch(batch, copyPath, saved)) {
      continue;
    }
    CLogFile::Print(u"** Treat journal to log (%s) \n", copyPath);
    if (HandOn(copyPath, saved, pending, nullptr) == HandOff::Kept)
      CLogFile::Print(u"Error!! : Send Log Request NG (Add Unsend log list)");
  }
  return namesWritten && !excludeNames.empty();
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
