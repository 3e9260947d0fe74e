#pragma once
// CRegistry: the one wrapper through which the services touch the registry. An
// object holds one open key (to walk its subkeys or values); the statics open,
// read or write, and close a key in one call. Reads return the caller's default and
// writes return false on any failure; nothing throws or logs.
#include "platform/registry/Registry.h"
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

class CRegistry {
 public:
  CRegistry() = default;
  virtual ~CRegistry();
  CRegistry(const CRegistry&) = delete;
  CRegistry& operator=(const CRegistry&) = delete;

  // Opens root\subkey into the held key. A 32-bit process on 64-bit Windows reaches
  // the 64-bit view unless ownView asks for its own.
  bool Open(HKEY root, WStr subKey, REGSAM access, bool ownView = false);
  // Closes the held key; the close call's result, 0 when nothing was open.
  LONG Close();
  HKEY GetKey() const { return m_hKey; }

  // The string value of the held key (its type is not checked), cut at its first
  // zero unit; the default when it cannot be read.
  CString QueryString(WStr valueName, WStr defaultValue);
  // Name of the subkey or value at the index; false at the end of the list, on an
  // error, and for a name of 260 units or more.
  bool EnumSubKey(DWORD index, CString& name);
  bool EnumValue(DWORD index, CString& name);

  static CString GetStringValue(HKEY root, WStr subKey, WStr valueName, WStr defaultValue);
  // The first four bytes of the value as a number, whatever its type; the default
  // when the value is missing or longer than four bytes.
  static DWORD GetDwordValue(HKEY root, WStr subKey, WStr valueName, DWORD defaultValue);
  // Creates the key when missing; REG_SZ with its terminating zero.
  static bool SetStringValue(HKEY root, WStr subKey, WStr valueName, WStr value);
  static bool SetDwordValue(WStr subKeyOfMachine, WStr valueName, DWORD value);
  static bool SetDwordValue(HKEY root, WStr subKey, WStr valueName, DWORD value);
  // Creates the key when missing and writes the bytes with the given type.
  static bool SetValue(HKEY root, WStr subKey, WStr valueName, DWORD type, const BYTE* data, DWORD size);
  static bool DeleteValue(WStr subKeyOfMachine, WStr valueName);
  static bool KeyExists(HKEY root, WStr subKey);
  static bool ValueExists(WStr subKeyOfMachine, WStr valueName);
  // Deletes the key with all its subkeys; false when it is missing or any part
  // could not be deleted. ownView selects the process's own view on 64-bit Windows.
  static bool DeleteKeyTree(HKEY root, WStr subKey, bool ownView);

 private:
  HKEY m_hKey = nullptr;
};
