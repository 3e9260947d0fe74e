/*
 * Receives option-change messages on a named pipe, checks the sender and size, and turns each kind
 * into calls on the real-time manager, its current watcher, the firewall manager or the machine.
 * Most kinds carry no new value: the handler rereads the configuration, compares it with the
 * watcher's state and acts on a difference. Both managers are held weakly and locked for one
 * message at a time. Ransomware reload requests take another path, through flags and events shared
 * with a worker thread, which must exist before the pipe starts.
 */
#include "realtime/OptionChangeMgr.h"

#include "common/ClockWait.h"
#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/SysUtilProcess.h"
#include "common/TovUtil.h"
#include "common/WireBytes.h"
#include "host/ServiceGlobals.h"
#include "platform/filter/Filter.h"
#include "realtime/FilterMessages.h"
#include "realtime/FwMgr.h"
#include "realtime/OnAccessMgr.h"

namespace {

struct OptionName {
  int32_t kind;
  const char16_t* name;
};
// Kinds without a name (6, 15 and any other) print "OPT_UNKNOWN_OPTION??".
constexpr OptionName kOptionNames[] = {
    {1, u"OPT_SCAN_EXCLUDE"},          {2, u"OPT_SCAN_LV"},
    {3, u"OPT_SCAN_ARCHIVE"},          {4, u"OPT_SCAN_CATEGORIE"},
    {5, u"DEF_OPT_SCAN_FILE_SIZE"},    {7, u"OPT_REAL_TIME"},
    {8, u"DEF_OPT_ADD_EXCLUDE_PID"},   {9, u"DEF_OPT_REMOVE_EXCLUDE_PID"},
    {10, u"DEF_OPT_UPDATE_ALL_POLICY"}, {11, u"DEF_OPT_UPDATE_SIGNATURE"},
    {12, u"DEF_OPT_R_SCAN"},           {13, u"DEF_OPT_PC_SHUTDOWN"},
    {14, u"DEF_OPT_CHANG_RT_MODE"},
};

// Eight bytes of id and length, then the four-byte kind; the larger size adds a four-byte process
// id at offset 12.
constexpr size_t kPolicyChangeSize = 12;
constexpr size_t kPolicyChangePidSize = 16;

}  // namespace

// Shared by the manager and the worker thread, each with its own reference, so a thread detached
// at stop still has valid state.
struct COptionChangeMgr::RansomReloads {
  std::atomic<bool> pending{false};
  std::atomic<bool> busy{false};  // a control is under way, or waits its spacing
  std::atomic<int> sent{0};
  thr::Event wake{false, false};
  thr::Event stop{true, false};

  void Control() {
    flt::Device dev;
    if (dev.Open(kFilterDeviceName)) {
      CLogFile::Print(u"** Rcv Msg : DEF_PMID_RANSOMWARE_EXCLUDE \n");
      DWORD returned = 0;
      dev.IoControl(IOCTL_RELOAD_RANSOM_EXCLUDE, nullptr, 0, nullptr, 0, &returned);
    } else {
      CLogFile::Print(u"** Rcv Msg : DEF_PMID_RANSOMWARE_EXCLUDE Error!! : Drivaer CreateFile()");
    }
    ++sent;
  }
  void Run() {
    for (;;) {
      wake.Wait();
      // Set before pending is cleared, so a reader that finds pending false because the request
      // was just taken still sees busy true.
      busy = true;
      // Cleared before the control is sent: a request arriving during the control sets it again
      // and gets a later one. Requests at 0, 200 and 700 ms give two controls, at 0 and about 1000
      // ms.
      if (pending.exchange(false)) {
        Control();
        // The next control waits its turn; a stop sends what is pending at once.
        clkwait::Wait(stop, kRansomReloadSpacingMs);
        if (pending) wake.Set();
      }
      busy = false;
      // Ends only with nothing pending, so a request made before the stop still gets its control.
      if (stop.IsSet() && !pending) return;
    }
  }
};

COptionChangeMgr::~COptionChangeMgr() {
  Stop();
  StopRansomReloads();
}

bool COptionChangeMgr::Initialize() {
  PipeConfig config;
  config.strPipeName = kOptionChangePipeName;
  config.nMaxConnections = 10;
  config.nInBufferSize = 1024;
  config.nOutBufferSize = 1024;
  config.nDefaultTimeOut = 0;
  SetName(u"OptionChangeMgr");
  // Made before Start, so the first message already finds it. The lambda captures the shared state
  // and not this object.
  if (!m_ransom) {
    m_ransom = std::make_shared<RansomReloads>();
    const auto r = m_ransom;
    m_ransomThread.Create([r] { r->Run(); }, true);
    m_ransomThread.Resume();
  }
  Start(config);
  return true;
}

void COptionChangeMgr::Uninitialize() {
  Stop();
  StopRansomReloads();
}

void COptionChangeMgr::OnConnect(PipeConnection* pConn) {
  CLogFile::Print(u"Pipe Connect Option Change Mgr (PipeID=%d, Count=%d) \n", pConn->PipeId(), GetConnectionCount());
}

