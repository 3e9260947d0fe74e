/*
 * Turns a command line into the full path of an existing file plus the text behind it. Parse
 * strips quotes and prefixes and picks a resolver by how the text begins. The resolvers hand
 * TryPath an absolute text with its tail still attached, and TryPath splits program from
 * arguments; SearchPath makes its own split for bare names. Results live in m_szPath and
 * m_pszArgs, which Parse resets at the start and on failure. The 64-bit variant changes only where
 * variables get their folders, through the virtual ExpandVariables.
 */
#include "ondemand/CmdLineParser.h"

#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "platform/process/CommandLine.h"
#include "platform/registry/Registry.h"
#include "platform/shell/Shell.h"
#include "platform/system/SystemFacts.h"

namespace {

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }
size_t SkipBlanks(WStr s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}
size_t NextBlank(WStr s, size_t i) {
  while (i < s.size() && !IsBlank(s[i])) ++i;
  return i;
}
size_t SkipQuotes(WStr s, size_t i) {
  while (i < s.size() && s[i] == u'"') ++i;
  return i;
}
bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }
bool HasDrive(WStr s) {
  return s.size() >= 2 && s[1] == u':' && ((s[0] >= u'A' && s[0] <= u'Z') || (s[0] >= u'a' && s[0] <= u'z'));
}
bool IsUnc(WStr s) { return s.size() >= 2 && s[0] == u'\\' && s[1] == u'\\'; }
bool IsFileUrl(WStr s) { return text::StartsWithNoCase(s, u"file://"); }

// The program part as CreateProcess reads it: up to the closing quote (nullopt when
// there is none) or the first blank; *end gets the offset just past it.
std::optional<CString> ProgramPart(WStr text, bool quoted, size_t* end) {
  if (quoted) {
    const size_t q = text.find(u'"');
    if (q == WStr::npos) return std::nullopt;
    *end = q;
    return CString(text.substr(0, q));
  }
  *end = NextBlank(text, 0);
  return CString(text.substr(0, *end));
}

CString LastComponent(WStr path) {
  const size_t p = path.find_last_of(u"\\/");
  return CString(p == WStr::npos ? path : path.substr(p + 1));
}

}  // namespace

// A separator is dropped when the output already ends in one, so C:\\a//b becomes C:\a\b. Only
// backslashes make a UNC start: //host comes out as \host. On false, out holds the part copied so
// far.
bool NormalisePath(WStr text, CString& out, size_t limit) {
  out.clear();
  size_t i = 0;
  if (IsUnc(text)) {
    out = u"\\\\";
    i = 2;
  } else if (IsFileUrl(text)) {
    i = 7;
    if (!(i + 1 < text.size() && text[i + 1] == u':')) out = u"\\\\";
  }
  for (; i < text.size(); ++i) {
    if (IsSep(text[i])) {
      if (!out.empty() && out.back() == u'\\' && !(out.size() == 2 && IsUnc(out))) continue;
      if (out.size() == 2 && IsUnc(out)) continue;
      out += u'\\';
    } else {
      out += text[i];
    }
    if (out.size() >= limit) return false;
  }
  return true;
}

CString ToLongPath(WStr path) {
  const bool absolute = HasDrive(path) || IsUnc(path) || IsFileUrl(path);
  if (!absolute || path.find(u'~') != WStr::npos) {
    CString longPath = shell::GetLongPathName(path);
    if (!longPath.empty() && longPath.size() < kCmdLineMaxPath) return longPath;
  }
  // A failed or overlong lookup is no error: the text as given is used, cut to 259 characters.
  return CString(path.substr(0, kCmdLineMaxPath - 1));
}

CString GetPathVariable() { return text::FromUtf8(machine::Setting("os.path", "")); }

bool HasDotOnlyComponent(WStr path) {
  size_t start = 0;
  while (true) {
    const size_t sep = path.find_first_of(u"\\/", start);
    const WStr part = path.substr(start, sep == WStr::npos ? WStr::npos : sep - start);
    if (part.find_first_not_of(u'.') == WStr::npos) return true;  // empty or dots only
    if (sep == WStr::npos) return false;
    start = sep + 1;
  }
}

// A virtual call made while this constructor runs reaches CCmdLineParser's own ExpandVariables,
// not an override. CCmdLineParser64 therefore has to build on the default constructor and call
// Parse from its own body.
CCmdLineParser::CCmdLineParser(WStr commandLine, int flags) : m_nFlags(flags) {
  Parse(commandLine.substr(std::min(commandLine.size(), SkipBlanks(commandLine, 0))));
}

