#pragma once
// "TovConfig.dat", the product's configuration record. The service only checks
// at start-up that it is in place and readable.
#include "platform/archive/Archive.h"
#include "platform/text/Text.h"

class CConfigData {
 public:
  CConfigData() = default;

  // A version and a data text: a larger file is not read.
  static constexpr uint64_t kMaxFileBytes = 1u << 20;

  // Reads the record at path; false when it cannot be opened or is malformed.
  bool Load(const CString& path);
  // Both directions: the version as an archive string, then the data as a
  // complemented byte array.
  bool Serialize(CArchive& ar);

  CString m_data;
  CString m_version = u"6.000";
};
