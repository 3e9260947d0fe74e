/*
 * Answers Windows-style system queries from a platform setting where one is present, else from the
 * Linux host through uname, getifaddrs, the password database and the environment; the two
 * directory paths are fixed. The setting os.platform steers the version queries: without a known
 * value GetVersion reports the kernel's numbers, while GetKernelVersion and GetProductInfo return
 * false. The helpers in the unnamed namespace turn setting text into numbers and addresses.
 * Nothing is kept here between calls, so settings are looked up each time.
 */
#include "platform/system/SystemFacts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/machine/Machine.h"
#include "platform/process/Session.h"

namespace sysfacts {
namespace {

// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "010" is 8. Text left over
// after the number, even a blank, makes the whole setting count as absent, and callers then use
// their default.
std::optional<unsigned long long> Number(const std::string& key) {
  const auto v = machine::Setting(key);
  if (!v || v->empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v->c_str(), &end, 0);
  if (end == v->c_str() || *end != '\0') return std::nullopt;
  return n;
}

DWORD Num32(const std::string& key, DWORD def) {
  const auto n = Number(key);
  return n ? static_cast<DWORD>(*n) : def;
}

// "a.b.c" into up to three numbers; missing parts stay 0.
void ParseVersion(const std::string& s, DWORD v[3]) {
  // All three are cleared first, so nothing of the caller's old values survives. A kernel release
  // of "5.15.0-91-generic" gives 5, 15, 0 and stops at the dash.
  v[0] = v[1] = v[2] = 0;
  const char* p = s.c_str();
  for (int i = 0; i < 3 && *p; ++i) {
    char* end = nullptr;
    v[i] = static_cast<DWORD>(std::strtoul(p, &end, 10));
    if (end == p) break;
    p = end;
    if (*p != '.') break;
    ++p;
  }
}

// The platform the settings describe, or VER_PLATFORM_UNKNOWN for the host's own.
DWORD ConfiguredPlatform() {
  const std::string p = machine::Setting("os.platform", "");
  if (p == "nt") return VER_PLATFORM_WIN32_NT;
  if (p == "9x") return VER_PLATFORM_WIN32_WINDOWS;
  if (p == "win32s") return VER_PLATFORM_WIN32s;
  return VER_PLATFORM_UNKNOWN;
}

bool ParseIPv4(const std::string& s, std::array<uint8_t, 4>& out) {
  struct in_addr a {};
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  std::memcpy(out.data(), &a.s_addr, 4);
  return true;
}

bool ParseMac(const std::string& s, std::array<uint8_t, 6>& out) {
  unsigned b[6];
  char tail;
  // The extra %c detects trailing text: a clean address yields 6 conversions, one with anything
  // after it yields 7 and is refused. Colons and dashes are tried separately, so a mix of both
  // fails.
  if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6 &&
      std::sscanf(s.c_str(), "%x-%x-%x-%x-%x-%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) {
    if (b[i] > 0xFF) return false;
    out[i] = static_cast<uint8_t>(b[i]);
  }
  return true;
}

}  // namespace

bool GetVersion(OsVersion& out, bool extended) {
  const std::string query = machine::Setting("os.query", "ok");
  // "basic" refuses only the extended form, so a caller can fall back to the basic one. On failure
  // out keeps its old contents.
  if (query == "fail" || (extended && query == "basic")) {
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    return false;
  }
  OsVersion v;
  v.platformId = ConfiguredPlatform();
  if (v.platformId == VER_PLATFORM_UNKNOWN) {
    struct utsname u {};
    if (::uname(&u) == 0) {
      DWORD n[3];
      ParseVersion(u.release, n);
      v.major = n[0];
      v.minor = n[1];
      v.build = n[2];
    }
  } else {
    v.major = Num32("os.major", 0);
    v.minor = Num32("os.minor", 0);
    v.build = Num32("os.build", 0);
    // Quotes keep the blanks of texts such as Windows 98 SE's " A ".
    std::string csd = machine::Setting("os.csd", "");
    // The size test keeps a single quote character from counting as both the opening and the
    // closing one.
    if (csd.size() >= 2 && csd.front() == '"' && csd.back() == '"') csd = csd.substr(1, csd.size() - 2);
    v.csdVersion = text::FromUtf8(csd);
    if (extended) {
      v.servicePackMajor = static_cast<WORD>(Num32("os.spmajor", 0));
      v.servicePackMinor = static_cast<WORD>(Num32("os.spminor", 0));
      v.suiteMask = static_cast<WORD>(Num32("os.suite", 0));
      v.productType = static_cast<BYTE>(Num32("os.producttype", VER_NT_WORKSTATION));
    }
  }
  out = v;
  return true;
}

bool GetKernelVersion(DWORD& major, DWORD& minor, DWORD& build) {
  if (ConfiguredPlatform() != VER_PLATFORM_WIN32_NT) return false;
  DWORD n[3] = {Num32("os.major", 0), Num32("os.minor", 0), Num32("os.build", 0)};
  // os.kernel replaces all three numbers, not just those it names: "6.1" gives build 0 even when
  // os.build is set.
  if (const auto k = machine::Setting("os.kernel")) ParseVersion(*k, n);
  major = n[0];
  minor = n[1];
  build = n[2];
  return true;
}

bool GetProductInfo(DWORD major, DWORD minor, DWORD& productType) {
  if (ConfiguredPlatform() != VER_PLATFORM_WIN32_NT) return false;
  productType = Num32("os.productinfo", 0);
  return true;
}

WORD NativeArchitecture() {
  if (const auto a = Number("os.arch")) return static_cast<WORD>(*a);
  // The registry's views follow "os.64bit"; the architecture agrees with them.
  if (machine::Setting("os.64bit", "") == "0") return PROCESSOR_ARCHITECTURE_INTEL;
  struct utsname u {};
  if (::uname(&u) != 0) return PROCESSOR_ARCHITECTURE_UNKNOWN;
  const std::string m = u.machine;
  if (m == "x86_64") return PROCESSOR_ARCHITECTURE_AMD64;
  // This must come before the "arm" prefix test below, which would otherwise report "arm64" as
  // 32-bit ARM.
  if (m == "aarch64" || m == "arm64") return PROCESSOR_ARCHITECTURE_ARM64;
  if (m == "ia64") return PROCESSOR_ARCHITECTURE_IA64;
  // Matches i386 to i686: four characters, an i first and 86 last.
  if (m.size() == 4 && m[0] == 'i' && m.compare(2, 2, "86") == 0) return PROCESSOR_ARCHITECTURE_INTEL;
  if (m.rfind("arm", 0) == 0) return PROCESSOR_ARCHITECTURE_ARM;
  return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

std::u16string WindowsDirectory() { return u"C:\\Windows"; }
std::u16string SystemDirectory() { return u"C:\\Windows\\system32"; }

std::u16string UiLanguage() {
  if (const auto l = machine::Setting("os.uilanguage"); l && !l->empty()) return text::FromUtf8(*l);
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string s = v;
    s = s.substr(0, s.find_first_of(".@"));
    // The first variable that is set decides. LC_ALL=C therefore ends the search and gives en-US
    // even when LANG names another language. A value such as "de_DE.UTF-8" has been cut to "de_DE"
    // by now and leaves as "de-DE".
    if (s == "C" || s == "POSIX" || s.size() < 2) break;
    for (char& c : s)
      if (c == '_') c = '-';
    return text::FromUtf8(s);
  }
  return u"en-US";
}

std::u16string ComputerName() {
  if (const auto n = machine::Setting("host.name")) return text::FromUtf8(*n);
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return text::FromUtf8(u.nodename);
}

std::u16string UserName() {
  // Impersonation comes before the setting, so host.user replaces only the process's own user.
  if (std::u16string user; sess::ImpersonatedUser(user)) return user;
  if (const auto n = machine::Setting("host.user")) return text::FromUtf8(*n);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found) return text::FromUtf8(found->pw_name);
  // A user id without a password entry is reported as its number.
  return text::FromUtf8(std::to_string(::geteuid()));
}

