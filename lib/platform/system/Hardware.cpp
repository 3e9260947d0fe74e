#include "platform/system/Hardware.h"

#include <cpuid.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/machine/Machine.h"

namespace sysfacts {

namespace {

std::string ReadLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

std::string DmiField(const std::string& name) {
  if (auto v = machine::Setting("dmi." + name)) return *v;
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') return {};
  return ReadLine("/sys/class/dmi/id/" + name);
}

std::vector<std::string> DiskModels() {
  std::vector<std::string> models;
  if (auto v = machine::Setting("disk.models")) {
    size_t start = 0;
    while (start <= v->size()) {
      const size_t end = v->find(',', start);
      const std::string m = v->substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (!m.empty()) models.push_back(m);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return models;
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/block", ec)) {
    const std::string m = ReadLine(e.path().string() + "/device/model");
    if (!m.empty()) models.push_back(m);
  }
  return models;
}

std::string HypervisorVendor() {
  if (auto v = machine::Setting("cpu.hypervisor")) return *v;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Leaf 1, ECX bit 31: a hypervisor is present; only then is its leaf meaningful.
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 31))) return {};
  __cpuid(0x40000000, a, b, c, d);
  char vendor[13] = {};
  std::memcpy(vendor, &b, 4);
  std::memcpy(vendor + 4, &c, 4);
  std::memcpy(vendor + 8, &d, 4);
  return vendor;
#else
  return {};
#endif
}

}  // namespace sysfacts
