// FilesetBuilder OUTDIR SPECFILE
// Builds a fileset tree in OUTDIR (a host folder) from SPECFILE, whose lines read
// "folder,destination,source file" (host path of the content).
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "FilesetBuilder.h"
#include "platform/fs/FileSystem.h"

// Reads the whole specification and all contents into memory before Build writes anything, so a
// bad line leaves OUTDIR untouched. Exit code 2 means wrong usage, an unreadable SPECFILE or a
// malformed line; 1 means an unreadable source or a failed build.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: FilesetBuilder OUTDIR SPECFILE\n";
    return 2;
  }
  std::ifstream specFile(argv[2]);
  if (!specFile) {
    std::cerr << "cannot read " << argv[2] << "\n";
    return 2;
  }
  std::vector<filesetbuilder::File> files;
  std::string line;
  while (std::getline(specFile, line)) {
    // Lines ended by CR LF keep their CR after getline, and it would become part of the source
    // path.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::stringstream ss(line);
    std::string folder, destination, source;
    // The last read has no separator, so a source path may contain commas; an empty one counts as
    // a bad line.
    if (!std::getline(ss, folder, ',') || !std::getline(ss, destination, ',') || !std::getline(ss, source)) {
      std::cerr << "bad line: " << line << "\n";
      return 2;
    }
    std::ifstream in(source, std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << source << "\n";
      return 1;
    }
    filesetbuilder::File f;
    f.folder = text::FromUtf8(folder);
    f.destination = text::FromUtf8(destination);
    f.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    files.push_back(std::move(f));
  }
  const std::u16string root = wfs::FromHost(argv[1]);
  if (root.empty() || !filesetbuilder::Build(root, files)) {
    std::cerr << "cannot build the fileset in " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
