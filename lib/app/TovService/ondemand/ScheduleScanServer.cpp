/*
 * Works out when each recorded scan is next due and starts it, either in the logged-in user's
 * agent through a pipe message or windowless in the service. A worker thread checks the run list
 * about every ten seconds. The list is computed from the schedule file and the stored last-run
 * dates, so a successful start writes its date and rebuilds the list, which moves that run on.
 * Thread and server share one Core, whose lock covers the list and the pointer back to the server.
 * Shutdown must clear the scan session's callback before the server is gone, because the session
 * holds a bare pointer to it.
 */
#include "ondemand/ScheduleScanServer.h"

#include <algorithm>

#include "common/ClockWait.h"
#include "common/LogFile.h"
#include "common/OndemandMessages.h"
#include "common/RegSettings.h"
#include "common/ScheduleMessages.h"
#include "common/SysUtil.h"
#include "common/TovUtil.h"
#include "host/ServiceGlobals.h"
#include "host/VtEngineRef.h"
#include "ondemand/OndemandScanServer.h"
#include "platform/fs/FileSystem.h"
#include "platform/process/Session.h"
#include "platform/service/Service.h"

namespace schedule {
namespace {

// The record's moment on the given date, to the whole minute. A record without a time counts from
// midnight.
_DATE_TIME At(const _DATE_TIME& date, const ScheduleRecord& r) {
  _DATE_TIME d = date;
  d.hour = static_cast<int16_t>(r.timeSet ? r.hour : 0);
  d.minute = static_cast<int16_t>(r.timeSet ? r.minute : 0);
  d.second = 0;
  return d;
}

// Seconds from a to b; a day past the month's end counts in the next month.
int64_t Seconds(const _DATE_TIME& a, const _DATE_TIME& b) {
  int64_t s = 0;
  DateUtil::DiffSeconds(a, b, s);
  return s;
}

// Strict: two equal moments are not before each other.
bool Before(const _DATE_TIME& a, const _DATE_TIME& b) { return Seconds(a, b) > 0; }

bool SameDate(const _DATE_TIME& a, const _DATE_TIME& b) { return DateUtil::DiffDays(a, b) == 0; }

// The calendar date a day past the month's end stands for.
_DATE_TIME Normalized(const _DATE_TIME& d) {
  int month = 0, year = 0, day = 0;
  DateUtil::FromJulianDay(DateUtil::ToJulianDay(d.month, d.year, d.day), month, year, day);
  _DATE_TIME out = d;
  out.year = static_cast<int16_t>(year);
  out.month = static_cast<int16_t>(month);
  out.day = static_cast<int16_t>(day);
  return out;
}

// The meaning of dayValue depends on term: a number of days (0), a weekday from 0 to 6 (1) or a
// day of the month (2). Hour and minute are checked only when a time is set, since At ignores them
// otherwise.
bool ValidRecord(const ScheduleRecord& r) {
  if (r.timeSet && (r.hour < 0 || r.hour > 23 || r.minute < 0 || r.minute > 59)) return false;
  switch (r.term) {
    case 0: return r.dayValue >= 1;
    case 1: return r.dayValue >= 0 && r.dayValue <= 6;
    case 2: return r.dayValue >= 1 && r.dayValue <= 31;
    default: return false;
  }
}

}  // namespace

// Computes the next moment from the last run and the current time. The result may lie in the past,
// which makes the run due at the next check. With carryOver the weekly and monthly dates are
// counted from the last run, so a missed one stays due; without it they are counted from today. On
// a false return, out is untouched.
bool NextRun(const ScheduleRecord& r, const _DATE_TIME& last, const _DATE_TIME& now, bool carryOver,
             _DATE_TIME& out) {
  if (!ValidRecord(r)) return false;
  const int n = r.dayValue;
  _DATE_TIME next;
  switch (r.term) {
    case 0:
      next = At(last, r);
      // If the set time on the last run's date is still ahead, that day counts as the first one.
      // With n = 1, a time of 08:00 and a last run on the 10th at 06:00, a check at 07:00 gives
      // the 10th at 08:00, and a check at 09:00 gives the 11th.
      DateUtil::AddDays(Before(next, now) ? n : n - 1, next);
      // Without carry-over a date that is today or already past becomes today at the set time. A
      // date still to come is kept.
      if (!carryOver && DateUtil::DiffDays(next, now) >= 0) next = At(now, r);
      break;
    case 1:
      if (carryOver) {
        next = At(last, r);
        const int wd = DateUtil::GetDayOfWeek(last);
        // Adds 1 to 7 days, so the result is after the last run's date. For n = 5 and a last run
        // on weekday 2 it adds 3; for n = 1 and weekday 4 it adds 4; for the same weekday it adds
        // 7.
        DateUtil::AddDays(n > wd ? n - wd : 7 - (wd - n), next);
      } else {
        next = At(now, r);
        // The remainder of a negative number is negative in C++, hence the second + 7 and % 7. For
        // n = 1 on weekday 4, -3 becomes 4; for the same weekday the result is 0, which is today.
        DateUtil::AddDays(((n - DateUtil::GetDayOfWeek(now)) % 7 + 7) % 7, next);
        // Skips a week when this occurrence has been served: it lies before the last run, or a run
        // already took place today and the time has passed. If the time has passed but the last
        // run was on another day, the date stays and is due.
        if (Before(next, last) || (SameDate(last, now) && Before(next, now))) DateUtil::AddDays(7, next);
      }
      break;
    default:  // 2
      if (carryOver) {
        next = At(last, r);
        next.day = static_cast<int16_t>(n);
        // The wanted day in the last run's month is no later than that run, so the following month
        // is meant. For day 5, a last run on 10 March gives 5 April.
        if (DateUtil::DiffDays(last, next) <= 0) DateUtil::AddMonth(next);
      } else {
        next = At(now, r);
        // The month is moved on while the day is still today's; the wanted day is set afterwards.
        if (now.day > n) DateUtil::AddMonth(next);
        next.day = static_cast<int16_t>(n);
        if (Before(next, last) || (SameDate(last, now) && Before(next, now))) DateUtil::AddMonth(next);
      }
      break;
  }
  // Day 31 in a 30-day month is still possible here. 31 April leaves as 1 May, so the list holds
  // real dates that can be compared and logged.
  out = Normalized(next);
  return true;
}

// Turns the records into runs with distinct moments. Records of another type or with invalid
// values are left out.
std::vector<ScheduleRunEntry> BuildRunList(const std::vector<ScheduleRecord>& records, const RunListInputs& in,
                                           const _DATE_TIME& now) {
  std::vector<ScheduleRunEntry> detail, quick, list;
  for (size_t i = 0; i < records.size(); ++i) {
    const ScheduleRecord& r = records[i];
    if (r.type != 1 && r.type != 2) continue;
    const bool isQuick = r.type == 1;
    ScheduleRunEntry e;
    if (!NextRun(r, isQuick ? in.lastQuick : in.lastDetail, now, isQuick ? in.carryOverQuick : in.carryOverDetail,
                 e.nextRun))
      continue;
    // The index in the file, counting skipped records too. The agent receives this number to find
    // its record, so it must not become the position in the run list.
    e.number = static_cast<int>(i);
    e.type = r.type;
    e.timeSet = r.timeSet;
    e.term = r.term;
    e.targets = r.targets;
    (isQuick ? quick : detail).push_back(std::move(e));
  }
  // The returned pointer is into list, so it must be used before the next push_back, which may
  // move the entries.
  auto sameMoment = [&](const _DATE_TIME& t) -> ScheduleRunEntry* {
    for (ScheduleRunEntry& e : list)
      if (Seconds(e.nextRun, t) == 0) return &e;
    return nullptr;
  };
  // Detail runs go in first, so a quick run at the same second finds the detail entry and is
  // folded into it. A second detail run at that second is dropped.
  for (ScheduleRunEntry& e : detail)
    if (!sameMoment(e.nextRun)) list.push_back(std::move(e));
  for (ScheduleRunEntry& e : quick) {
    if (ScheduleRunEntry* at = sameMoment(e.nextRun))
      at->alsoQuick = true;
    else
      list.push_back(std::move(e));
  }
  return list;
}

// A run is due from one second after its moment: one set for 08:00:00 is not due at 08:00:00 but
// is at 08:00:01.
bool IsDue(const _DATE_TIME& nextRun, const _DATE_TIME& now) { return Seconds(nextRun, now) >= 1; }

_DATE_TIME ParseLastDate(const CString& text) {
  _DATE_TIME d = DateUtil::kUnsetDate;
  // Whatever a failed parse left in d is thrown away, so a missing or damaged date reads as no
  // date.
  if (!DateUtil::Parse(text, d, 2)) d = DateUtil::kUnsetDate;
  return d;
}

namespace {
bool AutoCleanFor(bool quick) {
  return quick ? CRegSettings::GetConfigAutoCleanQuick() : CRegSettings::GetConfigAutoCleanBasic();
}
}  // namespace

// Decides between the agent's window and a windowless scan. When scans are hidden, a window still
// appears in one case: GetConfigHideAutoClean is set and automatic cleaning is off for this type,
// so the detections need somebody to treat them.
bool RunsInWindow(int type) {
  if (CRegSettings::GetClientOperation() == 1) return false;
  if (CRegSettings::GetConfigScheduleScanHide() &&
      (!CRegSettings::GetConfigHideAutoClean() || AutoCleanFor(type == 1)))
    return false;
  return true;
}

int AutoAction() {
  switch (CRegSettings::GetConfigAutoCleanTreatMethod()) {
    case 0: return TREAT_QUARANTINE;
    case 1: return TREAT_EXCLUDE;
    // An unknown setting falls back to the action that leaves the file alone.
    default: return TREAT_LOG_ONLY;
  }
}

}  // namespace schedule

