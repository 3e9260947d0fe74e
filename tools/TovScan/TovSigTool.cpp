// TovSigTool OUTFILE [--broken]: writes the test engine's standard signature file,
// or with --broken one whose check sum does not match, to a host path.
#include <cstdio>
#include <cstring>
#include <fstream>

#include "SigFile.h"

int main(int argc, char** argv) {
  if (argc < 2 || (argc == 3 && std::strcmp(argv[2], "--broken") != 0) || argc > 3) {
    std::fprintf(stderr, "usage: TovSigTool OUTFILE [--broken]\n");
    return 2;
  }
  std::string data = tovscan::FormatSigFile(tovscan::StandardSignatures());
  if (argc == 3) data[data.size() / 2] ^= 0x01;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return out ? 0 : 1;
}
