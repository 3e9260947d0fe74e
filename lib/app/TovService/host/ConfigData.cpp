/*
 * Carries a version and a data text to or from an archive, in the same order both ways so that a
 * stored record reads back.
 */
#include "host/ConfigData.h"

#include <vector>

#include "common/SysUtilFile.h"

bool CConfigData::Load(const CString& path) {
  std::vector<uint8_t> bytes;
  if (!SysUtil::ReadOwnFile(path, bytes, kMaxFileBytes)) return false;
  CArchive ar(std::move(bytes));
  return Serialize(ar);
}

bool CConfigData::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar.WriteString(m_version);
    ar.WriteComplementedString(m_data);
    return ar.Ok();
  }
  // The version is read but not checked: any text loads.
  CString version, data;
  // Both fields go into locals first, so a malformed archive leaves the members unchanged.
  if (!ar.ReadString(version) || !ar.ReadComplementedString(data)) return false;
  m_version = std::move(version);
  m_data = std::move(data);
  return true;
}
