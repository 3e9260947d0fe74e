/*
 * Collects facts that identify the machine: firmware fields, disk models, hypervisor, processor
 * and data from the first fixed disk. Each public function asks machine::Setting first, and a
 * value found there replaces the hardware query; otherwise sysfs, CPUID or the disk itself is
 * read. The identify data and the disk signature pick their disk by the same rule. Failure shows
 * as an empty result or false, and nothing is cached, so a later call reads again.
 */
#include "platform/system/Hardware.h"

#include <cpuid.h>

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/machine/Machine.h"

namespace sysfacts {

namespace {

// A file that cannot be opened gives an empty line, so callers see missing and blank entries
// alike.
std::string ReadLine(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// /dev/<name> of the first fixed disk: the lowest block device name with a device
// behind it that is not removable.
std::string FirstFixedDisk() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/block", ec)) {
    const std::string dir = e.path().string();
    if (!std::filesystem::exists(dir + "/device", ec) || ReadLine(dir + "/removable") != "0") continue;
    names.push_back(e.path().filename().string());
  }
  if (names.empty()) return {};
  // Directory order is unspecified; sorting as text makes the choice repeatable and puts nvme0n1
  // ahead of sda.
  std::sort(names.begin(), names.end());
  return "/dev/" + names.front();
}

bool ReadFirstSector(uint8_t (&sector)[512]) {
  const std::string disk = FirstFixedDisk();
  if (disk.empty()) return false;
  const int fd = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // sizeof gives 512 only because sector is a reference to an array. A short read counts as
  // failure.
  const bool ok = ::pread(fd, sector, sizeof sector, 0) == static_cast<ssize_t>(sizeof sector);
  ::close(fd);
  return ok;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DmiField(const std::string& name) {
  if (auto v = machine::Setting("dmi." + name)) return *v;
  // Keeps the lookup to an entry directly inside the dmi folder; settings are consulted before
  // this test.
  if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') return {};
  return ReadLine("/sys/class/dmi/id/" + name);
}

std::vector<std::string> DiskModels() {
  std::vector<std::string> models;
  if (auto v = machine::Setting("disk.models")) {
    size_t start = 0;
    // Empty items are dropped, so "A,,B" gives A and B. A setting that is present but empty gives
    // no models, without a fallback to the real disks.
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
  // __get_cpuid would refuse this leaf, as it compares it with the highest basic leaf, so the
  // unchecked form is used.
  __cpuid(0x40000000, a, b, c, d);
  // EBX, ECX and EDX fill 12 bytes in that order; the 13th stays zero and ends the string.
  char vendor[13] = {};
  std::memcpy(vendor, &b, 4);
  std::memcpy(vendor + 4, &c, 4);
  std::memcpy(vendor + 8, &d, 4);
  return vendor;
#else
  return {};
#endif
}

std::string ProcessorId() {
  if (auto v = machine::Setting("cpu.processorid")) return *v;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return {};
  char text[17];
  // EDX comes before EAX: 16 digits, with the 17th place for the terminator.
  std::snprintf(text, sizeof text, "%08X%08X", d, a);
  return text;
#else
  return {};
#endif
}

bool IdentifyDevice(std::vector<uint8_t>& out) {
  out.clear();
  if (auto v = machine::Setting("disk.identify")) {
    // A setting of the wrong length or with a non-hex digit fails the call; the real disk is not
    // asked instead.
    if (v->size() != 1024) return false;
    out.resize(512);
    for (size_t i = 0; i < 512; ++i) {
      const int hi = HexDigit((*v)[2 * i]), lo = HexDigit((*v)[2 * i + 1]);
      if (hi < 0 || lo < 0) {
        out.clear();
        return false;
      }
      out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
  }
  const std::string disk = FirstFixedDisk();
  if (disk.empty()) return false;
  const int fd = ::open(disk.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t data[512] = {};
  uint8_t sense[32] = {};
  // ATA PASS-THROUGH(16): PIO data-in, length in the sector count, one block.
  uint8_t cdb[16] = {0x85, 4 << 1, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xA0, 0xEC, 0};
  sg_io_hdr_t io{};
  io.interface_id = 'S';
  io.dxfer_direction = SG_DXFER_FROM_DEV;
  io.cmd_len = sizeof cdb;
  io.cmdp = cdb;
  io.dxfer_len = sizeof data;
  io.dxferp = data;
  io.mx_sb_len = sizeof sense;
  io.sbp = sense;
  io.timeout = 5000;  // ms: a disk that does not answer is no source
  // A successful ioctl says only that the request was carried out; the status fields must show no
  // error from device, host or driver, and resid 0 that all 512 bytes arrived.
  const bool ok = ::ioctl(fd, SG_IO, &io) == 0 && io.status == 0 && io.host_status == 0 && io.driver_status == 0 &&
                  io.resid == 0;
  ::close(fd);
  if (!ok) return false;
  out.assign(data, data + sizeof data);
  return true;
}

std::string DiskSignature() {
  if (auto v = machine::Setting("disk.signature")) return *v;
  uint8_t sector[512];
  // ReadFirstSector is tested first because sector is uninitialised until it succeeds.
  if (!ReadFirstSector(sector) || sector[510] != 0x55 || sector[511] != 0xAA) return {};
  // Partition entries start at 446 and take 16 bytes, with the type at +4, so bytes 450, 466, 482
  // and 498 are tested.
  for (int p = 0; p < 4; ++p)
    if (sector[446 + 16 * p + 4] == 0xEE) return {};  // a protective MBR: a GPT disk has no signature
  const uint32_t sig = uint32_t(sector[440]) | uint32_t(sector[441]) << 8 | uint32_t(sector[442]) << 16 |
                       uint32_t(sector[443]) << 24;
  // The result is decimal: bytes 78 56 34 12 make 0x12345678 and return "305419896".
  return std::to_string(sig);
}

}  // namespace sysfacts
