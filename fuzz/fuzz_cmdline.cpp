// Command lines of autorun and uninstall entries are written by whatever program
// installed itself: the parsers stay inside their buffers, and a path they report is
// an existing file of at most 259 units.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "ondemand/CmdLineParser.h"
#include "platform/fs/FileSystem.h"

namespace {
void PrepareMachine() {
  char tmpl[] = "/tmp/tovfuzzcmd.XXXXXX";
  const char* root = ::mkdtemp(tmpl);
  if (!root) __builtin_trap();
  ::setenv("TOV_MACHINE_ROOT", root, 1);
  const std::string c = std::string(root) + "/C/";
  for (const char* f : {"Windows/system32/rundll32.exe", "Program Files/A B/x.exe", "Tools/run.bat"}) {
    std::filesystem::create_directories(std::filesystem::path(c + f).parent_path());
    std::ofstream(c + f) << "x";
  }
  std::ofstream(std::string(root) + "/platform.conf") << "os.path=C:\\Tools;C:\\Program Files\\A B\n";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool prepared = (PrepareMachine(), true);
  (void)prepared;
  if (size < 1) return 0;
  const int flags = data[0] & 15;
  CString line;
  for (size_t i = 1; i + 1 < size; i += 2) line.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  CCmdLineParser p(line, flags);
  if (p.Path().size() >= kCmdLineMaxPath) __builtin_trap();
  if (!p.Path().empty() && (!wfs::Exists(p.Path()) || wfs::IsDirectory(p.Path()))) __builtin_trap();
  if (p.Args() && p.Args()->empty()) __builtin_trap();
  CRunoptCmdLineParser r(line);
  if (!line.empty() && r.GetPath() == nullptr) __builtin_trap();
  CString out;
  NormalisePath(line, out);
  HasDotOnlyComponent(line);
  return 0;
}
