#pragma once
// The Windows registry over one SQLite database in the machine root
// ("<root>/registry.db", WAL, busy time-out), shared by every process of the machine.
//
// Win32 shape: the Reg* functions take and return HKEY handles and return Windows
// error codes (ERROR_SUCCESS = 0). Key and value names compare without regard to
// case and keep the case they were created with. Values are a type number plus raw
// bytes: REG_SZ / REG_EXPAND_SZ / REG_MULTI_SZ hold UTF-16LE units with the
// terminators the writer gave. Subkeys enumerate sorted case-insensitively, values in
// creation order (a rewritten value keeps its place).
//
// Roots: HKEY_LOCAL_MACHINE and HKEY_USERS are stored; HKEY_CLASSES_ROOT is
// HKLM\SOFTWARE\Classes, HKEY_CURRENT_USER is HKU\.DEFAULT (the local system account
// the services run as), HKEY_CURRENT_CONFIG is
// HKLM\SYSTEM\CurrentControlSet\Hardware Profiles\Current.
//
// Views: the 32-bit view maps HKLM\SOFTWARE\X to HKLM\SOFTWARE\Wow6432Node\X
// (SOFTWARE\Classes is shared). A process's own view is the 32-bit one when the
// platform setting "os.wow64" is 1 (a 32-bit program on 64-bit Windows), else the
// 64-bit one; KEY_WOW64_32KEY / KEY_WOW64_64KEY pick a view explicitly. With
// "os.64bit" = 0 there is only one view and the flags are ignored.
//
// Access: a key may carry a small access list (KeyAcl). A key without one takes the
// inheritable entries of its ancestors; where no key on the path has a list, every
// access is granted. The calling process acts as the local system account
// (SYSTEM, Administrators, Authenticated Users, Everyone) and, as owner, may always
// read and replace an access list.
//
// Durability, as Windows' lazy registry flush: a write that returned is seen at once
// by every process and survives a crash of any of them; after a power cut the
// database is whole and consistent, but the writes of the last moments before it
// may be missing (WAL with synchronous=NORMAL syncs at checkpoints, not at every
// commit). Nothing that must outlive a power cut exactly is kept only here: the
// items and logs it describes are files, which are synced. RegFlushKey puts every
// write made so far, of any key, on disk.
//
// A damaged database is reported as ERROR_REGISTRY_CORRUPT (1015) by every call and
// is never rewritten; a database another process keeps locked beyond the busy
// time-out gives ERROR_REGISTRY_IO_FAILED (1016).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/text/Text.h"
#include "platform/thread/Thread.h"
#include "platform/win/WinTypes.h"

struct HKEY__;
using HKEY = HKEY__*;
using REGSAM = DWORD;

namespace win {

// Predefined roots.
extern HKEY const HKEY_CLASSES_ROOT;      // 0x80000000
extern HKEY const HKEY_CURRENT_USER;      // 0x80000001
extern HKEY const HKEY_LOCAL_MACHINE;     // 0x80000002
extern HKEY const HKEY_USERS;             // 0x80000003
extern HKEY const HKEY_PERFORMANCE_DATA;  // 0x80000004 (not supported)
extern HKEY const HKEY_CURRENT_CONFIG;    // 0x80000005
extern HKEY const HKEY_DYN_DATA;          // 0x80000006 (not supported)

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_LINK = 6;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_RESOURCE_LIST = 8;
constexpr DWORD REG_FULL_RESOURCE_DESCRIPTOR = 9;
constexpr DWORD REG_RESOURCE_REQUIREMENTS_LIST = 10;
constexpr DWORD REG_QWORD = 11;

// Access rights.
constexpr REGSAM DELETE = 0x00010000;
constexpr REGSAM READ_CONTROL = 0x00020000;
constexpr REGSAM WRITE_DAC = 0x00040000;
constexpr REGSAM WRITE_OWNER = 0x00080000;
constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;
constexpr REGSAM GENERIC_ALL = 0x10000000;
constexpr REGSAM GENERIC_EXECUTE = 0x20000000;
constexpr REGSAM GENERIC_WRITE = 0x40000000;
constexpr REGSAM GENERIC_READ = 0x80000000;
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_EXECUTE = 0x20019;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Options and dispositions of RegCreateKeyEx.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Change-notification filters.
constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;
constexpr DWORD REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;

// Access-list entries.
constexpr uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr uint8_t ACCESS_DENIED_ACE_TYPE = 1;
constexpr uint8_t OBJECT_INHERIT_ACE = 0x1;
constexpr uint8_t CONTAINER_INHERIT_ACE = 0x2;
constexpr uint8_t NO_PROPAGATE_INHERIT_ACE = 0x4;
constexpr uint8_t INHERIT_ONLY_ACE = 0x8;
constexpr uint8_t INHERITED_ACE = 0x10;

struct Ace {
  uint8_t type = ACCESS_ALLOWED_ACE_TYPE;
  uint8_t flags = 0;  // inheritance flags
  DWORD mask = 0;     // access rights (generic rights are mapped on write)
  std::string sid;    // "S-1-5-18"
  bool operator==(const Ace&) const = default;
};

// A key's discretionary access list. present = false: the key has none of its own
// and inherits. protectedDacl: the key does not inherit from its parent.
struct KeyAcl {
  bool present = false;
  bool protectedDacl = false;
  std::vector<Ace> aces;
  bool operator==(const KeyAcl&) const = default;
};

LONG RegCreateKeyEx(HKEY hKey, const char16_t* lpSubKey, DWORD reserved, const char16_t* lpClass,
                    DWORD dwOptions, REGSAM samDesired, const void* lpSecurityAttributes,
                    HKEY* phkResult, DWORD* lpdwDisposition);
LONG RegOpenKeyEx(HKEY hKey, const char16_t* lpSubKey, DWORD ulOptions, REGSAM samDesired,
                  HKEY* phkResult);
LONG RegCloseKey(HKEY hKey);
LONG RegFlushKey(HKEY hKey);

// lpData null: only the type and the size. A buffer too small: ERROR_MORE_DATA
// with the size needed in *lpcbData. The bytes come back as stored.
LONG RegQueryValueEx(HKEY hKey, const char16_t* lpValueName, DWORD* lpReserved, DWORD* lpType,
                     BYTE* lpData, DWORD* lpcbData);
LONG RegSetValueEx(HKEY hKey, const char16_t* lpValueName, DWORD reserved, DWORD dwType,
                   const BYTE* lpData, DWORD cbData);
LONG RegDeleteValue(HKEY hKey, const char16_t* lpValueName);

// Name buffers count characters with the terminating zero; on success the count
// excludes it. Past the end: ERROR_NO_MORE_ITEMS.
LONG RegEnumKeyEx(HKEY hKey, DWORD dwIndex, char16_t* lpName, DWORD* lpcchName, DWORD* lpReserved,
                  char16_t* lpClass, DWORD* lpcchClass, uint64_t* lpftLastWriteTime);
LONG RegEnumValue(HKEY hKey, DWORD dwIndex, char16_t* lpValueName, DWORD* lpcchValueName,
                  DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData);
LONG RegQueryInfoKey(HKEY hKey, char16_t* lpClass, DWORD* lpcchClass, DWORD* lpReserved,
                     DWORD* lpcSubKeys, DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen,
                     DWORD* lpcValues, DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen,
                     DWORD* lpcbSecurityDescriptor, uint64_t* lpftLastWriteTime);

// A key with subkeys is not deleted (ERROR_ACCESS_DENIED); RegDeleteTree deletes
// the subkeys and values of hKey\lpSubKey, and the key itself when lpSubKey names one.
LONG RegDeleteKey(HKEY hKey, const char16_t* lpSubKey);
LONG RegDeleteKeyEx(HKEY hKey, const char16_t* lpSubKey, REGSAM samDesired, DWORD reserved);
LONG RegDeleteTree(HKEY hKey, const char16_t* lpSubKey);

// One-shot notification of a change of the key (or its subtree). Asynchronous: the
// event is set on the next change, or when the key is deleted or the handle closed.
// Synchronous (event ignored): returns when that happens.
LONG RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter,
                             std::shared_ptr<thr::Event> hEvent, BOOL fAsynchronous);

