#include "host/UpdatePipeServers.h"

#include <cstring>

#include "common/LogFile.h"
#include "common/SysUtil.h"
#include "common/TovUtil.h"
#include "common/WireBytes.h"
#include "host/ReportUpdateThread.h"
#include "host/TovUtilUpdate.h"
#include "host/UpdateMgr.h"
#include "platform/machine/Machine.h"
#include "platform/clock/Clock.h"
#include "platform/process/Session.h"

namespace {

PipeConfig MakeConfig(const char16_t* name) {
  PipeConfig c;
  c.nMaxConnections = 20;
  c.nInBufferSize = 1024;
  c.nOutBufferSize = 1024;
  c.nDefaultTimeOut = 0;
  c.strPipeName = name;
  return c;
}

std::vector<uint8_t> HeaderOnly(int32_t id) {
  std::vector<uint8_t> m(kHeaderOnlyMessageSize, 0);
  PipeMessageHeader{id, kHeaderOnlyMessageSize}.Write(m.data());
  return m;
}

// A detection log TovService hands over lies directly or below the product's log
// folder; any other path (or one climbing out with "..") is refused.
bool IsInLogFolder(const CString& path) {
  const CString dir = SysUtil::GetLogDir();  // with its backslash
  if (path.size() <= dir.size() || !text::EqualsNoCase(WStr(path).substr(0, dir.size()), dir)) return false;
  for (size_t i = dir.size(); i < path.size();) {
    const size_t next = path.find(u'\\', i);
    const WStr part = WStr(path).substr(i, next == CString::npos ? CString::npos : next - i);
    if (part == u".." || part == u"." || part.empty()) return false;
    if (next == CString::npos) break;
    i = next + 1;
  }
  return path.find(u'/') == CString::npos;
}

}  // namespace

std::vector<uint8_t> EncodeUpdateStatus(int32_t code, int32_t arg, const CString& text) {
  std::vector<uint8_t> m(kUpdateStatusMessageSize, 0);
  PipeMessageHeader{DEF_PMID_UPDATE_STATUS, kUpdateStatusMessageSize}.Write(m.data());
  wire::StoreI32(m.data() + 8, code);
  wire::StoreI32(m.data() + 12, arg);
  const size_t n = std::min(text.size(), kUpdateStatusTextUnits - 2);
  for (size_t i = 0; i < n; ++i) wire::StoreU16(m.data() + 16 + 2 * i, text[i]);
  return m;
}

std::vector<uint8_t> EncodeReportStatus(int32_t code, int32_t arg) {
  std::vector<uint8_t> m(kReportStatusMessageSize, 0);
  PipeMessageHeader{DEF_PMID_REPORT_STATUS, kReportStatusMessageSize}.Write(m.data());
  wire::StoreI32(m.data() + 8, code);
  wire::StoreI32(m.data() + 12, arg);
  return m;
}

// ---- update-agent pipe ----

bool CAgentServer::Initialize() {
  SetName(u"CAgentServer");
  return Start(MakeConfig(kAgentPipeName));
}

int CAgentServer::OnReceive(int nPipeId, const PipeMessage& msg) {
  switch (msg.Id()) {
    case -1:
      return -1;
    case DEF_PMID_AGENT_UPDATE:
      if (auto mgr = m_pUpdateMgr.lock()) {
        // The login writer alone is not enough: with nobody at the console any account's
        // agent may be it, and only one that answers for the machine skips the allowance.
        if (TovUtil::AnswersForMachine(msg.Sender()) || mgr->TakeUntrustedPass())
          mgr->RequestAgentUpdate(true, false, true);
        else
          CLogFile::Print(u"Error!! : Update request refused, one a minute from others (PipeID=%d) \n", nPipeId);
      }
      break;
    case DEF_PMID_USER_NAME:
      ChooseLoginUser(nPipeId, msg);
      break;
    default:
      break;
  }
  return 0;
}

