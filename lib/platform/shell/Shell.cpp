/*
 * Answers Windows folder, environment, long-name and program-start calls on a POSIX host. Folder
 * lookups build strings from the Windows directory, the given user and the process's bitness, and
 * do not check that the folder exists. A long name is sought through the wfs layer in stages: one
 * lookup of the whole path, then a walk by component, then a match against generated 8.3 aliases.
 * That last stage uses the same generator that callers can reach directly, so both follow one
 * rule. No state is kept between calls.
 */
#include "platform/shell/Shell.h"

#include <sys/stat.h>

#include <cstring>
#include <map>

#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/system/SystemFacts.h"

extern char** environ;

namespace shell {
namespace {

using namespace csidl;

// The registry's reading of the same settings, so that folders and registry views agree.
bool Is64BitOs() { return machine::Setting("os.64bit", "1") != "0"; }
bool IsWow64() { return reg::ProcessIsWow64(); }

CString WindowsDir() { return sysfacts::WindowsDirectory(); }
CString SystemDrive() { return WindowsDir().substr(0, 2); }

CString ProgramFilesNative() { return SystemDrive() + u"\\Program Files"; }
// A 32-bit system has a single Program Files folder, so the x86 name falls back to the native one.
CString ProgramFilesX86() { return Is64BitOs() ? SystemDrive() + u"\\Program Files (x86)" : ProgramFilesNative(); }
CString ProgramFilesOwn() { return IsWow64() ? ProgramFilesX86() : ProgramFilesNative(); }

// An empty user selects the system account's profile; a name is put under Users as given, with no
// check that the account exists.
CString Profile(WStr user) {
  if (user.empty()) return WindowsDir() + u"\\system32\\config\\systemprofile";
  return SystemDrive() + u"\\Users\\" + CString(user);
}

bool IsAbsoluteWindowsPath(WStr p) { return !wfs::Normalize(p).empty(); }

// Characters a short name cannot hold; they become '_'.
bool IsShortInvalid(char16_t c) { return c < 0x20 || std::u16string_view(u"+,;=[]\"*/:<>?\\|").find(c) != WStr::npos; }

// Accepts one dot at most, a base of 1 to 8 units and an extension of up to 3. "archive.tar.gz"
// fails on its second dot. Lower case passes, so ShortNameOf still has to upper-case the name.
bool IsValidShortName(WStr name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  const size_t dot = name.find(u'.');
  if (dot != WStr::npos && name.find(u'.', dot + 1) != WStr::npos) return false;
  const WStr base = dot == WStr::npos ? name : name.substr(0, dot);
  const WStr ext = dot == WStr::npos ? WStr() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  for (char16_t c : name)
    if (c == u' ' || c > 0x7e || IsShortInvalid(c)) return false;
  return true;
}

// The stem (six units at most) and extension (three at most) a long name's alias is made of.
void AliasParts(WStr longName, CString& stem, CString& ext) {
  // The last dot splits the name unless it is the leading one: ".profile" has no extension and its
  // stem becomes "PROFILE".
  const size_t lastDot = longName.find_last_of(u'.');
  const WStr base = lastDot == WStr::npos || lastDot == 0 ? longName : longName.substr(0, lastDot);
  const WStr e = lastDot == WStr::npos || lastDot == 0 ? WStr() : longName.substr(lastDot + 1);
  auto clean = [](WStr s) {
    CString r;
    for (char16_t c : s) {
      if (c == u' ' || c == u'.') continue;
      // Spaces and dots vanish, while other unusable units keep their place as '_': "a+b c" cleans
      // to "A_BC".
      r.push_back(c > 0x7e || IsShortInvalid(c) ? u'_' : text::ToUpper(c));
    }
    return r;
  };
  // The stem is left uncut here: ShortNameOf trims it to fit its tail, and GetLongPathName groups
  // by its first six units.
  stem = clean(base);
  ext = clean(e).substr(0, 3);
}

}  // namespace

HRESULT GetFolderPath(int csidlValue, WStr user, CString& out) {
  out.clear();
  const CString profile = Profile(user);
  const CString roaming = profile + u"\\AppData\\Roaming";
  const CString local = profile + u"\\AppData\\Local";
  const CString common = SystemDrive() + u"\\ProgramData";
  const CString pub = SystemDrive() + u"\\Users\\Public";
  const CString startMenu = roaming + u"\\Microsoft\\Windows\\Start Menu";
  const CString commonStartMenu = common + u"\\Microsoft\\Windows\\Start Menu";
  // The mask drops the flag bits: 0x801a, the create flag plus 0x1a, selects the same folder as
  // CSIDL_APPDATA alone.
  switch (csidlValue & 0xff) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: out = profile + u"\\Desktop"; break;
    case CSIDL_PROGRAMS: out = startMenu + u"\\Programs"; break;
    case CSIDL_PERSONAL: out = profile + u"\\Documents"; break;
    case CSIDL_FAVORITES: out = profile + u"\\Favorites"; break;
    case CSIDL_STARTUP: out = startMenu + u"\\Programs\\Startup"; break;
    case CSIDL_RECENT: out = roaming + u"\\Microsoft\\Windows\\Recent"; break;
    case CSIDL_SENDTO: out = roaming + u"\\Microsoft\\Windows\\SendTo"; break;
    case CSIDL_STARTMENU: out = startMenu; break;
    case CSIDL_TEMPLATES: out = roaming + u"\\Microsoft\\Windows\\Templates"; break;
    case CSIDL_COMMON_STARTMENU: out = commonStartMenu; break;
    case CSIDL_COMMON_PROGRAMS: out = commonStartMenu + u"\\Programs"; break;
    case CSIDL_COMMON_STARTUP: out = commonStartMenu + u"\\Programs\\StartUp"; break;
    case CSIDL_COMMON_DESKTOPDIRECTORY: out = pub + u"\\Desktop"; break;
    case CSIDL_APPDATA: out = roaming; break;
    case CSIDL_LOCAL_APPDATA: out = local; break;
    case CSIDL_INTERNET_CACHE: out = local + u"\\Microsoft\\Windows\\INetCache"; break;
    case CSIDL_COOKIES: out = local + u"\\Microsoft\\Windows\\INetCookies"; break;
    case CSIDL_HISTORY: out = local + u"\\Microsoft\\Windows\\History"; break;
    case CSIDL_COMMON_APPDATA: out = common; break;
    case CSIDL_WINDOWS: out = WindowsDir(); break;
    // This one follows the process's bitness, whereas CSIDL_SYSTEMX86 below depends on the system
    // alone.
    case CSIDL_SYSTEM: out = WindowsDir() + (IsWow64() ? u"\\SysWOW64" : u"\\system32"); break;
    case CSIDL_PROGRAM_FILES: out = ProgramFilesOwn(); break;
    case CSIDL_MYPICTURES: out = profile + u"\\Pictures"; break;
    case CSIDL_PROFILE: out = profile; break;
    case CSIDL_SYSTEMX86: out = WindowsDir() + (Is64BitOs() ? u"\\SysWOW64" : u"\\system32"); break;
    case CSIDL_PROGRAM_FILESX86: out = ProgramFilesX86(); break;
    case CSIDL_PROGRAM_FILES_COMMON: out = ProgramFilesOwn() + u"\\Common Files"; break;
    case CSIDL_COMMON_TEMPLATES: out = common + u"\\Microsoft\\Windows\\Templates"; break;
    case CSIDL_COMMON_DOCUMENTS: out = pub + u"\\Documents"; break;
    default: return win::E_INVALIDARG;
  }
  return win::S_OK;
}