void COptionChangeMgr::OnDisconnect(PipeConnection* pConn) {
  CLogFile::Print(u"Pipe Close Option Change Mgr (PipeID=%d) \n", pConn->PipeId());
}

CString COptionChangeMgr::GetOptionName(int32_t kind) {
  for (const OptionName& o : kOptionNames)
    if (o.kind == kind) return o.name;
  return u"OPT_UNKNOWN_OPTION??";
}

int COptionChangeMgr::OnReceive(int nPipeId, const PipeMessage& msg) {
  const int32_t id = msg.Id();
  if (id == -1) return -1;
  // Handled ahead of the privilege check below, which covers the other two messages.
  if (id == DEF_PMID_RANSOMWARE_EXCLUDE) {
    // Any local client may have the driver reread its ransomware exclusions: it
    // changes nothing the driver would not read again on its own.
    RequestRansomReload();
    return 0;
  }
  if (id != DEF_PMID_POLICY_CHANGE && id != DEF_PMID_UPDATE_OK_REQEST) return 0;
  // Only the update service (the system account) changes options or asks about scans.
  if (!msg.Sender().IsPrivileged()) {
    CLogFile::Print(u"Error!! : Option change message from an unprivileged client (PipeID=%d) \n", nPipeId);
    return 0;
  }
  if (id == DEF_PMID_POLICY_CHANGE) {
    // An early way out only: the manager can still go away after this check, so ApplyOption locks
    // the pointer again.
    bool none;
    {
      std::lock_guard<std::mutex> g(m_managersLock);
      none = m_pOnAccessMgr.expired();
    }
    if (none || msg.Size() < kPolicyChangeSize) return 0;
    const int32_t kind = wire::LoadI32(msg.Data() + 8);
    // Kinds 8 and 9 carry a process id; without one the message is not acted on.
    if ((kind == 8 || kind == 9) && msg.Size() < kPolicyChangePidSize) {
      CLogFile::Print(u"Error!! : Polisy Chang Msg without process id (%s)\n", GetOptionName(kind));
      return 0;
    }
    const uint32_t pid = msg.Size() >= kPolicyChangePidSize ? wire::LoadU32(msg.Data() + 12) : 0;
    CLogFile::Print(u"** Recv Msg : Polisy Chang Msg (%s)\n", GetOptionName(kind));
    ApplyOption(kind, pid);
  } else {
    const int count = g_nScanningCount.load();
    CLogFile::Print(u"** Rcv Msg : DEF_PMID_UPDATE_OK_REQEST (Scannig Count=%d)\n", count);
    // The reply is id, total length 12, then one byte at offset 8: 1 when no scan is running, 0
    // otherwise. With two scans under way the byte is 0.
    std::vector<uint8_t> reply(12, 0);
    wire::StoreI32(reply.data(), DEF_PMID_UPDATE_OK_REPLY);
    wire::StoreU32(reply.data() + 4, 12);
    reply[8] = count == 0 ? 1 : 0;
    SendTo(reply.data(), nPipeId);
  }
  return 0;
}

void COptionChangeMgr::RequestRansomReload() {
  const auto r = m_ransom;
  if (!r) return;
  // The flag goes up before the event. The other way round, the thread could wake, find nothing
  // pending and sleep again with the request left behind.
  r->pending = true;
  r->wake.Set();
}

void COptionChangeMgr::StopRansomReloads() {
  if (!m_ransom) return;
  m_ransom->stop.Set();
  // The idle thread waits on wake and not on stop, so both are needed to end it.
  m_ransom->wake.Set();
  if (m_ransomThread.Started() && !clkwait::Join(m_ransomThread, 10000)) {
    CLogFile::Print(u"Error!! : Ransomware exclusion reload thread did not end \n");
    m_ransomThread.Detach();
  }
}

int COptionChangeMgr::RansomReloadsSentForTests() const { return m_ransom ? m_ransom->sent.load() : 0; }

bool COptionChangeMgr::RansomReloadsIdleForTests() const { return !m_ransom || (!m_ransom->pending && !m_ransom->busy); }

void COptionChangeMgr::ScanLevelChanged(COnAccessMgr& mgr) {
  const DWORD level = CRegSettings::GetConfigScanLevel();
  mgr.WithWatcher([&](COnAccessBase* w) {
    if (!w) return;
    WatcherSetting s;
    s.type = 5;
    s.number = static_cast<int32_t>(level);
    w->ChangeSetting(&s);
  });
}

// The stored categories change only when a watcher is there to be told. Without one the old value
// stays, and a later call still sees the difference.
void COptionChangeMgr::CategoriesChanged(COnAccessMgr& mgr) {
  const DWORD categories = CRegSettings::GetConfigDetectCategory();
  mgr.WithWatcher([&](COnAccessBase* w) {
    if (!w || categories == mgr.DetectCategory()) return;
    mgr.SetDetectCategory(categories);
    WatcherSetting s;
    s.type = 7;
    s.flag = 1;
    w->ChangeSetting(&s);
  });
}

