#include "common/ScheduleListFile.h"

#include "common/SysUtilFile.h"
#include "platform/fs/FileSystem.h"

namespace {

// The smallest stored record: six numbers, the time flag and an empty target list.
constexpr size_t kMinRecordBytes = 6 * 4 + 1;

void StoreRecord(CArchive& ar, const ScheduleRecord& r) {
  ar.WriteLong(r.term);
  ar.WriteLong(r.type);
  ar.WriteBool(r.timeSet);
  ar.WriteLong(r.hour);
  ar.WriteLong(r.minute);
  ar.WriteLong(r.dayValue);
  ar.WriteLong(static_cast<LONG>(r.targets.size()));
  for (const CString& t : r.targets) ar.WriteString(t);
}

bool LoadRecord(CArchive& ar, ScheduleRecord& r) {
  LONG count = 0;
  ar.ReadLong(r.term);
  ar.ReadLong(r.type);
  ar.ReadBool(r.timeSet);
  ar.ReadLong(r.hour);
  ar.ReadLong(r.minute);
  ar.ReadLong(r.dayValue);
  if (!ar.ReadLong(count)) return false;
  // Each target takes at least one byte: a count beyond what is left cannot be.
  if (count < 0 || static_cast<size_t>(count) > ar.Remaining()) {
    ar.SetFailed();
    return false;
  }
  for (LONG i = 0; i < count; ++i) {
    CString t;
    if (!ar.ReadString(t)) return false;
    r.targets.push_back(std::move(t));
  }
  return ar.Ok();
}

// What tells one file from its replacement: a list renamed over it while it was
// read has another write time or size.
bool SameFile(const wfs::FindData& a, const wfs::FindData& b) {
  return a.size == b.size && a.lastWriteTime == b.lastWriteTime && a.creationTime == b.creationTime;
}

}  // namespace

bool ScheduleListFile::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar.WriteString(m_version);
    ar.WriteLong(static_cast<LONG>(m_records.size()));
    for (const ScheduleRecord& r : m_records) StoreRecord(ar, r);
    return true;
  }
  LONG count = 0;
  ar.ReadString(m_version);
  if (!ar.ReadLong(count)) return false;
  if (count < 0 || static_cast<size_t>(count) > ar.Remaining() / kMinRecordBytes) {
    ar.SetFailed();
    return false;
  }
  for (LONG i = 0; i < count; ++i) {
    ScheduleRecord r;
    if (!LoadRecord(ar, r)) return false;
    m_records.push_back(std::move(r));
  }
  return ar.Ok();
}

bool ScheduleListFile::Load(WStr path) {
  m_records.clear();
  wfs::FindData before;
  if (!wfs::Stat(path, before)) return false;
  std::vector<uint8_t> bytes;
  // Root's list: one another account put in the program folder is neither read nor removed.
  if (!SysUtil::ReadOwnFile(CString(path), bytes, kMaxFileBytes)) return false;
  CArchive ar(std::move(bytes));
  if (Serialize(ar)) return true;
  m_records.clear();
  // A list that was replaced meanwhile is the writer's new one: only the damaged
  // file that was read goes.
  wfs::FindData now;
  if (wfs::Stat(path, now) && SameFile(before, now)) wfs::DeleteFile(path);
  return false;
}

bool ScheduleListFile::Save(WStr path) {
  CArchive ar;
  // The file is replaced whole or not at all: a store that fails (a full disk) keeps
  // the former list rather than leaving no schedule.
  return Serialize(ar) && ar.StoreToFile(path);
}
