#pragma once
// The start-up and shut-down sequences of TovService.
#include <cstdint>

#include "platform/text/Text.h"

// Builds everything the service runs; true when every step succeeded. On failure
// nothing created so far is taken down (the service then ends).
bool MainInitialize();
// Takes it all down, in a fixed order; only after a successful MainInitialize.
void MainUninitialize();
// After the shut-down sequence: waits, up to the bound on the service's clock, until
// every manager's last holder has let it go (and so written what was pending); one
// log line and false when the bound passes first.
bool WaitForManagersLastHolders(uint32_t boundMs);

// The real-time manager's run, for the service loop; returns when its watch ends.
void RunRealTimeWatch();
// Ends the real-time watch from a control handler. Safe against the shut-down
// sequence deleting the manager at the same time.
void TerminateRealTimeWatch();

// Deletes a signature slot folder with its contents unless the update service is
// filling it right now (its SigDirLock is held); logs the deletion when asked.
void DeleteSigDir(const CString& dir, bool log);
