#pragma once
// The user report's threads: the report itself, started by the update-service pipe
// for one requester, and its heartbeat to that requester while it runs.
#include <atomic>
#include <memory>

#include "host/UpdatePipeServers.h"
#include "platform/thread/Thread.h"

// Runs one report and tells the requester its outcome: {16, 0} sent, {112, 0} the
// proxy wants credentials (the gathered files stay), {16, 1} any other failure.
// Clears the context's running flag at its end.
void ReportUpdateThread(const std::shared_ptr<ReportThreadContext>& ctx);
// Every second a heartbeat to the report's requester until `ended` is set (by the
// report's end, which wakes it at once) or the service stops.
void ReportHeartbeatThread(const std::shared_ptr<ReportThreadContext>& ctx, int nPipeId, thr::Event& ended);
