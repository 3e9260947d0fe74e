#pragma once
// Where the update pass meets the report senders: one call per sender class, so
// the pass and its tests depend on these five functions only.
#include "common/ServerConnectionTable.h"

namespace ReportSenders {

// CSysInfoUpdate::Update; false with its m_nError.
bool SendSysInfo(const SysInfoRequestSettings& settings, int& error);
// CLogUpdate::Update: 0, 1 or 9999 with its m_nError.
int UploadLogs(const LogUploadSettings& settings, int& error);
// CDbInfoUpdate::Update.
bool SendDbInfo(const ClientRequestSettings& settings);
// CUninstallInfoUpdate::Update.
bool SendUninstallInfo(const ClientRequestSettings& settings);
// TovUtil::UpdateUserKey.
void UpdateUserKey(UserKeyInfo& info);

}  // namespace ReportSenders
