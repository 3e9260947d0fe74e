#pragma once
// Command lines of autorun and uninstall entries turned into the full path of the
// program they start (and, optionally, its arguments): quoted or not, with blanks,
// environment variables, "\??\" or "file://" prefixes, relative, or a bare name
// found through the system folders and the PATH setting.
#include <memory>
#include <optional>

#include "platform/text/Text.h"

constexpr size_t kCmdLineMaxPath = 260;

// Path helpers (exposed for the tests).
// Separators become one "\" each; a leading "\\" stays; "file://" is dropped (a host
// name gets "\\" in front). False when the result would not fit below `limit`.
bool NormalisePath(WStr text, CString& out, size_t limit = kCmdLineMaxPath);
// The long form of a path that is relative or holds a "~"; any other unchanged.
CString ToLongPath(WStr path);
// The Windows-style PATH of this machine (platform setting "os.path"; never the host's).
CString GetPathVariable();
// True when a component is empty or made of dots only.
bool HasDotOnlyComponent(WStr path);

class CCmdLineParser {
 public:
  enum : int {
    kCurrentFolder = 1,  // resolve relative paths against the current folder
    kSystemFolders = 2,  // "SystemRoot"/"system32" prefixes, system folders, PATH
    kExtensions = 4,     // "bat;cmd;exe;pif" for names without one
    kKeepArgs = 8,
  };

  CCmdLineParser() = default;
  explicit CCmdLineParser(WStr commandLine, int flags = 15);
  virtual ~CCmdLineParser() = default;

  bool Parse(WStr commandLine);
  // The program's full path, "" when none was found.
  const CString& Path() const { return m_szPath; }
  // Text after the program part; nullopt when empty or not kept.
  const std::optional<CString>& Args() const { return m_pszArgs; }

  int m_nFlags = 15;

 protected:
  virtual std::optional<CString> ExpandVariables(WStr text);
  // A leading variable replaced by `folder` (its trailing "\" not doubled).
  static std::optional<CString> ReplaceLeading(WStr text, size_t nameLen, const CString& folder);

 private:
  bool TryPath(WStr extensions, WStr text, bool quoted);
  bool FileExistsWithExtensions(CString& name, WStr extensions);
  std::optional<CString> ResolveRelative(WStr text, bool quoted);
  std::optional<CString> ExpandSystemPrefix(WStr text);
  bool SearchPath(WStr extensions, WStr text, bool quoted);
  void KeepArgs(WStr rest);

  CString m_szPath;
  std::optional<CString> m_pszArgs;
};

// Folder variables from the 64-bit registry view (the service is a 32-bit program).
class CCmdLineParser64 : public CCmdLineParser {
 public:
  CCmdLineParser64() = default;
  explicit CCmdLineParser64(WStr commandLine, int flags = 15) { m_nFlags = flags; Parse(commandLine); }

 protected:
  std::optional<CString> ExpandVariables(WStr text) override;
};

// The parser of autorun and uninstall entries: the parsed path, else the first
// argument the system's splitter gives. The command line must outlive the parser.
class CRunoptCmdLineParser : public CCmdLineParser64 {
 public:
  explicit CRunoptCmdLineParser(WStr commandLine);
  // nullptr for an empty command line.
  const char16_t* GetPath();

 private:
  WStr m_cmdLine;
  CCmdLineParser64 m_parser;
  CString m_fallback;
};
