// The driver-less watcher: drive threads on the change watcher, the queue, the
// stamp table and the scan thread.
#include "realtime/OnAccessApp.h"

#include <unordered_set>

#include "common/ClockWait.h"
#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/SysUtil.h"
#include "common/SysUtilFile.h"
#include "common/SysUtilProcess.h"
#include "host/ServiceGlobals.h"
#include "platform/clock/Clock.h"
#include "platform/fs/Drives.h"
#include "platform/process/NamedObject.h"
#include "platform/shell/Shell.h"
#include "platform/shell/ShellLink.h"
#include "realtime/OnAccessMgr.h"

namespace {

// Size in bytes of the buffer each drive thread allocates for itself; one read delivers at most
// this much of change records to OnChanges.
constexpr size_t kChangeBufferSize = 10240;
constexpr uint32_t kReadWaitMs = 1000;
// Longest sleep of the scan thread between looks at the stop flag when nothing is pushed.
constexpr uint32_t kQueueWaitMs = 200;
constexpr uint32_t kRetryPauseMs = 50;
constexpr uint32_t kThreadStopWaitMs = 10000;
constexpr uint32_t kProcessEventWaitMs = 800;
constexpr uint32_t kProcessOffPauseMs = 500;
// Slices of the event wait, so that a stop is seen soon.
constexpr uint32_t kProcessEventSliceMs = 100;
// Counted in UTF-16 units and compared with <, so an expanded path may have at most 259 of them.
constexpr uint32_t kPathUnits = 260;

constexpr const char16_t* kWatchedExtensions[] = {
    u"exe", u"com", u"bat", u"cmd", u"dll", u"ocx", u"sys", u"vxd",  u"pif",  u"scr",
    u"vbs", u"reg", u"cpl", u"hta", u"pf",  u"js",  u"pdf", u"ini",  u"inf",  u"xls",
    u"msi", u"doc", u"xlsx", u"xlsm", u"docx", u"docm", u"wsf", u"ps1", u"evf", u"jse"};
// The watched list without "exe": an "exe" named as an argument is not queued from the command
// line, while the started program itself is queued by OnProcessCreated whatever its extension.
constexpr const char16_t* kCommandLineExtensions[] = {
    u"com", u"bat", u"cmd", u"dll", u"ocx", u"sys", u"vxd",  u"pif",  u"scr",
    u"vbs", u"reg", u"cpl", u"hta", u"pf",  u"js",  u"pdf", u"ini",  u"inf",  u"xls",
    u"msi", u"doc", u"xlsx", u"xlsm", u"docx", u"docm", u"wsf", u"ps1", u"evf", u"jse"};
// A clean verdict on these leaves no stamp behind, so the next change or start of the same file is
// scanned again.
constexpr const char16_t* kAlwaysScanExtensions[] = {u"exe", u"scr"};

// The text after the last dot of the file name, lower-cased; "" when there is none.
CString ExtensionOf(const CString& path) {
  // The slash test below keeps a dot in a folder name from counting: in "c:\v1.2\readme" the last
  // dot is at 5 and the last backslash at 7, so the result is "". For "a.tar.gz" it is "gz", and a
  // name that ends in its dot gives "".
  const size_t dot = path.rfind(u'.');
  if (dot == CString::npos || dot == 0 || dot + 1 == path.size()) return CString();
  const size_t slash = path.rfind(u'\\');
  if (slash != CString::npos && slash > dot) return CString();
  return text::Lower(path.substr(dot + 1));
}

// The comparison is exact and the lists are lower case, so ext must come from ExtensionOf, which
// lowers it. The array is taken by reference so that N is deduced from the list.
template <size_t N>
bool InList(const CString& ext, const char16_t* const (&list)[N]) {
  if (ext.empty()) return false;
  for (const char16_t* e : list)
    if (ext == e) return true;
  return false;
}

}  // namespace

// ---- stamps ------------------------------------------------------------------------------

bool ScanStampTable::GetFileStamp(const CString& path, ScanStamp& out) {
  wfs::FindData fd;
  // On failure out is left as it was, so callers must test the result before they use the stamp.
  if (!wfs::StatPlain(path, fd) || (fd.attributes & win::FILE_ATTRIBUTE_DIRECTORY)) return false;
  out.size = fd.size;
  out.creation = fd.creationTime;
  // The last access is left out: the scan itself reads the file.
  out.lastWrite = fd.lastWriteTime;
  return true;
}