void CAgentServer::ChooseLoginUser(int nPipeId, const PipeMessage& msg) {
  CString name;
  for (uint32_t off = 8; off + 1 < msg.Size(); off += 2) {
    const char16_t c = wire::LoadU16(msg.Data() + off);
    if (c == 0) break;
    name.push_back(c);
  }
  // The login is the writer's own, never that of a process forked off the one that connected.
  const npipe::PeerCred peer = LoginWriter(nPipeId, msg);
  thr::ScopedLock g(m_loginLock);
  const DWORD session = sess::ActiveConsoleSessionId();
  if (session == 0xFFFFFFFFu) {
    if (m_nLoginUserPipeId == -1 && TovUtil::MayLogInAsAgent(peer, u"")) {
      CLogFile::Print(u"Error!! : WTSGetActiveConsoleSessionId() err=%x \n", -1);
      CLogFile::Print(u"Connect pipe client (CAgentServer) \n");
      m_loginWriter.Bind(peer);
      m_nLoginUserPipeId = nPipeId;
    }
    return;
  }
  CString user;
  if (!sess::QuerySessionUserName(session, user)) CLogFile::Print(u"Error!! : WTSQuerySessionInformation(CAgentServer) \n");
  if (!TovUtil::MayLogInAsAgent(peer, user)) return;  // not the console user's agent, whatever name it gives
  if (!user.empty() && name == user) {
    CLogFile::Print(u"Login User Pipe ID = %d (%s, AgentServer) \n", nPipeId, name);
    CLogFile::Print(u"Connect pipe client (CAgentServer) \n");
    m_loginWriter.Bind(peer);
    m_nLoginUserPipeId = nPipeId;
  } else if (user.empty() && m_nLoginUserPipeId == -1) {
    CLogFile::Print(u"Service user name is NULL (CAgentServer connect pipe) \n");
    CLogFile::Print(u"Connect pipe client (CAgentServer) \n");
    m_loginWriter.Bind(peer);
    m_nLoginUserPipeId = nPipeId;
  }
}

bool CAgentServer::IsTrustedSender(int nPipeId, const PipeMessage& msg) {
  return msg.Sender().IsPrivileged() || (nPipeId == m_nLoginUserPipeId && m_loginWriter.Same(msg.Sender()));
}

void CAgentServer::OnConnect(PipeConnection* pConn) {
  CLogFile::Print(u"Pipe Connect Agent Server (PipeID=%d, Count=%d) \n", pConn->PipeId(), GetConnectionCount());
}

void CAgentServer::OnDisconnect(PipeConnection* pConn) {
  CLogFile::Print(u"Pipe Close Agent Server (PipeID=%d) \n", pConn->PipeId());
  thr::ScopedLock g(m_loginLock);
  if (m_nLoginUserPipeId == pConn->PipeId()) m_nLoginUserPipeId = -1;
}

void CAgentServer::SendProxyAuthRequired() {
  const auto m = HeaderOnly(DEF_PMID_PROXY_AUTH_REQUIRED);
  const int id = m_nLoginUserPipeId;
  if (id != -1) SendTo(m.data(), id);
}

void CAgentServer::SendPatchStart() {
  const auto m = HeaderOnly(DEF_PMID_PATCH_START);
  const int id = m_nLoginUserPipeId;
  if (id != -1) SendTo(m.data(), id);
}

// ---- update-service pipe ----

namespace {

// Restarts of TovService under way: the process's end waits for them, so that a
// restart cut between its stop and its start does not leave TovService stopped.
struct Restarts {
  std::mutex lock;
  int running = 0;
};
Restarts& RestartsUnderWay() {
  static auto* r = new Restarts;  // never destroyed: a handler may run during exit()
  return *r;
}

}  // namespace

bool CUpdaterServer::WaitForRestarts(uint32_t boundMs) {
  Restarts& r = RestartsUnderWay();
  const uint64_t start = clk::TickMs();
  for (;;) {
    {
      std::lock_guard<std::mutex> g(r.lock);
      if (r.running == 0) return true;
    }
    if (clk::TickMs() - start >= boundMs) break;
    clk::SleepMs(50);
  }
  CLogFile::Print(u"Error!! : TovService ReStart did not end \n");
  if (!TovUtil::IsMainServiceRunning()) TovUtil::StartMainService();
  return false;
}

bool CUpdaterServer::Initialize() {
  SetName(u"CUpdaterServer");
  return Start(MakeConfig(kUpdateServicePipeName));
}

