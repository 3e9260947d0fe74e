#pragma once
// The server exchanges of an update pass, behind one interface so the pass can be
// driven by fakes in tests. The default set calls the real senders: the policy fetch
// and the fileset update here, the report senders (CSysInfoUpdate::Update,
// CLogUpdate::Update, CDbInfoUpdate::Update, CUninstallInfoUpdate::Update,
// TovUtil::UpdateUserKey) through ReportSenders.h.
#include <atomic>
#include <memory>

#include "common/ServerConnectionTable.h"
#include "platform/text/Text.h"

class CPolicyUpdate;
class CFilesetUpdate;

class IUpdateExchanges {
 public:
  virtual ~IUpdateExchanges() = default;
  // A flag another thread sets to end the exchange under way (the service stops); it
  // must outlive the exchanges. Fakes may ignore it.
  virtual void SetAbortFlag(const std::atomic<bool>* flag) { (void)flag; }
  // Whether any network connection is up.
  virtual bool IsNetworkAlive() = 0;
  // Keeps or computes the machine identifier; fills info with its parts.
  virtual void UpdateUserKey(UserKeyInfo& info) = 0;
  // System information; false with the exchange's error code in error.
  virtual bool SendSysInfo(const SysInfoRequestSettings& settings, int& error) = 0;
  // One policy fetch into policy (m_nError, m_nReceivedSize, m_record, m_settings).
  virtual bool FetchPolicy(const ClientRequestSettings& settings, CPolicyUpdate& policy) = 0;
  // Writes a fetched policy into the settings; false when a value or record file
  // could not be written.
  virtual bool WritePolicy(CPolicyUpdate& policy) = 0;
  // Log upload: 0 uploaded, 1 nothing to send, 9999 failed (error set).
  virtual int UploadLogs(const LogUploadSettings& settings, int& error) = 0;
  virtual bool UpdateFileset(CFilesetUpdate& fileset, const EndpointSettings& endpoint) = 0;
  // The version report.
  virtual bool SendDbInfo(const ClientRequestSettings& settings) = 0;
  // The uninstall notice.
  virtual bool SendUninstallInfo(const ClientRequestSettings& settings) = 0;
};

// The real exchanges.
std::shared_ptr<IUpdateExchanges> MakeDefaultExchanges();