// Order does not matter to the sum, so paths made of the same characters share a bucket. Example:
// "c:\a.js" adds up to 613, and 613 % 512 gives bucket 101.
size_t ScanStampTable::BucketOf(const CString& path) {
  size_t sum = 0;
  for (char16_t c : path) sum += c;
  return sum % kBuckets;
}

int ScanStampTable::IsChanged(const CString& path, const CString& fileName) {
  ScanStamp now;
  // The file is looked at before the lock is taken, so a slow disk does not hold up other users of
  // the table.
  const bool has = GetFileStamp(fileName, now);
  thr::ScopedLock g(m_lock);
  if (!has) return m_bucketSizes[BucketOf(path)] ? -1 : 1;
  auto it = m_stamps.find(path);
  if (it == m_stamps.end()) return 1;
  return it->second == now ? 0 : 1;
}

void ScanStampTable::Remember(const CString& path, const CString& fileName) {
  ScanStamp now;
  if (!GetFileStamp(fileName, now)) return;
  thr::ScopedLock g(m_lock);
  // insert_or_assign reports true only for a new key. A path remembered again gets its new stamp
  // but is not counted twice, which keeps each bucket's count equal to the number of its paths in
  // the map.
  if (m_stamps.insert_or_assign(path, now).second) ++m_bucketSizes[BucketOf(path)];
}

void ScanStampTable::Clear() {
  // Map and counts are emptied under one hold of the lock; otherwise IsChanged could see counts
  // for stamps that are gone.
  thr::ScopedLock g(m_lock);
  m_stamps.clear();
  m_bucketSizes.fill(0);
}

// ---- drive watchers ----------------------------------------------------------------------

bool DriveWatcher::Start(std::shared_ptr<COnAccessApp> keepOwner) {
  // The watcher is opened before the thread exists, so a false return leaves no thread to join and
  // the caller may drop the object.
  if (!m_watcher.Open(m_drive + u":\\", COnAccessApp::kNotifyFilter)) return false;
  return m_thread.Create([this, keepOwner] { Run(); });
}

void DriveWatcher::Run() {
  std::vector<uint8_t> buffer(kChangeBufferSize);
  for (;;) {
    DWORD got = 0;
    if (m_watcher.Read(buffer.data(), static_cast<DWORD>(buffer.size()), &got, kReadWaitMs)) {
      // An empty batch means the changes were lost; the next ones are seen again.
      if (got) m_owner->OnChanges(m_drive, buffer.data(), got);
      continue;
    }
    // Read at once, before another call can replace it. A timeout only means a quiet drive and the
    // loop goes on; an aborted read ends the thread without a log line, and other errors are
    // logged first.
    const DWORD err = win::GetLastError();
    if (err == win::WAIT_TIMEOUT) continue;
    if (err != win::ERROR_OPERATION_ABORTED) CLogFile::Print(u"Error!! : ReadDirectoryChanges() %d \n", err);
    return;
  }
}

// ---- the watcher -------------------------------------------------------------------------

bool COnAccessApp::Initialize() {
  // Lower-cased because the scan thread compares it with lower-cased paths. When no folder is
  // returned, nothing is excluded.
  CString tmp = text::Lower(SysUtil::GetTovArcTmpDir());
  if (!tmp.empty()) {
    // A whole folder only: "c:\x\tmp" must not also exclude "c:\x\tmp2".
    if (tmp.back() != u'\\') tmp += u'\\';
    m_excludedFolders.push_back(tmp);
  }
  return true;
}

bool COnAccessApp::TerminateWatch() {
  // Under the creation lock: a drive watcher made after this is never started.
  thr::ScopedLock g(m_watchersLock);
  // The flag goes up before either event is set, so a thread woken by them finds it already true.
  m_bStopFlag = true;
  m_stopEvent.Set();
  {
    // Pop tests the flag and resets the event under this same lock. Either its reset comes first
    // and this Set follows, or it sees the flag and leaves the event alone; the wake-up for the
    // stop cannot be lost.
    thr::ScopedLock q(m_queueLock);
    m_queueEvent.Set();
  }
  for (auto& d : m_drives) d->End();
  return true;
}

bool COnAccessApp::StartWatching() {
  m_nStopped = 0;
  // Set even when the device is closed: changed files are queued without the driver, which is
  // needed only for process starts.
  m_bWatchingOn = true;
  {
    // The driver holds no file accesses in this mode, only reports process starts.
    thr::ScopedLock g(m_deviceLock);
    // The lock is held across the test and both controls so that a close cannot fall between them.
    // DeviceControl takes it again on the same thread, so it has to be a lock that allows
    // re-entry.
    if (m_device.IsOpen()) {
      DeviceControl(IOCTL_STOP_WATCH);
      DeviceControl(IOCTL_APP_START);
    }
  }
  CLogFile::Print(u"Start real time App \n");
  return true;
}

