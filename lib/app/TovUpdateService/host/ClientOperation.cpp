#include "host/ClientOperation.h"

#include <vector>

#include "common/LogFile.h"
#include "common/Md5.h"
#include "common/ProductGuid.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "common/SysUtil.h"
#include "common/SysUtilFile.h"
#include "common/TovUtil.h"
#include "host/RegisterExport.h"
#include "host/SysUtilUpdate.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/HostName.h"
#include "platform/fs/PinnedPath.h"
#include "platform/fs/Tree.h"
#include "platform/shell/Shell.h"

namespace ClientOperation {
namespace {

constexpr int kUninstallShortcutString = 100;
const char16_t kShortcut[] = u"Vantrel.lnk";
const char16_t kMenuFolder[] = u"Vantrel";
const char16_t kRegFileName[] = u"QuarUninstallReg.reg";
// A hidden file is read back whole before it is checked; none of ours comes near this.
constexpr uint64_t kMaxHiddenFileBytes = 64 * 1024 * 1024;

CString TempDir() { return SysUtil::GetModuleDir(true) + u"Temp\\"; }

// Temp is open to users: everything in it is reached through the held Temp folder,
// name by name, and no link below it is ever followed.
std::string Below(const CString& name) { return wfs::ToHostName(name); }

bool IsFile(WStr path) { return wfs::Exists(path) && !wfs::IsDirectory(path); }

// ---- The record of what was hidden ----
// Temp is open to users, so what lies there proves nothing: the service keeps, in its
// own key, every name it moved there (below Temp; a folder's name ends in a
// backslash) with the MD5 of the content, and puts back only what still matches.

void Record(const CString& name, const CString& md5) {
  CRegistry::SetStringValue(win::HKEY_LOCAL_MACHINE, HiddenRecordKey(), name, md5);
}

// The records on disk before a step that relies on them (the original goes).
bool RecordsDurable() {
  if (win::RegFlushKey(win::HKEY_LOCAL_MACHINE) == win::ERROR_SUCCESS) return true;
  CLogFile::Print(u"Error!! : Client operation record not flushed, original kept \n");
  return false;
}

bool Recorded(const CString& name, CString& md5) {
  if (!CRegistry::ValueExists(HiddenRecordKey(), name)) return false;
  md5 = CRegistry::GetStringValue(win::HKEY_LOCAL_MACHINE, HiddenRecordKey(), name, u"");
  return true;
}

void Forget(const CString& name) { CRegistry::DeleteValue(HiddenRecordKey(), name); }

// The recorded names beginning with prefix, in the order they were recorded (a folder
// before its content).
std::vector<CString> RecordedUnder(const CString& prefix) {
  std::vector<CString> names;
  CRegistry key;
  if (!key.Open(win::HKEY_LOCAL_MACHINE, HiddenRecordKey(), win::KEY_READ)) return names;
  CString name;
  for (DWORD i = 0; key.EnumValue(i, name); ++i)
    if (text::StartsWithNoCase(name, prefix)) names.push_back(name);
  return names;
}

bool Md5Of(const std::vector<uint8_t>& bytes, CString& md5) {
  static const uint8_t kNone = 0;
  return BufferMd5Hex(bytes.empty() ? &kNone : bytes.data(), bytes.size(), md5);
}

// A hidden file read back from Temp, only when it is what was hidden: reached through
// no link, of a sane size and with the recorded MD5. `held` keeps it for its removal.
bool ReadHidden(const wfs::PinnedPath& temp, const CString& name, const CString& md5, wfs::PinnedPath& held,
                std::vector<uint8_t>& bytes) {
  if (!held.OpenFileBelow(temp, Below(name)) || !wfs::ReadHeld(held, kMaxHiddenFileBytes, bytes)) return false;
  CString actual;
  return Md5Of(bytes, actual) && text::EqualsNoCase(actual, md5);
}

// A file to hide, read whole from its place.
bool ReadSource(const CString& path, std::vector<uint8_t>& bytes) {
  wfs::File in;
  if (!in.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_READ | wfs::SHARE_WRITE))
    return false;
  const int64_t size = in.Size();
  if (size < 0 || size > static_cast<int64_t>(kMaxHiddenFileBytes)) return false;
  bytes.resize(static_cast<size_t>(size));
  return size == 0 || in.ReadExact(bytes.data(), bytes.size());
}

// Puts bytes into Temp as a new file at name, never through what stands there.
bool WriteIntoTemp(const wfs::PinnedPath& temp, const CString& name, const std::vector<uint8_t>& bytes) {
  wfs::PinnedPath to;
  return to.OpenParentBelow(temp, Below(name), true) && wfs::WriteNewInto(to, bytes.data(), bytes.size(), 0644);
}

void Refuse(const CString& name) {
  CLogFile::Print(u"Error!! : %s in Temp is not what was hidden, not restored \n", name);
  Forget(name);
}

// ---- Hiding ----

// Copies a file into Temp, records it and removes it from its place once the copy
// is whole.
void HideFile(const wfs::PinnedPath& temp, const CString& from, const CString& name) {
  if (!IsFile(from)) return;
  std::vector<uint8_t> bytes;
  CString md5;
  if (!ReadSource(from, bytes) || !Md5Of(bytes, md5) || !WriteIntoTemp(temp, name, bytes)) return;
  Record(name, md5);
  if (RecordsDurable()) wfs::DeleteFile(from);
}

void HideFolder(const wfs::PinnedPath& temp, const CString& from, const CString& name) {
  if (!wfs::IsDirectory(from)) return;
  wfs::PinnedPath top;
  if (!top.OpenFolderBelow(temp, Below(name), true)) return;
  // Each file recorded with the MD5 of the very bytes put into Temp.
  std::vector<std::pair<CString, CString>> items{{name + u"\\", u""}};
  bool whole = true;
  wfs::WalkTree(from, true, [&](const std::u16string& path, const wfs::FindData& e) {
    if ((e.attributes & win::FILE_ATTRIBUTE_REPARSE_POINT) || SysUtil::IsWriteBesideLeftover(e.name))
      return wfs::WalkAction::SkipContent;
    const CString rel = name + path.substr(from.size());
    if (e.attributes & win::FILE_ATTRIBUTE_DIRECTORY) {
      wfs::PinnedPath folder;
      whole = folder.OpenFolderBelow(temp, Below(rel), true) && whole;
      items.emplace_back(rel + u"\\", u"");
      return wfs::WalkAction::Continue;
    }
    std::vector<uint8_t> bytes;
    CString md5;
    whole = ReadSource(path, bytes) && Md5Of(bytes, md5) && WriteIntoTemp(temp, rel, bytes) && whole;
    items.emplace_back(rel, md5);
    return wfs::WalkAction::Continue;
  });
  if (!whole) return;
  for (const auto& [item, md5] : items) Record(item, md5);
  if (RecordsDurable()) SysUtil::DeleteDirectoryTree(from, true, true);
}

void HideUninstallEntry(const wfs::PinnedPath& temp) {
  const CString key = UninstallKey();
  if (!CRegistry::KeyExists(win::HKEY_LOCAL_MACHINE, key)) return;
  // The entry is only deleted once its file holds all of it: otherwise it could
  // never come back.
  std::string text;
  if (!CRegisterExport::ExportRegistryText(u"HKEY_LOCAL_MACHINE", key, text) ||
      !WriteIntoTemp(temp, kRegFileName, std::vector<uint8_t>(text.begin(), text.end()))) {
    CLogFile::Print(u"Error!! : RegisterExport.ExportRegistry() NG \n");
    return;
  }
  CString md5;
  if (!Md5Of(std::vector<uint8_t>(text.begin(), text.end()), md5)) return;
  Record(kRegFileName, md5);
  CRegistry::DeleteKeyTree(win::HKEY_LOCAL_MACHINE, key, true);
}

// ---- Restoring ----

// Puts a recorded file back; it leaves Temp and the record once it stands in place.
// False when it could not be written (it stays for the next pass).
bool RestoreFile(const wfs::PinnedPath& temp, const CString& name, const CString& target) {
  CString md5;
  if (!Recorded(name, md5)) return true;
  wfs::PinnedPath held;
  std::vector<uint8_t> bytes;
  if (!ReadHidden(temp, name, md5, held, bytes)) {
    Refuse(name);
    return true;
  }
  // Whole on disk at its place before the hidden copy and its record go.
  if (!SysUtil::WriteFileAsNew(target, bytes) || !wfs::SyncFileAndFolder(target)) return false;
  held.RemoveNameIfSame();
  Forget(name);
  return true;
}

void RestoreFolder(const wfs::PinnedPath& temp, const CString& name, const CString& target) {
  const CString prefix = name + u"\\";
  const std::vector<CString> items = RecordedUnder(prefix);
  if (items.empty()) return;
  bool whole = true;
  for (const CString& item : items) {
    const CString to = target + item.substr(name.size());
    if (item.back() != u'\\') {
      whole = RestoreFile(temp, item, to) && whole;
    } else if (SysUtil::MakeRealFolder(to.substr(0, to.size() - 1))) {
      Forget(item);
    } else {
      whole = false;
    }
  }
  wfs::PinnedPath at;
  if (whole && at.OpenParentBelow(temp, Below(name), false)) wfs::RemoveTreeAt(at);
}

void RestoreUninstallEntry(const wfs::PinnedPath& temp) {
  const CString key = UninstallKey();
  if (CRegistry::KeyExists(win::HKEY_LOCAL_MACHINE, key)) return;
  CString md5;
  if (!Recorded(kRegFileName, md5)) return;
  wfs::PinnedPath held;
  std::vector<uint8_t> bytes;
  if (!ReadHidden(temp, kRegFileName, md5, held, bytes)) {
    Refuse(kRegFileName);
    return;
  }
  // A failed import took itself back: the file and its record stay for the next pass.
  if (!CRegisterExport::ImportRegistryText(bytes, win::HKEY_LOCAL_MACHINE, key)) return;
  held.RemoveNameIfSame();
  Forget(kRegFileName);
}

}  // namespace

