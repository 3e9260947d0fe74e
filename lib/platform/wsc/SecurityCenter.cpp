/*
 * Keeps the Security Center's list of protection products in the registry under kRoot. Status
 * providers get one key per display name below Provider\Av or Provider\As, and WMI products one
 * key per instance GUID. The two factory functions hand out heap objects that the caller ends with
 * Release, while QueryProvider and QueryAntiVirusProduct read the same keys back without such an
 * object.
 */
#include "platform/wsc/SecurityCenter.h"

#include <new>
#include <vector>

#include "platform/machine/Machine.h"
#include "platform/module/Module.h"
#include "platform/registry/Registry.h"

namespace wsc {
namespace {

constexpr const char16_t* kRoot = u"SOFTWARE\\Microsoft\\Security Center";

std::u16string ProviderKey(ProviderKind kind) {
  return std::u16string(kRoot) + (kind == ProviderKind::AntiVirus ? u"\\Provider\\Av" : u"\\Provider\\As");
}
std::u16string ProductKey() { return std::u16string(kRoot) + u"\\Wmi\\AntiVirusProduct"; }

bool SettingOff(const char* key) { return machine::Setting(key, "1") == "0"; }

// Registry keys cannot hold a backslash in a name.
std::u16string KeyName(WStr name) {
  std::u16string r(name);
  for (auto& c : r)
    if (c == u'\\') c = u'/';
  return r;
}

std::u16string FolderOf(WStr path) {
  const size_t s = path.find_last_of(u'\\');
  // The trailing backslash is kept: "C:\App\a.exe" gives "C:\App\". A path without a backslash
  // gives an empty string.
  return s == WStr::npos ? std::u16string() : std::u16string(path.substr(0, s + 1));
}

// Asks for the 64-bit registry view whatever the process. The caller owns the handle and must
// close it; nullptr stands for every failure, the error code being dropped.
HKEY Open(const std::u16string& key, bool create) {
  HKEY h = nullptr;
  const LONG rc = create ? win::RegCreateKeyEx(win::HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0,
                                               win::KEY_ALL_ACCESS | win::KEY_WOW64_64KEY, nullptr, &h, nullptr)
                         : win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, key.c_str(), 0,
                                             win::KEY_ALL_ACCESS | win::KEY_WOW64_64KEY, &h);
  return rc == win::ERROR_SUCCESS ? h : nullptr;
}

std::u16string GetSz(HKEY h, WStr name) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (reg::QueryValue(h, name, type, data) != win::ERROR_SUCCESS) return {};
  return reg::TextFromBytes(data);
}

DWORD GetDw(HKEY h, WStr name, DWORD def) {
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (reg::QueryValue(h, name, type, data) != win::ERROR_SUCCESS || data.size() != 4) return def;
  // The bytes are little-endian: 01 02 00 00 give 0x201 = 513. The top byte is cast first because
  // a uint8_t is promoted to int, where a shift by 24 could reach the sign bit.
  return data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<DWORD>(data[3]) << 24);
}

LONG SetSz(HKEY h, WStr name, WStr v) { return reg::SetValue(h, name, win::REG_SZ, reg::SzBytes(v)); }
LONG SetDw(HKEY h, WStr name, DWORD v) { return reg::SetValue(h, name, win::REG_DWORD, reg::DwordBytes(v)); }

std::vector<std::u16string> SubKeys(HKEY h) {
  std::vector<std::u16string> r;
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    DWORD n = 256;
    if (win::RegEnumKeyEx(h, i, name, &n, nullptr, nullptr, nullptr, nullptr) != win::ERROR_SUCCESS) break;
    r.emplace_back(name, n);
  }
  return r;
}

// Lives on the heap and deletes itself in Release. There is no reference count, so the first
// Release ends the object and the pointer must not be used again. m_name holds the key name from a
// successful Register, and UpdateStatus refuses to work while it is empty.
class StatusProvider final : public IWscStatus {
 public:
  explicit StatusProvider(ProviderKind kind) : m_kind(kind) {}

