#pragma once
// Hides the product from the PC's user, or brings it back, as the policy's
// ClientOperation and ConfigLimitUninstall ask: the common desktop shortcut, the
// Start-menu folder, the uninstall shortcut and the uninstall entry are moved into
// <module>\Temp (the entry as a .reg file) and back; the context-menu command is
// removed or registered again. Temp is open to users: the service records in its own
// key what it moved there, with each file's MD5, and puts back only what matches.
#include "platform/text/Text.h"

namespace ClientOperation {

// "QuarUninstallReg.reg" in <module>\Temp.
CString UninstallRegFile();
// SOFTWARE\...\Uninstall\<product GUID> under HKEY_LOCAL_MACHINE.
CString UninstallKey();
// The record of what was hidden, under the product's key of HKEY_LOCAL_MACHINE.
CString HiddenRecordKey();

// Runs at the end of a full update pass. Each step that fails is skipped; nothing
// is deleted from its place before its copy is complete.
void Apply();

}  // namespace ClientOperation
