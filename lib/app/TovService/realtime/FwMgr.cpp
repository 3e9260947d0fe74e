/*
 * Counts the remote-access connections the network filter driver reports and acts when a minute
 * brings too many. Initialize prepares the driver and the result pipe; the main thread applies the
 * policy, waits for the monitor and runs two threads: ThreadProcFw adds records to m_connections,
 * and CheckThread has CheckLimit drop old ones and, at the limit, report and block. m_nState
 * steers the threads, and StartMonitor and StopMonitor never move it away from kStateEnding.
 * m_csDevice guards the device, m_csArrays the connection list.
 */
#include "realtime/FwMgr.h"

#include <algorithm>
#include <cstring>

#include "common/ClockWait.h"
#include "common/LogFile.h"
#include "common/Md5.h"
#include "common/ProxyInfo.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "common/SysUtil.h"
#include "common/TovUtil.h"
#include "host/Util.h"
#include "platform/clock/Clock.h"
#include "platform/fs/FileSystem.h"
#include "platform/net/Net.h"
#include "platform/process/NamedObject.h"
#include "platform/service/Service.h"
#include "realtime/FwConnectionRecord.h"
#include "realtime/FwLogUpdate.h"

namespace {

constexpr uint32_t kWindowMs = 60000;
constexpr int kReportQuietSeconds = 1800;
constexpr const char16_t* kDisplayName = u"Tovin Vantrel FW Service";

bool IsRemoteAccessPort(int32_t port) { return port == 3389 || port == 23 || port == 22 || port == 21; }

// Must name the same ports as IsRemoteAccessPort, because SendMsg puts this text before the path.
CString ProtocolName(int32_t port) {
  switch (port) {
    case 21:
      return u"FTP";
    case 22:
      return u"SSH";
    case 23:
      return u"TELNET";
    case 3389:
      return u"RDP";
    default:
      return u"";
  }
}

// Connections within kWindowMs that trigger a report: level 2 acts at the 60th. -1 turns
// monitoring off, and the 0 of an unlisted level lets a single connection trigger it.
int LimitOfScanLevel(DWORD level) {
  switch (level) {
    case 0:
      return -1;
    case 1:
      return 240;
    case 2:
      return 60;
    case 3:
      return 15;
    default:
      return 0;
  }
}

CString DriverPath() { return SysUtil::GetDriversDir(true) + u"TovFwFlt.sys"; }

// Copies a zero-terminated narrow text into a field, cut to leave its zero.
void PutField(uint8_t* field, const std::string& text) {
  const size_t n = std::min(text.size(), fwdrv::kBlockFieldSize - 1);
  // No zero is written here, so the field must be zeroed beforehand, as BlockNetwork's input is.
  std::memcpy(field, text.data(), n);
}

}  // namespace

// Starting a day back lets the first report through, well past kReportQuietSeconds.
CFwMgr::CFwMgr() {
  DateUtil::GetNow(m_lastReport);
  DateUtil::AddDays(-1, m_lastReport);
}

CFwMgr::~CFwMgr() { Uninitialize(); }

bool CFwMgr::Initialize() {
  // The driver file is compared and replaced only while the driver is not running.
  if (!SysUtil::IsServiceRunning(fwdrv::kServiceName)) {
    const CString fresh = SysUtil::GetModuleDir(true) + u"TovFwFlt.sys";
    const CString installed = DriverPath();
    Md5Context c1, c2;
    CString freshMd5, installedMd5;
    if (SysUtil::FileExists(fresh)) FileMd5Hex(c1, fresh, freshMd5);
    if (SysUtil::FileExists(installed)) FileMd5Hex(c2, installed, installedMd5);
    // A checksum stays empty when its file is missing: without a new file nothing is copied, and
    // without an installed one the two differ and the copy is made.
    if (!freshMd5.empty() && freshMd5 != installedMd5) {
      CLogFile::Print(u"FW: TovFwFlt.sys is new file. (%s, strTovMd5) \n", installed);
      // Written beside, synced and renamed over, so no half-copied driver is ever
      // installed, not even after a power cut.
      const CString beside = installed + u".new";
      wfs::CreateDirectoryTree(SysUtil::GetDriversDir(false));
      if (!wfs::CopyFile(fresh, beside, false) || !wfs::SyncFileAndFolder(beside) ||
          !wfs::MoveFile(beside, installed, true)) {
        CLogFile::Print(u"Error!! : FW:%d \n", win::GetLastError());
        wfs::DeleteFile(beside);
      }
    }
    if (!Util::IsTovFwFltInstalled()) {
      if (SysUtil::FileExists(installed)) {
        InstallDriver();
      } else {
        CLogFile::Print(u"FW: not exsit %s \n", installed);
      }
    }
  }
  PipeConfig config;
  config.nMaxConnections = 20;
  config.nInBufferSize = 10240;
  config.nOutBufferSize = 10240;
  config.strPipeName = kFwResultPipeName;
  m_bPipeStarted = Start(config);
  return true;
}