  HRESULT Register(WStr path, WStr displayName, BOOL, BOOL) override {
    if (path.empty() || displayName.empty()) return win::E_INVALIDARG;
    HKEY h = Open(ProviderKey(m_kind) + u"\\" + KeyName(displayName), true);
    if (!h) return win::E_FAIL;
    // A new registration starts as off and out of date until UpdateStatus says otherwise. The
    // chain stops at the first failed write, and m_name is then left as it was.
    const bool ok = SetSz(h, u"Path", path) == win::ERROR_SUCCESS &&
                    SetSz(h, u"Owner", mod::GetModuleFolder()) == win::ERROR_SUCCESS &&
                    SetDw(h, u"State", WSC_SECURITY_PRODUCT_STATE_OFF) == win::ERROR_SUCCESS &&
                    SetDw(h, u"UpToDate", 0) == win::ERROR_SUCCESS;
    win::RegCloseKey(h);
    if (!ok) return win::E_FAIL;
    m_name = KeyName(displayName);
    return win::S_OK;
  }

  // Finds entries by their owner folder or the folder of their path rather than by m_name, so it
  // also removes registrations made through another object or in an earlier run. S_FALSE means
  // nothing was removed.
  HRESULT Unregister() override {
    HKEY h = Open(ProviderKey(m_kind), false);
    if (!h) return win::S_FALSE;
    const std::u16string self = mod::GetModuleFolder();
    HRESULT hr = win::S_FALSE;
    // The names are collected before any deletion, since removing a key during the enumeration
    // would shift the indexes.
    for (const auto& name : SubKeys(h)) {
      HKEY p = nullptr;
      if (win::RegOpenKeyEx(h, name.c_str(), 0, win::KEY_READ, &p) != win::ERROR_SUCCESS) continue;
      const std::u16string owner = GetSz(p, u"Owner");
      const std::u16string path = GetSz(p, u"Path");
      win::RegCloseKey(p);
      if (!text::EqualsNoCase(owner, self) && !text::EqualsNoCase(FolderOf(path), self)) continue;
      if (win::RegDeleteTree(h, name.c_str()) == win::ERROR_SUCCESS) hr = win::S_OK;
    }
    win::RegCloseKey(h);
    m_name.clear();
    return hr;
  }

  HRESULT UpdateStatus(int state, BOOL upToDate) override {
    if (m_name.empty()) return win::E_UNEXPECTED;  // not registered through this object
    // Opened without creating, so an entry removed in the meantime is reported and not brought
    // back half filled.
    HKEY h = Open(ProviderKey(m_kind) + u"\\" + m_name, false);
    if (!h) return win::E_UNEXPECTED;
    const bool ok = SetDw(h, u"State", static_cast<DWORD>(state)) == win::ERROR_SUCCESS &&
                    SetDw(h, u"UpToDate", upToDate ? 1 : 0) == win::ERROR_SUCCESS;
    win::RegCloseKey(h);
    return ok ? win::S_OK : win::E_FAIL;
  }

  ULONG Release() override {
    delete this;
    return 0;
  }

 private:
  ProviderKind m_kind;
  std::u16string m_name;
};

}  // namespace

HRESULT CreateStatusProvider(ProviderKind kind, IWscStatus** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  if (SettingOff("wsc.present")) return win::REGDB_E_CLASSNOTREG;
  *out = new (std::nothrow) StatusProvider(kind);
  return *out ? win::S_OK : win::E_OUTOFMEMORY;
}

HRESULT ConnectNamespace(WStr ns, SecurityCenterWmi** out) {
  if (!out) return win::E_POINTER;
  *out = nullptr;
  if (SettingOff("wsc.wmi")) return win::WBEM_E_INVALID_NAMESPACE;
  if (!text::EqualsNoCase(ns, u"\\\\.\\root\\SecurityCenter") && !text::EqualsNoCase(ns, u"root\\SecurityCenter"))
    return win::WBEM_E_INVALID_NAMESPACE;
  *out = new (std::nothrow) SecurityCenterWmi();
  return *out ? win::S_OK : win::E_OUTOFMEMORY;
}

