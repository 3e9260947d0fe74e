#pragma once
// The update service's values of the settings key, in the row form of
// RegSettingsTable.h: setters for values the foundation only reads, getters for
// values it only writes, and the values of the update service alone. Values the
// services never read are still written for the agent and the other programs.

#define TOV_REG_SETTINGS_UPDATE(X)          \
  /* switches the policy writes */          \
  X(B, ConfigScheduleScanHide, S)           \
  X(B, ConfigHideAutoClean, S)              \
  X(B, ConfigAutoCleanBasic, S)             \
  X(B, ConfigAutoCleanQuick, S)             \
  X(B, ConfigScanRMouse, S)                 \
  X(B, ConfigScanArchive, S)                \
  X(B, ConfigUseIEReset, S)                 \
  X(B, ConfigRunModeType, S)                \
  X(B, ConfigScanMaxSizeChk, S)             \
  X(B, ConfigFwBlock, S)                    \
  X(B, ConfigFwSendMail, S)                 \
  X(B, ConfigScheduleCarryOverQuick, S)     \
  X(B, ConfigScheduleCarryOverDetail, S)    \
  X(B, ConfigTreatLogType, S)               \
  X(B, ConfigTreatQuarantineType, S)        \
  /* numbers the policy writes */           \
  X(I, ConfigAutoCleanCloseBasic, S)        \
  X(I, ConfigAutoCleanCloseQuick, S)        \
  X(I, ConfigAutoCleanTreatMethod, S)       \
  X(I, ClientOperation, S)                  \
  X(I, ConfigUpdateType, S)                 \
  X(I, ConfigRemoveLogCycle, S)             \
  X(I, ConfigRemoveQuarantineCycle, S)      \
  X(I, ConfigDetectCategory, S)             \
  X(I, ConfigScanMaxSize, S)                \
  X(I, ConfigLimitUse, S)                   \
  X(I, ConfigRealTimeType, S)               \
  X(I, ConfigDetectRansomware, S)           \
  X(I, ConfigFwScanLevel, S)                \
  X(I, ConfigFwBlockMethod, S)              \
  X(S, ConfigIEResetURL, S)                 \
  X(S, LastGetPolicy, S)                    \
  X(S, UserKey, S)                          \
  /* scan dates for the system information */ \
  X(S, LastScanDate, G)                     \
  X(S, LastScanDate_Normal, G)              \
  X(S, LastScanDate_Normal_End, G)          \
  X(S, LastScanDate_Detail, G)              \
  X(S, LastScanDate_Detail_End, G)          \
  /* the update service's own values */     \
  X(D, ConfigScheduleUpdateType, GS)        \
  X(B, ConfigScheduleUseUpdateTime, GS)     \
  X(D, ConfigScheduleUpdateDay, GS)         \
  X(D, ConfigScheduleUpdateWeek, S)         \
  X(D, ConfigScheduleUpdateMonthDay, S)     \
  X(D, ConfigScheduleUpdateHour, GS)        \
  X(D, ConfigScheduleUpdateMinute, GS)      \
  X(D, UpdateCycle, GS)                     \
  X(D, StartupUpdateWait, GS)               \
  X(S, LastUpdateDate, GS)                  \
  X(S, ServerFile, GS)                      \
  X(S, OsInfoHash, GS)                      \
  X(S, DBInfoHash, GS)                      \
  X(S, DBUpdateDate, S)                     \
  X(S, Ver, S)                              \
  X(S, VerDate, S)                          \
  X(S, VerE_TOV, S)                         \
  X(S, VerD_TOV, S)                         \
  X(S, VerE_BD, S)                          \
  X(S, VerD_BD, S)                          \
  X(B, WinInetOnly, G)                      \
  X(B, UserKeyFix, G)                       \
  X(S, InstallDate, G)                      \
  X(D, UpdateExcludeFlag, G)                \
  X(D, ReInstall, S)                        \
  X(S, PolicyName, S)                       \
  X(S, PolicyTime, S)                       \
  X(S, PolicyTime_User, S)                  \
  X(D, ConfigScanDisk, GS)                  \
  X(B, ConfigShowBootLogo, S)               \
  X(B, ConfigDefaultExtendedCheck, S)       \
  X(B, ConfigTooltipLog, S)                 \
  X(B, ConfigDBLog, S)                      \
  X(D, ConfigRemoveTemp, S)                 \
  X(D, ConfigRemovableDiskAutoScan, S)      \
  X(S, ConfigLaunchProgram, S)              \
  X(D, ConfigLimitExclude, S)               \
  X(D, ConfigLimitConfig, S)                \
  X(D, ConfigLimitQuarantine, S)            \
  X(D, ConfigLimitUninstall, GS)            \
  X(S, ConfigLimitExcludePwd, S)            \
  X(S, ConfigLimitConfigPwd, S)             \
  X(S, ConfigLimitUninstallPwd, S)          \
  X(S, ConfigLimitQuarantinePwd, S)
