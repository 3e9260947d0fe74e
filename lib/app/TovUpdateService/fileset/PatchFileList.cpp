/*
 * Turns the items the fileset update could not install into the patcher's list and moves that list
 * to and from disk. Build gathers the entries, Write archives them in memory before any file is
 * touched, and Read feeds the file's bytes to the same Serialize, whose storing and loading
 * branches must keep one field order.
 */
#include "fileset/PatchFileList.h"

#include "fileset/SafeReplace.h"

namespace PatchFileList {

bool Serialize(CArchive& ar, std::vector<StringTriple>& entries) {
  if (ar.IsStoring()) {
    ar.WriteDword(static_cast<DWORD>(entries.size()));
    for (const StringTriple& t : entries) {
      // Stored destination first; the entry keeps the temp path first.
      ar.WriteString(t.second);
      ar.WriteString(t.first);
      ar.WriteString(t.third);
    }
    return ar.Ok();
  }
  DWORD count = 0;
  if (!ar.ReadDword(count)) return false;
  for (DWORD i = 0; i < count; ++i) {
    StringTriple t;
    // An entry is appended only once all three strings were read, so a truncated archive returns
    // false with the earlier entries already in the vector.
    if (!ar.ReadString(t.second) || !ar.ReadString(t.first) || !ar.ReadString(t.third)) return false;
    entries.push_back(std::move(t));
  }
  return ar.Ok();
}

std::vector<StringTriple> Build(const std::vector<FolderEntry>& entries) {
  std::vector<StringTriple> out;
  for (const FolderEntry& e : entries) {
    for (const FileItem& i : e.items) {
      if (!i.moved) out.push_back(StringTriple{i.tempPath, i.destination, i.fileName});
    }
  }
  return out;
}

bool Write(const CString& path, std::vector<StringTriple>& entries) {
  CArchive ar;
  if (!Serialize(ar, entries)) return false;
  const std::vector<uint8_t>& bytes = ar.Buffer();
  return fileset::ReplaceFile(path, [&](wfs::File& out) { return out.Write(bytes.data(), bytes.size()); });
}

bool Read(const CString& path, std::vector<StringTriple>& entries) {
  std::vector<uint8_t> bytes;
  if (!CArchive::ReadFileBytes(path, bytes)) return false;
  CArchive ar(std::move(bytes));
  return Serialize(ar, entries);
}

}  // namespace PatchFileList
