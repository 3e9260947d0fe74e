// Cabinet extraction on arbitrary file content: whatever the bytes, nothing is ever
// written outside the destination folder, and every member placed lies inside it.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

namespace {
std::string g_root;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/tov_fuzz_cab.XXXXXX";
  g_root = ::mkdtemp(tmpl);
  ::setenv("TOV_MACHINE_ROOT", g_root.c_str(), 1);
  std::filesystem::create_directories(g_root + "/C/in");
  g_cleanup = g_root;
  std::atexit(Cleanup);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  WriteInput(u"C:\\in\\x.cab", data, size);
  std::vector<std::u16string> names;
  cab::Extract(u"C:\\in\\x.cab", u"C:\\out\\dest", nullptr, &names);
  for (const std::u16string& n : names) {
    std::u16string safe;
    if (!cab::SafeMemberName(n, safe) || safe != n) std::abort();
  }
  // Only the cabinet and the destination tree exist.
  for (const auto& e : fs::recursive_directory_iterator(g_root + "/C")) {
    const std::string p = e.path().string();
    if (p == g_root + "/C/in" || p == g_root + "/C/in/x.cab" || p == g_root + "/C/out") continue;
    if (p.rfind(g_root + "/C/out/dest", 0) != 0) std::abort();
  }
  fs::remove_all(g_root + "/C/out");
  return 0;
}