namespace {

constexpr uint32_t kThreadJoinMs = 10000;
// Counted in waits of one second, so eight minutes.
constexpr int kStartWaitSeconds = 480;
constexpr int kChecksEvery = 10;   // seconds
// With one run due, 360 failures at one check every ten seconds make about one log line an hour.
constexpr int kGuiLogEvery = 360;  // failed GUI starts between two log lines
const char16_t* const kStarLine = u"******************************* \n";

// Two empty lines, the title between star lines, the dates, and how the scan runs.
void LogStartHeader(const char16_t* title, const CString& dateLine, const CString& howLine) {
  CLogFile::Print(u"\n");
  CLogFile::Print(u"\n");
  CLogFile::Print(kStarLine);
  CLogFile::Print(u"%s", title);
  CLogFile::Print(kStarLine);
  CLogFile::Print(u"%s", dateLine);
  CLogFile::Print(u"%s", howLine);
}

const char16_t* TermText(int term) {
  switch (term) {
    case 0: return u"term day";
    case 1: return u"term week";
    default: return u"term day of month";
  }
}

}  // namespace

// What the schedule thread works with. `lock` serialises a check against the
// server's Uninitialize, which drops `server` under it.
struct CScheduleScanServer::Core {
  // The Core is held through shared pointers by the server and by the thread's function, so a
  // thread that outlives the server still has valid data.
  std::atomic<bool> stop{false};
  thr::Event stopEvent{true, false};
  std::atomic<int> loginPipeId{-1};
  std::shared_ptr<CScheduleScanMgr> mgr = std::make_shared<CScheduleScanMgr>();
  thr::CriticalSection lock;
  CScheduleScanServer* server = nullptr;
  std::vector<ScheduleRunEntry> runList;
  int failedGuiCount = 0;
  // Windowless runs (record number, moment) whose start is in the log: a refused
  // start is tried again at every check and logged once.
  std::vector<std::pair<int, _DATE_TIME>> loggedStarts;