CString UninstallRegFile() { return TempDir() + kRegFileName; }

CString UninstallKey() {
  return CString(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + kProductGuid;
}

CString HiddenRecordKey() { return CString(CRegSettings::kKeyPath) + u"\\HiddenItems"; }

void Apply() {
  // Without Temp held nothing is hidden or restored: each step below then fails.
  wfs::PinnedPath temp;
  temp.OpenFolder(TempDir(), true);
  const CString desktop = SysUtil::GetFolderPath(shell::csidl::CSIDL_COMMON_DESKTOPDIRECTORY, true);
  const CString programs = SysUtil::GetFolderPath(shell::csidl::CSIDL_COMMON_PROGRAMS, true);
  const CString menuFolder = programs + kMenuFolder;
  const CString uninstallLink = TovUtil::LoadStringFormat(kUninstallShortcutString);

  if (CRegSettings::GetClientOperation() == 1) {
    if (!desktop.empty()) HideFile(temp, desktop + kShortcut, kShortcut);
    if (!programs.empty()) HideFolder(temp, menuFolder, kMenuFolder);
    HideUninstallEntry(temp);
    TovUtil::RegisterTovCtxMenu(false);
    return;
  }

  if (!desktop.empty()) RestoreFile(temp, kShortcut, desktop + kShortcut);
  if (!programs.empty()) RestoreFolder(temp, kMenuFolder, menuFolder);
  RestoreUninstallEntry(temp);
  TovUtil::RegisterTovCtxMenu(CRegSettings::GetConfigScanRMouse());

  const DWORD limitUninstall = CRegSettings::GetDword(u"ConfigLimitUninstall", 0);
  const bool haveLink = !uninstallLink.empty() && !programs.empty();
  if (limitUninstall == 0 || limitUninstall == 1) {
    if (haveLink) RestoreFile(temp, uninstallLink, menuFolder + u"\\" + uninstallLink);
    RestoreUninstallEntry(temp);
  } else if (limitUninstall == 2) {
    if (haveLink) HideFile(temp, menuFolder + u"\\" + uninstallLink, uninstallLink);
    HideUninstallEntry(temp);
  }
}

}  // namespace ClientOperation