// Takes the first entry whose name matches without regard to case, although the host may hold both
// "Path" and "PATH". A variable set to nothing returns true with out empty, so only the return
// value tells set from unset.
bool GetEnvironmentVariable(WStr name, CString& out) {
  out.clear();
  const std::string n = text::ToUtf8(name);
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq || eq == *e) continue;
    const std::u16string key = text::FromUtf8(std::string_view(*e, static_cast<size_t>(eq - *e)));
    if (text::EqualsNoCase(key, name)) {
      out = text::FromUtf8(eq + 1);
      return true;
    }
  }
  win::SetLastError(ERROR_ENVVAR_NOT_FOUND);
  return false;
}

CString GetTempPath() {
  // The host's own variables (TMPDIR, a TMP of "/tmp") are no Windows folders.
  for (const char16_t* name : {u"TMP", u"TEMP", u"USERPROFILE"}) {
    CString v;
    if (GetEnvironmentVariable(name, v) && IsAbsoluteWindowsPath(v)) {
      if (v.back() != u'\\') v.push_back(u'\\');
      return v;
    }
  }
  return WindowsDir() + u"\\";
}

CString ShortNameOf(WStr longName, int index) {
  if (IsValidShortName(longName)) return text::Upper(longName);
  CString stem, ext;
  AliasParts(longName, stem, ext);
  const CString tail = u"~" + text::FromUtf8(std::to_string(index));
  // The tail takes its room from the stem: "Program Files" cleans to PROGRAMFILES, is cut to 6
  // units and gives PROGRA~1; index 10 leaves 5 units and gives PROGR~10.
  if (stem.size() + tail.size() > 8) stem.resize(8 - tail.size());
  CString r = stem + tail;
  if (!ext.empty()) r += u"." + ext;
  return r;
}

