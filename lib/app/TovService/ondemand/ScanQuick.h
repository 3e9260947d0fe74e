#pragma once
// What the quick scan looks at besides folders: registry items for the engine, the
// shared service host's DLLs, and the rule that keeps the quick scan's folders and
// the user's targets from walking the same files twice.
#include <vector>

#include "ondemand/ScanParamFile.h"
#include "platform/registry/Registry.h"
#include "platform/security/Privilege.h"
#include "platform/text/Text.h"

// One item for CVtScanner::ScanRegistry: flag 1 with an empty value name is a whole
// service key, flag 0 one value of a key.
struct RegScanItem {
  HKEY root = nullptr;
  CString keyPath;
  CString valueName;
  BYTE flag = 0;
};

// The registry step's items: one per service key, then one per value of the autorun,
// shell-open, CLSID and TypeLib keys (in the order they are scanned).
void CollectQuickRegistryItems(std::vector<RegScanItem>& services, std::vector<RegScanItem>& values);

// Drops what another walk covers: a target that a quick folder's walk covers, then,
// only when the targets are walked themselves (detail bit), a quick folder that a
// remaining target's walk covers. A one-level walk covers its folder and the files
// directly in it, a recursive one everything below its folder; "C:" is the drive's root.
void RemoveQuickScanOverlaps(std::vector<ScanTarget>& targets, std::vector<CString>& oneLevel,
                             std::vector<CString>& recursive, bool targetsWalked);

// The DLL a "netsvcs" service names in its Parameters key, when that file is
// read-only or hidden (true: it deserves a closer look).
bool CheckServiceDll(const CString& serviceName, CString& path);
// Grants (deny = false) or denies delete rights on the file to the service's own
// user, SYSTEM, Authenticated Users and Administrators, merged into the file's list;
// takes ownership for Administrators when the list may not be changed otherwise.
bool SetFileDeleteAccess(const CString& path, bool deny);
// Enables or disables one privilege; true only when the token holds it.
bool SetTokenPrivilege(bool enable, WStr privilege, const win::Token& token);
