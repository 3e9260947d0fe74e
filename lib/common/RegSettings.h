#pragma once
// CRegSettings: the typed front of the settings key that the policy, the agent and
// both services share. One accessor per value and direction, generated from the
// table in RegSettingsTable.h; no value is cached, so a write by one service is
// seen by the other at its next read. Missing values read as their defaults and a
// failed write returns false.
#include "common/RegSettingsTable.h"
#include "common/RegSettingsUpdateTable.h"
#include "platform/text/Text.h"
#include "platform/win/WinTypes.h"

// Debugging switches from the text value "MyDebugConfig__".
struct DebugConfig {
  bool stopservicemonitor = false;
  bool stoppolicyupdate = false;
  bool stopschedulescan = false;
  bool stopfiledownload = false;
  bool stopdigisignexclude = false;
};

class CRegSettings {
 public:
  // HKEY_LOCAL_MACHINE, in the process's own registry view.
  static constexpr const char16_t* kKeyPath = u"SOFTWARE\\Tovin\\Vantrel\\Palvern";

  // The process-wide instance, made on first call and never freed. The accessors
  // need no instance; callers make sure it exists before their first use.
  static CRegSettings* CreateInstance();

  static DWORD GetDword(WStr valueName, DWORD defaultValue);
  static CString GetString(WStr valueName);
  static bool SetDword(WStr valueName, DWORD value);
  static bool SetString(WStr valueName, WStr value);

  TOV_REG_SETTINGS_FOUNDATION(TOV_REG_ACCESSORS)
  TOV_REG_SETTINGS_UPDATE(TOV_REG_ACCESSORS)

  // ConfigRealTimeType has two defaults for a missing value, each relied on by its
  // readers: read whole it is 0xFFFFFFFF (every bit on: real time on, driver-less
  // watcher), while the bit test reads it as 0 (every bit off).
  static DWORD GetConfigRealTimeType() { return GetDword(u"ConfigRealTimeType", 0xFFFFFFFF); }
  static bool GetConfigRealTimeTypeBit(DWORD mask) { return (GetDword(u"ConfigRealTimeType", 0) & mask) != 0; }

  static bool SetConfigFwBlockOn() { return SetDword(u"ConfigFwBlock", 1); }
  // The engine's scan level and speed know only 0, 1 and 2: anything else is not
  // written, and false.
  static bool SetConfigScanLevel(int value) { return SetLevel(u"ConfigScanLevel", value); }
  static bool SetConfigScanSpeed(int value) { return SetLevel(u"ConfigScanSpeed", value); }
  // Sets or clears bit 0x2 (the driver-less watcher) of ConfigRealTimeType, keeping
  // the other bits; a missing value counts as 0 here.
  static bool SetConfigRealTimeTypeProcessBit(bool on);

  static DebugConfig GetMyDebugConfig();
  // The parsing of that text, for any text.
  static DebugConfig ParseDebugConfig(WStr text);

 private:
  CRegSettings() = default;
  static bool SetLevel(WStr valueName, int value);
};
