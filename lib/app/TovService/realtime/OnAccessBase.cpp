/*
 * Keeps a watcher's list of real-time scanners and links it to settings and results. A scanner
 * gets its callback and options before it is listed; from then on size and level changes reach it
 * under the scanner lock. Its results go through the watcher to the manager, and are dropped when
 * there is none.
 */
#include "realtime/OnAccessBase.h"

#include <algorithm>

#include "common/RegSettings.h"
#include "realtime/OnAccessMgr.h"

void COnAccessBase::ChangeSetting(const WatcherSetting* setting) {
  if (!setting || (setting->type != 4 && setting->type != 5)) return;
  thr::ScopedLock g(m_scannerLock);
  if (m_scanners.empty()) return;
  VtScanOption opt;
  opt.speed = 1;
  opt.level = 1;
  opt.archive = 1;
  opt.maxFileSize = 0;
  opt.realTime = 0;
  // The first scanner's options are the base for the whole list; only the size limit or the level
  // is then replaced.
  m_scanners.front()->GetOptions(&opt);
  // Megabytes to bytes in 64 bits: a limit of 4096 MB or more must not wrap to a small one.
  if (setting->type == 4) opt.maxFileSize = static_cast<uint64_t>(static_cast<uint32_t>(setting->number)) << 20;
  else opt.level = setting->number;
  for (CVtScanner* s : m_scanners) s->SetOptions(&opt);
}

void COnAccessBase::OnScanResult(VtScanResult* result, DetectionRecord* record, void* context) {
  auto* self = static_cast<COnAccessBase*>(context);
  if (!self) return;
  // The shared pointer keeps the manager alive until the callback returns.
  const std::shared_ptr<COnAccessMgr> owner = self->Owner();
  if (!owner) return;
  COnAccessMgr::CbScanResult(result, record, owner.get());
}

VtScannerRef COnAccessBase::CreateRealTimeScanner() {
  VtScannerRef scanner = CreateVtScannerRef(CurrentVtEngine());
  if (!scanner) return nullptr;
  scanner->SetCallback(&COnAccessBase::OnScanResult, this);
  VtScanOption opt;
  opt.speed = 1;
  opt.level = static_cast<int>(CRegSettings::GetConfigScanLevel());
  opt.archive = 0;
  opt.maxFileSize = 0;
  opt.realTime = 1;
  scanner->SetOptions(&opt);
  AddScanner(scanner.get());
  return scanner;
}

void COnAccessBase::AddScanner(CVtScanner* scanner) {
  thr::ScopedLock g(m_scannerLock);
  m_scanners.push_back(scanner);
}

void COnAccessBase::RemoveScanner(CVtScanner* scanner) {
  thr::ScopedLock g(m_scannerLock);
  // The list holds plain pointers, so a scanner has to leave it before its holder lets go of it.
  m_scanners.erase(std::remove(m_scanners.begin(), m_scanners.end(), scanner), m_scanners.end());
}