bool COnAccessApp::StopWatching() {
  m_nStopped = 1;
  // EnqueueChangedFile drops changes from here on. Items already in the queue are still scanned,
  // since the scan thread does not look at this flag.
  m_bWatchingOn = false;
  {
    thr::ScopedLock g(m_deviceLock);
    if (m_device.IsOpen()) DeviceControl(IOCTL_APP_STOP);
  }
  CLogFile::Print(u"Stop real time App \n");
  return true;
}

bool COnAccessApp::DeviceControl(uint32_t code, void* out, size_t outSize, DWORD* returned) {
  thr::ScopedLock g(m_deviceLock);
  DWORD got = 0;
  // With a closed device *returned is not written, so a caller that reads it must initialise it.
  // With an open one it is written even when the control fails.
  if (!m_device.IsOpen()) return false;
  const bool ok = m_device.IoControl(code, nullptr, 0, out, outSize, &got);
  if (returned) *returned = got;
  return ok;
}

void COnAccessApp::OpenDevice() {
  thr::ScopedLock g(m_deviceLock);
  if (m_device.Open(kFilterDeviceName)) return;
  CLogFile::Print(u"Error!! : LoadDriver CreateFile() NG (%d) \n", win::GetLastError());
}

// This mode has no ransomware watching.
bool COnAccessApp::StartRansomWatching() {
  m_nRansomStopped = 1;
  return true;
}

bool COnAccessApp::StopRansomWatching() {
  m_nRansomStopped = 1;
  return true;
}

void COnAccessApp::ChangeSetting(const WatcherSetting* setting) {
  COnAccessBase::ChangeSetting(setting);
  if (!setting) return;
  // Forgetting the stamps makes files already found clean count as new, so they are scanned again
  // the next time they are queued.
  if (setting->type == 6 || (setting->type == 7 && setting->flag)) m_stamps.Clear();
}

void COnAccessApp::CreateDriveWatchers(const std::shared_ptr<COnAccessApp>& self) {
  std::vector<CString> drives;
  SysUtil::GetLogicalDriveList(drives);
  for (const CString& letter : drives) {
    if (SysUtil::GetDriveTypeOf(letter) != wfs::DRIVE_FIXED) continue;
    DriveWatcher* w;
    {
      // Listed before its walk, so that a stop ends the walk too.
      thr::ScopedLock g(m_watchersLock);
      // Checked under the lock that TerminateWatch holds while it sets the flag: a watcher is
      // either listed in time to be ended there or not made at all.
      if (m_bStopFlag) return;
      m_drives.push_back(std::make_unique<DriveWatcher>(letter, this));
      // The pointer stays good while the vector grows, because the vector owns the watcher through
      // a unique_ptr and only that moves.
      w = m_drives.back().get();
    }
    if (w->Start(self)) continue;
    if (!m_bStopFlag) CLogFile::Print(u"Error!! UmOnAccess::Initialize() Drive = %s \n", letter);
    thr::ScopedLock g(m_watchersLock);
    // The last entry is still the one that failed, as only this thread adds to or removes from the
    // list.
    m_drives.pop_back();
  }
}

void COnAccessApp::Watch() {
  // Throws when the object is not owned by a shared_ptr. The copy also goes into each thread's
  // function and keeps the object alive there.
  const std::shared_ptr<COnAccessApp> self = shared_from_this();
  CLogFile::Print(u"** COnAccessApp::Watch() start \n");
  // Until StartWatching below turns watching on, changes the drive threads report are dropped and
  // not queued.
  CreateDriveWatchers(self);
  m_scanThread.Create([self] { self->ScanThread(); });
  // A driver whose service has just been started may not have made its device yet:
  // it is given a moment, as the loader would have waited for it.
  if (SysUtil::IsServiceRunning(u"TovVtFlt")) {
    // Up to 50 tries 100 ms apart, so about five seconds at most. The lock is held only for each
    // try, never for the pause, and a stop ends the wait early.
    for (int i = 0; i < 50 && !m_bStopFlag; ++i) {
      {
        thr::ScopedLock g(m_deviceLock);
        if (m_device.Open(kFilterDeviceName)) break;
      }
      if (clkwait::Wait(m_stopEvent, 100)) break;
    }
  }
  {
    thr::ScopedLock g(m_deviceLock);
    // One last try that logs its failure; it is also the only try when the service is not running.
    if (!m_device.IsOpen()) OpenDevice();
  }
  m_processThread.Create([self] { self->CreateProcessThread(); });
  if (CRegSettings::GetConfigRealTimeType() & 0x1)
    StartWatching();
  else
    StopWatching();
  // The stop event stays set once set, so a stop that came before this wait is seen.
  while (!m_stopEvent.Wait(kThreadStopWaitMs)) {
  }
  EndThreads();
  CLogFile::Print(u"** COnAccessApp::Watch() end \n");
}

