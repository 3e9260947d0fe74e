/*
 * Wraps the Win32 registry calls in two styles: an object keeps one key open for reading strings
 * and listing names, while the statics open and release a key within one call. Names arrive as
 * string views and are copied by Z, because the API needs zero-terminated text. On 64-bit Windows
 * the simple statics stay in the process's own view, whereas Open and DeleteKeyTree let the caller
 * choose. DeleteKeyTree calls itself for each subkey first, since the system's delete calls refuse
 * a key that still has subkeys.
 */
#include "common/Registry.h"

#include <vector>

#include "common/SysUtilProcess.h"
#include "common/SystemInfo.h"

using namespace win;

namespace {

constexpr DWORD kNameBuffer = 260;

std::u16string Z(WStr s) { return std::u16string(s); }

// Whether the key tree is deleted view by view: 64-bit Windows newer than XP.
bool DeletesByView() {
  CSystemInfo info;
  return info.GetInfo().osCode > 9 && SysUtil::Is64BitOS();
}

// The view flag of the final delete. The process's own view is the 32-bit one for
// a 32-bit service on 64-bit Windows; a native process's own view is the 64-bit one.
REGSAM ViewFlag(bool ownView) {
  return ownView && reg::ProcessIsWow64() ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
}

}  // namespace

CRegistry::~CRegistry() { Close(); }

bool CRegistry::Open(HKEY root, WStr subKey, REGSAM access, bool ownView) {
  // The old key is released first, so a failed open leaves the object holding nothing instead of
  // the previous key.
  Close();
  if (!ownView && reg::ProcessIsWow64()) access |= KEY_WOW64_64KEY;
  HKEY h = nullptr;
  if (RegOpenKeyEx(root, Z(subKey).c_str(), 0, access, &h) != ERROR_SUCCESS) return false;
  m_hKey = h;
  return true;
}

LONG CRegistry::Close() {
  if (!m_hKey) return 0;
  const LONG rc = RegCloseKey(m_hKey);
  // Cleared even when the close call fails, so the destructor or a second Close never passes the
  // same handle again.
  m_hKey = nullptr;
  return rc;
}

