#pragma once
// "user_info.dat" in the program's Temp folder: the agent leaves the name of its
// user there, for the uploads made while nobody is at the console.
#include "platform/archive/Archive.h"
#include "platform/text/Text.h"

struct UserInfoRecord {
  CString strVersion = u"6.000";  // read, not checked
  CString strUserName;

  // False when the file is missing, too large to be this record, or damaged.
  bool Load();
  bool Serialize(CArchive& ar);
  static CString FilePath();
  static constexpr size_t kMaxFileBytes = 64 * 1024;
};
