#pragma once
// The patcher's file list, <TovTmp>\TovPatch_new.dat: the finished files the
// fileset update could not install, for TovPatch to put in place. A class-library
// archive without a version string: the entry count, then per entry the
// destination, the temp path and the file name as plain wide archive strings.
#include <vector>

#include "common/StringTriple.h"
#include "fileset/FilesetUpdate.h"
#include "platform/archive/Archive.h"

namespace PatchFileList {

// Entries are {temp path, destination, file name}. Storing writes them; loading
// appends what it reads (narrow strings are accepted). False when the archive fails.
bool Serialize(CArchive& ar, std::vector<StringTriple>& entries);

// Every item not moved, folder entries and items in order.
std::vector<StringTriple> Build(const std::vector<FolderEntry>& entries);

// Writes the list to path, replacing an older one only when no one holds it open;
// never leaves half a file. False when it cannot be written.
bool Write(const CString& path, std::vector<StringTriple>& entries);
// Reads a list written by Write.
bool Read(const CString& path, std::vector<StringTriple>& entries);

}  // namespace PatchFileList
