#pragma once
// The driver-less watcher. Until the drive and process watchers are built, the
// watch scans nothing: it runs until it is told to end.
#include "realtime/OnAccessBase.h"

class COnAccessApp : public COnAccessBase {
 public:
  COnAccessApp() : COnAccessBase(2) {}
  void Watch() override { m_stopEvent.Wait(); }
};
