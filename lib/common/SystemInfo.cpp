/*
 * Collects a description of the machine into one record: names, addresses, Windows edition,
 * workgroup and memory. GetInfo runs Collect once and then hands out the stored record. Collect
 * runs its steps one after another, each wrapped so that an exception in one does not stop the
 * next. Their order matters, because the workgroup step reads the OS code that GetOsInfo has just
 * stored. GetOsInfo does the most work: it combines the reported version, the kernel's version and
 * the registry into a display name and a numeric code.
 */
#include "common/SystemInfo.h"

#include "common/SysUtilProcess.h"
#include "platform/registry/Registry.h"
#include "platform/system/SystemFacts.h"
#include "platform/text/Format.h"

namespace {

// One step of the collection: a failure inside it leaves its field as it was.
template <typename F>
void Guarded(F step) {
  try {
    step();
  } catch (...) {
  }
}

// Opens the key just to test it. Any failure counts as absent, including a key that exists but may
// not be read.
bool KeyExists(HKEY root, const char16_t* subKey) {
  HKEY k = nullptr;
  if (win::RegOpenKeyEx(root, subKey, 0, win::KEY_READ, &k) != win::ERROR_SUCCESS) return false;
  win::RegCloseKey(k);
  return true;
}

// A string value of at most maxBytes bytes; false when it cannot be read.
bool ReadString(HKEY root, const char16_t* subKey, const char16_t* name, DWORD maxBytes, CString& out) {
  HKEY k = nullptr;
  if (win::RegOpenKeyEx(root, subKey, 0, win::KEY_QUERY_VALUE, &k) != win::ERROR_SUCCESS) return false;
  std::vector<uint8_t> buf(maxBytes);
  DWORD size = maxBytes, type = 0;
  // size goes in as the buffer's capacity and comes back as the bytes stored, hence the resize
  // before conversion. A value longer than maxBytes makes the call fail, so it gives false and not
  // a cut text.
  const LONG rc = win::RegQueryValueEx(k, name, nullptr, &type, buf.data(), &size);
  win::RegCloseKey(k);
  if (rc != win::ERROR_SUCCESS) return false;
  buf.resize(size);
  out = reg::TextFromBytes(buf);
  return true;
}

}  // namespace

SystemInfoRecord CSystemInfo::GetInfo() {
  if (!m_collected) {
    Collect();
    m_collected = 1;
  }
  return m_info;
}

// Does not set m_collected itself, so after a direct call the first GetInfo still collects again.
void CSystemInfo::Collect() {
  Guarded([&] { m_info.is64Bit = SysUtil::Is64BitOS() ? 1 : 0; });
  // The two names share a step: if reading the computer name throws, the user name is skipped too.
  Guarded([&] {
    m_info.computerName = Format(u"%s", sysfacts::ComputerName().substr(0, 249));
    m_info.userName = Format(u"%s", sysfacts::UserName().substr(0, 249));
  });
  Guarded([&] { m_info.ipAddress = GetIpAddress(); });
  Guarded([&] {
    // Every adapter that answers overwrites the address: the last one wins.
    for (const auto& a : sysfacts::Adapters())
      m_info.mac = Format(u"%02x%02x%02x%02x%02x%02x", a.mac[0], a.mac[1], a.mac[2], a.mac[3], a.mac[4], a.mac[5]);
  });
  Guarded([&] { GetOsInfo(); });
  Guarded([&] {
    // Needs GetOsInfo to have run. Codes above 6 are the NT family; -1 (nothing stored) and -2
    // (not recognised) skip the lookup.
    if (m_info.osCode > 6) {
      CString wg;
      if (GetWorkgroup(wg)) m_info.workgroup = wg;
    }
  });
  Guarded([&] { m_info.ramMB = GetTotalMemoryMB(); });
}

