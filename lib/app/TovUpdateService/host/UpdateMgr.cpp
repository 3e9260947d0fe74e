/*
 * Runs update passes for the regular thread, the GUI and the agent. Each requester claims
 * m_bRunning by compare-exchange, and one that finds it taken gives up instead of queuing.
 * RunPassWithRetries then calls UpdatePass and repeats it while the stored status is 6.
 * m_threadLock guards the thread slots and the raising of m_bStop, which the waiting loops and the
 * exchanges read to end early. Malware logs take their own path: each is recorded on disk first,
 * then uploaded or left to the cache.
 */
#include "host/UpdateMgr.h"

#include "common/DateUtil.h"
#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/SysUtil.h"
#include "common/TovUtil.h"
#include "fileset/PatchFileList.h"
#include "fileset/VersionCollector.h"
#include "host/ClientOperation.h"
#include "host/SysUtilUpdate.h"
#include "host/UpdatePipeServers.h"
#include "host/UsPolicyPipeClient.h"
#include "platform/clock/Clock.h"
#include "platform/fs/FileSystem.h"
#include "platform/machine/Machine.h"
#include "platform/system/SystemFacts.h"
#include "protection/LogUpdateRequest.h"
#include "server/PolicyUpdate.h"

extern std::atomic<int> g_bServiceRunning;

namespace {

const CString kStars41(41, u'*');
constexpr uint32_t kThreadJoinMs = 30000;
// Counted in ticks, not seconds: two minutes at the default tick of 1000 ms, and less when the
// tick is shortened.
constexpr int kRegularCheckTicks = 120;

// Seconds from the stored date to now; false when the date does not parse.
bool SecondsSince(const CString& stored, int64_t& seconds) {
  _DATE_TIME last = DateUtil::kUnsetDate, now = DateUtil::kUnsetDate;
  if (!DateUtil::IsValidString(stored) || !DateUtil::Parse(stored, last)) return false;
  DateUtil::GetNow(now);
  return DateUtil::DiffSeconds(last, now, seconds);
}

}  // namespace

int GetClampedUpdateCycle() {
  // Out-of-range values go to 60, not to the nearest bound: 20 and 400 both give 60, while 30 and
  // 360 are kept.
  const int cycle = static_cast<int>(CRegSettings::GetUpdateCycle());
  return (cycle < 30 || cycle > 360) ? 60 : cycle;
}

uint32_t CUpdateMgr::TickMs() {
  const auto v = machine::Setting("tovupdateservice.tick_ms");
  unsigned long long n = 0;
  // A missing, unreadable, zero or larger value counts as 1000. The setting can therefore only
  // shorten the tick, and a zero cannot turn the sleeping loops into busy ones.
  if (!v || v->empty() || !text::ParseUInt(text::FromUtf8(*v), n) || n == 0 || n > 1000) return 1000;
  return static_cast<uint32_t>(n);
}

CUpdateMgr::CUpdateMgr(std::shared_ptr<IUpdateExchanges> exchanges) : m_exchanges(std::move(exchanges)) {
  // A stop ends the exchange or download under way, so the pass reaches its next
  // cancel point instead of holding the stop for the whole transfer.
  m_exchanges->SetAbortFlag(&m_bStop);
  m_filesetUpdate.SetStopFlag(&m_bStop);
}

CUpdateMgr::~CUpdateMgr() = default;

void CUpdateMgr::SetServers(std::shared_ptr<CUpdaterServer> updater, std::shared_ptr<CAgentServer> agent) {
  m_pUpdaterServer = std::move(updater);
  m_pAgentServer = std::move(agent);
}

// Either flag ends the regular thread: the process-wide one, which is only read here, or this
// manager's own stop.
bool CUpdateMgr::ServiceRunning() const { return g_bServiceRunning.load() != 0 && !m_bStop.load(); }

// ---- threads ----

