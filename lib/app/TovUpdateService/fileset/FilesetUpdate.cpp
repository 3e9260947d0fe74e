#include "fileset/FilesetUpdate.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

#include "common/CsvCtrl.h"
#include "common/LogFile.h"
#include "common/Md5.h"
#include "common/RegSettings.h"
#include "common/StringUtil.h"
#include "common/SysUtil.h"
#include "fileset/Cab.h"
#include "fileset/SafeReplace.h"
#include "host/SysUtilUpdate.h"
#include "server/HttpDownload.h"
#include "platform/cab/Cabinet.h"
#include "platform/clock/Clock.h"
#include "platform/fs/Drives.h"
#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "platform/fs/Tree.h"

namespace {

constexpr const char16_t* kPatchListName = u"TovPatchList.dat";
constexpr const char16_t* kNoCheckMd5 = u"00000000000000000000000000000000";

std::mutex g_hookLock;
CFilesetUpdate::DownloadHook& Hook() {
  static auto* hook = new CFilesetUpdate::DownloadHook;  // never destroyed: a pass may download during exit()
  return *hook;
}

template <typename... A>
void Log(std::u16string_view fmt, const A&... args) {
  CLogFile::Print(fmt, args...);
}

CString ModuleDir() { return SysUtil::GetModuleDir(false); }

std::vector<CString> SplitPath(const CString& text) {
  std::vector<CString> pieces;
  Util::Split(text, u"\\", pieces);
  return pieces;
}

CString Join(const std::vector<CString>& pieces, size_t from) {
  CString out;
  for (size_t i = from; i < pieces.size(); ++i) {
    if (!out.empty()) out += u'\\';
    out += pieces[i];
  }
  return out;
}

CString LastPart(const CString& path) { return path.substr(path.find_last_of(u'\\') + 1); }
CString ParentOf(const CString& path) { return path.substr(0, path.find_last_of(u'\\')); }

// A single plain name from a list: one path piece that also reads the same in a URL.
bool IsPlainName(const CString& name) {
  CString safe;
  return cab::SafeMemberName(name, safe) && safe.find(u'\\') == CString::npos &&
         name.find_first_of(u"#%&+") == CString::npos;
}

bool Md5Lower(const CString& path, CString& out) {
  Md5Context ctx;
  if (!FileMd5Hex(ctx, path, out)) return false;
  out = text::Lower(out);
  return true;
}

bool IsFile(const CString& path) { return SysUtil::FileExists(path); }

uint64_t SizeSetting(const char* key, uint64_t def) {
  const auto v = machine::Setting(key);
  unsigned long long n = 0;
  if (v && !v->empty() && text::ParseUInt(text::FromUtf8(*v), n)) return n;
  return def;
}

// A program image: what must never be taken without its digest.
bool IsExecutableImage(const CString& path) {
  wfs::File f;
  uint8_t head[4] = {};
  if (!f.Open(path, wfs::Access::Read, wfs::Disposition::OpenExisting, wfs::SHARE_READ)) return false;
  size_t got = 0;
  if (!f.Read(head, sizeof head, &got)) return false;
  if (got >= 2 && head[0] == 'M' && head[1] == 'Z') return true;
  return got == 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

// Local paths are matched without regard to ASCII letter case only.
CString AsciiUpper(CString s) {
  for (char16_t& c : s) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return s;
}

CString NoSlash(CString path) {
  if (!path.empty() && path.back() == u'\\') path.pop_back();
  return path;
}

}  // namespace

CFilesetUpdate::CFilesetUpdate() = default;

void CFilesetUpdate::SetDownloadHookForTest(DownloadHook hook) {
  std::lock_guard<std::mutex> g(g_hookLock);
  Hook() = std::move(hook);
}

void CFilesetUpdate::Progress(int32_t code, int32_t value, const CString& text) const {
  if (m_callback) m_callback(code, value, &text, m_userData);
}

// ---------------------------------------------------------------------------
// Lists

bool CFilesetUpdate::DownloadPatchList() {
  const CString url = m_endpoint.strURL + u"/" + kPatchListName;
  Log(u"  URL = %s \n", url);
  return DownloadFile(url, m_endpoint.usPort, SysUtil::GetTovTmpDir(), 1, m_endpoint.proxy, true);
}

bool CFilesetUpdate::ReadPatchList(std::vector<StringTriple>& rows) {
  CCsvCtrl csv;
  if (!csv.Open(SysUtil::GetTovTmpDir() + u"\\" + kPatchListName, CStdioFile::modeRead | CStdioFile::typeText)) {
    return false;
  }
  csv.ReadAll();
  for (const CsvRow& r : csv.m_rows) {
    StringTriple t;
    if (r.size() > 0) t.first = r[0].text;
    if (r.size() > 1) t.second = r[1].text;
    // Both names become paths and URLs: anything but a plain name fails the list.
    if (!IsPlainName(t.first) || !IsPlainName(t.second)) return false;
    t.third = SysUtil::GetTovTmpDir() + u"\\" + t.first + u"\\" + t.second;
    rows.push_back(std::move(t));
  }
  return true;
}

bool CFilesetUpdate::SelectFolder(StringTriple& row, uint32_t excludeFlag) {
  if (excludeFlag != 1 && excludeFlag != 2) return true;
  row.first = text::Upper(row.first);
  const bool core = row.first == u"TOV" || row.first == u"BD";
  return excludeFlag == 1 ? !core : core;
}

bool CFilesetUpdate::DownloadFolderList(const StringTriple& row) {
  const CString folder = SysUtil::GetTovTmpDir() + u"\\" + row.first;
  if (!wfs::CreateDirectoryTree(folder)) return false;
  return DownloadFile(m_endpoint.strURL + u"/" + row.first + u"/" + row.second, m_endpoint.usPort, folder, 3,
                      m_endpoint.proxy, true);
}

bool CFilesetUpdate::ReadFolderList(const StringTriple& row, std::vector<ServerFolderList>& lists) {
  // The file as it was fetched, whatever the patch list calls it.
  CCsvCtrl csv;
  if (!csv.Open(row.third, CStdioFile::modeRead | CStdioFile::typeText)) return false;
  csv.ReadAll();
  ServerFolderList list;
  list.folder = row.first;
  list.listPath = row.third;
  for (const CsvRow& r : csv.m_rows) {
    if (r.size() != 4) return false;
    ServerFileRow f;
    f.serverFileName = r[0].text;
    f.column3 = text::Lower(r[2].text);
    f.md5 = text::Lower(r[3].text);
    // The destination stays inside the program folder and the server name is one name.
    if (!IsPlainName(f.serverFileName) || !cab::SafeMemberName(r[1].text, f.destination)) return false;
    list.rows.push_back(std::move(f));
  }
  lists.push_back(std::move(list));
  return true;
}

void CFilesetUpdate::CreateLocalHashList(std::vector<LocalHashEntry>& list) {
  std::vector<CString> files;
  SysUtil::ListFiles(ModuleDir(), files, false);
  SysUtil::ListFiles(SysUtil::GetTovDir(false), files, true);
  SysUtil::ListFiles(SysUtil::GetSkinDir(), files, true);
  SysUtil::ListFiles(SysUtil::GetBdDir(false), files, true);
  SysUtil::ListFiles(SysUtil::GetActiveSigDir(false), files, true);
  Progress(33, static_cast<int32_t>(files.size()), CString());
  for (size_t i = 0; i < files.size(); ++i) {
    LocalHashEntry e;
    e.path = files[i];
    if (!Md5Lower(e.path, e.md5)) e.md5.clear();
    list.push_back(std::move(e));
    if (IsCancelled()) return;
    Progress(34, static_cast<int32_t>(i), CString());
  }
}

void CFilesetUpdate::CompareHashList(const std::vector<ServerFolderList>& lists, const std::vector<LocalHashEntry>& local) {
  const DWORD bdDirNo = CRegSettings::GetBdDirNo();
  const CString module = ModuleDir();
  const CString tmp = SysUtil::GetTovTmpDir();
  // The first entry of each path, for a lookup per row that does not walk the whole list.
  std::unordered_map<CString, const LocalHashEntry*> byPath;
  for (const LocalHashEntry& e : local) byPath.emplace(AsciiUpper(e.path), &e);
  for (const ServerFolderList& list : lists) {
    FolderEntry entry;
    entry.folder = list.folder;
    entry.listPath = list.listPath;
    // Temp names already taken in this folder: the list file, then each row's.
    std::set<CString> taken{text::Upper(LastPart(list.listPath))};
    for (const ServerFileRow& row : list.rows) {
      CString lookup = module + u"\\" + row.destination;
      if (list.folder == u"BD") {
        std::vector<CString> pieces = SplitPath(row.destination);
        if (pieces.size() < 2) continue;
        if (pieces[1] == u"Sig") {
          pieces[1] = Format(u"Sig%d", bdDirNo);
          lookup = module + u"\\" + Join(pieces, 0);
        }
      }
      const CString name = LastPart(row.destination);
      const CString folderTmp = tmp + u"\\" + list.folder;
      CString temp = folderTmp + u"\\" + name;
      // Two rows with one file name would share a temp file; later ones get a
      // folder of their own, named from their destination so it is the same next pass.
      if (!taken.insert(text::Upper(name)).second) {
        CString digest;
        const std::string key = text::ToUtf8(text::Upper(row.destination));
        BufferMd5Hex(key.data(), key.size(), digest);
        temp = folderTmp + u"\\" + text::Lower(digest.substr(0, 16)) + u"\\" + name;
      }

      FileItem item;
      item.fileName = name;
      item.destination = module + u"\\" + row.destination;
      item.listMd5 = row.md5;
      item.column3 = row.column3;
      item.tempPath = temp;

      const auto hit = byPath.find(AsciiUpper(lookup));
      const LocalHashEntry* found = hit == byPath.end() ? nullptr : hit->second;
      if (found && text::EqualsNoCase(found->md5, row.md5)) continue;  // current
      if (found) item.localMd5 = found->md5;

      CString md5;
      if (IsFile(temp) && Md5Lower(temp, md5) && text::EqualsNoCase(md5, row.md5)) {
        Log(found ? u"Resume file(update): %s, %s \n" : u"Resume file(new): %s, %s \n", temp, md5);
        item.verified = 1;
      } else if (found && IsFile(temp + u"~") && Md5Lower(temp + u"~", md5) && text::EqualsNoCase(md5, row.md5)) {
        // A leftover is only taken with the listed content.
        item.tempPath = temp + u"~";
        item.verified = 1;
      } else {
        item.serverFileName = row.serverFileName;
        item.downloadPath = ParentOf(temp) + u"\\" + row.serverFileName;
      }
      entry.items.push_back(std::move(item));
    }
    m_folderEntries.push_back(std::move(entry));
  }
}

int CFilesetUpdate::GetUpdateFileCount() const {
  int n = 0;
  for (const FolderEntry& e : m_folderEntries) n += static_cast<int>(e.items.size());
  return n;
}

int CFilesetUpdate::GetDownloadFileCount() const {
  int n = 0;
  for (const FolderEntry& e : m_folderEntries) {
    for (const FileItem& i : e.items) n += i.verified == 0;
  }
  return n;
}

void CFilesetUpdate::PrintDownloadList() const {
  Log(u"  --- Download List ----------------------------------------- \n");
  for (const FolderEntry& e : m_folderEntries) {
    for (const FileItem& i : e.items) Log(u"  %s(%s), %s(Local:%s) \n", i.serverFileName, i.listMd5, i.fileName, i.localMd5);
  }
  Log(u"  ----------------------------------------------------------- \n");
}

// ---------------------------------------------------------------------------
// Download, verification, installation

bool CFilesetUpdate::Init() {
  m_errorCode = 0;
  m_httpStatus = 0;
  const CString module = ModuleDir();
  const CString folders[] = {SysUtil::GetTovTmpDir(),     module + u"\\Tov",   module + u"\\Log",
                             module + u"\\Quarantine",     module + u"\\ApLog", module + u"\\Skin",
                             SysUtil::GetActiveSigDir(false), SysUtil::GetPluginsDir(false)};
  for (const CString& f : folders) {
    // Made with their parents: a missing BD folder would otherwise leave no slot at all.
    if (!SysUtil::DirectoryExists(f)) wfs::CreateDirectoryTree(f);
  }
  // Downloads wait there between their check and their install: a folder another
  // account made could let it swap them.
  if (!SysUtil::EnsureOwnFolder(SysUtil::GetTovTmpDir())) return false;
  std::vector<CString> files;
  SysUtil::ListFiles(SysUtil::GetTovTmpDir(), files, true);
  for (const CString& f : files) {
    if (text::EqualsNoCase(SysUtil::GetFileExtension(f, false), u"cab")) {
      Log(u"Init Del File : %s \n", f);
      wfs::DeleteFile(f);
    }
  }
  return true;
}

bool CFilesetUpdate::DownloadFile(const CString& url, uint16_t port, const CString& folder, int attempts,
                                  ProxySettings& proxy, bool list) {
  wfs::CreateDirectoryTree(folder);
  // Each download is bounded by what the pass may still write.
  bool floor = false;
  const uint64_t room = Room(&floor);
  const uint64_t own = list ? kListMaxBytes : DownloadFileBound();
  m_passOver = false;
  m_passError = floor ? win::ERROR_DISK_FULL : win::ERROR_FILE_TOO_LARGE;
  if (room == 0) {
    m_passOver = true;
    m_errorCode = static_cast<int32_t>(m_passError);
    m_httpStatus = 0;
    return false;
  }
  DownloadBounds bounds;
  bounds.list = list;
  bounds.maxBytes = std::min(own, room);
  bounds.abort = m_pStop;
  const CString landed = folder + u"\\" + Util::DownloadFileName(url);
  DownloadHook hook;
  {
    std::lock_guard<std::mutex> g(g_hookLock);
    hook = Hook();
  }
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    int32_t error = 0, status = 0;
    bool ok = false;
    if (hook) {
      ok = hook(url, folder, error, status);
    } else {
      // WinHTTP first, WinInet when it fails or when only WinInet may be used; the
      // pair kept is WinInet's.
      if (!m_endpoint.bWinInetOnly) {
        DownloadErrorPair pair;
        ok = Util::WinHttpDownloadFile(folder, port, url, &proxy, pair, bounds) == 1;
        // Kept when a stop leaves WinInet untried.
        error = pair.nErrorCode;
        status = pair.nHttpStatus;
      }
      if (!ok && !IsCancelled()) {
        CHttpDownloader downloader;
        downloader.SetBounds(bounds);
        ok = downloader.Download(url, folder, port, &proxy) == 1;
        error = downloader.ErrorCode();
        status = downloader.HttpStatus();
      }
    }
    if (ok) {
      const uint64_t got = FileSize(landed);
      if (got <= bounds.maxBytes) {
        m_passBytes += got;
        return true;
      }
      // Whatever fetched it, a file past the bound is not kept.
      wfs::DeleteFile(landed);
      error = static_cast<int32_t>(win::ERROR_FILE_TOO_LARGE);
      status = 0;
    }
    m_errorCode = error;
    m_httpStatus = status;
    if (IsCancelled()) return false;
    if (error == static_cast<int32_t>(win::ERROR_FILE_TOO_LARGE) && room < own) {
      // The pass's room, not the file's own bound, ended it: another try fares no better.
      m_passOver = true;
      m_errorCode = static_cast<int32_t>(m_passError);
      return false;
    }
    if (attempt < attempts) clk::SleepMs(100);
  }
  return false;
}