void COnAccessApp::EndThreads() {
  // Only this thread changes the list now; TerminateWatch has ended every watcher.
  std::vector<DriveWatcher*> drives;
  {
    thr::ScopedLock g(m_watchersLock);
    // Plain pointers are copied out so that the joins below, up to ten seconds each, run without
    // the lock.
    for (auto& d : m_drives) drives.push_back(d.get());
  }
  // A thread still at work after its wait holds this watcher: it ends at its next
  // step and the watcher goes with the last of them.
  for (DriveWatcher* d : drives) {
    d->End();
    if (!clkwait::Join(d->Thread(), kThreadStopWaitMs)) {
      CLogFile::Print(u"Error!! : drive watcher %s did not end \n", d->Drive());
      d->Thread().Detach();
    }
  }
  // The thread object may never have been started, hence the test before the join.
  if (m_scanThread.Started() && !clkwait::Join(m_scanThread, kThreadStopWaitMs)) {
    CLogFile::Print(u"Error!! : COnAccessApp scan thread did not end \n");
    m_scanThread.Detach();
  }
  if (m_processThread.Started() && !clkwait::Join(m_processThread, kThreadStopWaitMs)) {
    CLogFile::Print(u"Error!! : COnAccessApp process thread did not end \n");
    m_processThread.Detach();
  }
  // Closed after the joins, so a process thread that ended in time has finished with the device.
  // One that was detached finds it closed and its controls return false.
  thr::ScopedLock g(m_deviceLock);
  m_device.Close();
}

bool COnAccessApp::IsWatchedExtension(const CString& path) { return InList(ExtensionOf(path), kWatchedExtensions); }

void COnAccessApp::OnChanges(const CString& drive, const uint8_t* data, size_t size) {
  std::vector<wfs::FileNotifyRecord> records;
  wfs::DecodeFileNotify(data, size, records);  // a bad record ends the batch; what came before counts
  // Holds lower-cased paths for this batch only. One save often yields several records, and "A.js"
  // and "a.js" name the same file, so the file is queued once per batch; a later batch may queue
  // it again.
  std::unordered_set<CString> seen;
  for (const wfs::FileNotifyRecord& r : records) {
    if (r.name.empty()) continue;
    const CString path = drive + u":\\" + r.name;
    if (!seen.insert(text::Lower(path)).second) continue;
    // The extension first: it needs no look at the file.
    if (IsWatchedExtension(path) && SysUtil::FileExistsNoRedirect(path)) EnqueueChangedFile(path);
  }
}

void COnAccessApp::EnqueueChangedFile(const CString& path) {
  // The extension is tested here again because the method is public and can be called without
  // OnChanges.
  if (!m_bWatchingOn || !IsWatchedExtension(path)) return;
  auto item = std::make_unique<ScanQueueItem>();
  item->path = path;
  Push(std::move(item));
}

void COnAccessApp::Push(std::unique_ptr<ScanQueueItem> item) {
  thr::ScopedLock g(m_queueLock);
  m_queue.push_back(std::move(item));
  m_queueEvent.Set();
}

std::unique_ptr<ScanQueueItem> COnAccessApp::Pop() {
  thr::ScopedLock g(m_queueLock);
  if (m_queue.empty()) {
    // The event is reset only when the queue is found empty, under the lock Push holds while it
    // adds and sets. A push therefore cannot slip in between and be left without a signal.
    if (!m_bStopFlag) m_queueEvent.Reset();
    return nullptr;
  }
  std::unique_ptr<ScanQueueItem> item = std::move(m_queue.front());
  m_queue.pop_front();
  return item;
}

std::vector<CString> COnAccessApp::QueuedPaths() {
  thr::ScopedLock g(m_queueLock);
  std::vector<CString> out;
  for (const auto& i : m_queue) out.push_back(i->path);
  return out;
}

