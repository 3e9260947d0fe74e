/*
 * Runs the queued file operations, then lists the services, picks those whose start type belongs
 * to a boot, orders them by rank and starts them one after another. The file operations come
 * first, so a service starts with the files already in place. A start that fails is noted in the
 * report and the loop goes on to the next one.
 */
#include "Boot.h"

#include <algorithm>

#include "platform/fs/PendingRename.h"
#include "platform/service/Service.h"

namespace tovmachine {
namespace {

// Boot and system start come before automatic start, as Windows loads them.
int StartRank(DWORD startType) {
  switch (startType) {
    case svc::SERVICE_BOOT_START: return 0;
    case svc::SERVICE_SYSTEM_START: return 1;
    case svc::SERVICE_AUTO_START: return 2;
    default: return -1;  // demand start or disabled: not at boot
  }
}

struct Candidate {
  std::u16string name;
  int rank = 0;
};

}  // namespace

bool BootReport::Ok() const {
  // With no services in the list the second test is true, so an empty boot counts as a success.
  return carriedOut == static_cast<int>(queued) &&
         std::all_of(services.begin(), services.end(), [](const StartResult& r) { return r.started; });
}

bool Boot(BootReport& report) {
  report = BootReport{};
  report.queued = wfs::PendingRenames().size();
  report.carriedOut = wfs::RunPendingRenames();

  SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_CONNECT | svc::SC_MANAGER_ENUMERATE_SERVICE);
  // The queued operations have already run here, so the report holds their counts even when this
  // returns false.
  if (!scm) return false;
  std::vector<svc::ENUM_SERVICE_STATUS_PROCESS> all;
  DWORD need = 0, count = 0;
  // Asks only for the buffer size, so its failure is expected and not checked.
  svc::EnumServicesStatusEx(scm, svc::SC_ENUM_PROCESS_INFO, svc::SERVICE_TYPE_ALL, svc::SERVICE_STATE_ALL, nullptr, 0,
                            &need, &count);
  if (!svc::EnumServicesStatusEx(scm, svc::SC_ENUM_PROCESS_INFO, svc::SERVICE_TYPE_ALL, svc::SERVICE_STATE_ALL, &all,
                                 need, &need, &count)) {
    // Kept across the close, which may change the last error the caller reads.
    const DWORD error = win::GetLastError();
    svc::CloseServiceHandle(scm);
    win::SetLastError(error);
    return false;
  }
  std::vector<Candidate> starting;
  for (const auto& e : all) {
    SC_HANDLE s = svc::OpenService(scm, e.lpServiceName, svc::SERVICE_QUERY_CONFIG);
    // A service that cannot be opened or read gets no entry in the report and so does not affect
    // Ok().
    if (!s) continue;
    svc::QUERY_SERVICE_CONFIG cfg;
    DWORD size = 0;
    svc::QueryServiceConfig(s, nullptr, 0, &size);
    const bool read = svc::QueryServiceConfig(s, &cfg, size, &size);
    svc::CloseServiceHandle(s);
    if (!read) continue;
    const int rank = StartRank(cfg.dwStartType);
    if (rank >= 0) starting.push_back({e.lpServiceName, rank});
  }
  // Stable, so equal ranks keep the order of the enumeration: ranks 2, 0, 2, 1 become 0, 1, 2, 2
  // with the first 2 still ahead.
  std::stable_sort(starting.begin(), starting.end(),
                   [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
  for (const Candidate& c : starting) {
    StartResult r;
    r.name = c.name;
    SC_HANDLE s = svc::OpenService(scm, c.name, svc::SERVICE_START);
    if (s) {
      r.started = svc::StartService(s, 0, nullptr);
      // Already running counts as started: the boot step may be run twice.
      if (!r.started && win::GetLastError() == win::ERROR_SERVICE_ALREADY_RUNNING) r.started = true;
      if (!r.started) r.error = win::GetLastError();
      svc::CloseServiceHandle(s);
    } else {
      r.error = win::GetLastError();
    }
    report.services.push_back(std::move(r));
  }
  svc::CloseServiceHandle(scm);
  return true;
}

}  // namespace tovmachine
