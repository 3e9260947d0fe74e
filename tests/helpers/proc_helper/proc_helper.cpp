// A small program the process tests start, list and end.
//   proc_helper sleep             waits until it is killed
//   proc_helper exit N            ends with exit code N
//   proc_helper args FILE ...     writes its arguments to FILE, each ended by a NUL byte
//   proc_helper env FILE NAME     writes the value of NAME (or nothing) to FILE
//   proc_helper                   (as a stand-in agent) adds a line to "<own file>.starts",
//                                 then waits until it is killed
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 2;
    self[n] = 0;
    std::ofstream(std::string(self) + ".starts", std::ios::app) << "started\n";
    for (;;) ::pause();
  }
  const char* mode = argv[1];
  if (std::strcmp(mode, "sleep") == 0) {
    for (;;) ::pause();
  }
  if (std::strcmp(mode, "exit") == 0 && argc > 2) return std::atoi(argv[2]);
  if (std::strcmp(mode, "args") == 0 && argc > 2) {
    std::ofstream out(argv[2], std::ios::binary);
    for (int i = 3; i < argc; ++i) out << argv[i] << '\0';
    return 0;
  }
  if (std::strcmp(mode, "env") == 0 && argc > 3) {
    std::ofstream out(argv[2], std::ios::binary);
    if (const char* v = std::getenv(argv[3])) out << v;
    return 0;
  }
  return 2;
}