  void ThreadMain();
  void Check();
  void Rebuild();
  void LogRunList();
  bool StartRun(const ScheduleRunEntry& e, const _DATE_TIME& now);
};

void CScheduleScanServer::Core::ThreadMain() {
  // The service's start is left to settle first; the console debug run starts at once.
  for (int i = 0; i < kStartWaitSeconds && !stop && !g_bDebugRun; ++i)
    if (clkwait::Wait(stopEvent, 1000)) break;
  CLogFile::Print(u"** Schedule Scan Server Thread Start \n");
  {
    // The list is first built after the start wait, from the settings as they are then.
    thr::ScopedLock g(lock);
    Rebuild();
    LogRunList();
  }
  for (int tick = 1; !stop; ++tick) {
    if (clkwait::Wait(stopEvent, 1000)) break;
    if (tick % kChecksEvery == 0) Check();
  }
  CLogFile::Print(u"** Schedule Scan Server Thread End \n");
}

// The caller holds lock. A schedule file that does not load leaves the list empty.
void CScheduleScanServer::Core::Rebuild() {
  runList.clear();
  ScheduleListFile file;
  if (file.Load(SysUtil::GetModuleDir(true) + ScheduleListFile::kFileName)) {
    schedule::RunListInputs in;
    in.lastQuick = schedule::ParseLastDate(CRegSettings::GetLastScheduleDate_Normal());
    in.lastDetail = schedule::ParseLastDate(CRegSettings::GetLastScheduleDate_Detail());
    in.carryOverQuick = CRegSettings::GetConfigScheduleCarryOverQuick();
    in.carryOverDetail = CRegSettings::GetConfigScheduleCarryOverDetail();
    _DATE_TIME now = DateUtil::kUnsetDate;
    DateUtil::GetNow(now);
    runList = schedule::BuildRunList(file.GetRecords(), in, now);
  }
  // Forgets the log marks of runs no longer in the list. Once a run has started, its next moment
  // differs, so that later run is logged again.
  std::erase_if(loggedStarts, [&](const std::pair<int, _DATE_TIME>& run) {
    return std::none_of(runList.begin(), runList.end(),
                        [&](const ScheduleRunEntry& e) { return e.number == run.first && e.nextRun == run.second; });
  });
}

