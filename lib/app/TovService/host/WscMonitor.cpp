/*
 * Tells the Windows Security Center whether the product is protecting the machine, from one thread
 * that SecurityCenterEntry starts and StopWscMonitor ends. SystemMonitoring chooses between two
 * monitors by Windows version: one registers status providers, the other writes an antivirus
 * record through WMI. Both read the state into the shared CWscMonitor object, publish it, then
 * wait for a change under the "wscclientactive" key or for the stop event, and publish again when
 * the state differs. The thread works on that object by raw pointer, so it may be freed only after
 * the thread has ended.
 */
#include "host/WscMonitor.h"

#include <memory>

#include "common/ClockWait.h"
#include "common/FileInfo.h"
#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/Registry.h"
#include "common/ServiceHost.h"
#include "common/SysUtil.h"
#include "host/ServiceGlobals.h"
#include "platform/clock/Clock.h"
#include "platform/registry/Registry.h"
#include "platform/service/Service.h"

namespace {

constexpr const char16_t* kClientActiveKey = u"SOFTWARE\\Tovin\\Vantrel\\Palvern\\wscclientactive";
constexpr const char16_t* kWscKey = u"SOFTWARE\\Tovin\\Vantrel\\Palvern\\WSC";
constexpr const char16_t* kDisplayName = u"Tovin Vantrel";

// Waits for a change notice of "wscclientactive" or the service's stop event.
// 0: notice, 1: stop, -1: neither can be waited for.
int WaitNoticeOrStop(CWscMonitor* m, thr::Event& notice) {
  thr::Event* stop = g_stopServiceEvent.load();
  // Without a stop event nothing could end the wait, so the monitors get -1 and leave their loop.
  if (!stop) return -1;
  for (;;) {
    // Tested first, so that a stop wins over a notice that is waiting too. The notice is awaited
    // in steps of 200 ms, which bounds how late a stop is seen.
    if (stop->Wait(0)) return 1;
    if (notice.Wait(200)) return 0;
    if (!m->m_bRunning && stop->Wait(0)) return 1;
  }
}

// Opens "wscclientactive" and asks for one notice of its value changes.
HKEY ArmNotice(const std::shared_ptr<thr::Event>& ev) {
  // The caller owns the returned handle and has to close it; null means that the key could not be
  // opened.
  HKEY h = nullptr;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kClientActiveKey, 0, win::KEY_NOTIFY | win::KEY_READ, &h) !=
      win::ERROR_SUCCESS)
    return nullptr;
  return h;
}

// Registers one provider and records the outcome in "WSCRegistered", 1 for success and 0 for
// failure. That value must already exist: without it nothing is registered and the result is
// E_FAIL. A null provider gives E_POINTER, which is logged and recorded like any failed
// registration. fmtOk is printed in both cases and must take a result and two strings, fmtNg takes
// a result alone.
HRESULT RegisterProvider(wsc::IWscStatus* status, const char16_t* fmtOk, const char16_t* fmtNg) {
  HKEY h = nullptr;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kWscKey, 0,
                        win::KEY_READ | win::KEY_CREATE_SUB_KEY | win::KEY_SET_VALUE, &h) != win::ERROR_SUCCESS)
    return win::E_FAIL;
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (reg::QueryValue(h, u"WSCRegistered", type, data) != win::ERROR_SUCCESS) {
    win::RegCloseKey(h);
    return win::E_FAIL;
  }
  const CString path = SysUtil::GetModuleDir(true) + u"Vantrel.exe";
  const HRESULT hr = status ? status->Register(path, kDisplayName, FALSE, FALSE) : win::E_POINTER;
  CLogFile::Print(fmtOk, hr, path, kDisplayName);
  if (win::FAILED(hr)) CLogFile::Print(fmtNg, hr);
  // The antivirus and the antispyware registration share this value, so it holds the outcome of
  // the latest one.
  reg::SetValue(h, u"WSCRegistered", win::REG_DWORD, reg::DwordBytes(win::SUCCEEDED(hr) ? 1 : 0));
  win::RegCloseKey(h);
  return hr;
}

}  // namespace

CWscMonitor::~CWscMonitor() = default;

