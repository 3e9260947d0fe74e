#pragma once
// CUninstallInfoUpdate: tells the management server that this PC's protection is
// being removed (uninstallOK). The uninstaller waits for it; its attempts keep
// the system's own time-outs.
#include <cstdint>

#include "common/ServerConnectionTable.h"

class CUninstallInfoUpdate {
 public:
  // True when the server answered 200; each transport is tried at most once.
  bool Update(const ClientRequestSettings& settings);

  int32_t m_nError = 0;
  ClientRequestSettings m_settings;
};
