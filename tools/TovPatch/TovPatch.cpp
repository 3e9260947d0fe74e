// Stand-in for the patcher "TovPatch.exe". The real one updates and restarts the
// product; this one only appends its command line, one line of UTF-8, to
// "TovPatch.calls" beside itself, so tests and the demo can see that it was started
// and with what. Started with "/patch", it also records each entry of the file list
// <TovTmp>\TovPatch_new.dat that it would install, one line each:
// "  entry <file name>|<temp path>|<destination>" ("  no file list" when unreadable).
#include <string>
#include <vector>

#include "common/SysUtil.h"
#include "fileset/PatchFileList.h"
#include "platform/fs/FileSystem.h"
#include "platform/module/Module.h"

int main(int argc, char** argv) {
  const CString self = mod::GetModuleFileName();
  const size_t slash = self.find_last_of(u'\\');
  if (slash == CString::npos) return 1;
  std::string line;
  bool patch = false;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
    patch |= std::string(argv[i]) == "/patch";
  }
  line += '\n';
  if (patch) {
    std::vector<StringTriple> entries;
    if (!PatchFileList::Read(SysUtil::GetTovTmpDir() + u"\\TovPatch_new.dat", entries)) {
      line += "  no file list\n";
    } else {
      for (const StringTriple& e : entries)
        line += "  entry " + text::ToUtf8(e.third) + "|" + text::ToUtf8(e.first) + "|" + text::ToUtf8(e.second) + "\n";
    }
  }
  wfs::File f;
  const CString calls = self.substr(0, slash + 1) + u"TovPatch.calls";
  if (!f.Open(calls, wfs::Access::Write, wfs::Disposition::OpenAlways, 0)) return 1;
  if (!f.Seek(0, SEEK_END) || !f.Write(line.data(), line.size())) return 1;
  return 0;
}