// Returns 0 when the thread was created, else ERROR_NOT_ENOUGH_MEMORY with the running flag
// cleared again. The caller keeps ownership of m.
int SecurityCenterEntry(CWscMonitor* m) {
  // Set before the thread starts, because SystemMonitoring leaves its loop at once when it finds
  // the flag clear.
  m->m_bRunning = 1;
  if (!m->m_hThread.Create([m] { SystemMonitoring(m); })) {
    m->m_bRunning = 0;
    CLogFile::Print(u"WSC-ERROR: SecurityCenterEntry(): hThread ERROR\n");
    return static_cast<int>(win::ERROR_NOT_ENOUGH_MEMORY);
  }
  CLogFile::Print(u"WSC: SecurityCenterEntry(): hThread OK\n");
  return 0;
}

// Body of the monitor thread. A monitor that returns 0 is finished and is not started again; any
// other result leads to a new attempt after a pause of 10 times 500 ms. With at most 100 attempts,
// a monitor that keeps failing spends about 500 s in these pauses before the thread gives up.
int SystemMonitoring(CWscMonitor* m) {
  for (int attempt = 0; attempt < 100 && m->m_bRunning; ++attempt) {
    int hr;
    if (IsPreVistaSP1()) {
      CLogFile::Print(u"WSC: SystemMonitoring: calling PreVistaSP1SystemMonitor()\n");
      hr = PreVistaSP1SystemMonitor(m);
      CLogFile::Print(u"WSC: SystemMonitoring: calling PreVistaSP1SystemMonitor() end hr=%d \n", hr);
    } else {
      CLogFile::Print(u"WSC: SystemMonitoring: calling VistaSP1SystemMonitor() start \n");
      hr = VistaSP1SystemMonitor(m);
      CLogFile::Print(u"WSC: SystemMonitoring: calling VistaSP1SystemMonitor() end hr=%d \n", hr);
    }
    if (hr == 0) break;
    CLogFile::Print(u"WSC-ERROR: SystemMonitoring hr=%d ", hr);
    // Sleeping in short steps lets a cleared m_bRunning end the pause within 500 ms, well inside
    // the 10 s that StopWscMonitor waits.
    for (int i = 0; i < 10 && m->m_bRunning; ++i) clk::SleepMs(500);
    if (!m->m_bRunning) break;
  }
  CLogFile::Print(u"WSC: SystemMonitoring: Exiting SystemMonitoring\n");
  return 0;
}