CString GetLongPathName(WStr path) {
  const CString norm = wfs::Normalize(path);
  if (norm.empty()) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return CString();
  }
  // Root: "C:\" or "\\server\share\".
  size_t start = 3;
  // In "\\server\share\dir" the separators are found at 8 and 14, so the walk starts at 15. A
  // share with nothing after it is all root and leaves nothing to walk.
  if (norm.size() >= 2 && norm[0] == u'\\' && norm[1] == u'\\') {
    const size_t server = norm.find(u'\\', 2);
    const size_t share = server == CString::npos ? CString::npos : norm.find(u'\\', server + 1);
    start = share == CString::npos ? norm.size() : share + 1;
  }
  CString result = norm.substr(0, std::min(start, norm.size()));
  if (!result.empty() && result.back() != u'\\') result.push_back(u'\\');
  // A missing root is reported as path not found, a missing component further down as file not
  // found.
  if (!wfs::IsDirectory(result)) {
    win::SetLastError(win::ERROR_PATH_NOT_FOUND);
    return CString();
  }
  size_t pos = start;
  // A path that exists as spelled, in whatever case, maps to its on-disk names in one
  // lookup; only aliases and missing components need the folders listed.
  const std::string host = pos < norm.size() ? wfs::ToHost(norm) : std::string();
  struct stat st {};
  if (!host.empty() && ::lstat(host.c_str(), &st) == 0 &&
      (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
    const CString onDisk = wfs::FromHost(host);
    // The name translated back from the host is taken only if it equals the request apart from
    // case. Equal length also lets both strings be cut at the same start; anything else goes to
    // the walk.
    if (onDisk.size() == norm.size() && text::EqualsNoCase(onDisk, norm)) {
      result = norm.substr(0, start) + onDisk.substr(start);
      pos = norm.size();
    }
  }
  while (pos < norm.size()) {
    size_t end = norm.find(u'\\', pos);
    if (end == CString::npos) end = norm.size();
    const WStr part = WStr(norm).substr(pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    // The name itself, looked up directly, usually is the entry: its on-disk name
    // then comes without listing the folder, which a walk would pay for each file.
    CString found;
    wfs::FindData direct;
    const CString entryPath = (result.back() == u'\\' ? result : result + u"\\") + CString(part);
    // A hit reported under another name, or one with the system attribute, is not taken here and
    // goes through the listing.
    if (wfs::Stat(entryPath, direct) && !(direct.attributes & win::FILE_ATTRIBUTE_SYSTEM) &&
        text::EqualsNoCase(direct.name, part))
      found = direct.name;
    const std::vector<wfs::FindData> entries = found.empty() ? wfs::List(result) : std::vector<wfs::FindData>();
    // Full names are tried before aliases, so a file really called PROGRA~1 wins over one that
    // would get that alias.
    for (const wfs::FindData& e : entries)
      if (text::EqualsNoCase(e.name, part)) {
        found = e.name;
        break;
      }
    if (found.empty() && part.find(u'~') != WStr::npos) {
      // Aliases are numbered in listing order among the names that share stem and extension.
      std::map<CString, int> seen;
      for (const wfs::FindData& e : entries) {
        // A name that is already valid 8.3 needs no alias and must not use up a number.
        if (IsValidShortName(e.name)) continue;
        CString stem, ext;
        AliasParts(e.name, stem, ext);
        // If "Program Files" is listed before "Program Files (x86)", both count under the key
        // "PROGRA." and get 1 and 2, so PROGRA~2 finds the second. The count must rise for a long
        // name even when it does not match.
        const int index = ++seen[stem.substr(0, 6) + u"." + ext];
        if (text::EqualsNoCase(ShortNameOf(e.name, index), part)) {
          found = e.name;
          break;
        }
      }
    }
    if (found.empty()) {
      win::SetLastError(win::ERROR_FILE_NOT_FOUND);
      return CString();
    }
    if (result.back() != u'\\') result.push_back(u'\\');
    result += found;
  }
  // The walk adds no backslash after the last component, so one that closed the request is put
  // back here.
  if (!path.empty() && path.back() == u'\\' && result.back() != u'\\') result.push_back(u'\\');
  return result;
}

intptr_t ShellExecute(const char16_t* verb, WStr file, WStr parameters, WStr directory, int showCommand) {
  if (verb && !text::EqualsNoCase(verb, u"open") && !text::EqualsNoCase(verb, u"runas")) return SE_ERR_NOASSOC;
  const CString full = wfs::FullPath(file);
  if (full.empty() || !wfs::Exists(full) || wfs::IsDirectory(full)) return SE_ERR_FNF;
  // The quotes keep a path with spaces in one piece. Parameters are appended as they come, so
  // their quoting is up to the caller.
  CString commandLine = u"\"" + full + u"\"";
  if (!parameters.empty()) commandLine += u" " + CString(parameters);
  proc::StartOptions options;
  options.hidden = showCommand == SW_HIDE;
  // This sets only where the program runs; file was resolved above without regard to it.
  options.currentDirectory = CString(directory);
  if (!proc::Create(full, commandLine, options, nullptr)) return SE_ERR_ACCESSDENIED;
  // Callers test for a value above 32; the number is no handle.
  return 42;
}

}  // namespace shell
