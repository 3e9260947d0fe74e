#pragma once
// The schedule scan server ("tov_proc_schedule_scan"). Its schedule thread works out
// from "Schedule.dat" and the last scheduled dates when each policy scan is next due
// and, when one is, asks the logged-on user's agent to run it in its window or runs it
// itself without a window through its own scan session. The agent's connection only
// tells which pipe belongs to the user at the console.
//
// What the schedule thread uses is shared with it, so a thread left running after its
// join bound never touches a freed server: it stops talking to the server once
// Uninitialize has begun.
#include <atomic>
#include <memory>
#include <vector>

#include "common/DateUtil.h"
#include "common/PipeServer.h"
#include "common/ScheduleListFile.h"
#include "ondemand/ScheduleScanMgr.h"

// One planned run, made from a schedule record.
struct ScheduleRunEntry {
  int number = 0;  // the record's position in the schedule list
  int type = 0;    // 1 quick, 2 detail
  bool timeSet = false;
  _DATE_TIME nextRun = DateUtil::kUnsetDate;
  int term = 0;
  std::vector<CString> targets;
  bool alsoQuick = false;  // a quick schedule falls on the same moment as this detail run
};

namespace schedule {

// What the next runs depend on besides the records.
struct RunListInputs {
  _DATE_TIME lastQuick = DateUtil::kUnsetDate;   // LastScheduleDate_Normal
  _DATE_TIME lastDetail = DateUtil::kUnsetDate;  // LastScheduleDate_Detail
  bool carryOverQuick = false;
  bool carryOverDetail = false;
};

// The next run of a record after the last run of its type. False when the record gives
// no run: a term other than 0-2, or a day count, weekday, day of the month or time that no
// calendar has (every 0 days would start the same scan again every ten seconds).
bool NextRun(const ScheduleRecord& record, const _DATE_TIME& last, const _DATE_TIME& now, bool carryOver,
             _DATE_TIME& out);
// Detail runs first, each moment once; a quick run at a detail run's moment folds
// into it (alsoQuick). Records of a type other than 1 or 2 give no run.
std::vector<ScheduleRunEntry> BuildRunList(const std::vector<ScheduleRecord>& records, const RunListInputs& inputs,
                                           const _DATE_TIME& now);
// Due once the moment lies a whole second or more before now.
bool IsDue(const _DATE_TIME& nextRun, const _DATE_TIME& now);
// A missing or unreadable last date counts as 1971-01-01 00:00:00.
_DATE_TIME ParseLastDate(const CString& text);
// Whether a run of that type goes to the agent's window (from the policy's values).
bool RunsInWindow(int type);
// The automatic action of a windowless scan from ConfigAutoCleanTreatMethod.
int AutoAction();

}  // namespace schedule

class CScheduleScanServer : public CPipeServer {
 public:
  CScheduleScanServer();
  ~CScheduleScanServer() override;

  // Binds the scan session, starts the schedule thread and the pipe. Always true.
  bool Initialize();
  // The same without the schedule thread: the run list is built as the thread builds it
  // when it starts, and tests call CheckSchedules themselves.
  bool InitializeWithoutThread();
  // Stop flag, the schedule thread (10 s bound), the running scan, the pipe.
  void Uninitialize();

  int OnReceive(int nPipeId, const PipeMessage& msg) override;
  // A privileged writer, or the process that logged in on the login connection.
  bool IsTrustedSender(int nPipeId, const PipeMessage& msg) override;
  void OnConnect(PipeConnection* pConn) override;
  void OnDisconnect(PipeConnection* pConn) override;

  // Called by the scan session when a windowless scan is over.
  static void OnScanFinish(bool quick, void* context);

  // One check of the schedule thread (it makes one every ten seconds).
  void CheckSchedules();
  void RebuildRunList();
  std::vector<ScheduleRunEntry> RunList();
  int LoginPipeId() const;
  std::shared_ptr<CScheduleScanMgr> ScanMgr() const;

 private:
  struct Core;
  bool Setup(bool withThread);

  std::shared_ptr<Core> m_core;
  npipe::BoundSender m_loginWriter;  // the process that logged in on the login pipe
  std::unique_ptr<thr::WorkerThread> m_thread;
  bool m_bUninitialized = false;
};