void CUpdateMgr::StartRegularThread() {
  // The thread's body owns a reference, so the manager outlives even a detached thread.
  // shared_from_this needs a shared_ptr to exist already, so this cannot be called from the
  // constructor.
  auto self = shared_from_this();
  std::lock_guard<std::mutex> g(m_threadLock);
  StartThreadLocked(m_pRegularThread, [self] { self->RegularUpdateThread(); });
}

void CUpdateMgr::JoinOrDetach(std::unique_ptr<thr::WorkerThread>& t, const char16_t* name) {
  if (!t) return;
  if (!t->Join(kThreadJoinMs)) {
    // The thread holds its own reference to the manager, so detaching it is safe.
    CLogFile::Print(u"Error!! : %s thread did not end, detached \n", name);
    t->Detach();
  }
  t.reset();
}

bool CUpdateMgr::StartThreadLocked(std::unique_ptr<thr::WorkerThread>& slot, std::function<void()> body) {
  // m_threadLock is held, the lock StopThreads raises the flag under: a thread made
  // here is either seen and awaited by the stop, or not made at all.
  if (m_bStop) return false;
  slot = std::make_unique<thr::WorkerThread>();
  slot->Create(std::move(body), true);
  slot->Resume();
  return true;
}

void CUpdateMgr::StopThreads() {
  std::unique_ptr<thr::WorkerThread> regular, gui, agent;
  {
    // The slots are emptied under the lock but awaited outside it, so a requester that needs the
    // lock is not held up by the joins and finds m_bStop set. The waits add up: three stuck
    // threads take 90 s.
    std::lock_guard<std::mutex> g(m_threadLock);
    m_bStop = true;
    regular = std::move(m_pRegularThread);
    gui = std::move(m_pGuiThread);
    agent = std::move(m_pAgentThread);
  }
  JoinOrDetach(regular, u"Regular update");
  JoinOrDetach(gui, u"GUI update");
  JoinOrDetach(agent, u"Agent update");
}

int CUpdateMgr::GetStartupBound() {
  if (CRegSettings::GetConfigUpdateType() == 2) return 360;
  const int wait = static_cast<int>(CRegSettings::GetStartupUpdateWait());
  // The setting is in minutes: 7 gives 420 s and 239 gives 14340 s, while 6 or 240 falls back to
  // 3600 s.
  return (wait >= 7 && wait <= 239) ? wait * 60 : 3600;
}

bool CUpdateMgr::IsPeriodicDue(bool bFileUpdate) {
  // A pass with files is measured from the last update, one without files from the last policy
  // fetch.
  const CString last = bFileUpdate ? CRegSettings::GetLastUpdateDate() : CRegSettings::GetLastGetPolicy();
  int64_t interval = m_nCycleSeconds;
  // At the 60-minute cycle a file pass is due after 1800 s, which goes with the regular thread's
  // alternation of full and fileset-only passes. Other cycles keep their whole length.
  if (interval == 3600 && bFileUpdate) interval /= 2;
  int64_t seconds = 0;
  // No usable date counts as due, so a machine without a recorded update gets its pass at the
  // first check.
  if (!SecondsSince(last, seconds)) return true;
  return seconds >= interval;
}

