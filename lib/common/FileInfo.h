#pragma once
// CFileInfo: what the services need to know about one file in one call: path and
// name, attributes, MD5, size, the three file times and the version strings of its
// version resource.
#include <cstdint>

#include "common/DateUtil.h"
#include "platform/fs/FileSystem.h"
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

class CFileInfo {
 public:
  CFileInfo();
  ~CFileInfo();

  // False, with the record unchanged, when the path is missing or a folder; else the
  // record is filled (steps that fail leave their fields cleared) and true.
  bool Load(const CString& path);
  // Steps of Load.
  bool ReadFileTimes();
  bool ReadVersionInfo();

  // The ProductVersion of the file's last translation that has one; "" when none.
  static CString GetProductVersion(const CString& path);

  wfs::File m_file;  // open only while Load runs
  DWORD m_attributes = win::INVALID_FILE_ATTRIBUTES;
  CString m_path;
  CString m_name;
  CString m_fileVersion;
  CString m_productVersion;
  uint64_t m_size = 0;
  _DATE_TIME m_created;
  _DATE_TIME m_lastWrite;
  _DATE_TIME m_lastAccess;
  CString m_md5;  // 32 upper-case hex digits
};