bool CFilesetUpdate::CheckHash(const CString& path, const CString& listMd5) {
  CString md5;
  if (!Md5Lower(path, md5)) {
    Log(u"  Error!! : File Open NG(%s) \n", path);
    return false;
  }
  if (text::EqualsNoCase(md5, listMd5)) return true;
  // The all-zero digest means "no check", but never for a program image.
  if (listMd5 == kNoCheckMd5 && !IsExecutableImage(path)) return true;
  Log(u"  Error!! : Hash NG(list:%s/file:%s) \n", listMd5, md5);
  return false;
}

bool CFilesetUpdate::IsPluginPath(const CString& path) {
  const std::vector<CString> pieces = SplitPath(path);
  return pieces.size() >= 3 && text::EqualsNoCase(pieces[pieces.size() - 2], u"plugins");
}

bool CFilesetUpdate::LockInactiveSlot() {
  m_slotLock.Release();
  m_lockedSlot.clear();
  for (int tries = 0; tries < 3; ++tries) {
    const CString slot = SysUtil::GetInactiveSigDir(true);
    if (!m_slotLock.TryAcquire(slot)) return false;
    // BdDirNo may have been switched between reading it and taking the lock.
    if (text::EqualsNoCase(SysUtil::GetInactiveSigDir(true), slot)) {
      m_lockedSlot = slot;
      return true;
    }
    m_slotLock.Release();
  }
  return false;
}