// Reports through two providers, antivirus and antispyware. A set-up step that fails leaves the do
// block with -1, and the shared tail then reports OFF and releases whatever had been created, so
// that SystemMonitoring can start over from nothing. A stop returns 0, and so does a missing stop
// event, so neither is retried.
int VistaSP1SystemMonitor(CWscMonitor* m) {
  WaitForWscService(m);
  CLogFile::Print(u"WSC: VistaSP1SystemMonitor(): WaitForWscService OK\n");
  CLogFile::Print(u"VistaSP1SystemMonitor(): calling UninstallWsc()\n");
  UninstallWsc();
  CLogFile::Print(u"VistaSP1SystemMonitor(): calling UnregisterWSCInReg()\n");
  // Puts the mark back to 0 so that a 1 from an earlier run is not taken for this registration.
  // The result needs no test: if the key or the value is missing, RegisterProvider fails on it
  // further down.
  UnregisterWSCInReg();

  int result = 0;
  HKEY key = nullptr;
  auto notice = std::make_shared<thr::Event>(true, false);
  wsc::IWscStatus* unk = nullptr;
  do {
    // The state is read before the providers are created, so the first UpdateStatus calls already
    // have valid values to send.
    if (win::FAILED(DiscoverTovAgentRunning(m))) {
      CLogFile::Print(u"WSC: VistaSP1SystemMonitor(): Failed DiscoverRealTimeEnabled\n");
      result = -1;
      break;
    }
    CLogFile::Print(u"WSC: VistaSP1SystemMonitor(): DiscoverRealTimeEnabled OK\n");
    if (win::FAILED(DiscoverLastUpdateDate(m))) {
      result = -1;
      break;
    }
    HRESULT hr = wsc::CreateStatusProvider(wsc::ProviderKind::AntiVirus, &unk);
    if (win::FAILED(hr)) {
      CLogFile::Print(u"WSC-ERROR: VistaSP1SystemMonitor(): Failed CoCreateInstance CLSID_WscIsv hr=%d\n", hr);
      result = -1;
      break;
    }
    CLogFile::Print(u"WSC: VistaSP1SystemMonitor(): CoCreateInstance object created hr=%d\n", hr);
    // The reference moves to the object and unk is cleared, so that the tail releases this
    // provider once and not twice.
    m->m_pAvStatus = unk;
    unk = nullptr;
    CLogFile::Print(u"WSC: VistaSP1SystemMonitor(): QueryInterface IID_IWscAVStatus OK\n");
    hr = wsc::CreateStatusProvider(wsc::ProviderKind::AntiSpyware, &m->m_pAsStatus);
    if (win::FAILED(hr)) {
      CLogFile::Print(u"WSC-ERROR: VistaSP1SystemMonitor(): QueryInterface IID_IWscASStatus ERROR hr=%d\n", hr);
      result = -1;
      break;
    }
    CLogFile::Print(u"WSC: VistaSP1SystemMonitor(): QueryInterface IID_IWscASStatus OK\n");
    if (win::FAILED(RegisterAVStatusProvider(m))) {
      CLogFile::Print(u"WSC-ERROR: VistaSP1SystemMonitor(): Failed RegisterAVStatusProvider\n");
      result = -1;
      break;
    }
    if (win::FAILED(RegisterASStatusProvider(m))) {
      CLogFile::Print(u"WSC-ERROR: VistaSP1SystemMonitor(): Failed RegisterASStatusProvider\n");
      result = -1;
      break;
    }
    CLogFile::Print(u"WSC: VistaSP1SystemMonitor(): Registered with WSC\n");
    // A failed status update is only logged, unlike a failed registration, which ends the attempt.
    hr = m->m_pAvStatus->UpdateStatus(m->m_avState, m->m_bUptoDate);
    if (win::FAILED(hr))
      CLogFile::Print(u"WSC-ERROR: VistaSP1SystemMonitor(): Failed UpdateStatus: m_avState=%d m_bUptoDate=%d hr=%d\n",
                      m->m_avState, m->m_bUptoDate, hr);
    CLogFile::Print(u"WSC: VistaSP1SystemMonitor(): Provided initial status to WSC\n");
    hr = m->m_pAsStatus->UpdateStatus(m->m_asState, m->m_bUptoDate);
    if (win::FAILED(hr))
      CLogFile::Print(u"WSC-ERROR: VistaSP1SystemMonitor(): Failed UpdateStatus: m_asState=%d m_bUptoDate=%d hr=%d\n",
                      m->m_asState, m->m_bUptoDate, hr);
    CLogFile::Print(u"WSC: VistaSP1SystemMonitor(): Provided initial status to WSC\n");

    // The handle has to stay open as long as notices are awaited, since closing the key ends the
    // watch and signals the event.
    key = ArmNotice(notice);
    if (!key) {
      CLogFile::Print(u"WSC-ERROR: VistaSP1SystemMonitor():  Failed RegOpenKeyExW\n");
      result = -1;
      break;
    }
    if (win::RegNotifyChangeKeyValue(key, FALSE, win::REG_NOTIFY_CHANGE_LAST_SET, notice, TRUE) !=
        win::ERROR_SUCCESS) {
      CLogFile::Print(u"WSC-ERROR: VistaSP1SystemMonitor(): Failed RegNotifyChangeKeyValue\n");
      result = -1;
      break;
    }
    for (;;) {
      CLogFile::Print(u"WSC: VistaSP1SystemMonitor: Entering main monitor function\n");
      const int w = WaitNoticeOrStop(m, *notice);
      if (w == 0) {
        // A registry notice fires once and must be requested again each time. The event is cleared
        // before the request, because a later reset could wipe out a fresh notice. The request
        // comes before the state is read, so a change made during the read raises another notice
        // instead of being missed.
        notice->Reset();
        if (win::RegNotifyChangeKeyValue(key, FALSE, win::REG_NOTIFY_CHANGE_LAST_SET, notice, TRUE) !=
            win::ERROR_SUCCESS) {
          CLogFile::Print(u"WSC: VistaSP1SystemMonitor(): Failed RegNotifyChangeKeyValue\n");
          result = -1;
          break;
        }
        // Kept for comparison: ON before and OFF after sends one update to each provider, ON
        // before and after sends none, however often the key changes.
        const int avBefore = m->m_avState, asBefore = m->m_asState;
        if (win::FAILED(DiscoverTovAgentRunning(m))) {
          CLogFile::Print(u"WSC-ERROR: VistaSP1SystemMonitor(): Failed DiscoverRealTimeEnabled\n");
          result = -1;
          break;
        }
        if (m->m_avState == wsc::WSC_SECURITY_PRODUCT_STATE_ON)
          CLogFile::Print(u"WSC: VistaSP1SystemMonitor(): WSC_SECURITY_PRODUCT_STATE_ON\n");
        // Report a state that changed, so the Security Center shows what is true.
        if (m->m_avState != avBefore) m->m_pAvStatus->UpdateStatus(m->m_avState, m->m_bUptoDate);
        if (m->m_asState != asBefore) m->m_pAsStatus->UpdateStatus(m->m_asState, m->m_bUptoDate);
        continue;
      }
      // OFF is sent before UninstallWsc. When the wait returned -1 this block is skipped, and the
      // tail below reports OFF.
      if (w == 1) {
        CLogFile::Print(u"WSC: VistaSP1SystemMonitor: WAIT_OBJECT_0+2\n");
        m->m_avState = wsc::WSC_SECURITY_PRODUCT_STATE_OFF;
        m->m_asState = wsc::WSC_SECURITY_PRODUCT_STATE_OFF;
        if (m->m_pAvStatus) m->m_pAvStatus->UpdateStatus(m->m_avState, m->m_bUptoDate);
        if (m->m_pAsStatus) m->m_pAsStatus->UpdateStatus(m->m_asState, m->m_bUptoDate);
        UninstallWsc();
        UnregisterWSCInReg();
      }
      break;
    }
  } while (false);

  if (key) {
    win::RegCloseKey(key);
    CLogFile::Print(u"WSC: VistaSP1SystemMonitor(): hKeyMonitor is 1\n");
  }
  CLogFile::Print(u"WSC: VistaSP1SystemMonitor(): hEvents[0] is 1\n");
  // Every way out passes here, so either provider can still be null if the set-up ended early. OFF
  // has to be sent before the release, as the providers are what carries it.
  m->m_avState = wsc::WSC_SECURITY_PRODUCT_STATE_OFF;
  if (m->m_pAvStatus) {
    const HRESULT hr = m->m_pAvStatus->UpdateStatus(m->m_avState, m->m_bUptoDate);
    CLogFile::Print(u"WSC: VistaSP1SystemMonitor(): m_pAvStatus->UpdateStatus: %d, %d \n", m->m_avState, hr);
  }
  m->m_asState = wsc::WSC_SECURITY_PRODUCT_STATE_OFF;
  if (m->m_pAsStatus) {
    const HRESULT hr = m->m_pAsStatus->UpdateStatus(m->m_asState, m->m_bUptoDate);
    CLogFile::Print(u"WSC: VistaSP1SystemMonitor(): m_pAsStatus->UpdateStatus: %d, %d \n", m->m_asState, hr);
  }
  if (m->m_pAvStatus) {
    m->m_pAvStatus->Release();
    // The object lives on into the next attempt. If that one failed early, its tail would use and
    // release a pointer left here a second time.
    m->m_pAvStatus = nullptr;
    CLogFile::Print(u"WSC: VistaSP1SystemMonitor(): m_pAvStatus->Release()\n");
  }
  if (m->m_pAsStatus) {
    m->m_pAsStatus->Release();
    m->m_pAsStatus = nullptr;
    CLogFile::Print(u"WSC: VistaSP1SystemMonitor(): m_pAsStatus->Release()\n");
  }
  // Not null only when the creation failed after it had already filled in the pointer.
  if (unk) unk->Release();
  CLogFile::Print(u"WSC: VistaSP1SystemMonitor(): m_pUnkWsc->Release()\n");
  CLogFile::Print(u"WSC: VistaSP1SystemMonitor(): Exiting VistaSP1SystemMonitor\n");
  return result;
}