// ---- started processes -------------------------------------------------------------------

void COnAccessApp::CreateProcessThread() {
  CLogFile::Print(u"COnAccessApp::CreateProcessThread() start \n");
  nobj::NamedEvent event;
  if (!event.Open(kCreateProcessEventName)) {
    // Changed files are still watched: the watching stays as it is.
    CLogFile::Print(u"Error!! : OpenEventW() NG (%d) \n", win::GetLastError());
    return;
  }
  while (!m_bStopFlag) {
    // Read on every round, so a changed setting takes effect without a restart of the thread.
    // While the bit is off the thread only pauses and fetches no records.
    if (!CRegSettings::GetConfigRealTimeTypeBit(0x1)) {
      if (clkwait::Wait(m_stopEvent, kProcessOffPauseMs)) break;
      continue;
    }
    bool signalled = false;
    // Eight slices of 100 ms make up the 800 ms, after which the loop reads the setting again.
    for (uint32_t waited = 0; waited < kProcessEventWaitMs && !m_bStopFlag && !signalled;
         waited += kProcessEventSliceMs)
      signalled = event.Wait(kProcessEventSliceMs) == win::WAIT_OBJECT_0;
    if (signalled && !m_bStopFlag) FetchProcessRecord();
  }
  {
    // One hold of the lock: a start from another thread comes before the stop, or
    // finds the device closed.
    thr::ScopedLock g(m_deviceLock);
    StopWatching();
    m_device.Close();
  }
  CLogFile::Print(u"COnAccessApp::CreateProcessThread() end \n");
}

void COnAccessApp::FetchProcessRecord() {
  uint8_t buf[ProcessCreateRecord::kSize] = {};
  DWORD got = 0;
  if (!DeviceControl(IOCTL_GET_CREATE_PROCESS, buf, sizeof buf, &got)) return;
  ProcessCreateRecord record;
  // A short answer carries no record.
  if (!ProcessCreateRecord::Decode(buf, got, record) || record.processId == 0) return;
  OnProcessCreated(record);
}

void COnAccessApp::OnProcessCreated(const ProcessCreateRecord& record) {
  auto process = std::make_shared<proc::Process>();
  if (!process->Open(record.processId, proc::PROCESS_TERMINATE | proc::PROCESS_QUERY_INFORMATION |
                                           proc::PROCESS_SET_INFORMATION | proc::SYNCHRONIZE))
    process.reset();  // already gone: its files are scanned all the same
  // Files named on the command line go into the queue ahead of the program. All these items share
  // one process object, so a detection in any of them can end the process.
  QueueCommandLineFiles(record.imagePath, record.processId, record.commandLine, process);
  auto item = std::make_unique<ScanQueueItem>();
  item->processId = record.processId;
  item->path = record.imagePath;
  item->process = process;
  Push(std::move(item));
}

// A quoted run keeps its blanks: "C:\my files\a.js" /q gives C:\my files\a.js and /q. An opening
// quote does not end the token before it, so /f:"a b.js" gives the single token /f:a b.js, while a
// closing quote always ends one. Empty quotes add nothing.
std::vector<CString> COnAccessApp::SplitCommandLine(const CString& commandLine) {
  std::vector<CString> tokens;
  CString cur;
  bool quoted = false;
  auto end = [&] {
    if (!cur.empty()) tokens.push_back(cur);
    cur.clear();
  };
  for (char16_t c : commandLine) {
    if (quoted) {
      if (c == u'"') {
        quoted = false;
        end();
      } else {
        cur.push_back(c);
      }
    } else if (c == u' ' || c == u'\t') {
      end();
    } else if (c == u'"') {
      quoted = true;
    } else {
      cur.push_back(c);
    }
  }
  // Takes in the last token, also when its closing quote is absent.
  end();
  return tokens;
}

