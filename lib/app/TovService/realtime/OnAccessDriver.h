#pragma once
// The minifilter watcher. Until the driver's port is served here, the watch holds
// no file access: it runs until it is told to end.
#include "realtime/OnAccessBase.h"

class COnAccessDriver : public COnAccessBase {
 public:
  COnAccessDriver() : COnAccessBase(1) {}
  void Watch() override { m_stopEvent.Wait(); }
};
