#pragma once
// Builds a fileset tree the way the fileset server publishes it:
//   <root>\TovPatchList.dat            "FOLDER,TovPatch.dat" per folder
//   <root>\<FOLDER>\TovPatch.dat       "server name,destination,column 3,md5" per file
//   <root>\<FOLDER>\<server name>      a cabinet holding the file under its own name
// Tests and the demo serve such a tree; everything is written through Windows paths.
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/text/Text.h"

namespace filesetbuilder {

struct File {
  File() = default;
  File(CString folder_, CString destination_, std::vector<uint8_t> content_, CString serverName_ = {}, CString md5_ = {},
       bool brokenCabinet_ = false)
      : folder(std::move(folder_)),
        destination(std::move(destination_)),
        content(std::move(content_)),
        serverName(std::move(serverName_)),
        md5(std::move(md5_)),
        brokenCabinet(brokenCabinet_) {}

  CString folder;       // "TOV", "BD", "SKIN", ...
  CString destination;  // relative to the program folder, e.g. "BD\Sig\Plugins\a.dat"
  std::vector<uint8_t> content;
  CString serverName;   // default: the file name with ".cab" in place of its extension
  CString md5;          // default: the content's (lower case); "00000000..." means no check
  bool brokenCabinet = false;  // the served file is no cabinet at all
};

// Lower-case MD5 of the bytes.
CString Md5Of(const std::vector<uint8_t>& bytes);
// The server name a file gets by default.
CString DefaultServerName(const File& f);

// Writes the tree under root (created); folders appear in the patch list in the
// order of their first file. An existing tree is replaced file by file.
bool Build(const CString& root, const std::vector<File>& files);

}  // namespace filesetbuilder
