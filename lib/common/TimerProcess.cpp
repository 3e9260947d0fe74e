#include "common/TimerProcess.h"

#include <tuple>

#include "common/ClockWait.h"
#include "common/LogFile.h"
#include "common/SharedGlobal.h"

// Shared with the timer thread, so a thread that outlives Stop's wait never
// reaches freed timers.
struct CTimerProcess::State {
  std::mutex lock;  // the timer list; never held while OnTimer runs
  std::vector<std::shared_ptr<TimerEntry>> timers;
  bool inPass = false;
  std::atomic<bool> stop{false};
  thr::Event stopEvent{true, false};
};

namespace {

bool NotBefore(const _DATE_TIME& a, const _DATE_TIME& b) {
  return std::tie(a.year, a.month, a.day, a.hour, a.minute, a.second) >=
         std::tie(b.year, b.month, b.day, b.hour, b.minute, b.second);
}

}  // namespace

CTimerProcess::CTimerProcess() : m_state(std::make_shared<State>()) {}

CTimerProcess::~CTimerProcess() {
  // A thread left running would call into a freed object.
  if (m_thread && m_thread->IsRunning()) Stop();
}

void CTimerProcess::OnTimer(int nTimerId) {}

bool CTimerProcess::AddIntervalTimer(int nId, int nPeriodSeconds) {
  if (nPeriodSeconds <= 0) return false;  // would fire on every tick or divide by zero
  std::lock_guard<std::mutex> g(m_state->lock);
  for (const auto& t : m_state->timers)
    if (!t->bRemoved && t->nId == nId) return false;
  auto t = std::make_shared<TimerEntry>();
  t->nKind = TimerEntry::kInterval;
  t->nId = nId;
  t->nPeriod = nPeriodSeconds;
  m_state->timers.push_back(std::move(t));
  return true;
}

bool CTimerProcess::AddDailyTimer(int nId) {
  std::lock_guard<std::mutex> g(m_state->lock);
  for (const auto& t : m_state->timers)
    if (!t->bRemoved && t->nId == nId) return false;
  auto t = std::make_shared<TimerEntry>();
  t->nKind = TimerEntry::kDaily;
  t->nId = nId;
  DateUtil::GetNow(t->dueTime);
  t->dueTime.hour = t->dueTime.minute = t->dueTime.second = 0;
  m_state->timers.push_back(std::move(t));
  return true;
}

bool CTimerProcess::RemoveTimer(int nId) {
  std::lock_guard<std::mutex> g(m_state->lock);
  auto& list = m_state->timers;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->bRemoved || (*it)->nId != nId) continue;
    (*it)->bRemoved = true;
    // During a pass the list keeps its places; the pass frees it at its end.
    if (!m_state->inPass) list.erase(it);
    return true;
  }
  return false;
}

bool CTimerProcess::Start() {
  if (m_thread && m_thread->IsRunning()) return true;
  m_thread.reset();  // an earlier thread has ended: this joins it
  m_state->stop = false;
  m_state->stopEvent.Reset();
  auto state = m_state;
  m_thread = std::make_unique<thr::WorkerThread>();
  if (!m_thread->Create([this, state] { TimerThread(state); }, true)) return false;
  m_thread->Resume();
  return true;
}

void CTimerProcess::Stop() {
  const std::shared_ptr<State> state = m_state;
  state->stop = true;
  state->stopEvent.Set();
  bool ended = true;
  if (m_thread && !m_thread->Join(m_nStopWaitMs)) {
    CLogFile::Print(u"Error!! : CTimerProcess::Stop() timer thread did not end \n");
    m_thread->Detach();
    ended = false;
  }
  m_thread.reset();
  std::lock_guard<std::mutex> g(state->lock);
  if (ended) {
    state->timers.clear();
  } else {
    // Its OnTimer still runs: no timer fires again, and the entries go with the thread.
    for (auto& t : state->timers) t->bRemoved = true;
    m_state = std::make_shared<State>();
  }
}

void CTimerProcess::Pass(const std::shared_ptr<State>& state, uint32_t tick) {
  {
    std::lock_guard<std::mutex> g(state->lock);
    state->inPass = true;
  }
  for (size_t i = 0;; ++i) {
    if (state->stop) break;
    std::shared_ptr<TimerEntry> t;
    bool due = false;
    {
      std::lock_guard<std::mutex> g(state->lock);
      if (i >= state->timers.size()) break;
      t = state->timers[i];
      if (t->bRemoved) continue;
      if (t->nKind == TimerEntry::kInterval) {
        due = (static_cast<uint64_t>(tick) + 1) % static_cast<uint64_t>(t->nPeriod) == 0;
      } else if ((static_cast<uint64_t>(tick) + 1) % 60 == 0) {
        // Date and time both count: due once its moment has come, so it fires
        // about a minute after start and then once after each midnight.
        _DATE_TIME now{};
        DateUtil::GetNow(now);
        due = NotBefore(now, t->dueTime);
      }
    }
    if (!due) continue;
    {
      bool gone = false;
      const std::shared_ptr<CTimerProcess> hold = HoldIfShared(weak_from_this(), gone);
      if (gone) break;
      OnTimer(t->nId);
    }
    if (t->nKind == TimerEntry::kDaily) {
      _DATE_TIME next{};
      DateUtil::GetNow(next);
      DateUtil::AddDays(1, next);
      std::lock_guard<std::mutex> g(state->lock);
      next.hour = t->dueTime.hour;
      next.minute = t->dueTime.minute;
      next.second = 0;
      t->dueTime = next;
    }
  }
  std::lock_guard<std::mutex> g(state->lock);
  state->inPass = false;
  auto& list = state->timers;
  for (auto it = list.begin(); it != list.end();) it = (*it)->bRemoved ? list.erase(it) : it + 1;
}

void CTimerProcess::TimerThread(const std::shared_ptr<State>& state) {
  uint32_t tick = 0;
  while (!state->stop) {
    Pass(state, tick);
    if (state->stop) break;
    if (clkwait::Wait(state->stopEvent, 1000)) break;
    tick = tick + 1 == 0xFFFFFFFFu ? 0 : tick + 1;
  }
}
