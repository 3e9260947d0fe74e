#pragma once
// ReadDirectoryChangesW on a folder and its whole subtree, backed by inotify.
//
// Each Read fills the caller's buffer with FILE_NOTIFY_INFORMATION records as
// Windows lays them out (little-endian: offset of the next record or 0 for the
// last, action, name length in bytes, the name in UTF-16 units relative to the
// watched folder, without a terminating zero; records start on 4-byte bounds).
// What does not fit waits for the next Read. A lost queue (inotify's overflow)
// comes back as an empty batch, as Windows returns 0 bytes when it lost track:
// the caller rescans what it cares about.
//
// Watches follow the tree: folders made or moved in later are watched too, and
// the files they already hold when the watch arrives are reported as changed (or
// added), so nothing written into a new folder is missed. Links are never
// followed. Changes below another mount than the folder's own are not seen.
//
// The host's "/" is never watched (a drive that maps to it fails with
// ERROR_NOT_SUPPORTED): inotify on the whole host is neither useful nor cheap.
//
// Cancel may be called from any thread: it wakes a blocked Read at once and stays
// in force, so a cancel that comes before the Read is not lost. It also cuts short
// an Open still walking the tree (or one that comes later): that Open fails with
// ERROR_OPERATION_ABORTED.
//
// Errors (win::GetLastError): ERROR_PATH_NOT_FOUND (no such folder),
// ERROR_DIRECTORY (not a folder), ERROR_NOT_SUPPORTED (the host's root),
// ERROR_TOO_MANY_OPEN_FILES (no inotify instance or watch left),
// ERROR_OPERATION_ABORTED (Read or Open after Cancel), ERROR_INVALID_HANDLE (not open).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace wfs {

constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x1;
constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x2;
constexpr DWORD FILE_NOTIFY_CHANGE_ATTRIBUTES = 0x4;
constexpr DWORD FILE_NOTIFY_CHANGE_SIZE = 0x8;
constexpr DWORD FILE_NOTIFY_CHANGE_LAST_WRITE = 0x10;

constexpr DWORD FILE_ACTION_ADDED = 1;
constexpr DWORD FILE_ACTION_REMOVED = 2;
constexpr DWORD FILE_ACTION_MODIFIED = 3;
constexpr DWORD FILE_ACTION_RENAMED_OLD_NAME = 4;
constexpr DWORD FILE_ACTION_RENAMED_NEW_NAME = 5;

struct FileNotifyRecord {
  DWORD action = 0;
  std::u16string name;  // relative to the watched folder, '\' between components
};

// The byte layout of a batch. Encode appends records while they fit in `capacity`
// bytes and returns how many it took (the rest stay with the caller).
constexpr size_t kFileNotifyHeaderSize = 12;
size_t EncodeFileNotify(const std::vector<FileNotifyRecord>& records, size_t first, size_t capacity,
                        std::vector<uint8_t>& out);
// Walks a batch as a careful reader does: stops at a record that would run past the
// end, at an offset that is not a forward step on a 4-byte bound, or at an odd name
// length. False when it had to stop early (what came before is in `out`).
bool DecodeFileNotify(const uint8_t* data, size_t size, std::vector<FileNotifyRecord>& out);

class ChangeWatcher {
 public:
  ChangeWatcher();
  ~ChangeWatcher();
  ChangeWatcher(const ChangeWatcher&) = delete;
  ChangeWatcher& operator=(const ChangeWatcher&) = delete;

  // Opens the folder (FILE_LIST_DIRECTORY) and starts watching it with the filter.
  bool Open(WStr folder, DWORD notifyFilter);
  bool IsOpen() const;
  void Close();

  // Waits up to timeoutMs for changes and writes one batch into buffer. True with
  // *bytesReturned set (0: the queue overflowed); false with WAIT_TIMEOUT as the
  // last error when nothing came, or one of the errors above.
  bool Read(void* buffer, DWORD bufferSize, DWORD* bytesReturned, DWORD timeoutMs);
  // Wakes the current and every later Read (they fail with ERROR_OPERATION_ABORTED).
  void Cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace wfs