// Reports through WMI, where nothing is registered and UpdateWMIInstanceState writes the complete
// record each time. The loop works like that of VistaSP1SystemMonitor but compares and publishes
// m_bRealTimeEnabled. Only a failure to open the key or to request the first notice returns a
// nonzero result and so leads to a new attempt.
int PreVistaSP1SystemMonitor(CWscMonitor* m) {
  // The old record is deleted while the arguments of this log call are evaluated, so removing the
  // message would remove the deletion too. Its result is logged and has no other effect.
  CLogFile::Print(u"WSC: PreVistaSP1SystemMonitor(): XP~ Making sure previous WMI is uninstalled = %d\n",
                  DeleteSecurityCenterInstance());
  int result = 0;
  HKEY key = nullptr;
  auto notice = std::make_shared<thr::Event>(true, false);
  do {
    if (win::FAILED(DiscoverTovAgentRunning(m))) {
      CLogFile::Print(u"WSC-ERROR: PreVistaSP1SystemMonitor(): Failed DiscoverClientRunning\n");
      break;
    }
    CLogFile::Print(u"WSC: PreVistaSP1SystemMonitor(): DiscoverClientRunning=%d OK\n", m->m_bRealTimeEnabled);
    if (win::FAILED(DiscoverLastUpdateDate(m))) {
      CLogFile::Print(u"WSC-ERROR: PreVistaSP1SystemMonitor(): DiscoverLastUpdateTime FAILED\n");
      break;
    }
    if (win::FAILED(UpdateWMIInstanceState(m))) {
      CLogFile::Print(u"WSC-ERROR: PreVistaSP1SystemMonitor(): UpdateWMIInstanceState FAILED.\n");
      break;
    }
    key = ArmNotice(notice);
    if (!key) {
      CLogFile::Print(u"WSC-ERROR: PreVistaSP1SystemMonitor(): RegOpenKeyExW FAILED for wscclientactive.\n");
      result = static_cast<int>(win::ERROR_FILE_NOT_FOUND);
      break;
    }
    const LONG rc = win::RegNotifyChangeKeyValue(key, FALSE, win::REG_NOTIFY_CHANGE_LAST_SET, notice, TRUE);
    if (rc != win::ERROR_SUCCESS) {
      CLogFile::Print(u"WSC-ERROR: PreVistaSP1SystemMonitor(): RegNotifyChangeKeyValue FAILED for hEvents[0].\n");
      result = rc;
      break;
    }
    for (;;) {
      CLogFile::Print(u"WSC: PreVistaSP1SystemMonitor: Entering main monitor function\n");
      const int w = WaitNoticeOrStop(m, *notice);
      if (w == 0) {
        CLogFile::Print(u"WSC: PreVistaSP1SystemMonitor: WAIT_OBJECT_0\n");
        // The same order matters as in the other monitor: clear the event, request the next
        // notice, then read the state.
        notice->Reset();
        if (win::RegNotifyChangeKeyValue(key, FALSE, win::REG_NOTIFY_CHANGE_LAST_SET, notice, TRUE) !=
            win::ERROR_SUCCESS) {
          CLogFile::Print(u"WSC: XP RegNotifyChangeKeyValue failed\n");
          break;
        }
        const int before = m->m_bRealTimeEnabled;
        if (win::FAILED(DiscoverTovAgentRunning(m))) {
          CLogFile::Print(u"WSC: XP DiscoverClientRunning() failed\n");
          break;
        }
        if (m->m_bRealTimeEnabled != before) UpdateWMIInstanceState(m);
        continue;
      }
      if (w == 1) {
        CLogFile::Print(u"WSC: PreVistaSP1SystemMonitor: WAIT_OBJECT_0+2\n");
        // Only the flag changes here. The UpdateWMIInstanceState call after the loop writes it
        // out, so a stop leaves a record with on-access scanning off.
        m->m_bRealTimeEnabled = 0;
      } else {
        CLogFile::Print(u"WSC: PreVistaSP1SystemMonitor: default\n");
      }
      break;
    }
  } while (false);
  if (key) {
    win::RegCloseKey(key);
    CLogFile::Print(u"WSC: PreVistaSP1SystemMonitor(): hKeyMonitor is 1\n");
  }
  CLogFile::Print(u"WSC: PreVistaSP1SystemMonitor(): hEvents[0] is 1\n");
  CLogFile::Print(u"WSC: PreVistaSP1SystemMonitor(): Exiting\n");
  UpdateWMIInstanceState(m);
  return result;
}

