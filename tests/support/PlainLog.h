#pragma once
// Reads a plain-text daily log (flags 0) as the lines were written: without the
// writer's " : " prefix and the CR of each line end.
#include <fstream>
#include <string>

namespace testsupport {

inline std::string ReadPlainLog(const std::string& hostPath) {
  std::ifstream f(hostPath, std::ios::binary);
  std::string line, out;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(" : ", 0) == 0) line.erase(0, 3);
    out += line + "\n";
  }
  return out;
}

}  // namespace testsupport