void CFilesetUpdate::DeleteInactiveSlot() {
  // Only the lock holder may remove the slot: the protection service may be using it.
  if (!m_slotLock.Held()) return;
  if (SysUtil::DirectoryExists(m_lockedSlot)) SysUtil::DeleteDirectoryTree(NoSlash(m_lockedSlot), true, true);
}

bool CFilesetUpdate::CopySigDir() {
  if (!m_slotLock.Held()) return false;
  Log(u"** BD File Update : New Dir = %s \n", m_lockedSlot);
  // A fresh slot: whatever an earlier pass left there goes first.
  DeleteInactiveSlot();
  if (SysUtil::DirectoryExists(m_lockedSlot)) return false;
  const CString active = SysUtil::GetActiveSigDir(false);
  if (!SysUtil::DirectoryExists(active)) return wfs::CreateDirectoryTree(NoSlash(m_lockedSlot));
  // On disk before the pass may switch to this slot: a power cut after the switch
  // must not leave the engine a slot of empty signature files.
  return SysUtil::CopyDirectoryTree(active, m_lockedSlot) && wfs::SyncTree(NoSlash(m_lockedSlot));
}

void CFilesetUpdate::RedirectBdItems() {
  CString slotText = Format(CRegSettings::GetBdDirNo() == 1 ? u"%s0\\" : u"%s1\\", u"Sig");
  // The slot this update holds is the one it fills, whatever BdDirNo says by now.
  if (m_slotLock.Held()) slotText = LastPart(NoSlash(m_lockedSlot)) + u"\\";
  const CString module = ModuleDir() + u"\\";
  for (FolderEntry& e : m_folderEntries) {
    if (e.folder != u"BD") continue;
    for (FileItem& i : e.items) {
      if (text::EqualsNoCase(i.fileName, u"scan.dll")) continue;
      const std::vector<CString> pieces = SplitPath(i.destination.substr(module.size()));
      // A row naming no file below a slot folder keeps its place outside the slots.
      if (pieces.size() < 3) continue;
      i.destination = module + pieces[0] + u"\\" + slotText + Join(pieces, 2);
    }
  }
}

