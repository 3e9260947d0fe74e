#include "host/ReportUpdateThread.h"

#include <algorithm>

#include "common/HttpSender.h"
#include "common/LogFile.h"
#include "common/ServerConnectionTable.h"
#include "host/UpdateMgr.h"
#include "platform/clock/Clock.h"
#include "server/ReportUpdate.h"

namespace {

// Once the service stops, the requester hears nothing more.
void SendStatus(const std::shared_ptr<ReportThreadContext>& ctx, int nPipeId, int code, int arg) {
  if (ctx->bStop) return;
  if (auto server = ctx->pServer.lock()) server->SendReportStatus(nPipeId, code, arg);
}

}  // namespace

void ReportUpdateThread(const std::shared_ptr<ReportThreadContext>& ctx) {
  const CString stars(41, u'*');
  CLogFile::Print(u"\n");
  CLogFile::Print(u"%s \n", stars);
  CLogFile::Print(u"* Report Update \n");
  CLogFile::Print(u"%s \n", stars);
  CLogFile::Print(u"** Report Update Start \n");

  // The heartbeat beats for this report alone: the running flag may already stand
  // for the next requester's report while the heartbeat still waits. The report's end
  // wakes it, so it is over within moments and its join below does not wait on a pace.
  const int nPipeId = ctx->nRequesterPipeId;
  auto ended = std::make_shared<thr::Event>(true, false);
  thr::WorkerThread heartbeat;
  heartbeat.Create([ctx, nPipeId, ended] { ReportHeartbeatThread(ctx, nPipeId, *ended); }, true);
  heartbeat.Resume();

  ServerConnectionTable table;
  table.Load(&ctx->bStop);
  CReportUpdate report;
  report.m_requester = ctx->requester;
  report.m_pStop = &ctx->bStop;
  if (report.Update(table.setReportInfo)) {
    SendStatus(ctx, nPipeId, 16, 0);
    report.CleanUserFile();
  } else if (report.m_nError == kExchangeProxyAuth) {
    SendStatus(ctx, nPipeId, 112, 0);
    CLogFile::Print(u"Error! : Need attestation proxy input \n");
  } else {
    SendStatus(ctx, nPipeId, 16, 1);
    report.CleanUserFile();
    CLogFile::Print(u"Error! : Report update NG \n");
  }

  CLogFile::Print(u"** Report Update End \n");
  ended->Set();
  ctx->bRunning = false;
  if (!heartbeat.Join(2000)) heartbeat.Detach();
}

void ReportHeartbeatThread(const std::shared_ptr<ReportThreadContext>& ctx, int nPipeId, thr::Event& ended) {
  if (ctx->pServer.expired()) return;
  const uint32_t half = std::max<uint32_t>(CUpdateMgr::TickMs() / 2, 1);
  int halves = 0;
  while (!ended.IsSet() && !ctx->bStop) {
    // The service's stop ends the report, and with it this wait.
    if (clk::Get().Wait(ended, half) || ctx->bStop) break;
    if (++halves == 2) {
      halves = 0;
      if (auto server = ctx->pServer.lock()) server->SendHeartbeat(nPipeId);
    }
  }
  CLogFile::Print(u"** Heart Beet Thread (Report) End \n");
}
