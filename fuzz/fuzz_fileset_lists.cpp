// The fileset update's readers of outside files: a folder list from the server, the
// BD engine's update.txt and the patcher's file list. The first byte picks the
// reader. A folder list that reads yields only destinations that stay below the
// program folder and plain server names; a patcher's list reads back as written.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fileset/FilesetUpdate.h"
#include "fileset/PatchFileList.h"
#include "fileset/VersionCollector.h"
#include "platform/cab/Cabinet.h"
#include "platform/fs/FileSystem.h"

namespace {
// The bytes as a file, without the sync a record file gets: runs are many and short.
void WriteInput(const char16_t* path, const uint8_t* data, size_t size) {
  wfs::File f;
  if (!f.Open(path, wfs::Access::Write, wfs::Disposition::CreateAlways, 0) || !f.Write(data, size)) std::abort();
}
std::string g_cleanup;
void Cleanup() { std::filesystem::remove_all(g_cleanup); }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/tov_fuzz_lists.XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  ::setenv("TOV_MACHINE_ROOT", root.c_str(), 1);
  std::filesystem::create_directories(root + "/C/T");
  g_cleanup = root;
  std::atexit(Cleanup);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t kind = data[0] % 3;
  ++data;
  --size;
  if (kind == 0) {
    WriteInput(u"C:\\T\\TovPatch.dat", data, size);
    CFilesetUpdate f;
    std::vector<ServerFolderList> lists;
    if (f.ReadFolderList(StringTriple{u"TOV", u"TovPatch.dat", u"C:\\T\\TovPatch.dat"}, lists)) {
      for (const ServerFileRow& r : lists.at(0).rows) {
        std::u16string safe;
        if (!cab::SafeMemberName(r.destination, safe) || safe != r.destination) std::abort();
        if (r.serverFileName.find_first_of(u"\\/:") != std::u16string::npos) std::abort();
      }
    }
  } else if (kind == 1) {
    WriteInput(u"C:\\T\\update.txt", data, size);
    EngineUpdateInfo info;
    TovUtil::ReadEngineUpdateInfo(u"C:\\T\\update.txt", info);
  } else {
    CArchive in{std::vector<uint8_t>(data, data + size)};
    std::vector<StringTriple> entries;
    if (PatchFileList::Serialize(in, entries)) {
      CArchive out;
      if (!PatchFileList::Serialize(out, entries)) std::abort();
      CArchive back{std::vector<uint8_t>(out.Buffer())};
      std::vector<StringTriple> again;
      if (!PatchFileList::Serialize(back, again) || again.size() != entries.size()) std::abort();
      for (size_t i = 0; i < again.size(); ++i) {
        if (again[i].first != entries[i].first || again[i].second != entries[i].second ||
            again[i].third != entries[i].third)
          std::abort();
      }
    }
  }
  return 0;
}