void CCmdLineParser::KeepArgs(WStr rest) {
  m_pszArgs.reset();
  if (!(m_nFlags & kKeepArgs)) return;
  const size_t i = SkipBlanks(rest, 0);
  if (i < rest.size()) m_pszArgs = CString(rest.substr(i));
}

// The name as given comes first, then the extensions in list order: for C:\setup with both
// setup.bat and setup.exe present, the .bat wins. A dot in the last component rules the extensions
// out; a dot in a folder name does not. name changes only on a hit.
bool CCmdLineParser::FileExistsWithExtensions(CString& name, WStr extensions) {
  if (wfs::Exists(name) && !wfs::IsDirectory(name)) return true;
  if (LastComponent(name).find(u'.') != CString::npos) return false;
  size_t start = 0;
  while (start < extensions.size()) {
    size_t semi = extensions.find(u';', start);
    if (semi == WStr::npos) semi = extensions.size();
    const CString candidate = name + u"." + CString(extensions.substr(start, semi - start));
    if (candidate.size() < kCmdLineMaxPath && wfs::Exists(candidate) && !wfs::IsDirectory(candidate)) {
      name = candidate;
      return true;
    }
    start = semi + 1;
  }
  return false;
}

// Takes only absolute text whose opening quote is already gone. Arguments are cut from the same
// text, so a caller that rewrites the start must keep the tail.
bool CCmdLineParser::TryPath(WStr extensions, WStr text, bool quoted) {
  if (!(HasDrive(text) || IsUnc(text) || IsFileUrl(text))) return false;
  m_szPath.clear();
  size_t argStart = 0;
  if (quoted) {
    const size_t q = text.find(u'"');
    const WStr part = text.substr(0, q);
    CString name;
    if (NormalisePath(part, name) && FileExistsWithExtensions(name, extensions)) {
      m_szPath = ToLongPath(name);
      // Without a closing quote the whole text is the path and no arguments remain.
      argStart = q == WStr::npos ? text.size() : SkipBlanks(text, SkipQuotes(text, q));
    }
  } else {
    // Every existing prefix that ends a word wins over the shorter ones.
    for (size_t end = NextBlank(text, 0);; end = NextBlank(text, SkipBlanks(text, end))) {
      CString name;
      // For C:\My App\a.exe /s the tries are C:\My, then C:\My App\a.exe, then the whole text. If
      // only the second is a file, argStart ends up just behind .exe and the arguments are /s.
      if (NormalisePath(text.substr(0, end), name) && FileExistsWithExtensions(name, extensions)) {
        m_szPath = ToLongPath(name);
        argStart = end;
      }
      // At the end of the text NextBlank keeps returning the same offset, so the loop needs this
      // exit.
      if (end >= text.size() || SkipBlanks(text, end) >= text.size()) break;
    }
  }
  if (m_szPath.empty()) return false;
  KeepArgs(text.substr(argStart));
  return true;
}

std::optional<CString> CCmdLineParser::ResolveRelative(WStr text, bool quoted) {
  CString folder = wfs::CurrentDirectory();
  if (folder.size() >= kCmdLineMaxPath) return std::nullopt;
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  size_t end = 0;
  const auto part = ProgramPart(text, quoted, &end);
  CString program;
  if (!part || !NormalisePath(*part, program)) return std::nullopt;
  if (program.empty() || program.back() == u'\\') return std::nullopt;
  size_t i = 0;
  while (i < program.size()) {
    size_t sep = program.find(u'\\', i);
    const bool last = sep == CString::npos;
    if (last) sep = program.size();
    const WStr comp = WStr(program).substr(i, sep - i);
    // Only a .. with something after it climbs; as the last component it is appended like an
    // ordinary name.
    if (comp == u".." && !last) {
      const size_t up = folder.rfind(u'\\');
      if (up == CString::npos) return std::nullopt;  // already at the drive root
      folder.erase(up);
    } else if (comp == u"." && !last) {
      // stays in the folder
    } else if (!comp.empty()) {
      folder += u'\\';
      folder.append(comp);
    }
    i = sep + 1;
  }
  if (folder.size() > kCmdLineMaxPath) return std::nullopt;
  // In quoted text end is the index of the closing quote, so the quote stays in the result for
  // TryPath to find.
  return folder + CString(text.substr(end));
}