// Sets m_bRealTimeEnabled, m_avState and m_asState together, which lets both monitors use it.
// "Status" must be readable, but its content plays no part: on or off comes from
// DiscoverServiceRunning. A stopped service is therefore a success with OFF, while E_FAIL means
// that the registry could not be read and the three fields are unchanged.
HRESULT DiscoverTovAgentRunning(CWscMonitor* m) {
  HKEY h = nullptr;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kClientActiveKey, 0, win::KEY_READ, &h) != win::ERROR_SUCCESS) {
    CLogFile::Print(u"WSC-ERROR: DiscoverTovAgentRunning() cannot open wscclientactive.\n");
    return win::E_FAIL;
  }
  DWORD type = 0;
  std::vector<uint8_t> data;
  const LONG rc = reg::QueryValue(h, u"Status", type, data);
  // Closed before rc is tested, so that both ways out give the key back.
  win::RegCloseKey(h);
  if (rc != win::ERROR_SUCCESS) {
    CLogFile::Print(u"WSC-ERROR: DiscoverTovAgentRunning() RegQueryValueExW failed.\n");
    return win::E_FAIL;
  }
  // Protection is on while the service runs; a stopped service is reported off.
  const bool running = DiscoverServiceRunning() == win::S_OK;
  m->m_bRealTimeEnabled = running ? 1 : 0;
  CLogFile::Print(u"WSC: DiscoverTovAgentRunning m_bRealTimeEnabled=%d.\n", m->m_bRealTimeEnabled);
  if (running) {
    CLogFile::Print(u"WSC: 1: m_avState = WSC_SECURITY_PRODUCT_STATE_ON\n");
    m->m_avState = m->m_asState = wsc::WSC_SECURITY_PRODUCT_STATE_ON;
  } else {
    CLogFile::Print(u"WSC: 4: m_avState = WSC_SECURITY_PRODUCT_STATE_OFF\n");
    m->m_avState = m->m_asState = wsc::WSC_SECURITY_PRODUCT_STATE_OFF;
  }
  CLogFile::Print(u"WSC: DiscoverClientRunning S_OK returned.\n");
  return win::S_OK;
}

