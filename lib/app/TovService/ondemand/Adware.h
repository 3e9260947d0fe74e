#pragma once
// The quick scan's own check for three outside adware products: traces in the places
// that start programs, reported through the session's result callback like an engine
// detection.
class CScanMgr;

void ScanAdware(CScanMgr& session);
