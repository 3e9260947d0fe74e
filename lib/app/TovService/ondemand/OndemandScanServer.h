#pragma once
// The on-demand scan server ("tov_proc_ondemand_scan"): one scan session per agent
// connection. Sessions are shared-owned, so a session's worker that outlived its
// join bound keeps it alive after the list let it go.
#include <list>
#include <map>
#include <memory>

#include "common/PipeServer.h"
#include "ondemand/ScanMgr.h"
#include "protection/DetectionRecord.h"

class COndemandScanServer : public CPipeServer {
 public:
  COndemandScanServer() = default;
  ~COndemandScanServer() override;

  bool Initialize();
  void Uninitialize();

  int OnReceive(int nPipeId, const PipeMessage& msg) override;
  // A writer that answers for the machine (TovUtil::AnswersForMachine), speaking for
  // itself on the connection it made: only it may exclude and restore. Any account
  // may scan and treat with Log Only or Quarantine.
  bool IsTrustedSender(int nPipeId, const PipeMessage& msg) override;
  void OnConnect(PipeConnection* pConn) override;
  void OnDisconnect(PipeConnection* pConn) override;

  bool SendScanInfo(const CString& path, int nPipeId, int status, int count);
  bool SendMalInfo(const DetectionRecord& record, int nPipeId);
  bool SendTreatResult(int result, bool restart, int no, int nPipeId);
  bool SendRestoreResult(const CString& path, int nPipeId, int result, bool writeLog);
  bool SendUninstallCommand(const CString& command, int nPipeId);

  size_t SessionCount();
  // Connections that hold a due scheduled scan back: a session that is scanning, or
  // a client that answers for the machine. Anyone may connect, so an idle connection
  // of anyone else defers nothing.
  int DeferringClientCount();
  std::shared_ptr<CScanMgr> FindSession(int nPipeId);

 private:
  void SendStartResult(int nPipeId, int32_t result);
  // A message's receipt line, after the run of refused messages before it.
  void Received(int nPipeId, const char16_t* line);
  // Messages of a known kind but the wrong size are counted, and a run of them is
  // logged once, so a peer cannot fill the log.
  void CountRefused(int nPipeId);
  void EndRefusedRun(int nPipeId);

  thr::CriticalSection m_csList;
  std::list<std::shared_ptr<CScanMgr>> m_sessions;
  std::map<int, int> m_refused;  // per pipe id, under m_csList
  std::atomic<bool> m_bStopping{false};
};