// S_OK stands for the state SERVICE_RUNNING alone. A service that is starting, stopping or not
// installed gives E_FAIL, as does a failed query, and DiscoverTovAgentRunning reports each of
// these as off.
HRESULT DiscoverServiceRunning() {
  SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_CONNECT);
  if (!scm) {
    CLogFile::Print(u"WSC-ERROR: DiscoverServiceRunning(): DiscoverServiceRunning Open SCM failed.\n");
    return win::E_FAIL;
  }
  SC_HANDLE s = svc::OpenService(scm, u"TovService", svc::SERVICE_QUERY_STATUS);
  svc::SERVICE_STATUS st{};
  // OpenService returns null for a service that does not exist, so s is tested before the query,
  // and ok keeps an unfilled st from being judged.
  const bool ok = s && svc::QueryServiceStatus(s, &st);
  CLogFile::Print(u"WSC: DiscoverServiceRunning(): after QueryServiceStatus\n");
  const bool running = ok && st.dwCurrentState == svc::SERVICE_RUNNING;
  if (s) svc::CloseServiceHandle(s);
  svc::CloseServiceHandle(scm);
  if (running) {
    CLogFile::Print(u"WSC: DiscoverServiceRunning():  CloseServiceHandle(hWsc)\n");
    CLogFile::Print(u"WSC: DiscoverServiceRunning(): CloseServiceHandle(hScm)\n");
    CLogFile::Print(u"WSC: DiscoverServiceRunning(): returning S_OK\n");
    return win::S_OK;
  }
  CLogFile::Print(u"WSC-ERROR: DiscoverServiceRunning(): Service not running.\n");
  return win::E_FAIL;
}

HRESULT DiscoverLastUpdateDate(CWscMonitor* m) {
  HKEY h = nullptr;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, CRegSettings::kKeyPath, 0, win::KEY_READ, &h) !=
      win::ERROR_SUCCESS) {
    CLogFile::Print(u"WSC-ERROR: DiscoverLastUpdateDate(): RegOpenKeyExW failed.\n");
    return win::E_FAIL;
  }
  DWORD type = 0;
  std::vector<uint8_t> data;
  const LONG rc = reg::QueryValue(h, u"LastUpdateDate", type, data);
  win::RegCloseKey(h);
  // A value of 520 bytes still passes; 521 bytes fail like a missing value, and m_bUptoDate then
  // keeps what it had.
  if (rc != win::ERROR_SUCCESS || data.size() > 520) {
    CLogFile::Print(u"WSC-ERROR: DiscoverLastUpdateDate(): LastUpdateDate failed.\n");
    return win::E_FAIL;
  }
  m->m_bUptoDate = 1;
  return win::S_OK;
}

// Holds the monitor back until the Security Center's own service runs. It has no result: it also
// returns when m_bRunning is cleared, when a query fails, or at once when the service manager or
// the service cannot be opened, and the caller goes on in each case.
void WaitForWscService(CWscMonitor* m) {
  SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_CONNECT);
  if (!scm) {
    CLogFile::Print(u"WSC: WaitForWscService(): hScm=NULL.\n");
    return;
  }
  SC_HANDLE s = svc::OpenService(scm, u"wscsvc", svc::SERVICE_QUERY_STATUS);
  if (s) {
    svc::SERVICE_STATUS st{};
    if (svc::QueryServiceStatus(s, &st) && st.dwCurrentState == svc::SERVICE_RUNNING) {
      CLogFile::Print(u"WSC: WaitForWscService(): wsc service already running.\n");
    } else {
      // There is no limit on the number of queries. A cleared m_bRunning is seen after one sleep
      // of 2 s at most, inside the 10 s that StopWscMonitor allows.
      while (m->m_bRunning) {
        clk::SleepMs(2000);
        if (!svc::QueryServiceStatus(s, &st)) break;
        if (st.dwCurrentState == svc::SERVICE_RUNNING) {
          CLogFile::Print(u"WSC: WaitForWscService(): wsc service started.\n");
          break;
        }
      }
    }
    svc::CloseServiceHandle(s);
  }
  svc::CloseServiceHandle(scm);
}

