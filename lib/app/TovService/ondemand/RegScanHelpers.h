#pragma once
// Registry helpers of the quick scan: walk keys and values, name roots for log
// lines, find the file a value points to, and get back into a key whose access list
// malware changed to lock the service out. Failures are reported by the result only.
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/text/Text.h"

// "HCR", "HCU", "HLM", "HU", "HCC"; "" for any other root.
CString GetRegRootName(HKEY root);
// Appends keyPath + "\" + each subkey name (the separator is not doubled); false
// when the key cannot be opened.
bool ListSubKeyPaths(HKEY root, WStr keyPath, std::vector<CString>& out);
// Appends each value name ("" for the default value); false when the key cannot be opened.
bool ListValueNames(HKEY root, WStr keyPath, std::vector<CString>& out);
// The type of a value under HKEY_LOCAL_MACHINE; -1 when it cannot be read.
int GetRegValueType(WStr keyPath, WStr valueName);
// The existing file a string value under HKEY_LOCAL_MACHINE names (the program part
// of a command line, with native and system-root prefixes resolved against the
// drivers, system-drive, Windows and system folders).
bool GetRegisteredFilePath(WStr keyPath, WStr valueName, CString& path);
// Opens the key under HKEY_LOCAL_MACHINE for reading, repairing its access list
// once when the first try fails; the last error code (0 with the key open).
LONG OpenKeyWithRepair(WStr keyPath, HKEY& key);
bool RepairMachineKeyAcl(WStr keyPath);
// Drops every deny entry of the object's list and grants Administrators and SYSTEM
// full access and Users read access, inherited below, as a protected list. The
// entries name the well-known SIDs so that localised account names cannot break it.
bool RepairKeyAcl(WStr objectName);
