#include "protection/ExclusionListFile.h"

#include "common/LogFile.h"
#include "common/SysUtil.h"
#include "common/SysUtilFile.h"
#include "common/SystemInfo.h"
#include "platform/fs/FileSystem.h"
#include "platform/text/Format.h"

namespace {

// A folder and the rest of an entry, with exactly one backslash between them when
// the folder already ends with one ("C:\" and "\temp" give "C:\temp").
CString JoinFolder(const CString& folder, const CString& rest) {
  if (!folder.empty() && folder.back() == u'\\' && !rest.empty() && rest.front() == u'\\')
    return folder + rest.substr(1);
  return folder + rest;
}

}  // namespace

bool ExclusionListFile::Read(WStr path) {
  m_entries.clear();
  std::vector<uint8_t> bytes;
  // The lists are root's: one another account put in the program folder is no list.
  if (!SysUtil::ReadOwnFile(CString(path), bytes, kMaxFileBytes)) return false;
  CArchive ar(std::move(bytes));
  Serialize(ar);
  return true;
}

bool ExclusionListFile::Write(WStr path) {
  CArchive ar;
  const bool stored = Serialize(ar);
  const CString tmp = CString(path) + u"_";
  {
    // Made anew, never opened through what another account may have put at the name.
    wfs::DeleteFile(tmp);
    wfs::File f;
    if (!f.Open(tmp, wfs::Access::Write, wfs::Disposition::CreateNew, 0)) return false;
    const bool written = stored && f.Write(ar.Buffer().data(), ar.Buffer().size()) && f.Sync();
    f.Close();
    if (written && wfs::MoveFile(tmp, path, true)) {
      wfs::SyncFolderOf(path);
      m_entries.clear();
      return true;
    }
  }
  // The list stays, so the caller can try again with nothing lost.
  if (wfs::Exists(tmp) && !wfs::IsDirectory(tmp)) wfs::DeleteFile(tmp);
  return false;
}

void ExclusionListFile::AddEntry(const ExclusionEntry& entry) {
  for (const ExclusionEntry& e : m_entries)
    if (e.type == entry.type && e.value == entry.value) return;
  m_entries.push_back(entry);
}

int ExclusionListFile::MergeEntries(const std::vector<ExclusionEntry>& entries) {
  for (const ExclusionEntry& e : entries) AddEntry(e);
  return static_cast<int>(entries.size());
}

bool ExclusionListFile::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    // Entries made by expansion are not stored: the unexpanded entry kept beside
    // them stands for them, so a stored record comes back as one record.
    LONG count = 0;
    for (const ExclusionEntry& e : m_entries)
      if (e.value == e.storedText) ++count;
    ar.WriteString(m_version);
    ar.WriteLong(count);
    for (const ExclusionEntry& e : m_entries) {
      if (e.value != e.storedText) continue;
      ar.WriteLong(e.type);
      ar.WriteComplementedString(e.storedText);
    }
    return true;
  }
  CString version;
  LONG count = 0;
  if (!ar.ReadString(version) || !ar.ReadLong(count)) return false;
  m_version = version;
  if (count < 0) return false;
  // Built once, on the first folder entry: lists without one never need it.
  VariableTable table;
  bool tableBuilt = false;
  // The count is outside input: records are read one by one until it or the data ends.
  for (LONG i = 0; i < count; ++i) {
    ExclusionEntry e;
    CString textRead;
    if (!ar.ReadLong(e.type) || !ar.ReadComplementedString(textRead)) return false;
    e.SetValue(textRead);
    if (e.type == EXCLUDE_FOLDER) {
      if (!tableBuilt) table = BuildVariableTable();
      tableBuilt = true;
      ExpandVariablePath(textRead, e, table, m_entries);
    }
    else
      m_entries.push_back(std::move(e));
  }
  return true;
}

void ExclusionListFile::ExpandVariablePath(const CString& text, const ExclusionEntry& entry, const VariableTable& table,
                                           std::vector<ExclusionEntry>& out) {
  const CString lowered = text::Lower(text);
  for (const auto& [key, folder] : table) {
    if (lowered.compare(0, key.size(), key) != 0) continue;
    ExclusionEntry expanded;
    expanded.type = entry.type;
    expanded.value = JoinFolder(folder, lowered.substr(key.size()));
    expanded.storedText = lowered;
    CLogFile::Print(u"Exclude Variable Path : (key=%s) %s \n", key, expanded.value);
    out.push_back(std::move(expanded));
  }
  ExclusionEntry self;
  self.type = entry.type;
  self.SetValue(lowered);
  out.push_back(std::move(self));
}

CString ExclusionListFile::GetConsoleUserFolder(int csidl) { return SysUtil::GetConsoleUserFolderPath(csidl, false); }

ExclusionListFile::VariableTable ExclusionListFile::BuildVariableTable() {
  VariableTable table;
  const CString windows = SysUtil::GetWindowsDir(false);
  const CString drive = windows.empty() ? CString() : windows.substr(0, 1);

  struct Variable {
    const char16_t* key;
    int csidl;
    const char16_t* xpSub;     // below a profile folder, until XP
    const char16_t* usersSub;  // below a profile folder, from Vista on
  };
  const Variable variables[] = {
      {u"<profile>", SysUtil::CSIDL_PROFILE, u"%s", u"%s"},
      {u"<appdata>", SysUtil::CSIDL_APPDATA, u"%s\\Application Data", u"%s\\AppData\\Roaming"},
      {u"<local_appdata>", SysUtil::CSIDL_LOCAL_APPDATA, u"%s\\Local Settings\\Application Data",
       u"%s\\AppData\\Local"},
  };
  CString mine[3];
  bool needProfiles = false;
  for (int i = 0; i < 3; ++i) {
    mine[i] = GetConsoleUserFolder(variables[i].csidl);
    needProfiles = needProfiles || mine[i].empty();
  }

  // Every profile folder, for the variables the console user does not give.
  std::vector<CString> profiles;
  bool xpLayout = false;
  if (needProfiles && !drive.empty()) {
    const int code = CSystemInfo().GetInfo().osCode;
    xpLayout = code == 9 || code == 10;
    const bool usersLayout = code >= 11 && code <= 16;
    if (xpLayout || usersLayout) {
      // The profiles lie in "Documents and Settings" until XP, then in "Users".
      const CString root = xpLayout ? Format(u"%s:\\Documents and Settings", drive) : Format(u"%s:\\Users", drive);
      std::vector<CString> dirs;
      SysUtil::ListSubDirs(root, dirs, false);
      for (const CString& d : dirs) {
        const size_t slash = d.find_last_of(u'\\');
        const CString name = slash == CString::npos ? d : d.substr(slash + 1);
        if (!name.empty() && name[0] != u'.') profiles.push_back(d);
      }
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (!mine[i].empty()) {
      table.emplace_back(variables[i].key, mine[i]);
      continue;
    }
    for (const CString& p : profiles)
      table.emplace_back(variables[i].key, Format(xpLayout ? variables[i].xpSub : variables[i].usersSub, p));
  }
  if (!drive.empty()) table.emplace_back(u"<os_drive>", drive + u":\\");
  return table;
}
