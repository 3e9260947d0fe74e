#pragma once
// CFilesetUpdate: keeps the program's own files (program folder, "TOV", "BD"
// signature slots, plug-ins, skins) equal to what the fileset server publishes.
// One Update per pass: fetch the patch list and the folder lists, hash what is
// installed, download what differs as cabinets, extract and check each file, fill
// the inactive signature slot for "BD", and install every finished file. What
// cannot be installed (in use) stays in <TovTmp> for the patcher.
//
// The lists are not authenticated (see README): names from them are checked to stay
// inside their folders, and a program image is never taken without its digest.
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/ServerConnectionTable.h"
#include "common/SigDirLock.h"
#include "common/StringTriple.h"
#include "platform/text/Text.h"

// What one pass may download and extract in all (lists, cabinets and files, and the
// files earlier passes left ready): the platform setting
// "tovupdateservice.fileset_pass_max_bytes", else 2 GiB.
uint64_t FilesetPassBound();
// The free space a pass leaves on the volume of <TovTmp>: the platform setting
// "tovupdateservice.free_min_bytes", else 128 MiB.
uint64_t FreeSpaceFloor();

// Progress codes: 33 files to hash, 34 one hashed (index), 35 items to download,
// 36 one item downloaded and checked (running count, string = its file name).
using FilesetProgressCallback = void (*)(int32_t code, int32_t value, const CString* text, void* user);

// One row of a folder list.
struct ServerFileRow {
  CString serverFileName;  // column 1
  CString destination;     // column 2, relative to the program folder
  CString column3;         // lower-cased, carried along
  CString md5;             // column 4, lower-cased
};

struct ServerFolderList {
  CString folder;
  CString listPath;
  std::vector<ServerFileRow> rows;
};

struct LocalHashEntry {
  CString path;
  CString md5;  // lower-case hex; empty when the file could not be read
};

struct FileItem {
  CString fileName;        // last component of the destination
  CString serverFileName;  // only for items to download
  CString destination;     // <module>\ + column 2 (BD items later point into the new slot)
  CString downloadPath;    // where the cabinet is stored; only for items to download
  CString tempPath;        // where the finished file lies before installation
  CString listMd5;
  CString localMd5;        // empty for a new file
  CString column3;
  uint8_t verified = 0;    // the temp file holds the wanted content
  uint8_t moved = 0;       // installed, or nothing left to install
};

struct FolderEntry {
  CString folder;
  CString listPath;
  std::vector<FileItem> items;
};

class CFilesetUpdate {
 public:
  CFilesetUpdate();

  // One whole fileset update. True when nothing failed (also: nothing to do,
  // cancelled); false when it failed, with the last download's error pair kept.
  bool Update(const EndpointSettings& endpoint);

  // ---- list side ----
  bool DownloadPatchList();
  bool ReadPatchList(std::vector<StringTriple>& rows);
  // UpdateExcludeFlag applied to one patch-list row (the name may be upper-cased
  // in place); true when the row goes on.
  static bool SelectFolder(StringTriple& row, uint32_t excludeFlag);
  bool DownloadFolderList(const StringTriple& row);
  bool ReadFolderList(const StringTriple& row, std::vector<ServerFolderList>& lists);
  void CreateLocalHashList(std::vector<LocalHashEntry>& list);
  void CompareHashList(const std::vector<ServerFolderList>& lists, const std::vector<LocalHashEntry>& local);
  int GetUpdateFileCount() const;
  int GetDownloadFileCount() const;
  void PrintDownloadList() const;

  // ---- download and installation side ----
  // False when the download folder is not the service's own (another account made it).
  bool Init();
  // Up to `attempts` tries 100 ms apart; a failed try keeps its {error, status}. The
  // proxy record may be changed by the transport (its authentication scheme). A list
  // is held to the list bounds (kListMaxBytes, an overall time), a file to the file
  // bounds; a stop ends the download under way.
  bool DownloadFile(const CString& url, uint16_t port, const CString& folder, int attempts, ProxySettings& proxy,
                    bool list = false);
  bool DownloadFileSet();
  bool CheckHash(const CString& path, const CString& listMd5);
  static bool IsPluginPath(const CString& path);
  // A fresh copy of the live slot in the inactive one; false when any file was not copied.
  bool CopySigDir();
  void RedirectBdItems();
  bool MoveFileSet();
  void Cleanup(bool failed, bool downloadError);

  // ---- queries for the update pass ----
  // Some item waits for the patcher (not moved, temp path set, not a "~" leftover).
  bool HasPendingFiles() const;
  // A "BD" item was installed into the inactive slot and that slot still exists:
  // switching BdDirNo then brings installed files into use.
  bool HasBdItems() const;
  bool IsSignatureUpdated() const;

  // Installs one finished file: the destination is opened exclusively (a file in
  // use, a running program or a loaded library, refuses), the new content is
  // written beside it and renamed over it, so no one ever sees half a file. False
  // leaves the destination as it was.
  static bool InstallFile(const CString& from, const CString& destination);

  const std::vector<FolderEntry>& GetFolderEntries() const { return m_folderEntries; }
  int32_t GetErrorCode() const { return m_errorCode; }
  int32_t GetHttpStatus() const { return m_httpStatus; }

  void SetProgressCallback(FilesetProgressCallback callback, void* user) {
    m_callback = callback;
    m_userData = user;
  }
  void Cancel() { m_cancel = 1; }
  // A flag that cancels every update from now on, and ends the download under way
  // (the service stops); Update does not clear it. It must outlive this object.
  void SetStopFlag(const std::atomic<bool>* stop) { m_pStop = stop; }
  bool IsCancelled() const { return m_cancel != 0 || (m_pStop && m_pStop->load()); }

  // Test seam: every download attempt goes here instead of the HTTP transports.
  // Gets the URL and the destination folder, stores the file there under the
  // URL's last part; sets {error, status} on failure.
  using DownloadHook = std::function<bool(const CString& url, const CString& folder, int32_t& error, int32_t& status)>;
  static void SetDownloadHookForTest(DownloadHook hook);

 private:
  void Progress(int32_t code, int32_t value, const CString& text) const;
  bool HasListedBdItems() const;
  // Takes the lock of the inactive slot, retaking it when BdDirNo changes meanwhile.
  bool LockInactiveSlot();
  void DeleteInactiveSlot();
  // False also when the cabinet would expand past the download bound (*tooLarge set).
  bool ExtractItem(const FileItem& item, bool* tooLarge);
  // What this pass may still write: the pass bound less what it holds, within the
  // free space above the floor; *floor set when the free space is the limit.
  uint64_t Room(bool* floor) const;
  uint64_t FileSize(const CString& path) const;
  // A download or an extraction ran into Room: the pass fails as a failed download.
  bool PassOver(const FileItem& item);

  EndpointSettings m_endpoint;
  std::atomic<uint8_t> m_cancel{0};
  const std::atomic<bool>* m_pStop = nullptr;
  void* m_userData = nullptr;
  FilesetProgressCallback m_callback = nullptr;
  std::vector<FolderEntry> m_folderEntries;
  std::vector<StringTriple> m_fetchedLists;  // folder lists of this update, for Cleanup
  uint64_t m_passBytes = 0;  // downloaded and extracted by this pass, and resumed
  bool m_passOver = false;   // the last download or extraction ran into Room
  uint32_t m_passError = 0;  // its error: the pass bound or the free space
  int32_t m_errorCode = 0;
  int32_t m_httpStatus = 0;
  SigDirLock m_slotLock;
  CString m_lockedSlot;  // the inactive slot m_slotLock holds, with its backslash
};
