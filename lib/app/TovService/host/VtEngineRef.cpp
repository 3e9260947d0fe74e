/*
 * Wraps the engine's raw objects in shared pointers whose deleters call the engine's own release
 * functions.
 */
#include "host/VtEngineRef.h"

#include "host/ServiceGlobals.h"

VtEngineRef AdoptVtEngine(CVtEngine* engine, PFN_ReleaseVtEngine release) {
  if (!engine) return nullptr;
  return VtEngineRef(engine, [release](CVtEngine* e) {
    if (release) release(e);
  });
}

VtScannerRef CreateVtScannerRef(const VtEngineRef& engine) {
  if (!engine) return nullptr;
  CVtScanner* scanner = engine->CreateScanner();
  if (!scanner) return nullptr;
  // The deleter's copy of the engine reference keeps the engine alive until ReleaseScanner has
  // returned.
  return VtScannerRef(scanner, [engine](CVtScanner* s) { engine->ReleaseScanner(s); });
}

VtQuarantinerRef CreateVtQuarantinerRef(const VtEngineRef& engine) {
  if (!engine) return nullptr;
  CVtQuarantiner* q = engine->CreateVtQuarantiner();
  if (!q) return nullptr;
  // Shares the engine's count and merely points at q, so q is never freed separately.
  return VtQuarantinerRef(engine, q);
}

VtEngineRef CurrentVtEngine() { return g_pVtEngine.Get(); }
