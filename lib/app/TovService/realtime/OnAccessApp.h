#pragma once
// The driver-less watcher: every fixed drive is watched for files whose size or
// last write changed, and the minifilter's process-creation records name every
// program that starts; one scan thread scans what the drive threads and the process
// thread queue through the manager's by-path scan, and ends a process whose program
// or script is detected. Clean files are remembered by a stamp so that an unchanged
// one is not scanned again ("exe" and "scr" always are).
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/filter/Filter.h"
#include "platform/fs/ChangeWatcher.h"
#include "platform/fs/FileSystem.h"
#include "platform/process/Process.h"
#include "realtime/FilterMessages.h"
#include "realtime/OnAccessBase.h"

struct ScanQueueItem {
  uint32_t processId = 0;  // 0 for a changed file
  CString path;
  uint32_t retries = 0;
  uint64_t lastRetry = 0;  // clk::TickMs of the last retry
  // The started process, opened when its record came, so that a detection ends that
  // process and never another that got its id later; null when it was gone by then.
  std::shared_ptr<proc::Process> process;
};

// Size and times of a file; two stamps are equal when every field is.
struct ScanStamp {
  uint64_t size = 0;
  wfs::FileTime creation = 0;
  wfs::FileTime lastWrite = 0;
  bool operator==(const ScanStamp& o) const {
    return size == o.size && creation == o.creation && lastWrite == o.lastWrite;
  }
};

class ScanStampTable {
 public:
  static constexpr size_t kBuckets = 512;
  // 0 remembered with the same stamp; 1 changed, new, or without a stamp while
  // nothing of its bucket is remembered; -1 without a stamp (gone) while its bucket
  // holds stamps of other files.
  int IsChanged(const CString& path) { return IsChanged(path, path); }
  void Remember(const CString& path) { Remember(path, path); }
  // The same for the entry of path, looking at the file by fileName: the same path in
  // the case it was found in, which names it without a look for each folder's case.
  int IsChanged(const CString& path, const CString& fileName);
  void Remember(const CString& path, const CString& fileName);
  void Clear();
  static bool GetFileStamp(const CString& path, ScanStamp& out);
  // The sum of the path's UTF-16 units modulo the bucket count.
  static size_t BucketOf(const CString& path);

 private:
  thr::CriticalSection m_lock;
  std::unordered_map<CString, ScanStamp> m_stamps;
  std::array<uint32_t, kBuckets> m_bucketSizes{};  // stamps per bucket
};

class COnAccessApp;

class DriveWatcher {
 public:
  DriveWatcher(CString drive, COnAccessApp* owner) : m_drive(std::move(drive)), m_owner(owner) {}
  // Walks and watches the drive's tree, then starts the thread, which keeps the
  // owner alive for as long as it runs. False when End came first or during the walk.
  bool Start(std::shared_ptr<COnAccessApp> keepOwner);
  // Cuts a walk short and wakes the thread for good; it ends at once.
  void End() { m_watcher.Cancel(); }
  thr::WorkerThread& Thread() { return m_thread; }
  const CString& Drive() const { return m_drive; }

 private:
  void Run();

  CString m_drive;  // the letter, "C"
  COnAccessApp* m_owner;
  wfs::ChangeWatcher m_watcher;
  thr::WorkerThread m_thread;
};

// Run its watch only when shared-owned (std::make_shared): each of its threads holds
// it, so a thread that outlives the bounded wait at the end of the watch finishes its
// step on a live watcher and the last one to end frees it.
class COnAccessApp : public COnAccessBase, public std::enable_shared_from_this<COnAccessApp> {
 public:
  static constexpr DWORD kNotifyFilter = wfs::FILE_NOTIFY_CHANGE_SIZE | wfs::FILE_NOTIFY_CHANGE_LAST_WRITE;
  static constexpr uint32_t kMaxRetries = 10;

  COnAccessApp() : COnAccessBase(2) {}

  bool Initialize() override;
  bool TerminateWatch() override;
  bool StartWatching() override;
  bool StopWatching() override;
  bool StartRansomWatching() override;
  bool StopRansomWatching() override;
  void Watch() override;
  void ChangeSetting(const WatcherSetting* setting) override;

  // One batch of change records of a drive: every existing file named in it is
  // queued once.
  void OnChanges(const CString& drive, const uint8_t* data, size_t size);
  void EnqueueChangedFile(const CString& path);
  static bool IsWatchedExtension(const CString& path);
  // A started process: every existing file its command line names (other than its
  // program), then its program.
  void OnProcessCreated(const ProcessCreateRecord& record);
  void QueueCommandLineFiles(const CString& imagePath, uint32_t processId, const CString& commandLine,
                             const std::shared_ptr<proc::Process>& process);
  // The command line's tokens: blanks separate them outside double quotes.
  static std::vector<CString> SplitCommandLine(const CString& commandLine);

  // Tests: what waits in the queue; every scan decision as it is made.
  std::vector<CString> QueuedPaths();
  void SetScanObserverForTests(std::function<void(const CString& path, int verdict)> fn) {
    m_scanObserver = std::move(fn);
  }

 private:
  void CreateDriveWatchers(const std::shared_ptr<COnAccessApp>& self);
  void OpenDevice();
  bool DeviceControl(uint32_t code, void* out = nullptr, size_t outSize = 0, DWORD* returned = nullptr);
  void CreateProcessThread();
  void FetchProcessRecord();
  void ScanThread();
  void Push(std::unique_ptr<ScanQueueItem> item);
  std::unique_ptr<ScanQueueItem> Pop();
  bool IsOutsideExcludedFolders(const CString& lowerPath) const;
  void EndThreads();

  // m_drives: the watch's thread adds while TerminateWatch ends them. A walk runs
  // outside it, so a stop never waits for one.
  thr::CriticalSection m_watchersLock;
  std::vector<std::unique_ptr<DriveWatcher>> m_drives;
  thr::CriticalSection m_queueLock;
  std::deque<std::unique_ptr<ScanQueueItem>> m_queue;
  thr::Event m_queueEvent{true, false};  // set on every push and by the stop
  ScanStampTable m_stamps;
  std::atomic<bool> m_bWatchingOn{false};
  std::vector<CString> m_excludedFolders;  // lower-cased, written before the threads start
  thr::WorkerThread m_scanThread;
  thr::WorkerThread m_processThread;
  thr::CriticalSection m_deviceLock;  // m_device: the process thread, start and stop from any thread
  flt::Device m_device;
  std::function<void(const CString&, int)> m_scanObserver;
};