bool CFilesetUpdate::ExtractItem(const FileItem& item, bool* tooLarge) {
  // Each cabinet opens in a folder of its own, so only the member named like the
  // destination is taken and no other member lands on another item's temp file.
  const CString work = ParentOf(item.tempPath) + u"\\.x";
  if (SysUtil::DirectoryExists(work)) SysUtil::DeleteDirectoryTree(work, true, true);
  CabExtractContext ctx;
  // What a cabinet expands to is bounded like a download: a small cabinet may not
  // fill the disk, nor many of them together.
  bool floor = false;
  const uint64_t room = Room(&floor);
  ctx.maxBytes = std::min(DownloadFileBound(), room);
  m_passOver = false;
  m_passError = floor ? win::ERROR_DISK_FULL : win::ERROR_FILE_TOO_LARGE;
  const bool ok = room > 0 && CCab::Extract(nullptr, &ctx, item.downloadPath, work);
  *tooLarge = room == 0 || (!ok && win::GetLastError() == win::ERROR_FILE_TOO_LARGE);
  m_passOver = *tooLarge && room < DownloadFileBound();
  if (ok) {
    const CString member = work + u"\\" + item.fileName;
    if (IsFile(member)) wfs::MoveFile(member, item.tempPath, true);
    m_passBytes += FileSize(item.tempPath);
  }
  if (SysUtil::DirectoryExists(work)) SysUtil::DeleteDirectoryTree(work, true, true);
  return ok;
}

