#include "realtime/OnAccessMgr.h"

#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "host/ServiceGlobals.h"
#include "realtime/OnAccessApp.h"
#include "realtime/OnAccessDriver.h"

COnAccessMgr::~COnAccessMgr() = default;

bool COnAccessMgr::Initialize() {
  CLogFile::Print(u"** COnAccessMgr::Initialize \n");
  m_pQuarantiner = g_pVtEngine ? g_pVtEngine->CreateVtQuarantiner() : nullptr;
  if (!m_pQuarantiner) {
    CLogFile::Print(u"Error!! : CreateVtQuarantiner() NG \n");
    return false;
  }
  return true;
}

void COnAccessMgr::Run() {
  CLogFile::Print(u"** COnAccessMgr::Run() start \n");
  COnAccessBase* watcher;
  if (CRegSettings::GetConfigRealTimeType() & 0x2)
    watcher = new COnAccessApp();
  else
    watcher = new COnAccessDriver();
  {
    thr::ScopedLock g(m_watchLock);
    if (m_bTerminatePending) {
      m_bTerminatePending = false;
      delete watcher;
      return;
    }
    m_pOnAccess = watcher;
  }
  auto drop = [&] {
    thr::ScopedLock g(m_watchLock);
    m_pOnAccess = nullptr;
  };
  if (!watcher->Initialize()) {
    CLogFile::Print(u"Error!! : m_pOnAccess->Initialize() NG \n");
    drop();
    delete watcher;
    return;
  }
  if (!watcher->StartWatching()) {
    CLogFile::Print(u"Error!! : m_pOnAccess->StartWatching() NG \n");
    drop();
    delete watcher;
    return;
  }
  watcher->SetOwner(this);
  watcher->Watch();
  drop();
  delete watcher;
}

void COnAccessMgr::TerminateWatch() {
  CLogFile::Print(u"** COnAccessMgr::TerminateWatch() \n");
  thr::ScopedLock g(m_watchLock);
  if (m_pOnAccess)
    m_pOnAccess->TerminateWatch();
  else
    m_bTerminatePending = true;
}

void COnAccessMgr::Uninitialize() { m_bStop = true; }
