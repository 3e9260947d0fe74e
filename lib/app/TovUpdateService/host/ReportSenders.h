#pragma once
// Where the update pass meets the report senders. Each function calls its sender
// class; until a sender exists in this build, its function is a stand-in that
// reports failure (marked "not built yet" in ReportSenders.cpp), so a pass goes
// on exactly as it would after a failed exchange.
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