uint32_t COptionChangeMgr::RealTimeChanged(COnAccessMgr& mgr) {
  const DWORD type = CRegSettings::GetConfigRealTimeType();
  // Needs bit 0x1 and a run mode other than 1: type 3 can be on, type 2 is off.
  const bool on = (type & 0x1) && CRegSettings::GetConfigRunModeType() != 1;
  mgr.WithWatcher([&](COnAccessBase* w) {
    if (!w) return;
    if (on && w->Stopped() == 1)
      w->StartWatching();
    else if (!on && w->Stopped() == 0)
      w->StopWatching();
    else
      CLogFile::Print(u"RT setting (not diff) \n");
  });
  return type;
}

// Bit 0x2 asks for a watcher of type 2, its absence for type 1; type 3 with a type 1 watcher is a
// change. With no watcher nothing is requested, since TerminateWatch would keep the request and
// end the next one.
void COptionChangeMgr::WatcherModeChanged(COnAccessMgr& mgr, uint32_t realTimeType) {
  bool change = false;
  int from = 0;
  mgr.WithWatcher([&](COnAccessBase* w) {
    if (!w) return;
    from = w->Type();
    change = ((realTimeType & 0x2) && from == 1) || (!(realTimeType & 0x2) && from == 2);
  });
  if (!change) return;
  CLogFile::Print(u"\n");
  CLogFile::Print(u"** Real time mode chang (%s) \n", from == 1 ? u"Driver -> APP" : u"APP -> Driver");
  CLogFile::Print(u"\n");
  mgr.TerminateWatch();
}

void COptionChangeMgr::RansomwareChanged(COnAccessMgr& mgr) {
  // The exact opposite of RansomWatchingWanted in RansomwareResponse.cpp; the two conditions must
  // stay in step.
  const bool off = (CRegSettings::GetConfigLimitUse() & 0x40) || (CRegSettings::GetConfigRealTimeType() & 0x2) ||
                   CRegSettings::GetConfigDetectRansomware() == 0;
  mgr.WithWatcher([&](COnAccessBase* w) {
    if (!w) return;
    if (off && w->RansomStopped() == 0)
      w->StopRansomWatching();
    else if (!off && w->RansomStopped() == 1)
      w->StartRansomWatching();
    else
      CLogFile::Print(u"RT Ransomware setting (not diff) \n");
  });
}

// Does not check who asks: OnReceive has done so, and any other caller must do it first. The lock
// covers only the taking of the references, which then keep both managers alive until the option
// is applied.
void COptionChangeMgr::ApplyOption(int32_t kind, uint32_t processId) {
  std::shared_ptr<COnAccessMgr> onAccess;
  std::shared_ptr<CFwMgr> fw;
  {
    std::lock_guard<std::mutex> g(m_managersLock);
    onAccess = m_pOnAccessMgr.lock();
    fw = m_pFwMgr.lock();
  }
  if (!onAccess) return;
  COnAccessMgr& mgr = *onAccess;
  switch (kind) {
    case 1:
      mgr.OptionChange(1, 0);
      break;
    case 2:
      ScanLevelChanged(mgr);
      break;
    case 4:
      CategoriesChanged(mgr);
      break;
    case 7:
      RealTimeChanged(mgr);
      break;
    case 8:
      CLogFile::Print(u"Add Exclude Process ID ID=%08x \n", processId);
      // The manager's list comes first, so a watcher created between the two steps picks the id up
      // from there.
      mgr.AddExcludedPid(processId);
      mgr.WithWatcher([&](COnAccessBase* w) {
        if (!w) return;
        WatcherSetting s;
        s.type = 2;
        s.processId = processId;
        w->ChangeSetting(&s);
      });
      break;
    case 9:
      CLogFile::Print(u"Delete Exclude Process ID ID=%x \n", processId);
      mgr.RemoveExcludedPid(processId);
      mgr.WithWatcher([&](COnAccessBase* w) {
        if (!w) return;
        WatcherSetting s;
        s.type = 3;
        s.processId = processId;
        w->ChangeSetting(&s);
      });
      break;
    case 10: {
      CLogFile::Print(u"Renew Update Policy (update run) \n");
      ScanLevelChanged(mgr);
      CategoriesChanged(mgr);
      mgr.OptionChange(1, 0);
      // The value read here also decides the mode, so both steps act on one reading. The mode
      // comes after the other watcher settings because it may end the current watcher.
      const uint32_t type = RealTimeChanged(mgr);
      WatcherModeChanged(mgr, type);
      if (fw) fw->ApplyPolicy();
      break;
    }
    case 11:
      mgr.OptionChange(11, 0);
      break;
    case 12:
      TovUtil::RegisterTovCtxMenu(CRegSettings::GetConfigScanRMouse() == 1);
      break;
    case 13:
      SysUtil::ShutdownPC();
      break;
    case 14:
      WatcherModeChanged(mgr, CRegSettings::GetConfigRealTimeType());
      break;
    case 15:
      RansomwareChanged(mgr);
      break;
    default:
      break;
  }
}