std::optional<CString> CCmdLineParser::ExpandSystemPrefix(WStr text) {
  struct Prefix {
    WStr name;
    CString folder;
  };
  const Prefix prefixes[] = {{u"SystemRoot", sysfacts::WindowsDirectory()},
                             {u"system32", sysfacts::SystemDirectory()}};
  for (const auto& p : prefixes) {
    // The separator after the name is required: system32\a.exe is expanded, system32.exe is left
    // for the search.
    if (text.size() > p.name.size() && text::StartsWithNoCase(text, p.name) && IsSep(text[p.name.size()]))
      return ReplaceLeading(text, p.name.size(), p.folder);
  }
  return std::nullopt;
}

// Tries the system folder, the Windows folder and then the PATH entries; the first hit wins.
// Unquoted text is cut at its first blank, without the longer tries of TryPath. The dot-only test
// also turns away a leading or trailing separator, since both leave an empty component.
bool CCmdLineParser::SearchPath(WStr extensions, WStr text, bool quoted) {
  size_t end = 0;
  const auto part = ProgramPart(text, quoted, &end);
  if (!part || !NormalisePath(*part, m_szPath) || HasDotOnlyComponent(m_szPath)) {
    m_szPath.clear();
    return false;
  }
  const CString name = m_szPath;
  // m_szPath was only scratch space; it must be empty again so that a search without a hit leaves
  // no path behind.
  m_szPath.clear();
  std::vector<CString> folders = {sysfacts::SystemDirectory(), sysfacts::WindowsDirectory()};
  const CString path = GetPathVariable();
  for (size_t i = 0; i < path.size();) {
    while (i < path.size() && (IsBlank(path[i]) || path[i] == u';')) ++i;
    size_t semi = path.find(u';', i);
    if (semi == CString::npos) semi = path.size();
    if (semi > i) folders.push_back(path.substr(i, semi - i));
    // Stops on the semicolon, which the next round skips together with blanks and empty entries.
    i = semi;
  }
  for (CString folder : folders) {
    while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
    CString candidate = folder + u"\\" + name;
    if (candidate.size() >= kCmdLineMaxPath) continue;
    if (FileExistsWithExtensions(candidate, extensions)) {
      m_szPath = ToLongPath(candidate);
      if (quoted && end < text.size()) ++end;  // the closing quote
      KeepArgs(text.substr(std::min(end, text.size())));
      return true;
    }
  }
  return false;
}

// The order matters: quotes and prefixes go first, because the drive test looks at the first two
// characters. Text that starts with % or is already absolute gets one try; relative text goes on
// from the current folder to the system prefixes and then the search, as far as the flags allow.
bool CCmdLineParser::Parse(WStr commandLine) {
  m_szPath.clear();
  m_pszArgs.reset();
  if (commandLine.empty()) return false;
  WStr text = commandLine;
  const size_t q = SkipQuotes(text, 0);
  const bool quoted = q > 0;
  text.remove_prefix(q);
  const WStr extensions = (m_nFlags & kExtensions) ? WStr(u"bat;cmd;exe;pif") : WStr();
  if (text::StartsWithNoCase(text, u"\\??\\")) text.remove_prefix(4);
  else if (IsFileUrl(text) && text.size() > 8 && text[8] == u':') text.remove_prefix(7);

  bool ok = false;
  // The inserted folder may contain blanks although the text is unquoted; TryPath copes because it
  // also tries prefixes that end at later blanks.
  if (!text.empty() && text[0] == u'%') {
    if (auto expanded = ExpandVariables(text)) ok = TryPath(extensions, *expanded, quoted);
  } else if (HasDrive(text) || IsUnc(text)) {
    ok = TryPath(extensions, text, quoted);
  } else if (!IsFileUrl(text)) {
    if (m_nFlags & kCurrentFolder) {
      if (auto resolved = ResolveRelative(text, quoted)) ok = TryPath(extensions, *resolved, quoted);
    }
    if (!ok && (m_nFlags & kSystemFolders)) {
      if (auto expanded = ExpandSystemPrefix(text)) ok = TryPath(extensions, *expanded, quoted);
      if (!ok) ok = SearchPath(extensions, text, quoted);
    }
  } else {
    ok = TryPath(extensions, text, quoted);
  }
  if (!ok) {
    m_szPath.clear();
    m_pszArgs.reset();
  }
  return ok;
}

