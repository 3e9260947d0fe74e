#pragma once
// Where each server call of the update service goes, who the PC is and through
// which proxy: one plain record per call, filled together by
// ServerConnectionTable::Load. Senders copy their record, so a change to the copy
// (an authentication retry) never touches the table.
#include <atomic>
#include <cstdint>

#include "common/ProxySettings.h"
#include "platform/text/Text.h"

// Policy fetch, version report, uninstall notice.
struct ClientRequestSettings {
  CString strURL;
  uint16_t usPort = 0;
  CString strUserKey;
  ProxySettings proxy;
  CString strAccountID;
  unsigned char bWinInetOnly = 0;
};

// Log upload: the cache (LogBuf.dat) or one log file, set by the caller.
struct LogUploadSettings {
  CString strURL;
  uint16_t usPort = 0;
  CString strUserKey;
  unsigned char bUseLogCache = 0;
  ProxySettings proxy;
  CString strAccountID;
  CString strLogPath;
  unsigned char bWinInetOnly = 0;
};

// System information report.
struct SysInfoRequestSettings {
  CString strURL;
  uint16_t usPort = 0;
  CString strUserKey;
  unsigned char bInstallDateEmpty = 0;  // InstallDate is empty
  ProxySettings proxy;
  CString strAccountID;
  unsigned char bWinInetOnly = 0;
};

// User report upload and fileset downloads.
struct EndpointSettings {
  CString strURL;
  uint16_t usPort = 0;
  ProxySettings proxy;
  unsigned char bWinInetOnly = 0;
};

// The parts of the machine identifier; nKind -1 until it has been computed.
struct UserKeyInfo {
  CString strDiskId;
  CString strCpuId;
  CString strMacAddress;
  int nKind = -1;
};

struct ServerConnectionTable {
  ClientRequestSettings policyChk;
  LogUploadSettings userLog;
  SysInfoRequestSettings updateChk;
  ClientRequestSettings updateOK;
  EndpointSettings setReportInfo;
  EndpointSettings fileset;
  ClientRequestSettings uninstallOK;

  // Fills all seven records from the settings (never computing the machine
  // identifier). The proxy is decided once and copied into every record, except
  // for ProductType 1, which never uses one. abort (may be null): a stop ends the
  // proxy script's download and run.
  void Load(const std::atomic<bool>* abort = nullptr);
};