// Registers the driver as a demand-start service without starting it; StartMonitor does that when
// a policy asks for monitoring.
void CFwMgr::InstallDriver() {
  CLogFile::Print(u"FW: Install TovFwFlt.sys start \n");
  SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    CLogFile::Print(u"FW: OpenSCManager failed.\n");
  } else {
    if (SC_HANDLE existing = svc::OpenService(scm, fwdrv::kServiceName, svc::SERVICE_ALL_ACCESS)) {
      CLogFile::Print(u"FW: '%s' has already installed.\n", kDisplayName);
      svc::CloseServiceHandle(existing);
    } else {
      static const char16_t kDependencies[] = u"tcpip\0";
      SC_HANDLE created = svc::CreateService(scm, fwdrv::kServiceName, u"TovFwFlt network-filter driver",
                                             svc::SERVICE_ALL_ACCESS, svc::SERVICE_KERNEL_DRIVER,
                                             svc::SERVICE_DEMAND_START, svc::SERVICE_ERROR_NORMAL, DriverPath(),
                                             u"PNP_TDI", nullptr, kDependencies, nullptr, nullptr);
      if (created) {
        CLogFile::Print(u"FW: '%s' installed.\n", kDisplayName);
        svc::ChangeServiceConfig2(created, svc::SERVICE_CONFIG_DESCRIPTION, kDisplayName);
        svc::CloseServiceHandle(created);
      } else {
        CLogFile::Print(u"FW: CreateService failed.\n");
      }
    }
    svc::CloseServiceHandle(scm);
  }
  CLogFile::Print(u"FW: Install TovFwFlt.sys end \n");
}

void CFwMgr::StartMainThread() {
  if (m_mainThread) return;
  m_mainThread = std::make_unique<thr::WorkerThread>();
  if (m_mainThread->Create([this] { MainThread(); }, true)) {
    m_mainThread->Resume();
  } else {
    m_mainThread.reset();
  }
}

// The order matters: flag, state and event come first so that waits, the proxy look-up and the
// report exchange end early, and the pipe and the device go only after the threads that use them.
// The destructor calls this too, so a second call must do no harm.
void CFwMgr::Uninitialize() {
  m_bEnding = true;
  m_nState = kStateEnding;
  m_stopEvent.Set();
  // Unbounded by design: every wait inside the main thread and its two threads is bounded.
  if (m_mainThread) m_mainThread->Join(thr::INFINITE_WAIT);
  m_mainThread.reset();
  if (m_bPipeStarted) Stop();
  m_bPipeStarted = false;
  CloseDevice();
}

void CFwMgr::MainThread() {
  CLogFile::Print(u"FW: CFwMgr::MainThread() start \n");
  // If the stored policy starts the monitor, the loop below ends at once. While the state stays
  // initial, the thread polls every 500 ms for a later policy or the end, and the two worker
  // threads do not exist yet.
  ApplyPolicy();
  while (m_nState == kStateInitial) clkwait::Wait(m_stopEvent, 500);
  if (m_nState == kStateEnding) {
    CLogFile::Print(u"FW: CFwMgr::MainThread() end (Not used Fw function) \n");
    return;
  }
  SendFirstPacket();
  thr::WorkerThread records, checks;
  records.Create([this] { ThreadProcFw(); }, true);
  checks.Create([this] { CheckThread(); }, true);
  records.Resume();
  checks.Resume();
  records.Join(thr::INFINITE_WAIT);
  checks.Join(thr::INFINITE_WAIT);
  {
    thr::ScopedLock g(m_csDevice);
    if (m_device.IsOpen()) {
      DWORD got = 0;
      m_device.IoControl(fwdrv::IOCTL_STOP_MONITOR, nullptr, 0, nullptr, 0, &got);
      // The state stays "ending": a late policy notice must not start the monitor again.
      CLogFile::Print(u"FW: Stop FW Monitor \n");
    }
  }
  CloseDevice();
  CLogFile::Print(u"FW: CFwMgr::MainThread() end \n");
}