void CUpdateMgr::RegularUpdateThread() {
  CLogFile::Print(u"** Regular Update Thread Starts \n");
  m_nCycleSeconds = GetClampedUpdateCycle() * 60;
  // Random includes its bound, so a bound of 3600 gives a delay from 120 to 3720 ticks. The delay
  // is slept tick by tick so that a stop is noticed within one.
  const int delay = Random(GetStartupBound()) + 120;
  CLogFile::Print(u"Update Cycle : %d sec, wait %d, \n", m_nCycleSeconds.load(), delay);
  const uint32_t tick = TickMs();
  for (int i = 0; i < delay && ServiceRunning(); ++i) clk::SleepMs(tick);

  // This login pass runs without asking IsScheduleDue. The service is tested again because the
  // delay loop also ends on a stop.
  if (CRegSettings::GetConfigUpdateType() == 2 && ServiceRunning() && CRegSettings::GetConfigScheduleUpdateType() == 0) {
    CLogFile::Print(u" Schedule Update(Login Update) Run \n");
    RunUpdate(true, false);
  }

  bool bFilesetOnly = false;
  clk::SleepMs(tick);
  // The sleep just above counts as the first tick, so the first check comes 120 ticks after the
  // start-up work.
  int ticks = 1;
  while (ServiceRunning()) {
    if (ticks >= kRegularCheckTicks) {
      ticks = 0;
      // The settings are read afresh at each check, so a server or account stored later is picked
      // up without a restart. Product type 1 needs no account id.
      const int productType = static_cast<int>(CRegSettings::GetProductType());
      const bool haveServer = !CRegSettings::GetServer().empty() && CRegSettings::GetPort() != 0;
      const bool haveAccount = productType == 1 || !CRegSettings::GetAccountId().empty();
      if (haveServer && haveAccount) {
        const DWORD updateType = CRegSettings::GetConfigUpdateType();
        const bool runMode1 = CRegSettings::GetConfigRunModeType() == 1;
        // Update types 1 and 2 and run mode 1 keep files out of periodic passes. With type 2,
        // files come through the schedule branch instead.
        const bool bFileUpdate = !(updateType == 1 || updateType == 2 || runMode1);
        if (updateType == 2 && IsScheduleDue()) {
          const CString stars(27, u'*');
          CLogFile::Print(u"%s \n", stars);
          CLogFile::Print(u"* Schedule update start \n");
          CLogFile::Print(u"%s \n", stars);
          RunUpdate(true, false);
        } else if (IsPeriodicDue(bFileUpdate)) {
          CLogFile::Print(u"Periodic updates start (bFileUpdate=%d, bFilesetOnly=%d)", bFileUpdate ? 1 : 0,
                          bFilesetOnly ? 1 : 0);
          RunUpdate(bFileUpdate, bFilesetOnly);
          // At the 3600 s cycle the flag flips after each periodic pass, whatever its result:
          // full, fileset only, full. Any other cycle or mode resets it, so the next pass is a
          // full one.
          if (updateType != 1 && updateType != 2 && !runMode1 && m_nCycleSeconds == 3600)
            bFilesetOnly = !bFilesetOnly;
          else
            bFilesetOnly = false;
        }
      }
    }
    clk::SleepMs(tick);
    ++ticks;
  }
  CLogFile::Print(u"** Regular Update Thread End \n");
}

bool CUpdateMgr::IsScheduleDue() {
  if (CRegSettings::GetConfigUpdateType() != 2) return false;
  _DATE_TIME last = DateUtil::kUnsetDate, today = DateUtil::kUnsetDate;
  const CString stored = CRegSettings::GetLastUpdateDate();
  if (!DateUtil::IsValidString(stored) || !DateUtil::Parse(stored, last)) last = DateUtil::kUnsetDate;
  DateUtil::GetNow(today);
  // Whole days are compared, so once an update is recorded today the schedule does not fire again
  // until the date changes.
  if (DateUtil::DiffDays(last, today) <= 0) return false;
  _DATE_TIME next = last;
  // With a last update on the 1st and an interval of 7, next is the 8th: the 7th is one day short,
  // and from the 8th on only the time of day is left to test.
  DateUtil::AddDays(static_cast<int>(CRegSettings::GetConfigScheduleUpdateDay()), next);
  if (DateUtil::DiffDays(next, today) < 0) return false;
  if (!CRegSettings::GetConfigScheduleUseUpdateTime()) return true;
  // Only hour and minute are replaced, so the seconds cancel out: at 14:30:20 a target of 14:30
  // differs by 0 and is due. A service that first looks at 18:00 is still due that day.
  _DATE_TIME target = today;
  target.hour = static_cast<int16_t>(CRegSettings::GetConfigScheduleUpdateHour());
  target.minute = static_cast<int16_t>(CRegSettings::GetConfigScheduleUpdateMinute());
  int64_t seconds = 0;
  if (!DateUtil::DiffSeconds(target, today, seconds)) return false;
  return seconds >= 0;
}