bool Workgroup(std::u16string& out) {
  if (const auto w = machine::Setting("host.workgroup")) {
    out = text::FromUtf8(*w);
    return true;
  }
  char buf[256] = {};
  if (::getdomainname(buf, sizeof buf - 1) != 0) return false;
  const std::string d = buf;
  // Linux reports "(none)" when no domain name has been set.
  if (d.empty() || d == "(none)") return false;
  out = text::FromUtf8(d);
  return true;
}

uint64_t TotalPhysicalMemory() {
  if (const auto m = Number("host.memory")) return *m;
  struct ::sysinfo si {};
  if (::sysinfo(&si) != 0) return 0;
  // totalram counts blocks of mem_unit bytes: 4194304 blocks of 4096 are 17179869184 bytes. The
  // cast comes first so the product is computed in 64 bits.
  return static_cast<uint64_t>(si.totalram) * si.mem_unit;
}

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

bool FirstIPv4OfHostName(std::array<uint8_t, 4>& out) {
  // A net.ip that does not parse returns false; the interfaces are not tried instead.
  if (const auto ip = machine::Setting("net.ip")) return ParseIPv4(*ip, out);
  // The machine's own name resolves locally to its interface addresses, loopback
  // last, as on Windows; no name server is asked.
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false, haveLoopback = false;
  std::array<uint8_t, 4> loopback{};
  for (auto* i = list; i && !found; i = i->ifa_next) {
    // getifaddrs leaves ifa_addr null for an interface without an address, so that test must come
    // first.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    std::array<uint8_t, 4> a{};
    std::memcpy(a.data(), &sin->sin_addr.s_addr, 4);
    if (i->ifa_flags & IFF_LOOPBACK) {
      // Only the first loopback address is remembered, and it is used only if the whole list holds
      // no other IPv4 address.
      if (!haveLoopback) loopback = a;
      haveLoopback = true;
      continue;
    }
    out = a;
    found = true;
  }
  ::freeifaddrs(list);
  if (!found && haveLoopback) {
    out = loopback;
    found = true;
  }
  return found;
}

