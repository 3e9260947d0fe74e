#pragma once
// The Windows Security Center, emulated: its provider object (CLSID_WscIsv with
// the IWscAVStatus and IWscASStatus interfaces) and the AntiVirusProduct class of
// its WMI namespace "\\.\root\SecurityCenter". Its state lives in the registry
// store under HKLM\SOFTWARE\Microsoft\Security Center, so every process of the
// machine root sees the same registrations.
//
// Platform settings: "wsc.present=0" makes the provider class unregistered (as on
// systems before Vista SP1); "wsc.wmi=0" removes the WMI namespace.
#include <string>

#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

namespace wsc {

// WSC_SECURITY_PRODUCT_STATE
constexpr int WSC_SECURITY_PRODUCT_STATE_ON = 0;
constexpr int WSC_SECURITY_PRODUCT_STATE_OFF = 1;
constexpr int WSC_SECURITY_PRODUCT_STATE_SNOOZED = 2;
constexpr int WSC_SECURITY_PRODUCT_STATE_EXPIRED = 3;

enum class ProviderKind { AntiVirus, AntiSpyware };

// IWscAVStatus / IWscASStatus. A registration belongs to the program folder of
// the process that made it: Unregister removes what the calling program's folder
// registered, so the product's other programs can remove it too.
class IWscStatus {
 public:
  virtual HRESULT Register(WStr path, WStr displayName, BOOL reserved1, BOOL reserved2) = 0;
  virtual HRESULT Unregister() = 0;
  virtual HRESULT UpdateStatus(int state, BOOL upToDate) = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IWscStatus() = default;
};

// CoCreateInstance(CLSID_WscIsv) and QueryInterface for one of the two interfaces:
// REGDB_E_CLASSNOTREG when the Security Center has no provider interfaces.
HRESULT CreateStatusProvider(ProviderKind kind, IWscStatus** out);

// An AntiVirusProduct instance of root\SecurityCenter.
struct AntiVirusProduct {
  std::u16string instanceGuid;  // "{...}"
  std::u16string displayName;
  std::u16string companyName;
  std::u16string versionNumber;
  bool productUptoDate = false;
  bool onAccessScanningEnabled = false;
};

// IWbemServices of root\SecurityCenter, as far as the product uses it.
class SecurityCenterWmi {
 public:
  // PutInstance, create or update.
  HRESULT PutAntiVirusProduct(const AntiVirusProduct& product);
  // DeleteInstance by object path: AntiVirusProduct.instanceGuid="{...}".
  HRESULT DeleteInstance(WStr objectPath);
  ULONG Release();
};
// IWbemLocator::ConnectServer: WBEM_E_INVALID_NAMESPACE for any other namespace or
// when the namespace is missing.
HRESULT ConnectNamespace(WStr ns, SecurityCenterWmi** out);

// What the Security Center knows, for tests and diagnostics.
struct ProviderState {
  bool registered = false;
  std::u16string path;
  int state = WSC_SECURITY_PRODUCT_STATE_OFF;
  bool upToDate = false;
};
ProviderState QueryProvider(ProviderKind kind, WStr displayName);
bool QueryAntiVirusProduct(WStr instanceGuid, AntiVirusProduct& out);

}  // namespace wsc
