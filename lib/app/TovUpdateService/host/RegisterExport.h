#pragma once
// CRegisterExport: saves one registry key with its subkeys and values as a .reg
// text file (narrow text, CR LF lines) and writes such a file back. Hiding the
// product's uninstall entry parks it in <module>\Temp this way.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

struct RegEntry {
  CString strName;            // empty for the default value
  DWORD nType = 0;            // REG_SZ, REG_DWORD, or the type of a hex form
  CString strValue;
  DWORD dwValue = 0;
  std::vector<BYTE> bytes;
  bool bHex = false;          // the data came as "hex:" / "hex(n):" bytes
};

struct RegSection {
  HKEY hRoot = nullptr;
  CString strKeyPath;         // without the root name
  std::vector<RegEntry> entries;
};

struct RegFileData {
  HKEY hRoot = nullptr;
  CString strKeyPath;
  std::vector<RegSection> sections;
};

class CRegisterExport {
 public:
  // Writes rootName\keyPath to filePath (replaced). A missing key gives a file with
  // only the header and true. False for an unknown root name, a file that cannot be
  // written, and when a key or value below could not be read: a caller deleting the
  // key afterwards must know the file is complete.
  static bool ExportRegistry(WStr rootName, WStr keyPath, WStr filePath);
  // The file's text; false as above but for the file.
  static bool ExportRegistryText(WStr rootName, WStr keyPath, std::string& out);
  // Writes the file's sections into the registry. Every section must lie at or below
  // allowedRoot\allowedKeyPath, else nothing is written: the file sits in a folder
  // others can write to. False for an unreadable file, one without usable sections,
  // one naming another key, and when a write fails: what the import wrote is then
  // taken back. Quoted texts are read in both forms: with inner quotes escaped (as
  // ExportRegistry writes) and with them bare.
  static bool ImportRegistry(WStr filePath, HKEY allowedRoot, WStr allowedKeyPath);
  // The same from the file's bytes already read.
  static bool ImportRegistryText(const std::vector<uint8_t>& raw, HKEY allowedRoot, WStr allowedKeyPath);

  // The data text of one value ("dword:...", "hex(n):...", quoted text).
  static std::string FormatValue(DWORD type, const BYTE* data, DWORD size);
  // Quoted with every backslash and double quote escaped.
  static std::string QuoteText(WStr s);
  static bool ParseSections(const std::vector<std::string>& lines, RegFileData& out);
  static bool AnalysisEntryVal(const std::string& line, RegEntry& out);
  static bool AnalysisVal(const std::string& data, RegEntry& out);
  static HKEY RootFromName(WStr name);

 private:
  static bool ExportKeyValues(HKEY root, WStr keyPath, WStr pathText, std::string& out);
  static bool ExportSubKeys(HKEY root, WStr keyPath, WStr pathText, std::string& out);
  static bool HasSubKeys(HKEY key);
  static bool WriteSections(const RegFileData& data);
};