void CScheduleScanServer::Core::LogRunList() {
  CLogFile::Print(u"--- Schedule Data ------------------------------------- \n");
  for (const ScheduleRunEntry& e : runList)
    CLogFile::Print(u"  Schedule %d, %s, %s, %d, Time=%d \n", e.number,
                    DateUtil::Format(e.nextRun, u"%Y-%m-%d %H:%M:%S"), TermText(e.term), e.type, e.timeSet ? 1 : 0);
  if (runList.empty()) CLogFile::Print(u"Schedule None \n");
  CLogFile::Print(u"------------------------------------------------------- \n");
}

// Makes one pass over the due runs and starts at most one. Whatever cannot start now stays in the
// list and is tried at the next check.
void CScheduleScanServer::Core::Check() {
  thr::ScopedLock g(lock);
  // Uninitialize clears server under the same lock, so past this line the pointer stays valid
  // until the check ends.
  if (stop || !server) return;
  _DATE_TIME now = DateUtil::kUnsetDate;
  DateUtil::GetNow(now);

  // Bit 2 asks for a rebuild and is taken off afterwards. Other values are reset to 0 unless bit
  // 0x10 is set. So 3 becomes 1 at this check and 0 at the next, while 0x12 becomes 0x10 and
  // stays.
  const DWORD option = CRegSettings::GetConfigChangScheduleOption();
  if (option & 2) {
    CLogFile::Print(u"** Schedule Mgr Schedule Policy Chang \n");
    Rebuild();
    LogRunList();
    CRegSettings::SetConfigChangScheduleOption(option - 2);
  } else if (option != 0 && !(option & 0x10)) {
    CRegSettings::SetConfigChangScheduleOption(0);
  }
  // In this mode nothing is started, and due runs wait in the list until the mode ends.
  if (!runList.empty() && CRegSettings::GetConfigRunModeType()) return;

  for (size_t i = 0; i < runList.size(); ++i) {
    const ScheduleRunEntry e = runList[i];
    if (!schedule::IsDue(e.nextRun, now)) continue;
    const std::shared_ptr<COndemandScanServer> ondemand = g_pOndemandScanServer.Get();
    // On-demand clients that ask for deferral go first. The run is not marked as done, so it
    // follows at a check after they have gone.
    if (!ondemand || ondemand->DeferringClientCount() > 0) {
      CLogFile::Print(u"Cansel Schedule Scan (Already Connect Client) \n");
      continue;
    }
    if (!StartRun(e, now)) continue;
    const CString stamp = DateUtil::Format(now, u"%Y%m%d%H%M%S");
    CLogFile::Print(u"Schedule Scan Start (Quick) (%s) \n", stamp);
    // The date must be stored before Rebuild reads it; with the old date the same run could come
    // out due again. A detail run that includes a quick one updates both dates.
    if (e.type == 1) {
      CRegSettings::SetLastScheduleDate_Normal(stamp);
    } else {
      CRegSettings::SetLastScheduleDate_Detail(stamp);
      if (e.alsoQuick) CRegSettings::SetLastScheduleDate_Normal(stamp);
    }
    Rebuild();
    LogRunList();
    // Rebuild has replaced the list, so the loop must not go on with the old index. Another due
    // run starts at a later check.
    break;
  }
}