bool CUpdateMgr::RunPassWithRetries(bool bGui, bool bFileUpdate, bool bFilesetOnly) {
  // Each request starts afresh: a user-key error of an earlier request must not
  // make this one retry, and every pass (even one without a network) counts.
  m_nAttempts = 0;
  m_nStatus = 0;
  bool ok = UpdatePass(bGui, bFileUpdate, bFilesetOnly);
  // Only status 6 is tried again. This loop does not count attempts itself; it relies on
  // UpdatePass raising m_nAttempts, without which the limit of 3 would never be reached.
  while (!ok && m_nStatus == 6 && m_nAttempts < 3 && !m_bStop) {
    clk::SleepMs(TickMs());
    ok = UpdatePass(bGui, bFileUpdate, bFilesetOnly);
  }
  return ok;
}

bool CUpdateMgr::RunUpdate(bool bFileUpdate, bool bFilesetOnly) {
  bool expected = false;
  // Test and claim are one step, so two requesters cannot both get through. After this each return
  // has to clear m_bRunning, or no later pass could start.
  if (!m_bRunning.compare_exchange_strong(expected, true)) {
    CLogFile::Print(u"Error!! : GUI update running \n");
    return false;
  }
  // A cancel left from an earlier pass must not end this one. It is cleared only after the claim,
  // so a refused request does not wipe out the running pass's cancel.
  m_bCancel = false;
  m_bGui = false;
  if (!IsMainServiceIdle()) {
    m_bRunning = false;
    return false;
  }
  const bool ok = RunPassWithRetries(false, bFileUpdate, bFilesetOnly);
  CLogFile::Print(u"\n");
  CLogFile::Print(u"\n");
  CLogFile::Print(u"\n");
  m_bRunning = false;
  return ok;
}

bool CUpdateMgr::RequestGuiUpdate(int nPipeId) {
  // Once the threads are being stopped no new one starts.
  if (m_bStop) return false;
  // The pass is claimed here, on the requester's thread, so a periodic pass starting
  // meanwhile cannot leave the requester without an answer.
  bool expected = false;
  if (!m_bRunning.compare_exchange_strong(expected, true)) {
    CLogFile::Print(u"Now Update running, GUI update cancel \n");
    // Sent directly, because NotifyGui would address the pipe id of the running pass and not this
    // requester's.
    if (m_pUpdaterServer) m_pUpdaterServer->SendUpdateStatus(nPipeId, 80, 0, CString());
    return false;
  }
  std::unique_ptr<thr::WorkerThread> previous;
  {
    std::lock_guard<std::mutex> g(m_threadLock);
    previous = std::move(m_pGuiThread);
  }
  // An earlier GUI thread may still be ending; its last step clears the pipe id, so
  // it must be over before the new requester's id is set.
  JoinOrDetach(previous, u"GUI update");
  // The id is set before m_bGui, since NotifyGui and IsGuiPassOf test the flag first and must not
  // pair it with an old id.
  m_nGuiPipeId = nPipeId;
  m_bGui = true;
  m_bCancel = false;
  auto self = shared_from_this();
  std::lock_guard<std::mutex> g(m_threadLock);
  if (!StartThreadLocked(m_pGuiThread, [self] { self->GuiUpdateThread(); })) {
    // A stop came in between, so the claim is undone. m_bRunning goes last, because the next
    // requester may take it at once and set the other two.
    m_bGui = false;
    m_nGuiPipeId = -1;
    m_bRunning = false;
    return false;
  }
  return true;
}

