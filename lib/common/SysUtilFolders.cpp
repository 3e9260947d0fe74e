// Folders and product paths of SysUtil.
#include "common/Path.h"
#include "common/PathString.h"
#include "common/SysUtil.h"
#include "platform/module/Module.h"
#include "platform/text/Format.h"

namespace SysUtil {
namespace {

CString WithBackslash(CString s, bool backslash) {
  if (backslash) s.push_back(u'\\');
  return s;
}

// <module>\<name>, with a trailing backslash when asked.
CString UnderModule(WStr name, bool backslash) { return WithBackslash(GetModuleDir(true) + CString(name), backslash); }

}  // namespace

CString GetModuleDir(bool backslash) {
  const CString file = mod::GetModuleFileName();
  if (file.empty()) return CString();
  CPathString dir = CPath(file).GetPathString().GetDirectory();
  if (dir.empty()) return CString();
  // CombineString keeps a root such as C:\ at one backslash.
  if (backslash) dir = dir.CombineString(u"\\");
  return std::move(static_cast<CString&>(dir));
}

CString GetLogDir() { return UnderModule(u"Log", true); }
CString GetQuarantineDir(bool backslash) { return UnderModule(u"Quarantine", backslash); }
CString GetBdDir(bool backslash) { return UnderModule(u"BD", backslash); }
CString GetApLogDir(bool backslash) { return UnderModule(u"ApLog", backslash); }
CString GetTovDir(bool backslash) { return UnderModule(u"Tov", backslash); }
CString GetTovTmpDir() { return UnderModule(u"TovTmp", false); }
CString GetModuleTempDir(bool backslash) { return UnderModule(u"Temp", backslash); }

CString GetTovArcTmpDir() {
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
  if (shell::GetFolderPath(csidl, u"", path) != shell::S_OK || path.empty()) return CString();
  return WithBackslash(std::move(path), backslash);
}

}  // namespace SysUtil