// True means the start was handed over, not that the scan is finished; the caller then writes the
// date. After false the run remains due.
bool CScheduleScanServer::Core::StartRun(const ScheduleRunEntry& e, const _DATE_TIME& now) {
  const int state = mgr->GetState();
  // A session that is scanning or still waiting for treatments is not disturbed.
  if (state != SCAN_STATE_IDLE && state != SCAN_STATE_SETTINGS_ERROR) return false;
  const CString dateLine = Format(u"  ScheduleDate %s (%s) / No %d\n", DateUtil::Format(e.nextRun, u"%Y/%m/%d %H:%M:%S"),
                                  DateUtil::Format(now, u"%Y/%m/%d %H:%M:%S"), e.number);
  if (schedule::RunsInWindow(e.type)) {
    // Read once, so the test and the send use the same pipe even if the agent logs in or
    // disconnects meanwhile.
    const int pipeId = loginPipeId;
    if (pipeId == -1) {
      if (failedGuiCount % kGuiLogEvery == 0)
        CLogFile::Print(u"GUI Schedule scan NG (No Conect Client) m_nLoginUserPipeId = %d \n", -1);
      ++failedGuiCount;
      return false;
    }
    const std::vector<uint8_t> msg = schedule_msg::EncodeRun(e.number);
    // A failed send is no start, and the log header is written only after a successful one.
    if (!server->SendTo(msg.data(), pipeId)) return false;
    LogStartHeader(u"** Schedule Scan Start (GUI) \n", dateLine, Format(u"GUI Schedule scan (Line = %d) \n", e.number));
    return true;
  }

  const std::pair<int, _DATE_TIME> run{e.number, e.nextRun};
  if (std::find(loggedStarts.begin(), loggedStarts.end(), run) == loggedStarts.end()) {
    loggedStarts.push_back(run);
    LogStartHeader(u"** Schedule Scan Start (Back Ground Scan)\n", dateLine, u"GUI Hide Schedule Scan \n");
  }
  ScanParamFile param;
  // A quick schedule folded into this detail run is scanned too.
  param.mode = e.alsoQuick ? 3 : e.type;
  param.options = 0;
  for (const CString& t : e.targets) param.targets.push_back({true, false, t});
  const CString path = ScanParamFile::DefaultPath();
  if (!param.Save(path)) return false;
  ScanStartRequest req;
  req.paramPath = path;
  // No window can ask the user, so the session treats each detection with the configured action.
  req.autoTreat = true;
  req.autoAction = schedule::AutoAction();
  req.serviceRun = true;  // the file the service wrote, never one planted in its place
  // A refused start is no start: the run stays due and its date unwritten. The
  // session reads (and deletes) the file only when it starts.
  if (mgr->ScanStart(req) == SCAN_START_OK) return true;
  wfs::DeleteFile(path);
  return false;
}

