#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <thread>

#include "common/MiniDump.h"

namespace {

// A store to a page with no access: a real fault, not one the sanitizers stop first.
[[gnu::noinline]] void WriteNull() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

// Grows the stack until it overflows; the flag only hides the endless recursion from the compiler.
volatile bool g_forever = true;
[[gnu::noinline]] int Recurse(int depth) {
  volatile char pad[4096];
  pad[0] = static_cast<char>(depth);
  return (g_forever ? Recurse(depth + 1) : 0) + pad[0];
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "segv";
  if (strcmp(mode, "nofilter") != 0 && !InstallMiniDumpFilter()) {
    fprintf(stderr, "filter not installed\n");
    return 2;
  }
  if (!strcmp(mode, "segv") || !strcmp(mode, "nofilter")) WriteNull();
  if (!strcmp(mode, "abort")) abort();
  if (!strcmp(mode, "fpe")) raise(SIGFPE);
  if (!strcmp(mode, "bus")) raise(SIGBUS);
  if (!strcmp(mode, "ill")) raise(SIGILL);
  if (!strcmp(mode, "overflow")) return Recurse(0);
  if (!strcmp(mode, "threads")) {
    // Two threads fail at the same moment; one dump is written whole, then the process ends.
    std::atomic<int> ready{0};
    auto crash = [&ready] {
      EnsureSignalStack();
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      WriteNull();
    };
    std::thread a(crash), b(crash);
    a.join();
    b.join();
  }
  return 0;
}