CString CSystemInfo::GetIpAddress() {
  std::array<uint8_t, 4> a{};
  if (!sysfacts::FirstIPv4OfHostName(a)) return {};
  return Format(u"%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
}

bool CSystemInfo::GetWorkgroup(CString& out) { return sysfacts::Workgroup(out); }

// Whole megabytes plus one, which rounds up a total that falls just short: 4294438912 bytes shift
// down to 4095 and give 4096. A total of 0 gives 1.
int CSystemInfo::GetTotalMemoryMB() {
  return static_cast<int>((sysfacts::TotalPhysicalMemory() >> 20) + 1);
}

CSystemInfo::NtVersionNumbers CSystemInfo::GetNtVersionNumbers() {
  NtVersionNumbers v;
  // Starts afresh on failure, so no partly filled numbers get out.
  if (!sysfacts::GetKernelVersion(v.major, v.minor, v.build)) v = NtVersionNumbers{};
  return v;
}

// build is passed straight to the kernel query and can change even when the result is false; use
// it only after true.
bool CSystemInfo::IsNtVersion63(DWORD& build) {
  DWORD major = 0, minor = 0;
  if (!sysfacts::GetKernelVersion(major, minor, build)) return false;
  return major == 6 && minor == 3;
}

// Works in stages: base name and code from the version, then the edition, then service pack and
// build. The record is written only at the end, so both early returns leave its OS fields as they
// were.
void CSystemInfo::GetOsInfo() {
  sysfacts::OsVersion v;
  // Tries the extended query first. Which of the two succeeded decides below whether the edition
  // comes from product type and suite bits or from the registry.
  const bool extended = sysfacts::GetVersion(v, true);
  if (!extended && !sysfacts::GetVersion(v, false)) return;
  DWORD kMajor = 0, kMinor = 0, kBuild = 0;
  const bool haveKernel = sysfacts::GetKernelVersion(kMajor, kMinor, kBuild);

  CString name;
  int code = -2;
  const bool workstation = v.productType == sysfacts::VER_NT_WORKSTATION;
  const CString csd = v.csdVersion;
  if (v.platformId == sysfacts::VER_PLATFORM_WIN32s) {
    name = u"Microsoft Win32s ";
    code = 0;
  } else if (v.platformId == sysfacts::VER_PLATFORM_WIN32_WINDOWS) {
    // The letter is the second character of the service pack text: " B" on 4.0 gives Windows 95
    // OSR2, code 2. The size test covers an empty or one-character text.
    const char16_t sp = csd.size() > 1 ? csd[1] : u'\0';
    if (v.major == 4 && v.minor == 0) {
      name = u"Microsoft Windows 95 ";
      code = 1;
      if (sp == u'B' || sp == u'C') {
        name += u"OSR2 ";
        code = 2;
      }
    } else if (v.major == 4 && v.minor == 10) {
      name = u"Microsoft Windows 98 ";
      code = 3;
      if (sp == u'A') {
        name += u"SE ";
        code = 4;
      }
    } else if (v.major == 4 && v.minor == 90) {
      name = u"Microsoft Windows Millennium Edition ";
      code = 5;
    }
  } else if (v.platformId == sysfacts::VER_PLATFORM_WIN32_NT) {
    // The kernel's numbers replace the reported ones, which Windows may hold at an older version
    // for compatibility. With v.major now 10, no branch of the chain below matches, so this name
    // and code stay.
    if (haveKernel && kMajor == 10 && kMinor == 0) {
      name = u"Microsoft Windows 10 ";
      code = 17;
      v.major = kMajor;
      v.minor = kMinor;
      v.build = kBuild;
    }
    if (v.major == 6 && v.minor == 2) {
      if (workstation) {
        DWORD build63 = 0;
        // Windows 8.1 can report itself as 6.2, so the kernel is asked. With 6.3 there, osVersion
        // becomes "6.3" with the kernel's build; the code is 15 either way.
        if (IsNtVersion63(build63)) {
          name = u"Microsoft Windows 8.1 ";
          v.minor = 3;
          v.build = build63;
        } else {
          name = u"Microsoft Windows 8 ";
        }
        code = 15;
      } else {
        name = u"Microsoft Windows Server 2012 ";
        code = 16;
      }
    } else if (v.major == 6 && v.minor == 1) {
      name = workstation ? u"Microsoft Windows 7 " : u"Microsoft Windows Server 2008 R2 ";
      code = workstation ? 14 : 13;
    } else if (v.major == 6 && v.minor == 0) {
      name = workstation ? u"Microsoft Windows Vista " : u"Microsoft Windows Server 2008 ";
      code = workstation ? 11 : 12;
    } else if (v.major == 5 && v.minor == 2) {
      name = workstation ? u"Microsoft Windows XP " : u"Microsoft Windows Server 2003 family, ";
      code = workstation ? 9 : 10;
    } else if (v.major == 5 && v.minor == 1) {
      name = u"Microsoft Windows XP ";
      code = 9;
    } else if (v.major == 5 && v.minor == 0) {
      name = u"Microsoft Windows 2000 ";
      code = 8;
    } else if (v.major <= 4) {
      name = u"Microsoft Windows NT ";
      code = 7;
    }

    if (extended) {
      if (v.productType == sysfacts::VER_NT_WORKSTATION) {
        // Vista, 7, 8/8.1 and 10 take their edition from the product info. Older workstations fall
        // through to the version and suite tests.
        if (code == 11 || code == 14 || code == 15 || code == 17) {
          DWORD type = 0;
          // Must come after the corrections to v above, since the version is an input. On failure
          // the name just carries no edition.
          if (sysfacts::GetProductInfo(v.major, v.minor, type)) {
            switch (type) {
              case 1: name += u"Ultimate "; break;
              case 2: name += u"Home Basic "; break;
              case 3: name += u"Home Premium "; break;
              case 4: name += u"Enterprise "; break;
              case 5: name += u"Basic "; break;
              case 6: name += u"Business "; break;
              case 0x30:
              case 0x31: name += (code == 15 || code == 17) ? u"Pro " : u"Professional "; break;
              default: break;
            }
          }
        } else if (v.major == 4) {
          name += u"Workstation 4.0 ";
        } else if (v.suiteMask & 0x200) {
          name += u"Home Edition ";
        } else {
          name += u"Professional ";
        }
      } else if (v.productType == sysfacts::VER_NT_SERVER) {
        if (v.major == 5 && v.minor == 2) {
          // The order decides when several bits are set: a mask of 0x82 matches both of the first
          // two tests and gives Datacenter.
          if (v.suiteMask & 0x80) name += u"Datacenter Edition ";
          else if (v.suiteMask & 0x2) name += u"Enterprise Edition ";
          else if (v.suiteMask == 0x400) name += u"Web Edition ";
          else name += u"Standard Edition ";
        } else if (v.major == 5 && v.minor == 0) {
          if (v.suiteMask & 0x80) name += u"Datacenter Server ";
          else if (v.suiteMask & 0x2) name += u"Advanced Server ";
          else name += u"Server ";
        } else if (code != 12 && code != 13 && code != 16) {
          name += (v.suiteMask & 0x2) ? u"Server 4.0, Enterprise Edition " : u"Server 4.0 ";
        }
      }
    } else {
      CString productType;
      if (!ReadString(win::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", u"ProductType",
                      80, productType))
        return;
      if (text::EqualsNoCase(productType, u"WINNT")) name += u"Workstation ";
      else if (text::EqualsNoCase(productType, u"LANMANNT")) name += u"Server ";
      else if (text::EqualsNoCase(productType, u"SERVERNT")) name += u"Advanced Server ";
      name += Format(u"%d.%d", v.major, v.minor);
    }

    // Keeps the low 16 bits as the build number: 0x0A004A65 becomes 0x4A65, which is 19045.
    const DWORD build = v.build & 0xFFFF;
    if (v.major == 4 && text::EqualsNoCase(csd, u"Service Pack 6")) {
      // Service Pack 6a reports the same text as 6, so the hotfix's registry key tells them apart.
      const bool sp6a =
          KeyExists(win::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009");
      name += Format(u"%s(Build %d)", sp6a ? CString(u"Service Pack 6a ") : csd, build);
    } else {
      // With "Service Pack 1" and build 7601, Windows 7 Professional ends as "Microsoft Windows 7
      // Professional Service Pack 1(Build 7601)".
      name += Format(u"%s(Build %d)", csd, build);
    }
  }

  // Each name piece ends in a space so the next can follow directly; the trim removes the one left
  // over when nothing does, as on Windows 98.
  m_info.osName = text::Trim(name);
  m_info.osVersion = text::Trim(Format(u"%d.%d", v.major, v.minor));
  m_info.osCode = code;
}