std::optional<CString> CCmdLineParser::ReplaceLeading(WStr text, size_t nameLen, const CString& folder) {
  if (folder.empty()) return std::nullopt;
  CString out = folder;
  WStr rest = text.substr(nameLen);
  if (!out.empty() && out.back() == u'\\' && !rest.empty() && IsSep(rest[0])) out.pop_back();
  out.append(rest);
  return out;
}

namespace {
enum class FolderVar { Windows, ProgramFiles, CommonFiles, Temp };
struct Variable {
  WStr name;
  FolderVar folder;
};
// The percent signs are part of each name, so %ProgramFiles(x86)% does not match %ProgramFiles%;
// it stays unexpanded and Parse fails.
constexpr Variable kVariables[] = {
    {u"%SystemRoot%", FolderVar::Windows},      {u"%windir%", FolderVar::Windows},
    {u"%ProgramFiles%", FolderVar::ProgramFiles}, {u"%CommonProgramFiles%", FolderVar::CommonFiles},
    {u"%Temp%", FolderVar::Temp},               {u"%Tmp%", FolderVar::Temp},
};
const Variable* LeadingVariable(WStr text) {
  for (const auto& v : kVariables)
    if (text::StartsWithNoCase(text, v.name)) return &v;
  return nullptr;
}

// A string value of HKLM in the 64-bit view, read into a path-sized buffer.
CString Read64(const char16_t* key, const char16_t* value) {
  HKEY h = nullptr;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, key, 0, win::KEY_QUERY_VALUE | win::KEY_WOW64_64KEY, &h) != 0)
    return u"";
  char16_t buf[kCmdLineMaxPath] = {};
  // One character is held back from the call, so the zeroed buffer keeps a terminator even when
  // the stored string has none. A value that does not fit makes the query fail and reads as empty.
  DWORD size = sizeof(buf) - sizeof(char16_t);
  DWORD type = 0;
  const LONG rc = win::RegQueryValueEx(h, value, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  win::RegCloseKey(h);
  if (rc != 0 || (type != win::REG_SZ && type != win::REG_EXPAND_SZ)) return u"";
  return CString(buf, text::Length(buf, size / sizeof(char16_t)));
}
}  // namespace

std::optional<CString> CCmdLineParser::ExpandVariables(WStr text) {
  const Variable* v = LeadingVariable(text);
  if (!v) return std::nullopt;
  CString folder;
  switch (v->folder) {
    case FolderVar::Windows: folder = sysfacts::WindowsDirectory(); break;
    case FolderVar::ProgramFiles: if (shell::GetFolderPath(shell::csidl::CSIDL_PROGRAM_FILES, u"", folder) != 0) return std::nullopt; break;
    case FolderVar::CommonFiles: if (shell::GetFolderPath(shell::csidl::CSIDL_PROGRAM_FILES_COMMON, u"", folder) != 0) return std::nullopt; break;
    case FolderVar::Temp: folder = shell::GetTempPath(); break;
  }
  return ReplaceLeading(text, v->name.size(), folder);
}

// Shares kVariables with the base version, so a new FolderVar needs a case in both switches. A
// registry value that cannot be read leaves folder empty, which ReplaceLeading turns into nullopt.
std::optional<CString> CCmdLineParser64::ExpandVariables(WStr text) {
  const Variable* v = LeadingVariable(text);
  if (!v) return std::nullopt;
  CString folder;
  switch (v->folder) {
    case FolderVar::Windows: folder = Read64(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"SystemRoot"); break;
    case FolderVar::ProgramFiles: folder = Read64(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", u"ProgramFilesDir"); break;
    case FolderVar::CommonFiles: folder = Read64(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", u"CommonFilesDir"); break;
    case FolderVar::Temp: folder = shell::GetTempPath(); break;
  }
  return ReplaceLeading(text, v->name.size(), folder);
}

CRunoptCmdLineParser::CRunoptCmdLineParser(WStr commandLine) : m_cmdLine(commandLine) {
  m_parser.Parse(commandLine);
}

// The pointer belongs to m_parser or m_fallback and dies with this object; a later call may
// rewrite m_fallback. The fallback is not checked for existence, and it is an empty string when
// the splitter gives nothing.
const char16_t* CRunoptCmdLineParser::GetPath() {
  if (!m_parser.Path().empty()) return m_parser.Path().c_str();
  if (m_cmdLine.empty()) return nullptr;
  const auto args = proc::SplitCommandLine(m_cmdLine);
  m_fallback = args.empty() ? CString() : args[0];
  return m_fallback.c_str();
}
