#include "protection/TreatmentLog.h"

#include <mutex>

#include "common/SysUtil.h"
#include "platform/fs/FileSystem.h"
#include "platform/text/Format.h"

namespace {

// Batches of the real-time manager and of on-demand sessions may end at the same
// time: one save at a time keeps LastTreat.log whole and every copy name unique.
std::mutex g_saveLock;

// Claims a new file for the copy: the first free name of "<base>.log", "<base>_1.log", ...
bool WriteNewCopy(const CString& folder, const CString& base, const std::vector<uint8_t>& bytes, CString& made) {
  for (int n = 0; n < 1000; ++n) {
    const CString path = folder + base + (n == 0 ? CString() : Format(u"_%d", n)) + u".log";
    wfs::File f;
    if (!f.Open(path, wfs::Access::Write, wfs::Disposition::CreateNew, 0)) {
      if (win::GetLastError() == win::ERROR_FILE_EXISTS) continue;
      return false;
    }
    if (!f.Write(bytes.data(), bytes.size()) || !f.Sync()) {
      f.Close();
      wfs::DeleteFile(path);
      return false;
    }
    wfs::SyncFolderOf(path);  // the new name survives a power cut too
    made = path;
    return true;
  }
  return false;
}

}  // namespace

void TreatmentLog::StoreRecord(CArchive& ar, const TreatmentRecord& r, bool withMd5) {
  ar.WriteComplementedString(r.malwareName);
  ar.WriteComplementedString(r.path);
  if (withMd5) ar.WriteComplementedString(r.md5);
  ar.WriteLong(r.action);
  ar.WriteLong(r.kind);
  ar.WriteLong(r.category);
  ar.WriteLong(r.result);
  ar.WriteBool(r.realTime != 0);
  StoreDate(ar, r.detectTime);
  StoreDate(ar, r.treatTime);
}

bool TreatmentLog::LoadRecord(CArchive& ar, TreatmentRecord& r, bool withMd5) {
  bool realTime = false;
  const bool ok = ar.ReadComplementedString(r.malwareName) && ar.ReadComplementedString(r.path) &&
                  (!withMd5 || ar.ReadComplementedString(r.md5)) && ar.ReadLong(r.action) && ar.ReadLong(r.kind) &&
                  ar.ReadLong(r.category) && ar.ReadLong(r.result) && ar.ReadBool(realTime) &&
                  LoadDate(ar, r.detectTime) && LoadDate(ar, r.treatTime);
  r.realTime = realTime ? 1 : 0;
  return ok;
}

void TreatmentLog::AppendAll(const TreatmentLog& other) {
  m_records.insert(m_records.end(), other.m_records.begin(), other.m_records.end());
}

bool TreatmentLog::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    const bool withMd5 = m_version == kVersion;
    ar.WriteString(m_version);
    ar.WriteLong(static_cast<LONG>(m_records.size()));
    for (const TreatmentRecord& r : m_records) StoreRecord(ar, r, withMd5);
    return true;
  }
  m_records.clear();
  CString version;
  LONG count = 0;
  if (!ar.ReadString(version) || !ar.ReadLong(count) || count < 0) {
    m_records.clear();
    return false;
  }
  m_version = version;
  const bool withMd5 = m_version == kVersion;
  // The count is outside input: records are read one by one until it or the data ends.
  for (LONG i = 0; i < count; ++i) {
    TreatmentRecord r;
    if (!LoadRecord(ar, r, withMd5)) {
      m_records.clear();
      return false;
    }
    m_records.push_back(std::move(r));
  }
  return true;
}

bool TreatmentLog::Load(WStr path) {
  std::vector<uint8_t> bytes;
  if (!CArchive::ReadFileBytes(path, bytes)) return false;
  CArchive ar(std::move(bytes));
  return Serialize(ar);
}

CString TreatmentLog::FindSavedCopy() {
  if (m_records.empty()) return CString();
  CArchive ar;
  Serialize(ar);
  const std::vector<uint8_t>& bytes = ar.Buffer();
  const CString base = DateUtil::Format(m_records.front().treatTime, u"%Y-%m-%d_%H%M%S");
  if (base.empty()) return CString();
  const CString folder = SysUtil::GetLogDir();
  // Save takes the first free name, so the copies of one base stand without gaps.
  for (int n = 0; n < 1000; ++n) {
    const CString path = folder + base + (n == 0 ? CString() : Format(u"_%d", n)) + u".log";
    std::vector<uint8_t> existing;
    if (!wfs::ReadAll(path, existing)) return CString();
    if (existing == bytes) return path;
  }
  return CString();
}

bool TreatmentLog::Save() {
  m_copyPath.clear();
  if (m_records.empty()) return true;
  CArchive ar;
  Serialize(ar);
  const std::vector<uint8_t>& bytes = ar.Buffer();

  std::lock_guard<std::mutex> guard(g_saveLock);
  const CString folder = SysUtil::GetLogDir();
  if (!ar.StoreToFile(folder + kLastTreatName)) return false;
  // The copy is written from the stored bytes, not copied from LastTreat.log, which
  // another process could be rewriting.
  CString base = DateUtil::Format(m_records.front().treatTime, u"%Y-%m-%d_%H%M%S");
  if (base.empty()) base = DateUtil::FormatNow(u"%Y-%m-%d_%H%M%S");
  // Without its copy the batch would never be uploaded: the records stay for another try.
  if (!WriteNewCopy(folder, base, bytes, m_copyPath)) {
    m_copyPath.clear();
    return false;
  }
  m_records.clear();
  return true;
}