HRESULT RegisterAVStatusProvider(CWscMonitor* m) {
  return RegisterProvider(m->m_pAvStatus, u"WSC: RegisterAVStatusProvider(): m_pAvStatus->Register()=%d %s %s\n",
                          u"WSC-ERROR: RegisterAVStatusProvider(): Failed to Register VT hr=%d\n");
}

HRESULT RegisterASStatusProvider(CWscMonitor* m) {
  return RegisterProvider(m->m_pAsStatus, u"WSC: RegisterASStatusProvider(): m_pAsStatus->Register()=%d %s %s\n",
                          u"WSC-ERROR: RegisterASStatusProvider(): Failed to Register VT hr=%d\n");
}

// Resets an existing mark only: a missing "WSCRegistered" gives E_FAIL and is not created. The
// providers themselves are not touched here.
HRESULT UnregisterWSCInReg() {
  HKEY h = nullptr;
  if (win::RegOpenKeyEx(win::HKEY_LOCAL_MACHINE, kWscKey, 0,
                        win::KEY_READ | win::KEY_CREATE_SUB_KEY | win::KEY_SET_VALUE, &h) != win::ERROR_SUCCESS) {
    CLogFile::Print(u"WSC-ERROR: UnregisterWSCInReg(): hr=E_FAIL Cannot open reg key\n");
    return win::E_FAIL;
  }
  DWORD type = 0;
  std::vector<uint8_t> data;
  if (reg::QueryValue(h, u"WSCRegistered", type, data) != win::ERROR_SUCCESS) {
    CLogFile::Print(u"WSC-ERROR: UnregisterWSCInReg(): hr=E_FAIL Cannot read reg key\n");
    win::RegCloseKey(h);
    return win::E_FAIL;
  }
  reg::SetValue(h, u"WSCRegistered", win::REG_DWORD, reg::DwordBytes(0));
  win::RegCloseKey(h);
  return win::S_OK;
}

// Publishes m_bRealTimeEnabled, so the caller must have set that first. The service only has to be
// installed, not running. If its configuration or the product version of its program cannot be
// read, the result is E_FAIL and the record stays as it was.
HRESULT UpdateWMIInstanceState(CWscMonitor* m) {
  CLogFile::Print(u"WSC: UpdateWMIInstanceState(): entry\n");
  CString binary;
  DWORD state = 0, startType = 0;
  if (!QueryServiceInfo(binary, state, startType)) {
    CLogFile::Print(u"WSC-ERROR-UpdateWMIInstanceState(): TovService not running.\n");
    return win::E_FAIL;
  }
  CLogFile::Print(u"WSC: UpdateWMIInstanceState(): QueryService OK\n");
  // A service path with spaces is stored in quotes and may have arguments after it, so the text
  // between the first two quotes is taken. Without a closing quote everything after the first one
  // is used, and a path without quotes stays as it is.
  const size_t q1 = binary.find(u'"');
  if (q1 != CString::npos) {
    const size_t q2 = binary.find(u'"', q1 + 1);
    binary = binary.substr(q1 + 1, q2 == CString::npos ? CString::npos : q2 - q1 - 1);
  }
  // The product version's most significant part: its first two numbers.
  const CString pv = CFileInfo::GetProductVersion(binary);
  if (pv.empty()) {
    CLogFile::Print(u"WSC-ERROR:UpdateWMIInstanceState(): dwVerInfoSize == 0\n");
    return win::E_FAIL;
  }
  // For "3.12.4" the first loop stops at the dot with major 3, the dot is skipped, and the second
  // loop stops with minor 12. Packed below, that is 3 * 65536 + 12 = 196620, which prints as
  // "3.12". Text that does not start with a digit gives major 0.
  DWORD major = 0, minor = 0;
  {
    size_t i = 0;
    while (i < pv.size() && pv[i] >= u'0' && pv[i] <= u'9') major = major * 10 + (pv[i++] - u'0');
    if (i < pv.size()) ++i;
    while (i < pv.size() && pv[i] >= u'0' && pv[i] <= u'9') minor = minor * 10 + (pv[i++] - u'0');
  }
  const DWORD ms = ((major & 0xFFFF) << 16) | (minor & 0xFFFF);
  CLogFile::Print(u"WSC: UpdateWMIInstanceState(): dwProductVersionMS=%d\n", ms);
  const CString version = Format(u"%d.%d", ms >> 16, ms & 0xFFFF);
  m->m_bUptoDate = 1;
  CLogFile::Print(u"WSC: UpdateWMIInstanceState(): calling WriteAVStatus.\n");
  const HRESULT hr = WriteAVStatus(kDisplayName, m->m_bUptoDate != 0, m->m_bRealTimeEnabled != 0);
  CLogFile::Print(
      u"WSC: UpdateWMIInstanceState(): szVersion=%s, szDisplayName=%s, m_bUptoDate=%d m_bRealTimeEnabled=%d hr=0x%08x.\n",
      version, kDisplayName, m->m_bUptoDate, m->m_bRealTimeEnabled, hr);
  return hr;
}

