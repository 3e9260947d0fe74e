#pragma once
// Where the update pass meets the report senders: one call per sender class, so
// the pass and its tests depend on these five functions only. abort: a flag
// another thread sets to end the exchange under way (null: none).
#include <atomic>

#include "common/ServerConnectionTable.h"

namespace ReportSenders {

// CSysInfoUpdate::Update; false with its m_nError.
bool SendSysInfo(const SysInfoRequestSettings& settings, int& error, const std::atomic<bool>* abort = nullptr);
// CLogUpdate::Update: 0, 1 or 9999 with its m_nError.
int UploadLogs(const LogUploadSettings& settings, int& error, const std::atomic<bool>* abort = nullptr);
// CDbInfoUpdate::Update.
bool SendDbInfo(const ClientRequestSettings& settings, const std::atomic<bool>* abort = nullptr);
// CUninstallInfoUpdate::Update.
bool SendUninstallInfo(const ClientRequestSettings& settings);
// TovUtil::UpdateUserKey.
void UpdateUserKey(UserKeyInfo& info);

}  // namespace ReportSenders