int CUpdaterServer::OnReceive(int nPipeId, const PipeMessage& msg) {
  const int32_t id = msg.Id();
  if (id == -1) return -1;
  // Stop, start, restart and log hand-over come from TovService (the system account).
  if (id == DEF_PMID_SEND_MALWARE_LOG || id == DEF_PMID_SERVICE_STOP || id == DEF_PMID_SERVICE_START ||
      id == DEF_PMID_SERVICE_RESTART) {
    if (!msg.Sender().IsPrivileged()) {
      CLogFile::Print(u"Error!! : Message %d from an unprivileged client (PipeID=%d) \n", id, nPipeId);
      return 0;
    }
  }
  const auto mgr = m_pUpdateMgr.lock();
  switch (id) {
    case DEF_PMID_UPDATE_REQUEST: {
      if (msg.Size() < 12 || !mgr) break;
      const int32_t sub = wire::LoadI32(msg.Data() + 8);
      if (sub == kUpdateRequestGui) {
        CLogFile::Print(u"\n");
        CLogFile::Print(u"** Recv Msg : GUI Update Event Recve \n");
        RequestGuiUpdate(*mgr, nPipeId, msg);
      } else if (sub == kUpdateRequestProxy) {
        CLogFile::Print(u"** Recv Msg : Update Event Recve (Proxy) \n");
        RequestGuiUpdate(*mgr, nPipeId, msg);
      } else if (sub == kUpdateRequestCancel) {
        CLogFile::Print(u"** Recv Msg : GUI Update Cansel \n");
        if (MayCancel(nPipeId, msg))
          mgr->Cancel();
        else
          CLogFile::Print(u"Error!! : Update cancel refused, not the requester's (PipeID=%d) \n", nPipeId);
      }
      break;
    }
    case DEF_PMID_SEND_REPORT: {
      CLogFile::Print(u"** Recv Msg : Send Report \n");
      StartReport(nPipeId, msg.Sender());
      break;
    }
    case DEF_PMID_SEND_MALWARE_LOG: {
      CString path;
      if (!LogUpdateRequest::Decode(msg.Data(), msg.Size(), path)) {
        CLogFile::Print(u"Error!! : Send Malware Log message of size %d \n", msg.Size());
        break;
      }
      CLogFile::Print(u"** Recv Msg : Send Malware Log2 \n");
      if (!IsInLogFolder(path)) {
        CLogFile::Print(u"Error!! : Log path outside the log folder (%s) \n", path);
        break;
      }
      if (mgr) {
        const auto answer = LogUpdateRequest::EncodeHeld();
        mgr->SendMalwareLog(&path, [&] { SendTo(answer.data(), nPipeId); });
      }
      break;
    }
    case DEF_PMID_SERVICE_STOP:
      StopMainService();
      break;
    case DEF_PMID_SERVICE_START:
      StartMainService();
      break;
    case DEF_PMID_SERVICE_RESTART: {
      Restarts& r = RestartsUnderWay();
      {
        std::lock_guard<std::mutex> g(r.lock);
        ++r.running;
      }
      CLogFile::Print(u"** TovService ReStart Run \n");
      StopMainService();
      StartMainService();
      CLogFile::Print(u"** TovService ReStart END \n");
      std::lock_guard<std::mutex> g(r.lock);
      --r.running;
      break;
    }
    default:
      break;
  }
  return 0;
}

void CUpdaterServer::OnDisconnect(PipeConnection* pConn) {
  std::lock_guard<std::mutex> g(m_requesterLock);
  if (m_nGuiRequesterSerial == pConn->Serial()) {
    m_nGuiRequester = -1;
    m_nGuiRequesterSerial = 0;
  }
}

bool CUpdaterServer::IsTrustedSender(int nPipeId, const PipeMessage& msg) {
  return TovUtil::AnswersForMachine(msg.Sender());
}

void CUpdaterServer::RequestGuiUpdate(CUpdateMgr& mgr, int nPipeId, const PipeMessage& msg) {
  // Another account's requests start at most one pass a minute; it hears "busy".
  if (!mgr.IsRunning() && !TovUtil::AnswersForMachine(msg.Sender()) && !mgr.TakeUntrustedPass()) {
    CLogFile::Print(u"Error!! : Update request refused, one a minute from others (PipeID=%d) \n", nPipeId);
    SendUpdateStatus(nPipeId, 80, 0, CString());
    return;
  }
  // Taken on this connection's own dispatch thread, so it is this connection's.
  const uint64_t serial = ConnectionSerial(nPipeId);
  // The request may wait for the previous pass's thread to end: no lock is held meanwhile.
  if (!mgr.RequestGuiUpdate(nPipeId) || serial == 0) return;
  std::lock_guard<std::mutex> g(m_requesterLock);
  // Recorded only while the pass is still this one's and the connection still has its
  // id: a requester that has gone meanwhile leaves nobody but a privileged peer to
  // cancel, and a later pass that started meanwhile keeps its own requester.
  if (mgr.IsGuiPassOf(nPipeId) && ConnectionSerial(nPipeId) == serial) {
    m_nGuiRequester = nPipeId;
    m_nGuiRequesterSerial = serial;
  }
}