void CUpdateMgr::GuiUpdateThread() {
  // m_bRunning was already claimed by RequestGuiUpdate; this thread gives it back on both ways
  // out.
  if (!IsMainServiceIdle()) {
    // Must go out before the flag and the pipe id are cleared, as NotifyGui depends on both.
    NotifyGui(81, 0);
    m_bRunning = false;
    m_bGui = false;
    m_nGuiPipeId = -1;
    return;
  }
  // The heartbeat ends with this pass: the running flag alone could already stand for
  // the next requester's pass, which waits for this thread.
  auto beating = std::make_shared<std::atomic<bool>>(true);
  thr::WorkerThread heartbeat;
  auto self = shared_from_this();
  // The lambda shares ownership of the flag, so a heartbeat detached after the 5 s wait still
  // reads live memory.
  heartbeat.Create([self, beating] { self->HeartbeatThread(*beating); }, true);
  heartbeat.Resume();
  RunPassWithRetries(true, true, false);
  *beating = false;
  m_bRunning = false;
  if (!heartbeat.Join(5000)) heartbeat.Detach();
  m_bGui = false;
  m_nGuiPipeId = -1;
}

void CUpdateMgr::HeartbeatThread(const std::atomic<bool>& beating) {
  if (!m_pUpdaterServer) return;
  CLogFile::Print(u"** Heart Beet Thread (Update) Start \n");
  // Sleeping half ticks and beating on every second one gives a beat per second at the default
  // tick, yet the end is noticed within 500 ms. The floor of 1 covers a 1 ms tick, whose half
  // would be 0.
  const uint32_t half = std::max<uint32_t>(TickMs() / 2, 1);
  int halves = 0;
  while (beating && m_bRunning) {
    clk::SleepMs(half);
    // Tested again after the sleep, so that a pass which ended meanwhile gets no further beat.
    if (!beating || !m_bRunning) break;
    if (++halves == 2) {
      halves = 0;
      m_pUpdaterServer->SendHeartbeat(m_nGuiPipeId);
    }
  }
  CLogFile::Print(u"** Heart Beet Thread (Update) End \n");
}

void CUpdateMgr::RequestAgentUpdate(bool bFileUpdate, bool bFilesetOnly, bool bAsync) {
  // The synchronous form runs the whole pass on the caller's thread and drops its result.
  if (!bAsync) {
    RunUpdate(bFileUpdate, bFilesetOnly);
    return;
  }
  if (m_bStop) return;
  // Only a shortcut that spares a thread; the claim that counts is made in RunUpdate on the new
  // thread.
  if (m_bRunning) {
    CLogFile::Print(u"Now Update running, GUI update cancel \n");
    return;
  }
  std::lock_guard<std::mutex> g(m_threadLock);
  if (m_pAgentThread) {
    if (m_pAgentThread->IsRunning()) {
      CLogFile::Print(u"Now Update running, GUI update cancel \n");
      return;
    }
    // The old thread has finished but is still joined before StartThreadLocked puts a new object
    // in its slot.
    m_pAgentThread->Join(kThreadJoinMs);
  }
  auto self = shared_from_this();
  StartThreadLocked(m_pAgentThread, [self, bFileUpdate, bFilesetOnly] { self->RunUpdate(bFileUpdate, bFilesetOnly); });
}

void CUpdateMgr::OnScanReply(bool noScanRunning) {
  // The answer is stored before the event is set, because IsMainServiceIdle reads it as soon as it
  // wakes.
  m_bNoScanRunning = noScanRunning;
  m_scanReplyEvent.Set();
}

