// Folders and product paths of SysUtil.
#include "common/Path.h"
#include "common/PathString.h"
#include "common/SysUtil.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "common/LogFile.h"
#include "common/StringUtil.h"
#include "common/SysUtilFile.h"
#include "platform/shell/Shell.h"
#include "platform/fs/FileSystem.h"
#include "platform/module/Module.h"
#include "platform/process/Session.h"
#include "platform/system/SystemFacts.h"
#include "platform/text/Format.h"

namespace SysUtil {
namespace {

// The backslash is added without a look at the end of s, so s must come without one. An empty s
// would turn into "\"; GetFolderPath and GetConsoleUserFolderPath return before this call when
// they have no path.
CString WithBackslash(CString s, bool backslash) {
  if (backslash) s.push_back(u'\\');
  return s;
}

// <module>\<name>, with a trailing backslash when asked.
CString UnderModule(WStr name, bool backslash) { return WithBackslash(GetModuleDir(true) + CString(name), backslash); }

// AMD64 and IA64 count as 64-bit; any other architecture takes the other branch in
// GetDriverInstallDir and GetProgramFilesDir. Is64BitOS makes the same test and has to change
// along with this one.
bool Is64BitWindows() {
  const WORD arch = sysfacts::NativeArchitecture();
  return arch == sysfacts::PROCESSOR_ARCHITECTURE_AMD64 || arch == sysfacts::PROCESSOR_ARCHITECTURE_IA64;
}

// BdDirNo as a slot number; a value that names no slot is repaired to 0.
DWORD ReadSigSlot() {
  // The instance is created before the static accessors are used. A stored 7 is overwritten with
  // 0, so merely asking for a signature folder can write the setting.
  CRegSettings::CreateInstance();
  const DWORD slot = CRegSettings::GetBdDirNo();
  if (slot == 0 || slot == 1) return slot;
  CRegSettings::SetBdDirNo(0);
  return 0;
}

CString SigSlotDir(DWORD slot, bool backslash) {
  return WithBackslash(Format(u"%s%s%d", GetBdDir(true), u"Sig", slot), backslash);
}

}  // namespace

// ---- Windows folders ----

CString GetSystemDrive() { return GetWindowsDir(false).substr(0, 1); }
CString GetSystem32Dir(bool backslash) { return WithBackslash(sysfacts::SystemDirectory(), backslash); }
CString GetWindowsDir(bool backslash) { return WithBackslash(sysfacts::WindowsDirectory(), backslash); }
CString GetSystemFolderPath(bool backslash) { return GetFolderPath(CSIDL_SYSTEM, backslash); }
CString GetTempDir() { return shell::GetTempPath(); }
CString GetDriversDir(bool backslash) { return WithBackslash(GetSystem32Dir(false) + u"\\drivers", backslash); }

CString GetDriverInstallDir() {
  if (Is64BitWindows()) return GetWindowsDir(false) + u"\\" + u"SysWOW64\\drivers" + u"\\";
  return GetDriversDir(true);
}

CString GetHostsFilePath() { return GetSystem32Dir(false) + u"\\" + u"drivers\\etc\\hosts"; }

CString GetConsoleUserFolderPath(int csidl, bool backslash) {
  const DWORD session = sess::ActiveConsoleSessionId();
  // This value means that no session is attached to the console at the moment.
  if (session == 0xFFFFFFFF) return CString();
  // Without the console user's token there is no console user's folder to give; the
  // service account's own folder would send callers to the wrong profile.
  sess::UserToken token;
  // A token without a user name is refused in the same way as a missing token.
  if (!sess::QueryUserToken(session, token) || token.user.empty()) return CString();
  CString path;
  if (shell::GetFolderPath(csidl, token.user, path) != win::S_OK || path.empty()) return CString();
  return WithBackslash(std::move(path), backslash);
}

CString GetProgramFilesDir(bool backslash, bool native) {
  CString dir;
  if (native && Is64BitWindows()) {
    // The sources are tried in order: the registry, ProgramW6432, ProgramFiles, and last the shell
    // folder below. KEY_WOW64_64KEY selects the 64-bit view of the registry, so a 32-bit process
    // reads the 64-bit folder too. The cut to 512 characters applies to the registry and
    // environment values, not to the shell folder.
    CRegistry key;
    if (key.Open(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion",
                 win::KEY_READ | win::KEY_WOW64_64KEY))
      dir = key.QueryString(u"ProgramFilesDir", u"");
    if (dir.empty() && !shell::GetEnvironmentVariable(u"ProgramW6432", dir)) shell::GetEnvironmentVariable(u"ProgramFiles", dir);
    if (dir.size() > 512) dir.resize(512);
  }
  if (dir.empty()) dir = GetFolderPath(CSIDL_PROGRAM_FILES, false);
  return WithBackslash(std::move(dir), backslash);
}

void GetEdgeDirs(std::vector<CString>& dirs) {
  const CString apps = GetWindowsDir(true) + u"SystemApps";
  for (const wfs::FindData& e : wfs::List(apps)) {
    if (e.name.empty() || e.name[0] == u'.' || !(e.attributes & win::FILE_ATTRIBUTE_DIRECTORY)) continue;
    const CString dir = apps + u"\\" + e.name;
    if (text::Lower(dir).find(u"edge") == CString::npos) continue;
    // A matching folder name is not enough: the program file must be in the folder. Several
    // folders can qualify, and each is appended to what dirs already holds.
    const CString exe = dir + u"\\MicrosoftEdge.exe";
    if (wfs::Exists(exe) && !wfs::IsDirectory(exe)) dirs.push_back(dir + u"\\");
  }
}

CString GetMicrosoftOfficeDir() {
  // A key that opens but whose default value cannot be read ends the search; a key
  // that does not open leaves its value empty.
  const CString unreadable(1, u'\uFFFF');
  // Shared by the lookups below through the capture: once one sets it, the later ones return ""
  // without opening their key.
  bool stop = false;
  auto defaultValue = [&](const CString& subKey) {
    CRegistry key;
    if (stop || !key.Open(win::HKEY_CLASSES_ROOT, subKey, win::KEY_READ)) return CString();
    CString v = key.QueryString(u"", unreadable);
    if (v == unreadable) {
      stop = true;
      return CString();
    }
    return v.substr(0, 512);
  };
  // The value is dropped, but the call still matters: a CurVer key that opens and cannot be read
  // sets stop and makes the whole function return "".
  defaultValue(u"Excel.Application\\CurVer");
  const CString clsid = defaultValue(u"Excel.Application\\CLSID");
  const CString command = defaultValue(u"CLSID\\" + clsid + u"\\LocalServer32");
  if (stop) return CString();
  CString shortPath = command;
  std::vector<CString> pieces;
  // The registered command may carry switches. From "C:\OFF~1\EXCEL.EXE /automation" the part
  // before the first slash is kept, and its trailing blank is trimmed off.
  if (command.find(u'/') != CString::npos && SplitString(command, u"/", pieces) && !pieces.empty())
    shortPath = text::Trim(pieces[0]);
  const CString longPath = shell::GetLongPathName(shortPath).substr(0, 512);
  if (longPath.empty()) {
    CLogFile::Print(u"SysUtil::GetMicrosoftOfficeDir() - Conversion error but short path can be acquired");
    return CString();
  }
  return GetParentDir(longPath) + u"\\";
}

// ---- Product folders ----

CString GetModuleDir(bool backslash) {
  const CString file = mod::GetModuleFileName();
  if (file.empty()) return CString();
  CPathString dir = CPath::GetFullPath(file).GetDirectory();
  if (dir.empty()) return CString();
  // CombineString keeps a root such as C:\ at one backslash.
  if (backslash) dir = dir.CombineString(u"\\");
  return std::move(static_cast<CString&>(dir));
}

CString GetLogDir() { return UnderModule(u"Log", true); }
CString GetQuarantineDir(bool backslash) { return UnderModule(u"Quarantine", backslash); }
CString GetBdDir(bool backslash) { return UnderModule(u"BD", backslash); }
CString GetActiveSigDir(bool backslash) { return SigSlotDir(ReadSigSlot(), backslash); }
// The slot is repaired before it is flipped, so a stored 5 gives Sig0 as the active folder and
// Sig1 as this one.
CString GetInactiveSigDir(bool backslash) { return SigSlotDir(ReadSigSlot() == 0 ? 1 : 0, backslash); }

void SwitchSigDir() {
  CRegSettings::CreateInstance();
  // Paths obtained before the switch keep naming the old slot, so callers have to ask again
  // afterwards. With 0 stored, GetActiveSigDir goes from Sig0 to Sig1.
  CRegSettings::SetBdDirNo(CRegSettings::GetBdDirNo() == 0 ? 1 : 0);
}

CString GetApLogDir(bool backslash) { return UnderModule(u"ApLog", backslash); }
CString GetTovDir(bool backslash) { return UnderModule(u"Tov", backslash); }
CString GetTovTmpDir() { return UnderModule(u"TovTmp", false); }
CString GetModuleTempDir(bool backslash) { return UnderModule(u"Temp", backslash); }

CString GetTovArcTmpDir() {
  // This folder lies outside the module folder. The backslash asked for here is what separates the
  // data folder from the name appended to it.
  const CString tovin = GetFolderPath(CSIDL_COMMON_APPDATA, true) + u"Tovin";
  return Format(u"%s\\%s", tovin, u"TovArcTmp");
}

CString GetTovUExcludePath() { return UnderModule(u"TovUExclude.dat", false); }
CString GetTovSExcludePath() { return UnderModule(u"TovSExclude.dat", false); }
CString GetTovRtExcludePath() { return UnderModule(u"TovRtExclude.dat", false); }
CString GetTovExcludePath() { return GetTovDir(true) + u"TovExclude.dat"; }
CString GetTovDigiSignExcludePath() { return UnderModule(u"TovDigiSignExclude.dat", false); }
CString GetTovConfigPath() { return UnderModule(u"TovConfig.dat", false); }

CString GetFolderPath(int csidl, bool backslash) {
  CString path;
  // S_OK alone is accepted. SHGetFolderPathW answers S_FALSE for a valid number whose folder does
  // not exist, and that gives "" as well.
  if (shell::GetFolderPath(csidl, u"", path) != win::S_OK || path.empty()) return CString();
  return WithBackslash(std::move(path), backslash);
}

}  // namespace SysUtil
