#pragma once
// CSystemInfo: a description of the machine, collected once per object. On a host
// that is not Windows the OS code is -2 (not recognised) with an empty name, the
// kernel's version as the version, and no workgroup.
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

struct SystemInfoRecord {
  CString workgroup;
  CString computerName;
  CString userName;
  CString mac;        // twelve lower-case hex digits
  CString ipAddress;  // "%d.%d.%d.%d"
  CString osName;
  CString osVersion;  // "%d.%d"
  int osCode = -1;    // see CSystemInfo::GetOsInfo
  int ramMB = 0;
  int is64Bit = 0;
};

class CSystemInfo {
 public:
  CSystemInfo() = default;
  virtual ~CSystemInfo() = default;

  // Collects on the first call; a copy of the record.
  SystemInfoRecord GetInfo();
  void Collect();

  void GetOsInfo();
  bool GetWorkgroup(CString& out);
  CString GetIpAddress();
  int GetTotalMemoryMB();
  // True when the kernel reports 6.3; its build number goes out.
  bool IsNtVersion63(DWORD& build);

  // The kernel's true version numbers (no compatibility shim), all 0 where the
  // system does not report them.
  struct NtVersionNumbers {
    DWORD major = 0, minor = 0, build = 0;
  };
  static NtVersionNumbers GetNtVersionNumbers();

 private:
  SystemInfoRecord m_info;
  uint8_t m_collected = 0;
};