HRESULT SecurityCenterWmi::PutAntiVirusProduct(const AntiVirusProduct& p) {
  if (p.instanceGuid.empty()) return win::E_INVALIDARG;
  HKEY h = Open(ProductKey() + u"\\" + KeyName(p.instanceGuid), true);
  if (!h) return win::E_FAIL;
  const bool ok = SetSz(h, u"displayName", p.displayName) == win::ERROR_SUCCESS &&
                  SetSz(h, u"companyName", p.companyName) == win::ERROR_SUCCESS &&
                  SetSz(h, u"versionNumber", p.versionNumber) == win::ERROR_SUCCESS &&
                  SetDw(h, u"productUptoDate", p.productUptoDate) == win::ERROR_SUCCESS &&
                  SetDw(h, u"onAccessScanningEnabled", p.onAccessScanningEnabled) == win::ERROR_SUCCESS;
  win::RegCloseKey(h);
  return ok ? win::S_OK : win::E_FAIL;
}

HRESULT SecurityCenterWmi::DeleteInstance(WStr path) {
  static constexpr WStr kPrefix = u"AntiVirusProduct.instanceGuid=\"";
  // At least one character must stand between the quotes. The prefix has 31 characters, so with
  // {A} as GUID the path has 35 and the GUID is substr(31, 3). Without the length test the bare
  // prefix would pass with its opening quote taken as the closing one, and the count below would
  // wrap around.
  if (path.size() <= kPrefix.size() + 1 || !text::StartsWithNoCase(path, kPrefix) || path.back() != u'"')
    return win::E_INVALIDARG;
  const WStr guid = path.substr(kPrefix.size(), path.size() - kPrefix.size() - 1);
  HKEY h = Open(ProductKey(), false);
  if (!h) return win::WBEM_E_NOT_FOUND;
  const LONG rc = win::RegDeleteTree(h, KeyName(guid).c_str());
  win::RegCloseKey(h);
  return rc == win::ERROR_SUCCESS ? win::S_OK : win::WBEM_E_NOT_FOUND;
}

ULONG SecurityCenterWmi::Release() {
  delete this;
  return 0;
}

// Without a key the default-made state is returned. A key with values missing still counts as
// registered, with state off and not up to date.
ProviderState QueryProvider(ProviderKind kind, WStr displayName) {
  ProviderState s;
  HKEY h = Open(ProviderKey(kind) + u"\\" + KeyName(displayName), false);
  if (!h) return s;
  s.registered = true;
  s.path = GetSz(h, u"Path");
  s.state = static_cast<int>(GetDw(h, u"State", WSC_SECURITY_PRODUCT_STATE_OFF));
  s.upToDate = GetDw(h, u"UpToDate", 0) != 0;
  win::RegCloseKey(h);
  return s;
}

// out is changed only when the key exists. The GUID is copied from the argument, because
// PutAntiVirusProduct stores it only as the key name.
bool QueryAntiVirusProduct(WStr guid, AntiVirusProduct& out) {
  HKEY h = Open(ProductKey() + u"\\" + KeyName(guid), false);
  if (!h) return false;
  out.instanceGuid = std::u16string(guid);
  out.displayName = GetSz(h, u"displayName");
  out.companyName = GetSz(h, u"companyName");
  out.versionNumber = GetSz(h, u"versionNumber");
  out.productUptoDate = GetDw(h, u"productUptoDate", 0) != 0;
  out.onAccessScanningEnabled = GetDw(h, u"onAccessScanningEnabled", 0) != 0;
  win::RegCloseKey(h);
  return true;
}

}  // namespace wsc