bool CUpdateMgr::TakeUntrustedPass() {
  const uint64_t now = clk::TickMs();
  std::lock_guard<std::mutex> g(m_untrustedLock);
  // The flag tells "never taken" from a pass taken at time 0, so a first request early on the
  // clock is not refused. After a pass at 100000, 159999 is refused and 160000 granted; refusals
  // do not extend the wait.
  if (m_bUntrustedPassTaken && now - m_untrustedPassAt < kUntrustedPassEveryMs) return false;
  m_bUntrustedPassTaken = true;
  m_untrustedPassAt = now;
  return true;
}

void CUpdateMgr::Cancel() {
  // Two parts are needed: the fileset update has its own cancel, while m_bCancel serves the pass's
  // cancel points and stays set until the next claimed pass clears it.
  m_filesetUpdate.Cancel();
  m_bCancel = true;
}

bool CUpdateMgr::IsMainServiceIdle() {
  // Reset before the query, or a late answer to an earlier one would end the wait at once. No
  // connection, a failed send and 3 s of silence all count as idle, so only a reported scan holds
  // an update back.
  m_scanReplyEvent.Reset();
  if (!m_pPolicyClient || !m_pPolicyClient->IsConnected()) return true;
  if (!m_pPolicyClient->SendScanQuery()) return true;
  if (!clk::Get().Wait(m_scanReplyEvent, 3000)) return true;
  if (!m_bNoScanRunning) CLogFile::Print(u"** Now Scanning(TovService). Cansel Update. \n");
  return m_bNoScanRunning;
}

void CUpdateMgr::NotifyGui(int code, int arg, const CString& text) {
  if (m_pUpdaterServer && m_bGui) m_pUpdaterServer->SendUpdateStatus(m_nGuiPipeId, code, arg, text);
}

void CUpdateMgr::OnDownloadProgress(int32_t code, int32_t arg, const CString* text, void* owner) {
  // A static callback: owner carries the manager as an untyped pointer. Without an owner the
  // progress is dropped, and a null text is sent as an empty one.
  if (owner) static_cast<CUpdateMgr*>(owner)->NotifyGui(code, arg, text ? *text : CString());
}

void CUpdateMgr::SendProxyAuthRequired() {
  if (m_pAgentServer) m_pAgentServer->SendProxyAuthRequired();
}

void CUpdateMgr::SendPatchStart() {
  if (m_pAgentServer) m_pAgentServer->SendPatchStart();
}

void CUpdateMgr::NotifyPolicyChange(int code) {
  if (m_pPolicyClient) m_pPolicyClient->NotifyPolicyChange(code);
}

bool CUpdateMgr::HandleStatus(bool bGui, int status) {
  // Stored for RunPassWithRetries, which decides from it whether to try again. The result is false
  // for 3, 6 and 8, and true for any other status.
  m_nStatus = status;
  switch (status) {
    case 3:
      CLogFile::Print(u"Need Proxy authentication \n");
      if (bGui)
        NotifyGui(112, 0);
      else
        SendProxyAuthRequired();
      return false;
    case 6:
      // The GUI hears of this only once the count reaches 3, where the retry loop also gives up;
      // earlier failures are followed by another attempt.
      if (m_nAttempts > 2) NotifyGui(2, 5);
      return false;
    case 8:
      CLogFile::Print(u"Error!! : User account error (%d) \n", status);
      if (bGui) NotifyGui(2, 7);
      return false;
    default:
      return true;
  }
}

namespace {

// The cache takes the log over from its holder; false when it could not.
bool CacheLog(const CString& logPath) {
  CLogFile::Print(u"Add log cache file (path=%s) \n", logPath);
  if (AddToLogBuf(SysUtil::GetLogDir() + kLogBufName, logPath)) return true;
  CLogFile::Print(u"Error!! : Add log cache file NG (%s) \n", logPath);
  return false;
}

}  // namespace