CString CRegistry::QueryString(WStr valueName, WStr defaultValue) {
  if (!m_hKey) return CString(defaultValue);
  const std::u16string name = Z(valueName);
  DWORD size = 0;
  if (RegQueryValueEx(m_hKey, name.c_str(), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
    return CString(defaultValue);
  // Room for every byte; an odd last byte is not part of any unit.
  std::vector<char16_t> buf((size + 1) / 2 + 1, u'\0');
  // The last unit is held back from the call and stays zero. For "ab" stored with its terminator,
  // size is 6, buf has 4 units and 6 bytes are offered; units becomes 3 and the cut at the first
  // zero leaves 2. If the value outgrows the buffer between the two queries, the second one fails
  // and the default is returned.
  DWORD bytes = static_cast<DWORD>((buf.size() - 1) * 2);
  if (RegQueryValueEx(m_hKey, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buf.data()), &bytes) !=
      ERROR_SUCCESS)
    return CString(defaultValue);
  const size_t units = bytes / 2;
  return CString(buf.data(), text::Length(buf.data(), units));
}

bool CRegistry::EnumSubKey(DWORD index, CString& name) {
  if (!m_hKey) return false;
  char16_t buf[kNameBuffer];
  DWORD cch = kNameBuffer;
  if (RegEnumKeyEx(m_hKey, index, buf, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return false;
  // On input cch counts the whole buffer with its terminator; on success it holds the length
  // without it, so it can be used directly. After a failure name keeps its old content.
  name.assign(buf, cch);
  return true;
}

bool CRegistry::EnumValue(DWORD index, CString& name) {
  if (!m_hKey) return false;
  char16_t buf[kNameBuffer];
  DWORD cch = kNameBuffer;
  if (RegEnumValue(m_hKey, index, buf, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) return false;
  name.assign(buf, cch);
  return true;
}

CString CRegistry::GetStringValue(HKEY root, WStr subKey, WStr valueName, WStr defaultValue) {
  CRegistry r;
  // Own view, to match GetDwordValue and SetValue, which pass no view flag: a string written by
  // SetStringValue is then read back from the same place.
  if (!r.Open(root, subKey, KEY_READ, true)) return CString(defaultValue);
  return r.QueryString(valueName, defaultValue);
}

DWORD CRegistry::GetDwordValue(HKEY root, WStr subKey, WStr valueName, DWORD defaultValue) {
  HKEY h = nullptr;
  if (RegOpenKeyEx(root, Z(subKey).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return defaultValue;
  // Zeroed because a shorter value fills only the first bytes: the two bytes 34 12 read as 0x1234.
  BYTE buf[4] = {0, 0, 0, 0};
  DWORD size = sizeof buf;
  const LONG rc = RegQueryValueEx(h, Z(valueName).c_str(), nullptr, nullptr, buf, &size);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return defaultValue;
  // Lowest byte first, as REG_DWORD is stored: 2C 01 00 00 gives 300.
  return static_cast<DWORD>(buf[0]) | (static_cast<DWORD>(buf[1]) << 8) | (static_cast<DWORD>(buf[2]) << 16) |
         (static_cast<DWORD>(buf[3]) << 24);
}

bool CRegistry::SetValue(HKEY root, WStr subKey, WStr valueName, DWORD type, const BYTE* data, DWORD size) {
  HKEY h = nullptr;
  // This call also opens a key that already exists, leaving its other values alone. Full access is
  // requested, so a caller without those rights gets false before anything is written.
  if (RegCreateKeyEx(root, Z(subKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &h,
                     nullptr) != ERROR_SUCCESS)
    return false;
  const LONG rc = RegSetValueEx(h, Z(valueName).c_str(), 0, type, data, size);
  RegCloseKey(h);
  return rc == ERROR_SUCCESS;
}

bool CRegistry::SetStringValue(HKEY root, WStr subKey, WStr valueName, WStr value) {
  const std::vector<uint8_t> bytes = reg::SzBytes(value);
  return SetValue(root, subKey, valueName, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size()));
}

bool CRegistry::SetDwordValue(HKEY root, WStr subKey, WStr valueName, DWORD value) {
  const std::vector<uint8_t> bytes = reg::DwordBytes(value);
  return SetValue(root, subKey, valueName, REG_DWORD, bytes.data(), 4);
}

bool CRegistry::SetDwordValue(WStr subKeyOfMachine, WStr valueName, DWORD value) {
  return SetDwordValue(HKEY_LOCAL_MACHINE, subKeyOfMachine, valueName, value);
}

bool CRegistry::DeleteValue(WStr subKeyOfMachine, WStr valueName) {
  HKEY h = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, Z(subKeyOfMachine).c_str(), 0, KEY_ALL_ACCESS, &h) != ERROR_SUCCESS)
    return false;
  // Deleting a value that is already missing fails too, so false does not mean that the value is
  // still there.
  const LONG rc = RegDeleteValue(h, Z(valueName).c_str());
  RegCloseKey(h);
  return rc == ERROR_SUCCESS;
}

bool CRegistry::KeyExists(HKEY root, WStr subKey) {
  HKEY h = nullptr;
  if (RegOpenKeyEx(root, Z(subKey).c_str(), 0, KEY_ALL_ACCESS, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

bool CRegistry::ValueExists(WStr subKeyOfMachine, WStr valueName) {
  HKEY h = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, Z(subKeyOfMachine).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  DWORD size = 0;
  // Without a data buffer only the size is asked for, so a value of any type or length counts as
  // existing.
  const LONG rc = RegQueryValueEx(h, Z(valueName).c_str(), nullptr, nullptr, nullptr, &size);
  RegCloseKey(h);
  return rc == ERROR_SUCCESS;
}

// Nothing is rolled back: when one subkey cannot be deleted the walk stops with false, and the
// subkeys deleted before it stay gone.
bool CRegistry::DeleteKeyTree(HKEY root, WStr subKey, bool ownView) {
  // An empty name would be the root itself: everything under it would go.
  if (subKey.empty()) return false;
  const std::u16string path = Z(subKey);
  const std::u16string prefix = path.back() == u'\\' ? path : path + u"\\";
  CString child;
  if (DeletesByView()) {
    CRegistry key;
    if (!key.Open(root, path, KEY_ALL_ACCESS, ownView)) return false;
    // Index 0 again after every deletion: the rest moves down.
    while (key.EnumSubKey(0, child))
      if (!DeleteKeyTree(root, prefix + child, ownView)) return false;
    // Windows removes a deleted key only once its last handle is closed, so the handle used for
    // the walk goes first.
    key.Close();
    // The view has to be named again, because the delete starts from root and not from the walked
    // handle. ViewFlag picks the same view that Open used for this ownView; otherwise the subkeys
    // would go from one view and the key from the other.
    return RegDeleteKeyEx(root, path.c_str(), ViewFlag(ownView), 0) == ERROR_SUCCESS;
  }
  {
    CRegistry key;
    HKEY h = nullptr;
    if (RegOpenKeyEx(root, path.c_str(), 0, KEY_ALL_ACCESS, &h) != ERROR_SUCCESS) return false;
    // The object takes over the handle, so its destructor closes it at the end of this block,
    // before the final delete, and also on an early return. ownView has no effect on this path.
    key.m_hKey = h;
    while (key.EnumSubKey(0, child))
      if (!DeleteKeyTree(root, prefix + child, true)) return false;
  }
  return RegDeleteKey(root, path.c_str()) == ERROR_SUCCESS;
}