HRESULT WriteAVStatus(WStr displayName, bool upToDate, bool onAccess) {
  wsc::SecurityCenterWmi* wmi = nullptr;
  HRESULT hr = ConnectSecurityCenterWmi(&wmi);
  if (win::FAILED(hr)) return hr;
  wsc::AntiVirusProduct p;
  // This GUID identifies the record, and DeleteSecurityCenterInstance looks it up by the same one.
  // With different values an old record would not be found.
  p.instanceGuid = kProductGuid;
  p.displayName = CString(displayName);
  p.productUptoDate = upToDate;
  p.onAccessScanningEnabled = onAccess;
  p.companyName = u"Tovin";
  p.versionNumber = u"";
  hr = wmi->PutAntiVirusProduct(p);
  // Reached whether or not the write succeeded, so a connection is given back exactly once; a
  // failed connect has already returned.
  wmi->Release();
  return hr;
}

HRESULT DeleteSecurityCenterInstance() {
  wsc::SecurityCenterWmi* wmi = nullptr;
  HRESULT hr = ConnectSecurityCenterWmi(&wmi);
  if (win::FAILED(hr)) return hr;
  // A WMI object path: the class, its key property and the key's value in quotes.
  hr = wmi->DeleteInstance(CString(u"AntiVirusProduct.instanceGuid=\"") + kProductGuid + u"\"");
  wmi->Release();
  return hr;
}

// The three outputs are written only when both queries succeed; on false they keep what the caller
// put in. True says that the service is installed and readable, and a stopped service gives true
// as well.
bool QueryServiceInfo(CString& binaryPath, DWORD& state, DWORD& startType) {
  SC_HANDLE scm = svc::OpenSCManager(nullptr, nullptr, svc::SC_MANAGER_CONNECT);
  if (!scm) return false;
  SC_HANDLE s = svc::OpenService(scm, u"TovService", svc::SERVICE_QUERY_STATUS | svc::SERVICE_QUERY_CONFIG);
  bool ok = false;
  if (s) {
    svc::SERVICE_STATUS st{};
    svc::QUERY_SERVICE_CONFIG cfg;
    DWORD needed = 0;
    if (svc::QueryServiceStatus(s, &st) && svc::QueryServiceConfig(s, &cfg, 4096, &needed)) {
      state = st.dwCurrentState;
      startType = cfg.dwStartType;
      binaryPath = cfg.lpBinaryPathName.substr(0, 260);
      ok = true;
    }
    svc::CloseServiceHandle(s);
  }
  svc::CloseServiceHandle(scm);
  return ok;
}

// Can be called again later: the global is cleared before anything else, so the next call finds
// null and returns. It is a plain pointer, so calls must come one after the other.
void StopWscMonitor() {
  CWscMonitor* m = g_pWscMonitor;
  if (!m) return;
  g_pWscMonitor = nullptr;
  // Both signals are needed. The flag ends the retry pause and the wait for the Security Center
  // service, the event ends the wait for a registry notice.
  m->m_bRunning = 0;
  if (thr::Event* e = g_stopServiceEvent.load()) e->Set();
  // A thread that never started counts as ended. Otherwise the join gets 10 s, and the object is
  // deleted only after it succeeded, because a thread still at work would go on using it.
  const bool ended = !m->m_hThread.Started() || clkwait::Join(m->m_hThread, 10000);
  CLogFile::Print(u"WSC: Uninitialize() end \n");
  if (ended) {
    delete m;
  } else {
    // A monitor that did not end in time keeps its object; the thread is never killed.
    m->m_hThread.Detach();
  }
}