bool CUpdaterServer::MayCancel(int nPipeId, const PipeMessage& msg) {
  if (TovUtil::AnswersForMachine(msg.Sender())) return true;
  const auto mgr = m_pUpdateMgr.lock();
  const uint64_t serial = ConnectionSerial(nPipeId);
  std::lock_guard<std::mutex> g(m_requesterLock);
  return mgr && serial != 0 && m_nGuiRequester == nPipeId && m_nGuiRequesterSerial == serial &&
         mgr->IsGuiPassOf(nPipeId);
}

void CUpdaterServer::StopMainService() {
  CLogFile::Print(u"** TovService Stop Run \n");
  for (int i = 0; i < 10; ++i) {
    TovUtil::StopMainService();
    if (!TovUtil::IsMainServiceRunning()) {
      CLogFile::Print(u"** TovService Stop OK \n");
      return;
    }
    clk::SleepMs(m_nStopCheckMs);
  }
  CLogFile::Print(u"  Error!! : TovService Stop NG next TerminateProcess \n");
  if (SysUtil::TerminateProcessesByPath(SysUtil::GetModuleDir(true) + u"TovService.exe") == 1)
    CLogFile::Print(u"  TerminateProcess TovService.exe OK \n");
}

void CUpdaterServer::StartMainService() {
  CLogFile::Print(u"** TovService Start Run \n");
  TovUtil::StartMainService();
  for (int i = 0; i < 20; ++i) {
    if (TovUtil::IsMainServiceRunning()) {
      CLogFile::Print(u"** TovService Start OK \n");
      return;
    }
    clk::SleepMs(m_nStartCheckMs);
  }
  CLogFile::Print(u"** TovService Start NG \n");
}

uint64_t CUpdaterServer::UntrustedReportInterval() {
  const auto v = machine::Setting("tovupdateservice.report_every_ms");
  unsigned long long n = 0;
  if (v && !v->empty() && text::ParseUInt(text::FromUtf8(*v), n)) return n;
  return kUntrustedReportEveryMs;
}

void CUpdaterServer::StartReport(int nPipeId, const npipe::PeerCred& sender) {
  const auto ctx = m_pReportContext;
  // Another account's request takes the interval only when a report could start; it hears "busy".
  if (ctx && !ctx->bStop && !ctx->bRunning && !TovUtil::AnswersForMachine(sender) && !m_untrustedReports.Take()) {
    CLogFile::Print(u"Error!! : Report request refused, one per interval from others (PipeID=%d) \n", nPipeId);
    SendReportStatus(nPipeId, 16, 1);
    return;
  }
  bool idle = false;
  if (ctx && !ctx->bStop) {
    bool expected = false;
    idle = ctx->bRunning.compare_exchange_strong(expected, true);
  }
  if (!idle) {
    SendReportStatus(nPipeId, 16, 1);
    return;
  }
  std::lock_guard<std::mutex> g(ctx->threadLock);
  // The previous report cleared running as its last step but one; it is over within
  // moments, and its thread object goes before the next one is made.
  if (ctx->pReportThread && !ctx->pReportThread->Join(2000)) ctx->pReportThread->Detach();
  ctx->nRequesterPipeId = nPipeId;
  ctx->requester = sender;
  ctx->pReportThread = std::make_unique<thr::WorkerThread>();
  ctx->pReportThread->Create([ctx] { ReportUpdateThread(ctx); }, true);
  ctx->pReportThread->Resume();
}

void CUpdaterServer::StopReport() {
  const auto ctx = m_pReportContext;
  if (!ctx) return;
  ctx->bStop = true;
  std::unique_ptr<thr::WorkerThread> report;
  {
    std::lock_guard<std::mutex> g(ctx->threadLock);
    report = std::move(ctx->pReportThread);
  }
  if (report && !report->Join(30000)) {
    // It holds the context and locks the server only to send, so it may end later.
    CLogFile::Print(u"Error!! : Report thread did not end, detached \n");
    report->Detach();
  }
}

bool CUpdaterServer::SendUpdateStatus(int nPipeId, int code, int arg, const CString& text) {
  if (nPipeId < 0) return false;
  const auto m = EncodeUpdateStatus(code, arg, text);
  return SendTo(m.data(), nPipeId);
}

bool CUpdaterServer::SendReportStatus(int nPipeId, int code, int arg) {
  if (nPipeId < 0) return false;
  const auto m = EncodeReportStatus(code, arg);
  return SendTo(m.data(), nPipeId);
}

bool CUpdaterServer::SendHeartbeat(int nPipeId) {
  if (nPipeId < 0) return false;
  const auto m = HeaderOnly(DEF_PMID_HEARTBEAT);
  return SendTo(m.data(), nPipeId);
}