// ---- the server ----

CScheduleScanServer::CScheduleScanServer() : m_core(std::make_shared<Core>()) { m_core->server = this; }

CScheduleScanServer::~CScheduleScanServer() { Uninitialize(); }

bool CScheduleScanServer::Initialize() { return Setup(true); }

bool CScheduleScanServer::InitializeWithoutThread() { return Setup(false); }

// Without a thread the list is built here, and checks happen only when CheckSchedules is called.
bool CScheduleScanServer::Setup(bool withThread) {
  std::shared_ptr<Core> core = m_core;
  if (CurrentVtEngine()) core->mgr->Bind(-1, nullptr);  // no pipe: its detections go nowhere
  if (withThread) {
    m_thread = std::make_unique<thr::WorkerThread>();
    // The function captures the Core and not the server, so a thread left to finish does not touch
    // a destroyed server.
    m_thread->Create([core] { core->ThreadMain(); }, true);
    m_thread->Resume();
  } else {
    thr::ScopedLock g(core->lock);
    core->Rebuild();
    core->LogRunList();
  }
  core->mgr->SetFinishCallback(&CScheduleScanServer::OnScanFinish, this);
  PipeConfig config;
  config.strPipeName = kScheduleScanPipeName;
  config.nMaxConnections = 20;
  config.nInBufferSize = 1024;
  config.nOutBufferSize = 1024;
  config.nDefaultTimeOut = 0;
  Start(config);
  return true;
}

// The order matters: first the thread is told to end, then server is cleared, then the scan is
// stopped and its callback removed, and the pipe goes last. A second call, such as the
// destructor's, does nothing.
void CScheduleScanServer::Uninitialize() {
  if (m_bUninitialized) return;
  m_bUninitialized = true;
  // The flag is set before the event, so a thread woken by the event sees it and leaves its loop.
  m_core->stop = true;
  m_core->stopEvent.Set();
  if (m_thread) {
    if (!m_thread->Join(kThreadJoinMs)) {
      CLogFile::Print(u"Error!! : Schedule Scan Server Thread did not end, left to finish \n");
      m_thread->Detach();
    }
    m_thread.reset();
  }
  {
    // Waits for a check in progress, which may be sending through the server. This also covers a
    // thread that was detached above.
    thr::ScopedLock g(m_core->lock);
    m_core->server = nullptr;
  }
  m_core->mgr->Stop();
  // The callback carries a bare pointer to this server, so it must be gone before the object is.
  m_core->mgr->ClearFinishCallback();
  CPipeServer::Stop();
}

void CScheduleScanServer::OnScanFinish(bool quick, void* context) {
  auto* self = static_cast<CScheduleScanServer*>(context);
  CLogFile::Print(u"CScheduleScanServer::OnScanFinish \n");
  // A service on its way down never takes the PC with it.
  if (self->m_core->stop || !g_bServiceRunning) return;
  const bool autoClean = quick ? CRegSettings::GetConfigAutoCleanQuick() : CRegSettings::GetConfigAutoCleanBasic();
  const DWORD close = quick ? CRegSettings::GetConfigAutoCleanCloseQuick() : CRegSettings::GetConfigAutoCleanCloseBasic();
  // The PC goes down only when automatic cleaning is on for this kind of scan and its close
  // setting is 1. The session reports quick only for ScanMode 1, so other modes use the Basic
  // settings.
  if (!autoClean || close != 1) return;
  CLogFile::Print(u"** Schedule scan finish / PC shutdown \n");
  SysUtil::ShutdownPC();
  // Only the stop control is sent: this runs on the scan thread, which the service's
  // shut-down waits for.
  SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_CONNECT);
  if (!scm) return;
  if (SC_HANDLE s = svc::OpenService(scm, u"TovService", svc::SERVICE_STOP)) {
    svc::SERVICE_STATUS st{};
    svc::ControlService(s, svc::SERVICE_CONTROL_STOP, &st);
    svc::CloseServiceHandle(s);
  }
  svc::CloseServiceHandle(scm);
}