bool CFilesetUpdate::DownloadFileSet() {
  Log(u"** CFilesetUpdate::DownloadFileSet() start \n");
  // Files an earlier pass left ready stay in <TovTmp>: they count against this one.
  for (const FolderEntry& e : m_folderEntries)
    for (const FileItem& i : e.items)
      if (i.verified && !i.moved) m_passBytes += FileSize(i.tempPath);
  int bdErrors = 0;
  int progress = 0;
  for (FolderEntry& e : m_folderEntries) {
    for (FileItem& i : e.items) {
      if (IsCancelled()) return true;
      if (bdErrors > 9) {
        Log(u"BD sig download error limit over(count=%d)", bdErrors);
        return false;
      }
      if (i.verified) {
        Log(u"  Already_Download : %s, %s \n", i.fileName, i.tempPath);
        continue;
      }
      if (IsFile(i.tempPath)) wfs::DeleteFile(i.tempPath);
      if (IsFile(i.downloadPath)) wfs::DeleteFile(i.downloadPath);
      const bool ok = DownloadFile(m_endpoint.strURL + u"/" + e.folder + u"/" + i.serverFileName, m_endpoint.usPort,
                                   ParentOf(i.downloadPath), 3, m_endpoint.proxy);
      const bool plugin = text::EqualsNoCase(e.folder, u"bd") && IsPluginPath(i.destination);
      if (!ok && IsCancelled()) return true;
      if (!ok && m_passOver) return PassOver(i);
      // A failed download ends the update, but for a signature plug-in, which counts one
      // more error and lets the update go on (true).
      const auto goOnAfterFailedDownload = [&] {
        if (!plugin) {
          Log(u"  DOWNLOAD_NG : %s \n", i.serverFileName);
          return false;
        }
        Log(u"  DOWNLOAD_NG(bd sig. continue update) : %s \n", i.serverFileName);
        ++bdErrors;
        return true;
      };
      if (!ok) {
        if (!goOnAfterFailedDownload()) return false;
        continue;
      }
      bool tooLarge = false;
      const bool extracted = ExtractItem(i, &tooLarge);
      if (tooLarge && m_passOver) {
        wfs::DeleteFile(i.downloadPath);
        return PassOver(i);
      }
      if (tooLarge) {
        // Nothing of it was written; the file failed as a download that ran past its bound.
        Log(u"Error!! : Cab Uncompres over its bound (%s) \n", i.serverFileName);
        wfs::DeleteFile(i.downloadPath);
        m_errorCode = static_cast<int32_t>(win::ERROR_FILE_TOO_LARGE);
        m_httpStatus = 0;
        if (!goOnAfterFailedDownload()) return false;
        continue;
      }
      if (extracted) {
        wfs::DeleteFile(i.downloadPath);
        if (CheckHash(i.tempPath, i.listMd5)) {
          i.verified = 1;
        } else if (plugin) {
          Log(u"  Hash Cheak NG (bd sig) : %s \n", i.serverFileName);
          wfs::DeleteFile(i.tempPath);
        } else {
          Log(u"  Hash Cheak NG : %s \n", i.serverFileName);
          return false;
        }
      } else if (plugin) {
        Log(u"    Error!! : Cab Uncompres (bd sig/ %s) \n", i.serverFileName);
        ++bdErrors;
        wfs::DeleteFile(i.downloadPath);
      } else {
        Log(u"    Error!! : Cab Uncompres (%s) \n", i.serverFileName);
        return false;
      }
      ++progress;
      Progress(36, progress, i.fileName);
    }
  }
  if (!IsSignatureUpdated()) DeleteInactiveSlot();
  Log(u"** CFilesetUpdate::DownloadFileSet() end \n");
  return true;
}

