#pragma once
// Foundation helpers the host needs before their own Parts have landed, under the
// names those Parts give them. Each is swapped for the foundation's own as it lands.
#include "platform/text/Text.h"

namespace pending {

// SysUtil::StartService_: starts a service without arguments; logs each failing step.
bool StartService_(const CString& name);
// SysUtil::StopService: sends STOP and waits (bounded) while it is stopping.
bool StopService(const CString& name);
// TovUtil::StartTovVtFlt.
bool StartTovVtFlt();
// TovUtil::RunTovPatchSvcStart: the patcher with "/svc_start", hidden.
bool RunTovPatchSvcStart();
// TovUtil::LoadStringDll: "Texlan0.dll" or "Texlan1.dll" of the module folder.
bool LoadStringDll();
// TovUtil::IsPreviousVersionInstalled and UninstallPreviousVersion.
bool IsPreviousVersionInstalled();
void UninstallPreviousVersion();
// CFileInfo::GetProductVersion.
CString GetProductVersion(const CString& path);

}  // namespace pending