// Access lists through an open key (READ_CONTROL / WRITE_DAC are the owner's).
LONG RegGetKeyAcl(HKEY hKey, KeyAcl& acl);
LONG RegSetKeyAcl(HKEY hKey, const KeyAcl& acl);
// By the security interfaces' object name: "MACHINE\\...", "USERS\\...",
// "CLASSES_ROOT\\...", "CURRENT_USER\\...", "CONFIG\\..."; 64-bit view.
LONG GetNamedKeyAcl(WStr objectName, KeyAcl& acl);
LONG SetNamedKeyAcl(WStr objectName, const KeyAcl& acl);

}  // namespace win

namespace reg {

// The database file of the current machine root.
std::string DatabasePath();
// True when the process's own view is the 32-bit one ("os.wow64" = 1).
bool ProcessIsWow64();
// The security identifiers the calling process acts as (the access check's token).
std::vector<std::string> ProcessSids();
void SetProcessSids(std::vector<std::string> sids);  // tests

// Convenience over the Win32 calls.
LONG QueryValue(HKEY hKey, WStr valueName, DWORD& type, std::vector<uint8_t>& data);
LONG SetValue(HKEY hKey, WStr valueName, DWORD type, const std::vector<uint8_t>& data);
// Reads a value and replaces or deletes it in one transaction, so that writers in
// other threads and processes cannot slip in between. `change` gets whether the
// value exists, its type and data (to modify in place) and says what to do; the key
// needs KEY_QUERY_VALUE and KEY_SET_VALUE. `change` must not call the registry.
enum class ValueUpdate { Keep, Write, Delete };
using ValueChange = std::function<ValueUpdate(bool exists, DWORD& type, std::vector<uint8_t>& data)>;
LONG UpdateValue(HKEY hKey, WStr valueName, const ValueChange& change);
// Runs `writes` with every registry call of this thread inside one transaction:
// other threads and processes see all of its changes or none, also after a kill.
// `writes` returning false (or a failed commit) undoes them all: ERROR_CANCELLED,
// or the commit's error. Other threads' registry calls wait meanwhile, so `writes`
// must not wait for them.
LONG WriteTogether(const std::function<bool()>& writes);
// UTF-16LE bytes of text plus one terminating zero unit (as REG_SZ is written).
std::vector<uint8_t> SzBytes(WStr text);
// UTF-16LE bytes of a REG_MULTI_SZ: each item with its zero, then one more zero.
std::vector<uint8_t> MultiSzBytes(const std::vector<std::u16string>& items);
std::vector<uint8_t> DwordBytes(DWORD v);
// Text of a string value's bytes, cut at the first zero unit.
std::u16string TextFromBytes(const std::vector<uint8_t>& data);
std::vector<std::u16string> MultiSzFromBytes(const std::vector<uint8_t>& data);

// Tests: while set, every change to the database fails with ERROR_DISK_FULL and
// changes nothing, as the store answers on a full disk.
void SetDiskFullForTests(bool full);

// Closes the database connection of this process (next call reopens); handles
// already open become invalid. Tests use it to simulate a fresh process.
void ResetForTests();

}  // namespace reg