void COnAccessApp::QueueCommandLineFiles(const CString& imagePath, uint32_t processId, const CString& commandLine,
                                         const std::shared_ptr<proc::Process>& process) {
  // Looks only at the second character: a colon as in "C:\a.js", or a backslash as in
  // "\\server\share\a.js".
  auto absolute = [](const CString& p) { return p.size() >= 2 && (p[1] == u':' || p[1] == u'\\'); };
  for (const CString& token : SplitCommandLine(commandLine)) {
    // Tested on the token as written, before variables are expanded, so a token whose extension
    // would come only from a variable is passed over.
    if (!InList(ExtensionOf(token), kCommandLineExtensions)) continue;
    CString chosen;
    if (SysUtil::FileExistsNoRedirect(token)) {
      chosen = token;
    } else {
      if (token.rfind(u"\\??\\", 0) == 0) {
        const CString bare = token.substr(4);
        if (absolute(bare) && SysUtil::FileExistsNoRedirect(bare)) chosen = bare;
      }
      if (chosen.empty()) {
        // Last resort, for tokens such as "%TEMP%\a.js" that name no file until expanded.
        const CString expanded = shell::ExpandEnvironmentStrings(token);
        if (expanded.size() < kPathUnits && absolute(expanded) && SysUtil::FileExistsNoRedirect(expanded))
          chosen = expanded;
      }
    }
    if (chosen.empty()) continue;
    // A short 8.3 name is turned into its long form so that the comparison with the program's path
    // can match. When that fails or is too long, the path found above is used.
    CString longPath = shell::GetLongPathName(chosen);
    if (longPath.empty() || longPath.size() >= kPathUnits) longPath = chosen;
    // The program is skipped here because OnProcessCreated queues it itself.
    if (text::EqualsNoCase(longPath, imagePath)) continue;
    auto item = std::make_unique<ScanQueueItem>();
    item->processId = processId;
    item->path = longPath;
    item->process = process;
    Push(std::move(item));
  }
}

bool COnAccessApp::IsOutsideExcludedFolders(const CString& lowerPath) const {
  for (const CString& f : m_excludedFolders)
    if (lowerPath.compare(0, f.size(), f) == 0) return false;
  return true;
}

void COnAccessApp::ScanThread() {
  CLogFile::Print(u"** CWatchDriveApp::ScanThread() start \n");
  const VtScannerRef held = CreateRealTimeScanner();
  if (!held) return;
  CVtScanner* const scanner = held.get();

  while (!m_bStopFlag) {
    m_queueEvent.Wait(kQueueWaitMs);
    if (m_bStopFlag) break;
    std::unique_ptr<ScanQueueItem> item = Pop();
    if (!item) continue;
    // Lower case serves as the stamp key and for the folder test; the path as found is kept for
    // opening the file.
    const CString path = text::Lower(item->path);
    // A missing file or a folder has no stamp: IsChanged answers -1 for it.
    if (!IsOutsideExcludedFolders(path) || m_stamps.IsChanged(path, item->path) != 1) continue;
    // A retry that comes round within 50 ms waits only if the queue is otherwise empty; with other
    // items waiting it goes ahead at once. The wait is on the stop event, so a stop cuts it short.
    if (item->retries > 0 && clk::TickMs() - item->lastRetry < kRetryPauseMs) {
      bool others;
      {
        thr::ScopedLock g(m_queueLock);
        others = !m_queue.empty();
      }
      if (!others && clk::Get().Wait(m_stopEvent, kRetryPauseMs)) break;
    }
    RtScanRequest req;
    req.openByPath = 1;
    req.path = path;
    req.openPath = item->path;
    req.processId = item->processId;
    // Held in a local for the whole scan, so the manager cannot be freed during it.
    const std::shared_ptr<COnAccessMgr> owner = Owner();
    const int verdict = owner ? owner->RtScanFile(req, scanner) : 0;
    if (m_scanObserver) m_scanObserver(path, verdict);
    if (verdict == 0) {
      // The stamp is taken from the file as it is after the scan and stored under the lower-cased
      // path, the same key IsChanged looks up.
      if (!InList(ExtensionOf(path), kAlwaysScanExtensions)) m_stamps.Remember(path, item->path);
    } else if (verdict == 1 && item->processId) {
      CLogFile::Print(u"Terminate Process : id=%d, %s \n", item->processId, path);
      // Only the process held since its record came: its id alone may name another by now.
      if (item->process && SysUtil::TerminateProcess(*item->process) > 0)
        CLogFile::Print(u"Terminate Success \n");
      else
        CLogFile::Print(u"Terminate NG \n");
    } else if (verdict == 32 && item->retries < kMaxRetries) {
      ++item->retries;
      item->lastRetry = clk::TickMs();
      Push(std::move(item));
    }
  }

  RemoveScanner(scanner);
  {
    thr::ScopedLock g(m_queueLock);
    // Destroying the items left over also releases their hold on the process objects.
    m_queue.clear();
  }
  CLogFile::Print(u"** CWatchDriveApp::ScanThread() end \n");
}