void CUpdateMgr::SendMalwareLog(const CString* logPath, const std::function<void()>& held) {
  CLogFile::Print(u"\n");
  CLogFile::Print(u"%s \n", kStars41);
  CLogFile::Print(u"* Log Update \n");
  CLogFile::Print(u"%s \n", kStars41);
  if (!logPath) {
    CLogFile::Print(u"pLogPath = NULL, function end \n");
    return;
  }
  CLogFile::Print(u"Log path = %s \n", *logPath);
  const uint64_t start = clk::TickMs();
  const CString cache = SysUtil::GetLogDir() + kLogBufName;
  // The log stays listed on disk from here until the server has it: a record of
  // ours while the upload runs (not the cache, which a pass would send again), the
  // cache when it failed. A log we list already (a sender that heard no answer
  // asks again) is answered and not sent twice.
  const bool exists = !logPath->empty() && wfs::Exists(*logPath);
  if (exists && IsLogHeld(cache, *logPath)) {
    CLogFile::Print(u"** Log already held (%s) \n", *logPath);
    if (held) held();
  } else if (exists && !HoldLog(*logPath)) {
    // No record could be made, so the cache takes the log at once and no upload is tried here. If
    // that fails too, held is not called and the sender keeps the log.
    if (CacheLog(*logPath) && held) held();
  } else {
    if (exists && held) held();
    bool sent = false;
    // With a pass running or no network, sent stays false and the log goes to the cache below.
    if (m_bRunning) {
      CLogFile::Print(u"** Send Log Cancel (Now Updating Main Program) \n");
    } else if (!m_exchanges->IsNetworkAlive()) {
      CLogFile::Print(u"Error!! : IsNetWorkUsed() NG \n");
    } else {
      // A table of its own, so that m_connectionTable is left alone. The copied log settings are
      // then narrowed to this one file, with the cache switched off.
      ServerConnectionTable table;
      table.Load(&m_bStop);
      LogUploadSettings s = table.userLog;
      s.bUseLogCache = 0;
      s.strLogPath = *logPath;
      int error = 0;
      // Only 9999 is a failure. A result of 1, nothing to send, also counts as sent and lets the
      // record go.
      if (m_exchanges->UploadLogs(s, error) == 9999)
        CLogFile::Print(u"Error!! : Update log info (%d) NG \n", error);
      else
        sent = true;
    }
    // A log that could not be cached keeps its record: the next start caches it.
    if (exists && (sent || !wfs::Exists(*logPath) || CacheLog(*logPath))) ReleaseHeldLog(*logPath);
  }
  CLogFile::Print(u"** Log Update End (Time = %d) \n", static_cast<int>(clk::TickMs() - start));
}

void CUpdateMgr::CacheHeldLogs() {
  for (const CString& log : HeldLogs()) {
    // A record whose file is gone is simply dropped. One whose log cannot be cached stays, to be
    // tried at the next start.
    if (!wfs::Exists(log) || CacheLog(log)) ReleaseHeldLog(log);
  }
}

void CUpdateMgr::ApplyClientOperation() { ClientOperation::Apply(); }

void CUpdateMgr::ForceUninstall() {
  CLogFile::Print(u"** Force Uninstall Start \n");
  CLogFile::Print(u"  Start \"TovPatch.exe /uninstall\" \n");
  TovUtil::RunTovPatch(u"/uninstall");
}

bool CUpdateMgr::StartPatch(const std::vector<FolderEntry>& entries) {
  std::vector<StringTriple> list = PatchFileList::Build(entries);
  // The list has to be on disk before TovPatch.exe is started; when it cannot be written, nothing
  // is started and the agent is not told.
  if (!PatchFileList::Write(SysUtil::GetTovTmpDir() + u"\\TovPatch_new.dat", list)) {
    CLogFile::Print(u"Error!! :  Create TovPatch_new.dat NG \n");
    return false;
  }
  CLogFile::Print(u"** TovPatch.exe start \n");
  TovUtil::RunTovPatch(u"/patch");
  SendPatchStart();
  // True says that the list was written and the start requested, not that the patch succeeded.
  return true;
}
