#pragma once
// Shell link (.lnk) files read as IShellLinkW/IPersistFile would: the header, the
// target's location (LinkInfo: local base path and common suffix, or a network
// share), the string data and the environment-variable block. Links that name their
// target only through an item-id list (no LinkInfo, no environment block) have no
// path here. Every size and offset comes from the file and is checked.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace shell {

constexpr DWORD SLGP_SHORTPATH = 0x1;
constexpr DWORD SLGP_UNCPRIORITY = 0x2;
constexpr DWORD SLGP_RAWPATH = 0x4;

constexpr size_t MAX_LINK_FILE_SIZE = 1u << 20;

class ShellLink {
 public:
  // IPersistFile::Load: false (last error set) when the file cannot be read or is no
  // shell link.
  bool Load(WStr path);
  bool Parse(std::span<const uint8_t> bytes);

  // IShellLinkW::GetPath into a buffer of bufferChars units (the result is cut to
  // bufferChars - 1). SLGP_RAWPATH gives the environment-variable form where the link
  // has one; otherwise its variables are expanded from the process environment.
  // "" when the link has no path.
  std::u16string GetPath(DWORD flags, size_t bufferChars = win::MAX_PATH) const;

  const std::u16string& Description() const { return m_name; }
  const std::u16string& RelativePath() const { return m_relativePath; }
  const std::u16string& WorkingDirectory() const { return m_workingDir; }
  const std::u16string& Arguments() const { return m_arguments; }
  const std::u16string& IconLocation() const { return m_iconLocation; }
  DWORD ShowCommand() const { return m_showCommand; }

 private:
  std::u16string m_linkInfoPath;
  std::u16string m_envTarget;
  std::u16string m_name, m_relativePath, m_workingDir, m_arguments, m_iconLocation;
  DWORD m_showCommand = 0;
};

// ExpandEnvironmentStringsW over the process environment: %NAME% is replaced by its
// value when NAME is set, and left as it is otherwise.
std::u16string ExpandEnvironmentStrings(WStr text);

}  // namespace shell