uint64_t FilesetPassBound() { return SizeSetting("tovupdateservice.fileset_pass_max_bytes", 2048ull * 1024 * 1024); }

uint64_t FreeSpaceFloor() { return SizeSetting("tovupdateservice.free_min_bytes", 128ull * 1024 * 1024); }

uint64_t CFilesetUpdate::FileSize(const CString& path) const {
  wfs::FindData d;
  return wfs::StatPlain(path, d) ? d.size : 0;
}

uint64_t CFilesetUpdate::Room(bool* floor) const {
  const uint64_t bound = FilesetPassBound();
  uint64_t room = m_passBytes < bound ? bound - m_passBytes : 0;
  *floor = false;
  uint64_t free = 0;
  if (wfs::GetDiskFreeSpaceEx(SysUtil::GetTovTmpDir(), &free)) {
    const uint64_t above = free > FreeSpaceFloor() ? free - FreeSpaceFloor() : 0;
    if (above < room) {
      room = above;
      *floor = true;
    }
  }
  return room;
}

bool CFilesetUpdate::PassOver(const FileItem& item) {
  // Every later file would meet the same end: the pass fails here, plug-in or not.
  if (m_passError == win::ERROR_DISK_FULL) {
    Log(u"Error!! : fileset download stopped at the free-space floor (%s) \n", item.serverFileName);
  } else {
    Log(u"Error!! : fileset download over the pass bound (%s) \n", item.serverFileName);
  }
  m_errorCode = static_cast<int32_t>(m_passError);
  m_httpStatus = 0;
  return false;
}