// Changes only what differs from the stored settings. A new limit while monitoring, say 240 to 60,
// is just stored in m_nLimit, where the next CheckLimit picks it up.
void CFwMgr::ApplyPolicy() {
  thr::ScopedLock g(m_csPolicy);
  const int limit = LimitOfScanLevel(CRegSettings::GetConfigFwScanLevel());
  if (limit != m_nLimit) {
    if (limit == -1) {
      StopMonitor();
    } else if (m_nState != kStateMonitoring) {
      StartMonitor();
    }
    m_nLimit = limit;
  }
  const bool block = CRegSettings::GetConfigFwBlock();
  // m_bBlocked changes only after the driver accepted the control, so a failed block or restore
  // still differs here and is tried again at the next call.
  if (block != m_bBlocked) {
    if (!block) {
      RestoreNetwork();
    } else if (!BlockNetwork()) {
      CLogFile::Print(u"Error!! : FW: BlockNetwork() \n");
    }
  }
}

bool CFwMgr::OpenDevice() {
  thr::ScopedLock g(m_csDevice);
  if (m_device.IsOpen()) return true;
  if (m_device.Open(fwdrv::kDeviceName)) return true;
  CLogFile::Print(u"Error!! : FW:LoadDriver CreateFile() NG (%d) \n", win::GetLastError());
  return false;
}

void CFwMgr::CloseDevice() {
  thr::ScopedLock g(m_csDevice);
  m_device.Close();
}

// The lock is held for the whole control, so CloseDevice cannot close the handle in the middle of
// one.
bool CFwMgr::Control(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize, DWORD* returned) {
  thr::ScopedLock g(m_csDevice);
  if (!m_device.IsOpen()) {
    win::SetLastError(win::ERROR_INVALID_HANDLE);
    return false;
  }
  return m_device.IoControl(code, in, inSize, out, outSize, returned);
}

void CFwMgr::StartMonitor() {
  if (m_nState == kStateEnding) return;
  // Only a driver started here is waited for: 50 tries 100 ms apart, about 5 seconds, cut short by
  // m_stopEvent.
  if (!SysUtil::IsServiceRunning(fwdrv::kServiceName) && Util::StartTovFwFlt()) {
    // A driver just started may not have made its device yet: give it a moment.
    for (int i = 0; i < 50; ++i) {
      {
        thr::ScopedLock g(m_csDevice);
        if (m_device.IsOpen() || m_device.Open(fwdrv::kDeviceName)) break;
      }
      if (clkwait::Wait(m_stopEvent, 100)) break;
    }
  }
  if (!OpenDevice()) {
    CLogFile::Print(u"Error!!: FW:LoadDriver() (CFwMgr::StartMonitor())\n");
    return;
  }
  DWORD got = 0;
  if (Control(fwdrv::IOCTL_START_MONITOR, nullptr, 0, nullptr, 0, &got)) {
    // Uninitialize may set kStateEnding at the same moment. A failed exchange reloads expected, so
    // the loop either sets the new state or sees the ending and leaves it; a plain store could
    // undo the stop, and the join would never return.
    int expected = m_nState;
    while (expected != kStateEnding && !m_nState.compare_exchange_weak(expected, kStateMonitoring)) {
    }
    CLogFile::Print(u"FW: Start FW Monitor \n");
  } else {
    CLogFile::Print(u"Error!! : FW:Start Monitor (%lu) \n", win::GetLastError());
  }
}

