#pragma once
// Facts about the machine as the Windows calls report them, read from the Linux
// host (/proc, uname, getifaddrs, /etc/os-release) and overridable through the
// platform settings of the machine root. On Linux the operating system is
// reported honestly: an unknown platform with the kernel's version numbers,
// unless the settings describe a Windows version (tests do).
//
// Settings (all optional):
//   os.platform=nt|9x|win32s   os.major os.minor os.build os.spmajor os.spminor
//   os.csd (service-pack text; "quoted" to keep blanks)
//   os.producttype=1|2|3       os.suite (mask)  os.productinfo (GetProductInfo type)
//   os.kernel=MAJOR.MINOR.BUILD (RtlGetNtVersionNumbers; NT only)
//   os.query=ok|basic|fail     (GetVersionExW: extended works / only basic / fails)
//   os.arch (PROCESSOR_ARCHITECTURE_*; else "os.64bit=0" gives x86, else the host's)
//   os.uilanguage=ll-CC
//   host.name host.user host.workgroup host.memory (bytes)
//   net.ip=a.b.c.d             net.macs=aa:bb:cc:dd:ee:ff[,...] (adapters, in order)
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace sysfacts {

constexpr DWORD VER_PLATFORM_WIN32s = 0;
constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
// Not a Windows platform: what a Linux host reports.
constexpr DWORD VER_PLATFORM_UNKNOWN = 0x100;

constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
constexpr BYTE VER_NT_SERVER = 3;

constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

// OSVERSIONINFOEXW.
struct OsVersion {
  DWORD major = 0, minor = 0, build = 0;
  DWORD platformId = 0;
  std::u16string csdVersion;  // service-pack text
  WORD servicePackMajor = 0, servicePackMinor = 0;
  WORD suiteMask = 0;
  BYTE productType = 0;
};

// GetVersionExW with the extended structure (extended=true) or the basic one
// (only the first five fields are filled). False when that form of the query fails.
bool GetVersion(OsVersion& out, bool extended);
// RtlGetNtVersionNumbers; false where the function does not exist (not NT).
bool GetKernelVersion(DWORD& major, DWORD& minor, DWORD& build);
// GetProductInfo; false where the function does not exist.
bool GetProductInfo(DWORD major, DWORD minor, DWORD& productType);
// GetNativeSystemInfo's processor architecture.
WORD NativeArchitecture();

// GetSystemMetrics(SM_CLEANBOOT): 0 normal boot, 1 safe mode, 2 safe mode with
// networking; from the setting "os.cleanboot" (default 0).
int CleanBootMetric();

std::u16string WindowsDirectory();  // "C:\Windows"
std::u16string SystemDirectory();   // "C:\Windows\system32"

// The user-interface language as a locale name ("en-US", "ja-JP"): the setting
// "os.uilanguage", else the host's LC_ALL / LC_MESSAGES / LANG, else "en-US".
std::u16string UiLanguage();

std::u16string ComputerName();  // GetComputerNameW
std::u16string UserName();      // GetUserNameW: the user the thread impersonates, else the process's
// NetWkstaGetInfo's LAN group; false when the machine has none to report.
bool Workgroup(std::u16string& out);
uint64_t TotalPhysicalMemory();  // bytes

std::string HostName();  // gethostname
// The first IPv4 address the host name resolves to; false when it does not resolve.
bool FirstIPv4OfHostName(std::array<uint8_t, 4>& out);

// Network adapters with a six-byte hardware address, loopback excluded.
struct Adapter {
  std::u16string name;
  std::array<uint8_t, 6> mac{};
};
// Adapters with a MAC: net.macs in its order, else physical ones first, each by name.
std::vector<Adapter> Adapters();

}  // namespace sysfacts