bool CFilesetUpdate::InstallFile(const CString& from, const CString& destination) {
  return fileset::ReplaceFileFrom(from, destination);
}

bool CFilesetUpdate::MoveFileSet() {
  Log(u"  --- Move file ---------------------------------------------- \n");
  for (FolderEntry& e : m_folderEntries) {
    for (FileItem& i : e.items) {
      if (i.fileName == u"TovVTFlt.sys") {
        Log(u"  MOVE_NG!! : %s \n", i.destination);
        continue;
      }
      // Only checked content is ever installed.
      if (i.verified) {
        if (InstallFile(i.tempPath, i.destination)) {
          wfs::DeleteFile(i.tempPath);
          i.moved = 1;
        } else {
          Log(u"  MOVE_NG!! : %s -> %s \n", i.tempPath, i.destination);
        }
      }
      if (text::EqualsNoCase(e.folder, u"bd") && !i.verified && IsPluginPath(i.destination)) i.moved = 1;
    }
  }
  Log(u"  ------------------------------------------------------------ \n");
  return true;
}

void CFilesetUpdate::Cleanup(bool failed, bool downloadError) {
  const CString tmp = SysUtil::GetTovTmpDir();
  wfs::DeleteFile(tmp + u"\\" + kPatchListName);
  // Lists fetched before the comparison (a failure or cancel on the way) go too.
  std::vector<CString> folders;
  for (const StringTriple& l : m_fetchedLists) {
    if (IsFile(l.third)) wfs::DeleteFile(l.third);
    folders.push_back(l.first);
  }
  for (const FolderEntry& e : m_folderEntries) {
    if (IsFile(e.listPath)) wfs::DeleteFile(e.listPath);
    folders.push_back(e.folder);
  }
  for (const FolderEntry& e : m_folderEntries) {
    for (const FileItem& i : e.items) {
      if (!i.downloadPath.empty() && IsFile(i.downloadPath)) wfs::DeleteFile(i.downloadPath);
    }
  }
  if (failed) {
    for (const FolderEntry& e : m_folderEntries) {
      for (const FileItem& i : e.items) {
        if (i.verified && IsFile(i.tempPath)) wfs::DeleteFile(i.tempPath);
      }
    }
  }
  if (failed || downloadError) DeleteInactiveSlot();
  for (const CString& name : folders) {
    const CString folder = tmp + u"\\" + name;
    if (SysUtil::DirectoryExists(folder) && SysUtil::CountFiles(folder, true, nullptr, nullptr) == 0) {
      SysUtil::DeleteDirectoryTree(folder, true, true);
    }
  }
}

// ---------------------------------------------------------------------------
// Queries

bool CFilesetUpdate::HasPendingFiles() const {
  for (const FolderEntry& e : m_folderEntries) {
    for (const FileItem& i : e.items) {
      if (!i.moved && !i.tempPath.empty() && i.tempPath.back() != u'~') return true;
    }
  }
  return false;
}

bool CFilesetUpdate::HasListedBdItems() const {
  for (const FolderEntry& e : m_folderEntries) {
    if (e.folder == u"BD" && !e.items.empty()) return true;
  }
  return false;
}

bool CFilesetUpdate::HasBdItems() const {
  const CString slot = SysUtil::GetInactiveSigDir(true);
  if (!SysUtil::DirectoryExists(slot)) return false;
  for (const FolderEntry& e : m_folderEntries) {
    if (e.folder != u"BD") continue;
    for (const FileItem& i : e.items) {
      if (i.moved && i.verified && text::StartsWithNoCase(i.destination, slot)) return true;
    }
  }
  return false;
}