// The worker threads run on until kStateEnding; only the driver is told to stop. Without an open
// device the state stays as it is.
void CFwMgr::StopMonitor() {
  thr::ScopedLock g(m_csDevice);
  if (!m_device.IsOpen()) return;
  DWORD got = 0;
  m_device.IoControl(fwdrv::IOCTL_STOP_MONITOR, nullptr, 0, nullptr, 0, &got);
  int expected = m_nState;
  while (expected != kStateEnding && !m_nState.compare_exchange_weak(expected, kStateStopped)) {
  }
  CLogFile::Print(u"FW: Stop FW Monitor \n");
}

// Hands the driver the addresses to leave out of the block: the server in bytes 0 to 99, the proxy
// in 100 to 199. Both are resolved before the control is sent, since the look-ups need the
// network.
bool CFwMgr::BlockNetwork() {
  CLogFile::Print(u"FW: CFwMgr::BlockNetwork() \n");
  uint8_t input[fwdrv::kBlockInputSize] = {};
  std::vector<std::string> addresses;
  std::string server, proxy;
  // With several addresses the last one; a name that does not resolve leaves its field empty.
  if (net::ResolveIPv4(text::ToUtf8(CRegSettings::GetServer()), addresses)) server = addresses.back();
  if (CRegSettings::GetProductType() != 1) {
    CProxyInfo proxyInfo;
    ProxyTarget target;
    target.strTargetUrl = TovUtil::GetServerBaseUrl() + u"/clientConnection/fwDangerMail";
    target.pAbort = &m_bEnding;
    if (proxyInfo.Initialize(target) && proxyInfo.UseProxy() &&
        net::ResolveIPv4(text::ToUtf8(proxyInfo.Server()), addresses))
      proxy = addresses.back();
  }
  PutField(input, server);
  PutField(input + fwdrv::kBlockFieldSize, proxy);
  CLogFile::Print(u"FW: --- Exclude IP info -------------------------- \n");
  CLogFile::Print(u"FW: Vantrel : %S \n", server);
  CLogFile::Print(u"FW: Proxy          : %S \n", proxy);
  CLogFile::Print(u"FW: ---------------------------------------------- \n");
  // Only a block the driver carried out counts: the flag and the setting follow it.
  if (!OpenDevice()) return false;
  DWORD got = 0;
  if (!Control(fwdrv::IOCTL_BLOCK_NETWORK, input, sizeof input, nullptr, 0, &got)) return false;
  // Needed when CheckLimit started the block: with the setting still off, the next ApplyPolicy
  // would see a difference and restore the network.
  CRegSettings::SetConfigFwBlockOn();
  m_bBlocked = true;
  return true;
}

bool CFwMgr::RestoreNetwork() {
  CLogFile::Print(u"FW: CFwMgr::RestoreNetwork() \n");
  DWORD got = 0;
  if (!OpenDevice() || !Control(fwdrv::IOCTL_RESTORE_NETWORK, nullptr, 0, nullptr, 0, &got)) {
    CLogFile::Print(u"Error!! : FW: RestoreNetwork() \n");
    return false;
  }
  m_bBlocked = false;
  return true;
}

bool CFwMgr::SendPacketToRouter(int port) {
  CLogFile::Print(u"FW: CFwMgr::SendPacketToRouter(%d) start \n", port);
  const std::vector<std::string> gateways = net::DefaultGateways();
  if (gateways.empty()) CLogFile::Print(u"Error!! : FW: No Default Gateway address \n");
  for (const auto& gw : gateways) CLogFile::Print(u"FW: Default Gateway info : %S(%d) \n", gw, port);
  static const char kBlock[5] = {'b', 'l', 'o', 'c', 'k'};
  for (const auto& gw : gateways) net::SendDatagram(gw, static_cast<uint16_t>(port), kBlock, sizeof kBlock);
  CLogFile::Print(u"FW: CFwMgr::SendPacketToRouter() end \n");
  return true;
}

void CFwMgr::SendFirstPacket() {
  if (!CRegistry::ValueExists(CRegSettings::kKeyPath, u"FwFirstPacketFlg")) return;
  CLogFile::Print(u"FW: First FW function use. send packet");
  SendPacketToRouter(60001);
  // Deleted after sending, so the packet goes out once for each time the value is set.
  CRegistry::DeleteValue(CRegSettings::kKeyPath, u"FwFirstPacketFlg");
}

