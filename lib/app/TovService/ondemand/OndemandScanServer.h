#pragma once
// The on-demand scan server. Until the agent's pipe is served here, it holds no
// scan session.
#include "common/LogFile.h"

class COndemandScanServer {
 public:
  COndemandScanServer() = default;
  bool Initialize() {
    m_bStopping = false;
    return true;
  }
  void Uninitialize() {
    CLogFile::Print(u"** COndemandScanServer::Uninitialize Start \n");
    CLogFile::Print(u"  Scanner Size = %d \n", 0);
    m_bStopping = true;
    CLogFile::Print(u"** COndemandScanServer::Uninitialize End \n");
  }

 private:
  bool m_bStopping = false;
};
