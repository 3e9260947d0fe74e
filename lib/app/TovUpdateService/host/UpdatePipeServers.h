#pragma once
// The update service's two pipe servers: the update-agent pipe (the agent asks for
// an update and names its user) and the update-service pipe (GUI updates, reports,
// detection logs from TovService and its stop/start/restart). Requests that only
// TovService sends (a log to upload, stop, start, restart) are taken from a
// privileged peer only, and a log path must lie in the product's log folder. A
// user report's attached file is read with the requesting peer's file access.
#include <atomic>
#include <memory>
#include <mutex>

#include "common/IntervalAllowance.h"
#include "common/PipeServer.h"
#include "platform/pipe/Pipe.h"
#include "platform/text/Text.h"
#include "protection/LogUpdateRequest.h"  // the update-service pipe's name, DEF_PMID_SEND_MALWARE_LOG
#include "platform/thread/Thread.h"

class CUpdateMgr;
class CUpdaterServer;

constexpr const char16_t* kAgentPipeName = u"\\\\.\\pipe\\tov_proc_update_agent";

// Update-agent pipe.
constexpr int32_t DEF_PMID_PROXY_AUTH_REQUIRED = 1;
constexpr int32_t DEF_PMID_AGENT_UPDATE = 2;
constexpr int32_t DEF_PMID_PATCH_START = 3;
constexpr int32_t DEF_PMID_USER_NAME = 0x10000000;
// Update-service pipe.
constexpr int32_t DEF_PMID_UPDATE_REQUEST = 1;
constexpr int32_t DEF_PMID_UPDATE_STATUS = 1;
constexpr int32_t DEF_PMID_SEND_REPORT = 2;
constexpr int32_t DEF_PMID_REPORT_STATUS = 2;
constexpr int32_t DEF_PMID_HEARTBEAT = 3;
constexpr int32_t DEF_PMID_SERVICE_STOP = 16;
constexpr int32_t DEF_PMID_SERVICE_START = 17;
constexpr int32_t DEF_PMID_SERVICE_RESTART = 18;

// Sub-codes of DEF_PMID_UPDATE_REQUEST.
constexpr int32_t kUpdateRequestGui = 1;
constexpr int32_t kUpdateRequestProxy = 0x71;
constexpr int32_t kUpdateRequestCancel = 0x60;

// Sizes of the messages sent, header included.
constexpr uint32_t kUpdateStatusMessageSize = 540;
constexpr uint32_t kReportStatusMessageSize = 528;
constexpr uint32_t kHeaderOnlyMessageSize = 8;
constexpr size_t kUpdateStatusTextUnits = 261;  // at most 259 sent, NUL-terminated

// UpdateStatusMessage {code, arg, text} in its 540 bytes.
std::vector<uint8_t> EncodeUpdateStatus(int32_t code, int32_t arg, const CString& text);
// ReportStatusMessage {code, arg} in its 528 bytes.
std::vector<uint8_t> EncodeReportStatus(int32_t code, int32_t arg);

// State of the user report; one report at a time. The report's threads hold the
// context and lock the server only while they send, so a report still running when
// the service stops touches nothing that was released.
struct ReportThreadContext {
  std::weak_ptr<CUpdaterServer> pServer;
  std::atomic<int> nRequesterPipeId{0};
  npipe::PeerCred requester;  // set before the report thread starts
  std::atomic<bool> bRunning{false};
  std::atomic<bool> bStop{false};
  std::mutex threadLock;  // the thread objects
  std::unique_ptr<thr::WorkerThread> pReportThread;
};

class CAgentServer : public CPipeServer {
 public:
  void SetUpdateMgr(std::weak_ptr<CUpdateMgr> mgr) { m_pUpdateMgr = std::move(mgr); }
  bool Initialize();
  int OnReceive(int nPipeId, const PipeMessage& msg) override;
  void OnConnect(PipeConnection* pConn) override;
  void OnDisconnect(PipeConnection* pConn) override;
  void SendProxyAuthRequired();
  void SendPatchStart();
  int GetLoginUserPipeId() const { return m_nLoginUserPipeId.load(); }
  // A privileged writer, or the process that logged in on the login connection.
  bool IsTrustedSender(int nPipeId, const PipeMessage& msg) override;

 private:
  void ChooseLoginUser(int nPipeId, const PipeMessage& msg);
  std::weak_ptr<CUpdateMgr> m_pUpdateMgr;
  std::atomic<int> m_nLoginUserPipeId{-1};
  npipe::BoundSender m_loginWriter;  // the process that logged in on m_nLoginUserPipeId
  thr::CriticalSection m_loginLock;
};

class CUpdaterServer : public CPipeServer {
 public:
  void SetUpdateMgr(std::weak_ptr<CUpdateMgr> mgr) { m_pUpdateMgr = std::move(mgr); }
  void SetReportContext(std::shared_ptr<ReportThreadContext> ctx) { m_pReportContext = std::move(ctx); }
  bool Initialize();
  int OnReceive(int nPipeId, const PipeMessage& msg) override;
  void OnDisconnect(PipeConnection* pConn) override;
  // A privileged writer, or one that answers for the machine (TovUtil::AnswersForMachine).
  bool IsTrustedSender(int nPipeId, const PipeMessage& msg) override;
  bool SendUpdateStatus(int nPipeId, int code, int arg, const CString& text);
  bool SendReportStatus(int nPipeId, int code, int arg);
  bool SendHeartbeat(int nPipeId);
  // Ends the report at the service's stop: it sends nothing more and is awaited up
  // to 30 s, then left to end on its own.
  void StopReport();

  // Before the process ends: waits, up to the bound on the service's clock, for the
  // restarts of TovService under way; when the bound passes, logs one line and starts
  // TovService when it is not running. False when the bound passed.
  static bool WaitForRestarts(uint32_t boundMs);

  // Reports asked for by writers that answer for nothing start at most one per
  // interval on the process clock: each copies every log and posts a cabinet. The
  // interval is the platform setting "tovupdateservice.report_every_ms", else 10 minutes.
  static constexpr uint64_t kUntrustedReportEveryMs = 10 * 60 * 1000;
  static uint64_t UntrustedReportInterval();

  // Pauses of the stop and start checks (1000 and 500 ms); tests shorten them.
  uint32_t m_nStopCheckMs = 1000;
  uint32_t m_nStartCheckMs = 500;

 private:
  void StopMainService();
  void StartMainService();
  // The report is read for its sender: the process that wrote the request, which
  // need not be the one that made the connection.
  void StartReport(int nPipeId, const npipe::PeerCred& sender);
  // A GUI update is asked for; the connection is remembered as its requester when it starts.
  void RequestGuiUpdate(CUpdateMgr& mgr, int nPipeId, const PipeMessage& msg);
  // A cancel is taken from the running GUI pass's requester, or from a writer that
  // answers for the machine: nobody else cuts another's pass short.
  bool MayCancel(int nPipeId, const PipeMessage& msg);
  std::weak_ptr<CUpdateMgr> m_pUpdateMgr;
  // The connection that asked for the running GUI pass, by its id and its serial (the
  // id alone may stand for a later connection once this one has gone). Held only
  // briefly, never across the manager's request, so a disconnect never waits on it.
  std::mutex m_requesterLock;
  int m_nGuiRequester = -1;            // under m_requesterLock; -1 once that connection closed
  uint64_t m_nGuiRequesterSerial = 0;  // under m_requesterLock
  std::shared_ptr<ReportThreadContext> m_pReportContext;
  IntervalAllowance m_untrustedReports{UntrustedReportInterval()};
};