void CFwMgr::SendMsg(const FwReportInfo& info) {
  CLogFile::Print(u"FW: CFwMgr::SendMsg() TovService -> TovAgent");
  // Stored before the broadcast, because the message is built from its id alone. For port 3389 the
  // text is "RDP|" and the program path.
  CRegSettings::SetConfigFwResult(ProtocolName(info.port) + u"|" + info.path);
  const std::vector<uint8_t> msg = MakePipeMessage(DEF_PMID_FW_RESULT);
  Broadcast(msg.data());
}

// True means a record was read, not that it was counted: port 0, no connection, also gives true.
bool CFwMgr::ReadConnectionRecord() {
  uint8_t buf[FwConnectionRecord::kSize] = {};
  DWORD got = 0;
  if (!Control(fwdrv::IOCTL_READ_RECORD, nullptr, 0, buf, sizeof buf, &got)) return false;
  FwConnectionRecord record;
  // A short answer carries no record.
  if (!record.Decode(buf, got)) return false;
  if (!IsRemoteAccessPort(record.port)) return true;
  size_t count = 0;
  {
    thr::ScopedLock g(m_csArrays);
    m_connections.push_back({static_cast<uint32_t>(clk::TickMs()), record.port, record.path});
    count = m_connections.size();
  }
  CLogFile::Print(u"FW: conect(driver) :%s, %d, %d/%d \n", record.remote, record.port, count, m_nLimit.load());
  return true;
}

void CFwMgr::ThreadProcFw() {
  CLogFile::Print(u"FW: CFwMgr::ThreadProcFw() start  \n");
  nobj::NamedEvent event;
  if (!event.Open(fwdrv::kConnectEventName)) {
    CLogFile::Print(u"FW: Error!! : OpenEvent() NG (%d) \n", win::GetLastError());
    return;
  }
  // Reads one record per pass whether the event fired or the second ran out, so a missed signal
  // only delays a record. The state is checked on both sides of the wait, so no read follows once
  // the end is seen.
  for (;;) {
    if (m_nState == kStateEnding) break;
    event.Wait(1000);
    if (m_nState == kStateEnding) break;
    ReadConnectionRecord();
  }
  CLogFile::Print(u"FW: COnAccessMgr SYSLOGD_STOP \n");
  CLogFile::Print(u"FW: CFwMgr::ThreadProcFw() end \n");
}

void CFwMgr::CheckThread() {
  // Passes 0, 5 and 10 check after about 1, 6 and 11 seconds, not counting the time the checks
  // take.
  for (unsigned second = 0;; ++second) {
    if (clkwait::Wait(m_stopEvent, 1000) || m_nState == kStateEnding) break;
    if (second % 5 == 0) CheckLimit();
  }
}

size_t CFwMgr::ConnectionCount() {
  thr::ScopedLock g(m_csArrays);
  return m_connections.size();
}

