#pragma once
// The typed exclusion lists ("TovUExclude.dat", "TovSExclude.dat", ...): archive
// files of typed entries. Folder entries may begin with a path variable
// (<profile>, <appdata>, <local_appdata>, <os_drive>) that is expanded on loading
// for the console user, or else for every profile folder.
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/archive/Archive.h"
#include "platform/text/Text.h"

enum ExclusionType : int32_t {
  EXCLUDE_FILE = 0,
  EXCLUDE_FOLDER = 1,
  EXCLUDE_EXTENSION = 2,  // without the dot
  EXCLUDE_MALWARE = 3,
  EXCLUDE_RESERVED4 = 4,
  EXCLUDE_RESERVED5 = 5,
};

struct ExclusionEntry {
  int32_t type = 0;
  CString value;       // matched against (expanded for folder entries)
  CString storedText;  // as stored in the file

  void SetValue(const CString& text) {
    value = text;
    storedText = text;
  }
};

class ExclusionListFile {
 public:
  using VariableTable = std::vector<std::pair<CString, CString>>;  // (key, folder)

  ExclusionListFile() = default;

  // Far more than the entries a policy or a user gives; a larger file is not read.
  static constexpr uint64_t kMaxFileBytes = 4u << 20;

  // Empties the list and loads the file. False only when it cannot be opened;
  // loading that stops at damaged data keeps the entries read so far.
  bool Read(WStr path);
  // Stores into "<path>_" and moves it over the file; then empties the list. False
  // (list kept) when the temporary file cannot be written or moved over the file.
  bool Write(WStr path);
  // Appends unless an entry of the same type and exactly the same value is present.
  void AddEntry(const ExclusionEntry& entry);
  // AddEntry for each entry; returns the number given.
  int MergeEntries(const std::vector<ExclusionEntry>& entries);
  // Both directions; false when loading stopped at damaged data.
  bool Serialize(CArchive& ar);

  std::vector<ExclusionEntry>& Entries() { return m_entries; }
  const std::vector<ExclusionEntry>& Entries() const { return m_entries; }
  const CString& GetVersion() const { return m_version; }

  // One entry per table key the lower-cased text begins with (value: the key's
  // folder and the rest of the text), then the entry itself, lower-cased.
  static void ExpandVariablePath(const CString& text, const ExclusionEntry& entry, const VariableTable& table,
                                 std::vector<ExclusionEntry>& out);
  static VariableTable BuildVariableTable();
  // The console user's folder of that CSIDL; empty when nobody is at the console.
  static CString GetConsoleUserFolder(int csidl);

 private:
  std::vector<ExclusionEntry> m_entries;
  CString m_version = u"6.000";
};
