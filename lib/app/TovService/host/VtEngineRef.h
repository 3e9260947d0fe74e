#pragma once
// Held references to the engine's objects. A scanner or a quarantiner keeps its
// engine: the engine is released (ReleaseVtEngine) only when the service has let it
// go and no thread is still in one of its scanners or its quarantiner, however long
// that thread outlived the stop's bounded waits.
#include <memory>

#include "host/VtEngine.h"

using VtEngineRef = std::shared_ptr<CVtEngine>;
using VtScannerRef = std::shared_ptr<CVtScanner>;
using VtQuarantinerRef = std::shared_ptr<CVtQuarantiner>;

// The engine the library made; `release` frees it once its last holder lets go.
VtEngineRef AdoptVtEngine(CVtEngine* engine, PFN_ReleaseVtEngine release);
// A new scanner of the engine, given back with ReleaseScanner by its last holder;
// null without an engine or when the engine makes none.
VtScannerRef CreateVtScannerRef(const VtEngineRef& engine);
// The engine's quarantiner, holding the engine it belongs to; null without one.
VtQuarantinerRef CreateVtQuarantinerRef(const VtEngineRef& engine);
// The service's engine (g_pVtEngine), held; null before the start-up made it and
// after the stop let it go.
VtEngineRef CurrentVtEngine();