// Handles the login by which an agent names its user. An accepted pipe becomes the one StartRun
// sends window scans to; a message that does not decode is ignored.
int CScheduleScanServer::OnReceive(int nPipeId, const PipeMessage& msg) {
  if (msg.Id() == -1) return -1;
  CString name;
  if (!schedule_msg::DecodeUserName(msg.Data(), msg.Size(), name)) return 0;
  bool take = false;
  // The login is the writer's own, never that of a process forked off the one that connected.
  const npipe::PeerCred peer = LoginWriter(nPipeId, msg);
  const DWORD session = sess::ActiveConsoleSessionId();
  // This value means that no session is attached to the console.
  if (session != 0xFFFFFFFFu) {
    CString user;
    if (!sess::QuerySessionUserName(session, user))
      CLogFile::Print(u"Error!! : WTSQuerySessionInformation(ScheduleScanServer) \n");
    // Only the console user's agent logs in, whatever name another peer gives.
    const bool agent = TovUtil::MayLogInAsAgent(peer, user);
    // A matching login replaces an earlier one, so an agent that connects again takes over. The
    // branches without a known user name accept a login only while no pipe is logged in.
    if (agent && !user.empty() && user == name) {
      CLogFile::Print(u"Login User Pipe ID = %d (%s, ScheduleScanServer) \n", nPipeId, user);
      take = true;
    } else if (agent && user.empty() && m_core->loginPipeId == -1) {
      CLogFile::Print(u"Service user name is NULL (CScheduleScanServer connect pipe) \n");
      take = true;
    }
  } else if (m_core->loginPipeId == -1 && TovUtil::MayLogInAsAgent(peer, u"")) {
    CLogFile::Print(u"Error!! : WTSGetActiveConsoleSessionId() err=%x \n", -1);
    take = true;
  }
  if (take) {
    CLogFile::Print(u"Connect pipe client (CScheduleScanServer) \n");
    // The writer is bound before the pipe id is published, so whoever reads the new id finds its
    // writer in place.
    m_loginWriter.Bind(peer);
    m_core->loginPipeId = nPipeId;
  }
  return 0;
}

// Accepts a privileged sender, or the very process that logged in, on its own pipe. The pipe id
// alone is not enough, since another process may write to the same connection.
bool CScheduleScanServer::IsTrustedSender(int nPipeId, const PipeMessage& msg) {
  return msg.Sender().IsPrivileged() || (nPipeId == m_core->loginPipeId && m_loginWriter.Same(msg.Sender()));
}

void CScheduleScanServer::OnConnect(PipeConnection* pConn) {
  CLogFile::Print(u"Pipe Connect Schedule Scan Server (PipeID=%d, Count=%d) \n", pConn->PipeId(), GetConnectionCount());
}

void CScheduleScanServer::OnDisconnect(PipeConnection* pConn) {
  const int id = pConn->PipeId();
  CLogFile::Print(u"Pipe Close Schedule Scan Server (PipeID=%d, Count=%d) \n", id, GetConnectionCount());
  int expected = id;
  // Clears the login only if it still belongs to the closing pipe. If pipe 5 took over from pipe
  // 3, closing 3 leaves 5 logged in.
  m_core->loginPipeId.compare_exchange_strong(expected, -1);
}

void CScheduleScanServer::CheckSchedules() { m_core->Check(); }

void CScheduleScanServer::RebuildRunList() {
  thr::ScopedLock g(m_core->lock);
  m_core->Rebuild();
  m_core->LogRunList();
}

// Returns a copy made under the lock, so a later rebuild does not change what the caller holds.
std::vector<ScheduleRunEntry> CScheduleScanServer::RunList() {
  thr::ScopedLock g(m_core->lock);
  return m_core->runList;
}

int CScheduleScanServer::LoginPipeId() const { return m_core->loginPipeId; }

std::shared_ptr<CScheduleScanMgr> CScheduleScanServer::ScanMgr() const { return m_core->mgr; }
