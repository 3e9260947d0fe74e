#pragma once
// The settings key's values, one row each, and the macros that turn a row into its
// accessors. A row is X(form, name, access):
//   form   D = REG_DWORD number (getter default 0)
//          B = REG_DWORD switch (getter true only for 1; setter writes 1 or 0)
//          S = REG_SZ text (getter default empty)
//          I = REG_DWORD number whose setter takes an int (getter default 0)
//   access G = getter, S = setter, GS = both.
// Accessors are named Get<name> / Set<name>; the value's name is the row's name.
// A further table over the same key (the update service's own values,
// RegSettingsUpdateTable.h) is expanded into CRegSettings with TOV_REG_ACCESSORS as well.

// Values the foundation library reads or writes.
#define TOV_REG_SETTINGS_FOUNDATION(X)      \
  X(D, ConfigScanLevel, G)                  \
  X(D, ConfigScanSpeed, G)                  \
  X(B, ConfigScanArchive, G)                \
  X(B, ConfigScanMaxSizeChk, G)             \
  X(D, ConfigScanMaxSize, G)                \
  X(D, ConfigDetectCategory, G)             \
  X(B, ConfigAutoRemoveCookie, G)           \
  X(B, ConfigUseIEReset, G)                 \
  X(S, ConfigIEResetURL, G)                 \
  X(B, ConfigScanRMouse, G)                 \
  X(D, ConfigAutoCleanTreatMethod, G)       \
  X(B, ConfigRunModeType, G)                \
  X(D, ClientOperation, G)                  \
  X(D, ConfigLimitUse, G)                   \
  X(D, ConfigDetectRansomware, G)           \
  X(B, ConfigScheduleScanHide, G)           \
  X(B, ConfigHideAutoClean, G)              \
  X(B, ConfigAutoCleanBasic, G)             \
  X(B, ConfigAutoCleanQuick, G)             \
  X(D, ConfigAutoCleanCloseBasic, G)        \
  X(D, ConfigAutoCleanCloseQuick, G)        \
  X(B, ConfigScheduleCarryOverDetail, G)    \
  X(B, ConfigScheduleCarryOverQuick, G)     \
  X(D, ConfigChangScheduleOption, GS)       \
  X(S, LastScheduleDate_Detail, GS)         \
  X(S, LastScheduleDate_Normal, GS)         \
  X(S, LastScanDate, S)                     \
  X(S, LastScanDate_Normal, S)              \
  X(S, LastScanDate_Normal_End, S)          \
  X(S, LastScanDate_Detail, S)              \
  X(S, LastScanDate_Detail_End, S)          \
  X(D, LastScanStatus, GS)                  \
  X(D, ConfigUpdateType, G)                 \
  X(S, LastGetPolicy, G)                    \
  X(B, ConfigTreatLogType, G)               \
  X(D, ConfigRemoveLogCycle, G)             \
  X(B, ConfigTreatQuarantineType, G)        \
  X(D, ConfigRemoveQuarantineCycle, G)      \
  X(D, SigTotalSize, GS)                    \
  X(D, SigRenewSize, S)                     \
  X(D, BdDirNo, GS)                         \
  X(D, DebugMode, G)                        \
  X(S, Server, G)                           \
  X(D, Port, G)                             \
  X(D, ProductType, G)                      \
  X(S, UserKey, G)                          \
  X(S, AccountId, G)                        \
  X(S, ProxyUser, G)                        \
  X(S, ProxyPassword, GS)                   \
  X(D, ProxyKeep, G)                        \
  X(D, ProxyCretification, G)               \
  X(D, ProxyMode, G)                        \
  X(S, ProxyAddress, G)                     \
  X(D, ProxyPort, G)                        \
  X(D, ConfigFwScanLevel, G)                \
  X(B, ConfigFwBlock, G)                    \
  X(D, ConfigFwBlockMethod, G)              \
  X(B, ConfigFwSendMail, G)                 \
  X(S, ConfigFwResult, S)

// One row -> its accessors, as static members of CRegSettings.
#define TOV_REG_ACCESSORS(form, name, access) TOV_REG_##form##_##access(name)

#define TOV_REG_NAME(name) u"" #name

#define TOV_REG_D_G(name) \
  static DWORD Get##name() { return GetDword(TOV_REG_NAME(name), 0); }
#define TOV_REG_D_S(name) \
  static bool Set##name(DWORD value) { return SetDword(TOV_REG_NAME(name), value); }
#define TOV_REG_D_GS(name) TOV_REG_D_G(name) TOV_REG_D_S(name)

#define TOV_REG_I_G(name) TOV_REG_D_G(name)
#define TOV_REG_I_S(name) \
  static bool Set##name(int value) { return SetDword(TOV_REG_NAME(name), static_cast<DWORD>(value)); }
#define TOV_REG_I_GS(name) TOV_REG_I_G(name) TOV_REG_I_S(name)

#define TOV_REG_B_G(name) \
  static bool Get##name() { return GetDword(TOV_REG_NAME(name), 0) == 1; }
#define TOV_REG_B_S(name) \
  static bool Set##name(bool on) { return SetDword(TOV_REG_NAME(name), on ? 1 : 0); }
#define TOV_REG_B_GS(name) TOV_REG_B_G(name) TOV_REG_B_S(name)

#define TOV_REG_S_G(name) \
  static CString Get##name() { return GetString(TOV_REG_NAME(name)); }
#define TOV_REG_S_S(name) \
  static bool Set##name(WStr value) { return SetString(TOV_REG_NAME(name), value); }
#define TOV_REG_S_GS(name) TOV_REG_S_G(name) TOV_REG_S_S(name)
