/*
 * Turns a list of files into a published tree: one cabinet and one list line per file, one list
 * per folder, and a top list naming the folders. Build packs each file through a staging folder
 * under the root, gathers the list lines in memory, and writes the lists only after all the
 * cabinets. It stops at the first failed step and leaves what was written so far.
 */
#include "FilesetBuilder.h"

#include "common/Md5.h"
#include "fileset/Cab.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/Tree.h"

namespace filesetbuilder {
namespace {

std::string Ansi(const CString& s) { return text::ToAnsi(s); }

bool WriteText(const CString& path, const std::string& body) { return wfs::WriteAtomic(path, body.data(), body.size()); }

// A path without a backslash is returned whole, as it is a name already.
CString NameOf(const CString& path) {
  const size_t s = path.find_last_of(u'\\');
  return s == CString::npos ? path : path.substr(s + 1);
}

}  // namespace

CString Md5Of(const std::vector<uint8_t>& bytes) {
  CString hex;
  static const uint8_t none = 0;
  // An empty vector may hand out a null pointer, so a real address goes in with the length 0.
  BufferMd5Hex(bytes.empty() ? &none : bytes.data(), bytes.size(), hex);
  return text::Lower(hex);
}

CString DefaultServerName(const File& f) {
  CString name = NameOf(f.destination);
  // Only the last extension goes: "BD\a.tar.dat" gives "a.tar.cab", and a name without a dot just
  // gains ".cab".
  const size_t dot = name.find_last_of(u'.');
  if (dot != CString::npos) name.resize(dot);
  return name + u".cab";
}

bool Build(const CString& root, const std::vector<File>& files) {
  CCab::LoadCabinetDll(u"cabinet.dll");
  if (!wfs::CreateDirectoryTree(root)) return false;
  std::vector<CString> folders;
  std::vector<std::string> lists;
  const CString stage = root + u"\\.stage";
  for (const File& f : files) {
    // Finds the folder's slot by its first appearance; k indexes both folders and lists, which
    // grow together.
    size_t k = 0;
    while (k < folders.size() && folders[k] != f.folder) ++k;
    if (k == folders.size()) {
      folders.push_back(f.folder);
      lists.emplace_back();
    }
    const CString folder = root + u"\\" + f.folder;
    const CString server = f.serverName.empty() ? DefaultServerName(f) : f.serverName;
    if (!wfs::CreateDirectoryTree(folder)) return false;
    if (f.brokenCabinet) {
      if (!WriteText(folder + u"\\" + server, "this is no cabinet")) return false;
    } else {
      // Emptied for each file, so that nothing of the previous one is left in the stage.
      if (wfs::IsDirectory(stage)) wfs::DeleteTree(stage, true, true);
      if (!wfs::CreateDirectoryTree(stage)) return false;
      const CString source = stage + u"\\" + NameOf(f.destination);
      if (!wfs::WriteAtomic(source, f.content)) return false;
      // Compress gets a pointer to this copy; the list line below uses the untouched server name.
      CString cabName = server;
      if (!CCab::Compress({source}, folder + u"\\", &cabName)) return false;
    }
    // The sum covers the unpacked content, not the cabinet. A given md5 is written as it stands,
    // even if it does not match.
    const CString md5 = f.md5.empty() ? Md5Of(f.content) : f.md5;
    lists[k] += Ansi(server) + "," + Ansi(f.destination) + ",1," + Ansi(md5) + "\r\n";
  }
  if (wfs::IsDirectory(stage)) wfs::DeleteTree(stage, true, true);
  std::string patchList;
  for (size_t k = 0; k < folders.size(); ++k) {
    patchList += Ansi(folders[k]) + ",TovPatch.dat\r\n";
    if (!WriteText(root + u"\\" + folders[k] + u"\\TovPatch.dat", lists[k])) return false;
  }
  return WriteText(root + u"\\TovPatchList.dat", patchList);
}

}  // namespace filesetbuilder
