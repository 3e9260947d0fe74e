/*
 * Answers the filter driver's messages about file accesses and keeps the driver's settings up to
 * date. Watch runs the whole life of the watcher: it starts the trust thread, connects the port,
 * starts the workers, applies the settings, then blocks until the workers have ended. Each worker
 * receives a message, passes it to the manager and, for scans and ransomware notices, replies on
 * the same port. Settings live in one structure under the settings lock, and a change is sent to
 * the driver as a complete block while that lock is held. The stop flag is shared by the workers
 * and the trust thread.
 */
#include "realtime/OnAccessDriver.h"

#include <unistd.h>

#include <algorithm>

#include "common/ClockWait.h"
#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/SysUtil.h"
#include "common/SysUtilProcess.h"
#include "host/ServiceGlobals.h"
#include "platform/clock/Clock.h"
#include "platform/process/Process.h"
#include "platform/text/Format.h"
#include "protection/ScanExclude.h"
#include "protection/WinModule.h"
#include "realtime/OnAccessMgr.h"

namespace {

const char16_t* const kDefaultScanExtensions[] = {
    u"exe", u"com", u"bat", u"cmd", u"dll", u"ocx",  u"sys",  u"vxd",  u"pif",  u"scr",
    u"vbs", u"reg", u"cpl", u"hta", u"pf",  u"js",   u"pdf",  u"ini",  u"inf",  u"xls",
    u"msi", u"doc", u"xlsx", u"xlsm", u"docx", u"docm", u"wsf", u"ps1", u"evf", u"jse",
};

// A matching name is not enough: RefreshTrustedProcesses also requires the image to be signed.
const char16_t* const kTrustedProcessNames[] = {u"coreServiceShell.exe", u"TMBMSRV.exe"};
constexpr uint32_t kTrustRefreshSeconds = 1800;

template <typename T>
void AppendUnique(std::vector<T>& list, const T& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

// Folds only A to Z, so "TMBMSRV.exe" equals "tmbmsrv.exe", while other letters must match
// exactly.
bool SameIgnoringAsciiCase(const CString& a, const CString& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Excluded ids take the slots first and trusted ones fill what is left; the rest are dropped
// without notice. With 8 slots, 7 excluded and 2 trusted ids, only the first trusted id is sent.
// The size limit is the block's constant, not a setting.
DriverSettingsBlock DriverSettings::ToBlock() const {
  DriverSettingsBlock b;
  size_t n = 0;
  for (uint32_t pid : excludePids)
    if (n < DriverSettingsBlock::kMaxPids) b.pids[n++] = pid;
  for (const TrustedProcess& t : trustedProcesses)
    if (n < DriverSettingsBlock::kMaxPids) b.pids[n++] = t.processId;
  b.scanExtensions = scanExtensions;
  b.excludeExtensions = excludeExtensions;
  b.timeOut = static_cast<uint32_t>(timeOut);
  b.sizeLimit = DriverSettingsBlock::kFileSizeLimit;
  b.ransomExclusions = ransomExclusions;
  return b;
}

COnAccessDriver::~COnAccessDriver() {
  // This also sets the stop flag the workers test, without which the joins below could wait
  // forever.
  EndTrustThread();
  for (auto& w : m_workers)
    if (w->Started()) w->Join();
}

// ---- device controls -----------------------------------------------------------------

bool COnAccessDriver::Control(uint32_t code, const void* in, size_t inSize, bool* requestOk) {
  flt::Device dev;
  if (!dev.Open(kFilterDeviceName)) return false;
  DWORD returned = 0;
  const bool ok = dev.IoControl(code, in, inSize, nullptr, 0, &returned);
  // The return value tells only that the device was opened; whether the driver accepted the
  // request is in requestOk.
  if (requestOk) *requestOk = ok;
  return true;
}

bool COnAccessDriver::StartWatching() {
  // Set before the device is opened, so the state reads as started even when this call fails. The
  // manager calls this before Watch and gives up the watch on false.
  m_nStopped = 0;
  flt::Device dev;
  if (!dev.Open(kFilterDeviceName)) {
    CLogFile::Print(u"Error!! : COnAccessDriver::StartWatching : Drivaer CreateFile() \n");
    return false;
  }
  DWORD returned = 0;
  // Announced once per watcher object; later starts after a stop send only the start request.
  if (!m_bRealTimeAnnounced) {
    dev.IoControl(IOCTL_START_REALTIME, nullptr, 0, nullptr, 0, &returned);
    m_bRealTimeAnnounced = true;
    CLogFile::Print(u"IOCTL_START_REALTIME \n");
  }
  dev.IoControl(IOCTL_START_WATCH, nullptr, 0, nullptr, 0, &returned);
  dev.Close();
  CLogFile::Print(u"Start real time Driver \n");
  return true;
}

bool COnAccessDriver::StopWatching() {
  m_nStopped = 1;
  bool ok = false;
  if (!Control(IOCTL_STOP_WATCH, nullptr, 0, &ok)) {
    CLogFile::Print(u"Error!! : Drivaer CreateFile()");
    return false;
  }
  CLogFile::Print(u"Stop real time  Driver \n");
  // Unlike the start, a stop also returns false when the driver refuses the request.
  return ok;
}

bool COnAccessDriver::StartRansomWatching() {
  m_nRansomStopped = 0;
  if (!Control(IOCTL_START_RANSOM, nullptr, 0, nullptr)) {
    CLogFile::Print(u"Error!! : COnAccessDriver::StartRansomWatching : Drivaer CreateFile() \n");
    return false;
  }
  CLogFile::Print(u"Start Ransomware Driver \n");
  return true;
}

bool COnAccessDriver::StopRansomWatching() {
  m_nRansomStopped = 1;
  bool ok = false;
  if (!Control(IOCTL_STOP_RANSOM, nullptr, 0, &ok)) {
    CLogFile::Print(u"Error!! : Drivaer CreateFile() : StopRansomWatching()");
    return false;
  }
  CLogFile::Print(u"Stop Ransomware Driver \n");
  return ok;
}

// ---- settings ------------------------------------------------------------------------

void COnAccessDriver::ChangeSetting(const WatcherSetting* setting) {
  // The base passes types 4 and 5 to the scanners under its own lock, which is released before the
  // settings lock is taken.
  COnAccessBase::ChangeSetting(setting);
  if (!setting) return;
  // Held over both the change and the send, so that the driver gets the blocks in the order of the
  // changes. SendSettings takes the same lock again, so it has to be re-entrant.
  thr::ScopedLock g(m_settingsLock);
  auto& pids = m_settings.excludePids;
  switch (setting->type) {
    case 2:
      // An id already listed changes nothing, so the driver is not bothered; the same goes for
      // removing an id that is not listed.
      if (std::find(pids.begin(), pids.end(), setting->processId) != pids.end()) return;
      pids.push_back(setting->processId);
      SendSettings(false);
      break;
    case 3: {
      const auto it = std::find(pids.begin(), pids.end(), setting->processId);
      if (it == pids.end()) return;
      pids.erase(it);
      SendSettings(false);
      break;
    }
    case 6:
      // The new list replaces the old one completely, and the driver's cache is cleared with it.
      m_settings.excludeExtensions = setting->strings;
      SendSettings(true);
      break;
    case 7:
      SendSettings(setting->flag != 0);
      break;
    default:
      break;
  }
}

DriverSettings COnAccessDriver::Settings() {
  thr::ScopedLock g(m_settingsLock);
  return m_settings;
}

void COnAccessDriver::ApplyInitialSettings() {
  {
    thr::ScopedLock g(m_settingsLock);
    // Appending without duplicates lets this run again on the same settings without growing the
    // lists.
    for (const char16_t* e : kDefaultScanExtensions) AppendUnique(m_settings.scanExtensions, CString(e));
    CScanExclude rules;
    rules.ReadFile(SysUtil::GetTovUExcludePath(), true);
    rules.ReadFile(SysUtil::GetTovSExcludePath(), false);
    rules.ReadFile(SysUtil::GetTovRtExcludePath(), false);
    rules.ReadFile(SysUtil::GetTovExcludePath(), false);
    // The rules keep the dot and the driver's list does not: ".tmp" becomes "tmp", and a lone "."
    // is skipped.
    for (const CString& ext : rules.Extensions())
      if (ext.size() > 1) AppendUnique(m_settings.excludeExtensions, ext.substr(1));
    // The service's own file accesses must not come back to it as scan requests.
    AppendUnique(m_settings.excludePids, static_cast<uint32_t>(proc::CurrentProcessId()));
    // Processes excluded by earlier watchers (the update service) stay excluded.
    if (const std::shared_ptr<COnAccessMgr> owner = Owner())
      for (uint32_t pid : owner->ExcludedPids()) AppendUnique(m_settings.excludePids, pid);
    m_settings.ransomExclusions.clear();
    CScanExclude::BuildTrustedAppPaths(m_settings.ransomExclusions);
    SendSettings(true);
  }
  // The manager has already started the watch by now; this brings it in line with the
  // configuration and stops it again if the bit is clear.
  if (CRegSettings::GetConfigRealTimeTypeBit(0x1)) {
    m_settings.realTimeOn = true;
    StartWatching();
  } else {
    m_settings.realTimeOn = false;
    StopWatching();
  }
  // Ransomware watching needs all three: limit bit 0x40 clear, type bit 0x2 clear and detection
  // not 0. With detection 1 and limit 0x40, it is stopped.
  if ((CRegSettings::GetConfigLimitUse() & 0x40) || (CRegSettings::GetConfigRealTimeType() & 0x2) ||
      CRegSettings::GetConfigDetectRansomware() == 0)
    StopRansomWatching();
  else
    StartRansomWatching();
}

// Logs the settings, then sends them whole. False means the device could not be opened; a request
// the driver refuses is not reported.
bool COnAccessDriver::SendSettings(bool clear) {
  thr::ScopedLock g(m_settingsLock);
  CLogFile::Print(u"  --- Driver Setting ------------------------------------ \n");
  CString text;
  for (const CString& e : m_settings.scanExtensions) text += e + u", ";
  CLogFile::Print(u"  Scan Ext         : %s \n", text);
  text.clear();
  for (const CString& e : m_settings.excludeExtensions) text += e + u", ";
  CLogFile::Print(u"  Exclude Scan Ext : %s \n", text);
  text.clear();
  for (uint32_t pid : m_settings.excludePids) text += Format(u"%08d, ", pid);
  CLogFile::Print(u"  Exclude Scan PID : %s \n", text);
  text.clear();
  for (const TrustedProcess& t : m_settings.trustedProcesses) text += Format(u"%08d(%s), ", t.processId, t.name);
  CLogFile::Print(u"  Exclude Scan PID2: %s \n", text);
  CLogFile::Print(u"  Time Out         : %u \n", static_cast<uint32_t>(m_settings.timeOut));
  CLogFile::Print(u"  Limit File Size  : %u \n", DriverSettingsBlock::kFileSizeLimit);
  for (const CString& r : m_settings.ransomExclusions) CLogFile::Print(u"  Exclude Ransomware: %s \n", r);
  CLogFile::Print(u"  ------------------------------------------------------ \n");

  const std::vector<uint8_t> block = m_settings.ToBlock().Encode();
  if (!Control(IOCTL_SET_SETTINGS, block.data(), block.size(), nullptr)) {
    CLogFile::Print(u"Error!! : Drivaer CreateFile()");
    return false;
  }
  // Cleared only after the new settings are sent; the other way round, the cache could fill again
  // under the old ones.
  if (clear) {
    CLogFile::Print(u"Driver Ctrl : Canel Hash Clear \n");
    if (!Control(IOCTL_CLEAR_HASH, nullptr, 0, nullptr)) {
      CLogFile::Print(u"Error!! : Drivaer CreateFile()");
      return false;
    }
  }
  return true;
}

void COnAccessDriver::RefreshTrustedProcesses() {
  // Process lookups and signature checks can be slow, so they run before the lock is taken and
  // leave other setting changes free to proceed.
  std::vector<TrustedProcess> candidates;
  for (const char16_t* name : kTrustedProcessNames) {
    const DWORD pid = SysUtil::GetProcessIdByName(name);
    if (pid == SysUtil::kNoProcessId) continue;
    const CString image = SysUtil::GetProcessPathById(pid);
    if (!image.empty() && WinMod::IsFileSigned(image)) candidates.push_back({pid, name});
  }
  thr::ScopedLock g(m_settingsLock);
  bool changed = false;
  for (const TrustedProcess& c : candidates) {
    bool found = false;
    for (TrustedProcess& t : m_settings.trustedProcesses) {
      if (!SameIgnoringAsciiCase(t.name, c.name)) continue;
      found = true;
      // Entries are matched by name, so a restarted process replaces its old id: 400 becomes 900
      // in the same entry instead of adding a second one.
      if (t.processId != c.processId) {
        t.processId = c.processId;
        changed = true;
      }
      break;
    }
    if (!found) {
      m_settings.trustedProcesses.push_back(c);
      changed = true;
    }
  }
  // An unchanged list costs no request, and the driver's cache is kept.
  if (changed) SendSettings(false);
}

void COnAccessDriver::TrustRefreshThread() {
  uint32_t seconds = 0;
  while (!m_bStopFlag) {
    // The wait serves as a one-second tick and returns early when the stop event is set.
    if (clkwait::Wait(m_stopEvent, 1000)) break;
    ++seconds;
    // The first refresh comes about a second after the start, the next at 1800 and 3600 seconds,
    // so every half hour.
    if (seconds == 1 || seconds % kTrustRefreshSeconds == 0) RefreshTrustedProcesses();
  }
}

// Stops more than its name says: the flag ends the workers too, so call it only when the whole
// watch is to end.
void COnAccessDriver::EndTrustThread() {
  m_bStopFlag = true;
  m_stopEvent.Set();
  if (m_trustThread.Started()) m_trustThread.Join();
}

// ---- the watch -------------------------------------------------------------------------

CString COnAccessDriver::GetDosDrive(const CString& volume) { return flt::DriveOfVolume(volume); }

int COnAccessDriver::ScanRequest(const FilterScanMessage& message, CVtScanner* scanner) {
  const std::shared_ptr<COnAccessMgr> owner = Owner();
  // Without a manager the answer is 0, the same as the reply's default verdict.
  if (!owner) return 0;
  // The full path is kept whole: the scan reads the handle, and a cut path could
  // match an exclusion that the real one does not.
  RtScanRequest req;
  // The scan uses the descriptor that came with the message; the path is there for the rules and
  // the records.
  req.openByPath = 0;
  req.path = GetDosDrive(message.volume) + message.path;
  req.processId = message.processId;
  req.handle = message.handle;
  return owner->RtScanFile(req, scanner);
}

void COnAccessDriver::ThreadFltProc() {
  // Holds the scanner until the function returns, which is after RemoveScanner has taken its plain
  // pointer off the list. Without a scanner the worker ends at once.
  const VtScannerRef held = CreateRealTimeScanner();
  if (!held) return;
  CVtScanner* const scanner = held.get();

  std::vector<uint8_t> buf(FilterScanMessage::kSize);
  int32_t result = 0;
  for (;;) {
    size_t got = 0;
    // Once the stop flag is set the wait is 0 ms: a message already queued is still taken, but the
    // worker no longer blocks.
    const DWORD err = m_port.GetMessage(buf.data(), buf.size(), FilterScanMessage::kMinSize,
                                        FilterScanMessage::kHandle, &got, m_bStopFlag ? 0 : kReceiveWaitMs);
    // A timeout during a stop is not skipped here; it falls to the error branch below and ends the
    // loop.
    if (err == win::WAIT_TIMEOUT && !m_bStopFlag) continue;
    // One malformed message costs only itself; other errors end the worker.
    if (err == win::ERROR_INVALID_DATA) {
      CLogFile::Print(u"Error!! : Filter message dropped (bad size) \n");
      continue;
    }
    if (err != 0) {
      result = flt::HResultFromWin32(err);
      CLogFile::Print(u"Error!! : CONTAINING_RECORD (%d)\n", static_cast<int>(err));
      break;
    }
    FilterScanMessage msg;
    FilterScanMessage::Decode(buf.data(), got, msg);
    FilterScanReply reply;
    reply.status = 0;
    // The id ties this reply to the message it answers, as several workers reply on one port.
    reply.messageId = msg.messageId;
    // Stands when nothing is scanned: for a message type not handled below, or without a manager.
    reply.verdict = 0;
    // Only the error lines name the file: the lookup is not free on every access.
    auto where = [&msg] { return GetDosDrive(msg.volume) + msg.path; };
    if (msg.type == FLT_RANSOMWARE) {
      // The reply goes out before the manager handles the notice, so the driver does not wait for
      // that work.
      reply.verdict = 1;
      const std::vector<uint8_t> bytes = reply.Encode();
      const bool replied = m_port.Reply(bytes.data(), bytes.size()) >= 0;
      if (const std::shared_ptr<COnAccessMgr> owner = Owner()) owner->RansomwareMgr(msg);
      if (!replied) CLogFile::Print(u"Error!! : Ransamware Reply Msg pid=%d, path=%s \n", msg.processId, msg.volume);
      // A descriptor passed with a notice is ours to close like any other.
      if (msg.handle > 0) ::close(msg.handle);
    } else if (msg.type == FLT_SHADOW_COPY) {
      // A shadow copy notice gets no reply; the worker only closes its descriptor.
      if (const std::shared_ptr<COnAccessMgr> owner = Owner()) owner->ShadowCopyMgr(msg);
      if (msg.handle > 0) ::close(msg.handle);
    } else {
      if ((msg.type == FLT_SCAN_OPEN || msg.type == FLT_SCAN_WRITE) && Owner()) {
        try {
          const int v = ScanRequest(msg, scanner);
          // Only 0 and 1 pass through unchanged; any other result, such as 2 or -5, is sent as -1.
          reply.verdict = v == 0 ? 0 : v == 1 ? 1 : -1;
        } catch (...) {
          // An exception must not end the worker or leave the driver without its reply, so it
          // becomes verdict 0.
          CLogFile::Print(u"Error!! : __except(1) %s \n", where());
          reply.verdict = 0;
        }
      }
      const std::vector<uint8_t> bytes = reply.Encode();
      if (m_port.Reply(bytes.data(), bytes.size()) < 0)
        CLogFile::Print(u"Error!! : Reply Msg action=%d, pid=%d, path=%s \n", msg.type, msg.processId, where());
      // Closed only now because the scan reads from it; 0 and -1 carry no descriptor to close.
      if (msg.handle != 0 && msg.handle != -1) ::close(msg.handle);
    }
    // Tested after the message is finished, so a stop does not abandon one halfway.
    if (m_bStopFlag) break;
  }
  if (result < 0) {
    // Win32 error 6, an invalid handle, in HRESULT form: 0x80070000 plus 6.
    if (static_cast<uint32_t>(result) == 0x80070006u)
      CLogFile::Print(u"Scanner: Port is disconnected, probably due to scanner filter unloading.\n");
    else
      CLogFile::Print(u"Scanner: Unknown error occured. Error = 0x%X\n", static_cast<uint32_t>(result));
  }
  // The workers share this value, so the last one to end decides what Watch logs.
  m_lastResult = result;
  RemoveScanner(scanner);
}

void COnAccessDriver::Watch() {
  m_trustThread.Create([this] { TrustRefreshThread(); });
  const flt::HRESULT hr = m_port.Connect(kFilterPortName);
  if (hr < 0) {
    CLogFile::Print(u"Error!! : Connecting to filter port: 0x%08x\n", static_cast<uint32_t>(hr));
    // The trust thread is already running, so it has to be ended on this path too.
    EndTrustThread();
    return;
  }
  CLogFile::Print(u"Scanner: Scan Thread size = %d, Port = 0x%p, Completion = 0x%p \n", kWorkers,
                  static_cast<const void*>(&m_port), static_cast<const void*>(&m_port));
  for (int i = 0; i < kWorkers; ++i) {
    clk::SleepMs(100);
    auto w = std::make_unique<thr::WorkerThread>();
    if (!w->Create([this] { ThreadFltProc(); })) {
      CLogFile::Print(u"ERROR: Couldn't create thread: %d\n", 8);
      // The watch goes on with the workers that did start; if there are none, the joins below have
      // nothing to wait for and it ends.
      break;
    }
    m_workers.push_back(std::move(w));
  }
  // Sent after the workers are created, so that they can take the messages the driver sends under
  // these settings.
  ApplyInitialSettings();
  // Each worker notices the stop flag within its 2000 ms wait, or leaves when the port breaks.
  for (auto& w : m_workers) w->Join();
  EndTrustThread();
  CLogFile::Print(u"Scanner:  All done. Result = 0x%08x\n", static_cast<uint32_t>(m_lastResult.load()));
  // The port is shut down only after the joins, since the workers receive and reply on it until
  // they end.
  m_port.Shutdown();
  m_port.Close();
  StopWatching();
}