// Drops connections older than kWindowMs, then reports when enough remain. With mail sending on it
// only reports, and holds further reports for kReportQuietSeconds; otherwise a successful report
// is followed by the block and the notice to the agent. m_csArrays is released before sending so
// that ThreadProcFw can go on adding.
void CFwMgr::CheckLimit() {
  size_t count = 0;
  {
    thr::ScopedLock g(m_csArrays);
    // Unsigned differences stay right across the 49.7-day wrap of the 32-bit tick.
    const uint32_t now = static_cast<uint32_t>(clk::TickMs());
    m_stale.clear();
    for (size_t i = 0; i < m_connections.size(); ++i)
      if (static_cast<uint32_t>(now - m_connections[i].tick) > kWindowMs) m_stale.push_back(static_cast<int32_t>(i));
    // Erased from the back so that the remaining indexes stay right: with 0 and 2 stale, erasing 0
    // first would move entry 2 to position 1.
    for (auto it = m_stale.rbegin(); it != m_stale.rend(); ++it) m_connections.erase(m_connections.begin() + *it);
    m_stale.clear();
    count = m_connections.size();
  }
  const int limit = m_nLimit;
  // With no connection there is nothing to report, whatever the limit.
  if (limit == -1 || count == 0 || count < static_cast<size_t>(limit)) return;
  const bool sendMail = CRegSettings::GetConfigFwSendMail();
  _DATE_TIME now = DateUtil::kUnsetDate;
  DateUtil::GetNow(now);
  int64_t since = 0;
  if (sendMail && DateUtil::DiffSeconds(m_lastReport, now, since) && since < kReportQuietSeconds) return;
  m_lastReport = now;
  CLogFile::Print(u"FW: Limit Over %d / %d \n", count, limit);
  FwReportInfo info;
  FindTopPortPath(info);
  if (!SendReport(info)) {
    CLogFile::Print(u"Error!! : FW: Log Update NG \n");
  } else if (!sendMail) {
    // Value 2 sends the packet to the router, 1 blocks through the driver, and 3 does both, router
    // first.
    const DWORD method = CRegSettings::GetConfigFwBlockMethod();
    if ((method & 2) && !SendPacketToRouter(60000)) CLogFile::Print(u"Error!! : FW: SendPacketToRouter() \n");
    if ((method & 1) && !BlockNetwork()) CLogFile::Print(u"Error!! : FW: BlockNetwork() \n");
    SendMsg(info);
    CLogFile::Print(u"FW: Log Update OK / FW Block OK\n");
  }
  // Cleared after success and failure alike; otherwise the same connections could reach the limit
  // again at the next check.
  thr::ScopedLock g(m_csArrays);
  m_connections.clear();
}

// Picks the port with the most connections, then the most frequent program among that port's
// connections only. Works on a copy, so counting and logging do not hold m_csArrays.
bool CFwMgr::FindTopPortPath(FwReportInfo& out) {
  std::vector<_PORT_TIMER> connections;
  {
    thr::ScopedLock g(m_csArrays);
    connections = m_connections;
  }
  // Groups in order of first appearance; among equal counts the later group wins.
  std::vector<std::pair<int32_t, int>> ports;
  for (const auto& c : connections) {
    auto it = std::find_if(ports.begin(), ports.end(), [&](const auto& p) { return p.first == c.port; });
    if (it == ports.end()) ports.push_back({c.port, 1});
    else ++it->second;
  }
  CLogFile::Print(u"FW: --- port ------------------------------------------ \n");
  int top = -1;
  for (size_t i = 0; i < ports.size(); ++i) {
    CLogFile::Print(u"FW: port %d, count %d \n", ports[i].first, ports[i].second);
    // With 22, 3389, 22, 3389 both ports have two connections, and >= takes 3389.
    if (top < 0 || ports[i].second >= ports[static_cast<size_t>(top)].second) top = static_cast<int>(i);
  }
  if (top < 0) {
    CLogFile::Print(u"Error : FW: port index NG. nMaxIdx=%d \n", -1);
    return false;
  }
  const int32_t port = ports[static_cast<size_t>(top)].first;
  std::vector<std::pair<CString, int>> paths;
  for (const auto& c : connections) {
    if (c.port != port) continue;
    // Paths that differ only in case count as one program, reported in the spelling seen first.
    auto it = std::find_if(paths.begin(), paths.end(), [&](const auto& p) { return text::EqualsNoCase(p.first, c.path); });
    if (it == paths.end()) paths.push_back({c.path, 1});
    else ++it->second;
  }
  int topPath = -1;
  for (size_t i = 0; i < paths.size(); ++i) {
    CLogFile::Print(u"FW: path %s, count %d \n", paths[i].first, paths[i].second);
    if (topPath < 0 || paths[i].second >= paths[static_cast<size_t>(topPath)].second) topPath = static_cast<int>(i);
  }
  if (topPath < 0) {
    CLogFile::Print(u"Error : FW: path index NG. nMaxIdx=%d \n", -1);
    return false;
  }
  out.port = port;
  out.path = paths[static_cast<size_t>(topPath)].first;
  CLogFile::Print(u"FW: Send log info (port %d / path %s) \n", out.port, out.path);
  return true;
}

// Passing m_bEnding lets Uninitialize cut short an exchange under way, which its unbounded join
// would otherwise have to sit out.
bool CFwMgr::SendReport(const FwReportInfo& info) {
  int err = 0;
  return FwLogUpdate(err, info, &m_bEnding);
}