std::vector<Adapter> Adapters() {
  std::vector<Adapter> r;
  if (const auto macs = machine::Setting("net.macs")) {
    size_t pos = 0;
    int n = 0;
    // The last piece sets e to the text's size and pos one past it, which ends the loop. Pieces
    // that do not parse are dropped without using up a number, so names run adapter0, adapter1
    // without gaps. An empty setting gives no adapters.
    while (pos <= macs->size()) {
      size_t e = macs->find(',', pos);
      if (e == std::string::npos) e = macs->size();
      Adapter a;
      if (ParseMac(macs->substr(pos, e - pos), a.mac)) {
        a.name = text::FromUtf8("adapter" + std::to_string(n++));
        r.push_back(a);
      }
      pos = e + 1;
    }
    return r;
  }
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return r;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    // Other link types have hardware addresses of other lengths, which would not fit the six-byte
    // mac.
    if (ll->sll_halen != 6) continue;
    Adapter a;
    std::memcpy(a.mac.data(), ll->sll_addr, 6);
    bool zero = true;
    for (uint8_t b : a.mac) zero = zero && b == 0;
    if (zero) continue;
    a.name = text::FromUtf8(i->ifa_name);
    r.push_back(a);
  }
  ::freeifaddrs(list);
  // Physical adapters (a device behind the interface) before virtual ones, each by
  // name, so the first MAC is the same on every call and after every boot.
  auto physical = [](const Adapter& a) {
    // The error_code form does not throw; a failed lookup counts as virtual.
    std::error_code ec;
    return std::filesystem::exists("/sys/class/net/" + text::ToUtf8(a.name) + "/device", ec);
  };
  std::stable_sort(r.begin(), r.end(), [&](const Adapter& x, const Adapter& y) {
    const bool px = physical(x), py = physical(y);
    // A physical eth0 sorts before a virtual br0 although its name is greater. Names compare
    // character by character, so eth10 comes before eth2.
    return px != py ? px : x.name < y.name;
  });
  return r;
}

int CleanBootMetric() {
  // Values above 2 have no meaning for this metric and count as a normal boot.
  const DWORD m = Num32("os.cleanboot", 0);
  return m <= 2 ? static_cast<int>(m) : 0;
}

}  // namespace sysfacts