bool CFilesetUpdate::IsSignatureUpdated() const {
  for (const FolderEntry& e : m_folderEntries) {
    if (e.folder != u"TOV" && e.folder != u"BD") continue;
    for (const FileItem& i : e.items) {
      if (i.verified) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// The whole update

bool CFilesetUpdate::Update(const EndpointSettings& endpoint) {
  m_endpoint = endpoint;
  m_cancel = 0;
  m_folderEntries.clear();
  m_fetchedLists.clear();
  m_passBytes = 0;
  m_passOver = false;
  // The slot lock lasts exactly as long as this call.
  struct SlotRelease {
    CFilesetUpdate* self;
    ~SlotRelease() {
      self->m_slotLock.Release();
      self->m_lockedSlot.clear();
    }
  } release{this};

  Log(u"--- File Update Info ------------------------------------------- \n");
  Log(u"Server = %s \n", m_endpoint.strURL);
  Log(u"Port   = %d \n", static_cast<int>(m_endpoint.usPort));
  Log(u"---------------------------------------------------------------- \n");
  if (!Init()) return false;

  if (!DownloadPatchList()) {
    if (IsCancelled()) return true;
    Log(u"Error!! : TovPatchList.dat Dwonload NG \n");
    return false;
  }
  Log(u"** TovPatchList.dat DownloadOK OK \n");
  std::vector<StringTriple> rows;
  if (!ReadPatchList(rows)) {
    Log(u"Error!! : TovPatchList.dat Read NG \n");
    Cleanup(true, false);
    return false;
  }
  Log(u"** TovPatchList.dat Read OK \n");

  const uint32_t excludeFlag = CRegSettings::GetUpdateExcludeFlag();
  std::vector<ServerFolderList> lists;
  for (StringTriple& row : rows) {
    if (!SelectFolder(row, excludeFlag)) continue;
    row.third = SysUtil::GetTovTmpDir() + u"\\" + row.first + u"\\" + row.second;
    const bool fetched = DownloadFolderList(row);
    if (!fetched) Log(u"Error!! : %s/TovPatch.dat Download NG \n", row.first);
    m_fetchedLists.push_back(row);
    if (!fetched && IsCancelled()) break;
    if (!fetched || !ReadFolderList(row, lists)) {
      if (fetched) Log(u"Error!! : %s/TovPatch.dat Read NG \n", row.first);
      Cleanup(true, false);
      return false;
    }
    Log(u"  %s/TovPatch.dat Download / Read OK \n", row.first);
  }
  if (IsCancelled()) {
    Cleanup(true, false);
    return true;
  }

  // From before BdDirNo is read until the end: the inactive slot is ours.
  LockInactiveSlot();
  std::vector<LocalHashEntry> local;
  CreateLocalHashList(local);
  if (IsCancelled()) {
    Cleanup(true, false);
    return true;
  }
  Log(u"** Create LocalFile Hash List OK (Size = %d) \n", static_cast<int>(local.size()));

  CompareHashList(lists, local);
  if (GetUpdateFileCount() == 0) {
    Log(u"  Renew udate file no exist \n");
    Cleanup(true, false);
    return true;
  }
  if (IsCancelled()) {
    Cleanup(true, false);
    return true;
  }
  Log(u"** Compare Hash List (Update file size = %d / Download file size = %d) \n", GetUpdateFileCount(),
      GetDownloadFileCount());
  PrintDownloadList();

  if (HasListedBdItems()) {
    if (!m_slotLock.Held()) {
      Log(u"Error!! : BD slot in use (%s) \n", SysUtil::GetInactiveSigDir(false));
      Cleanup(false, true);
      return false;
    }
    if (!CopySigDir()) {
      Log(u"Error!! : BD slot copy NG (%s) \n", m_lockedSlot);
      Cleanup(false, true);
      return false;
    }
    RedirectBdItems();
  }

  Progress(35, GetDownloadFileCount(), CString());
  if (!DownloadFileSet()) {
    Log(u"Error!! : DownloadFile \n");
    Cleanup(false, true);
    return false;
  }
  if (IsCancelled()) {
    Cleanup(true, false);
    return true;
  }
  Log(u"** File Download OK (/TovTmp/....) \n");
  Cleanup(false, false);
  MoveFileSet();
  Log(u"** Move Fileset Finish \n");
  return true;
}
