#include "common/FileInfo.h"

#include <sys/stat.h>

#include <ctime>

#include "common/Md5.h"
#include "common/Path.h"
#include "platform/pe/VersionInfo.h"
#include "platform/text/Format.h"

namespace {

// A file time as the record keeps it: its UTC clock fields, read as local fields and
// turned back into local fields (so only a time inside a skipped daylight-saving hour
// comes out moved; a year before 1900 gives the local time of the epoch).
_DATE_TIME FromFileTime(const struct timespec& ts) {
  const time_t secs = ts.tv_sec;
  struct tm utc {};
  int64_t t = 0;
  if (::gmtime_r(&secs, &utc) && utc.tm_year >= 0) {
    struct tm local = utc;
    local.tm_isdst = -1;
    t = static_cast<int64_t>(::mktime(&local));
  }
  _DATE_TIME d = DateUtil::kUnsetDate;
  DateUtil::FromTime64(d, t);
  return d;
}

bool VersionBlock(const CString& path, pe::VersionInfo& vi) {
  std::vector<uint8_t> block;
  return pe::GetFileVersionInfo(path, block) && vi.Parse(block);
}

}  // namespace

CFileInfo::CFileInfo()
    : m_created(DateUtil::kUnsetDate), m_lastWrite(DateUtil::kUnsetDate), m_lastAccess(DateUtil::kUnsetDate) {}

CFileInfo::~CFileInfo() { m_file.Close(); }

bool CFileInfo::Load(const CString& path) {
  const DWORD attributes = wfs::GetAttributes(path);
  if (path.empty() || attributes == win::INVALID_FILE_ATTRIBUTES || (attributes & win::FILE_ATTRIBUTE_DIRECTORY))
    return false;
  m_fileVersion.clear();
  m_productVersion.clear();
  m_md5.clear();
  m_name.clear();
  m_size = 0;
  m_path = path;
  m_name = CPath(path).GetPathString().GetFileName();
  m_attributes = attributes;

  Md5Context ctx;
  FileMd5Hex(ctx, path, m_md5);

  // No sharing: a file another program holds open keeps its times and size unread.
  if (m_file.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting, 0)) {
    ReadFileTimes();
    const int64_t size = m_file.Size();
    if (size > 0) m_size = static_cast<uint64_t>(size);
    m_file.Close();
  }
  ReadVersionInfo();
  return true;
}

bool CFileInfo::ReadFileTimes() {
  struct stat st {};
  if (!m_file.IsOpen() || ::fstat(m_file.Fd(), &st) != 0) return false;
  // The creation time is the one the file system layer reports for every file.
  m_created = FromFileTime(st.st_ctim);
  m_lastAccess = FromFileTime(st.st_atim);
  m_lastWrite = FromFileTime(st.st_mtim);
  return true;
}

bool CFileInfo::ReadVersionInfo() {
  pe::VersionInfo vi;
  if (!VersionBlock(m_path, vi)) return false;
  const auto translations = vi.Translations();
  for (const auto& [lang, cp] : translations) {
    CString v;
    if (vi.QueryString(Format(u"\\StringFileInfo\\%04x%04x\\FileVersion", lang, cp), v)) {
      m_fileVersion = v;
      break;
    }
  }
  for (const auto& [lang, cp] : translations) {
    CString v;
    if (vi.QueryString(Format(u"\\StringFileInfo\\%04x%04x\\ProductVersion", lang, cp), v)) {
      m_productVersion = v;
      break;
    }
  }
  return true;
}

CString CFileInfo::GetProductVersion(const CString& path) {
  pe::VersionInfo vi;
  if (!VersionBlock(path, vi)) return {};
  CString result;
  for (const auto& [lang, cp] : vi.Translations()) {
    CString v;
    if (vi.QueryString(Format(u"\\StringFileInfo\\%04x%04x\\ProductVersion", lang, cp), v)) result = v;
  }
  return result;
}
