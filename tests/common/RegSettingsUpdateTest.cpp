// The update service's accessors, checked against this literal list of names, forms
// and directions (not the production table), so a renamed, retyped or missing
// accessor fails here.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "RegSettingsTestSupport.h"
#include "common/RegSettings.h"
#include "common/Registry.h"

namespace {

using namespace win;

using regsettingstest::Row;

// The G_ and S_ macros paste the row's name onto Get or Set, and the row macros turn the same
// token into the stored name, so the two cannot drift apart. D_GS(UpdateCycle), for instance,
// gives the name u"UpdateCycle" with GetUpdateCycle and SetUpdateCycle. An accessor that does not
// exist stops the build.
#define G_D(n) [] { return DWORD{CRegSettings::Get##n()}; }
#define G_B(n) [] { return CRegSettings::Get##n() ? DWORD{1} : DWORD{0}; }
#define S_D(n) [](DWORD v) { return CRegSettings::Set##n(v); }
// The round-trip numbers start at 0xC0DE0000, beyond a positive int, so an int setter gets them as
// negatives and the registry must still show the same 32 bits. ClientOperation has 15 letters, so
// its number is 0xC0DE000F.
#define S_I(n) [](DWORD v) { return CRegSettings::Set##n(static_cast<int>(v)); }
#define S_B(n) [](DWORD v) { return CRegSettings::Set##n(v != 0); }
#define S_S(n) [](WStr v) { return CRegSettings::Set##n(v); }
// A direction given as nullptr makes an empty std::function, which the fixture's checks test for
// and skip.
#define D_G(n) Row{u"" #n, 'D', G_D(n), nullptr, nullptr, nullptr}
#define D_S(n) Row{u"" #n, 'D', nullptr, nullptr, S_D(n), nullptr}
#define D_GS(n) Row{u"" #n, 'D', G_D(n), nullptr, S_D(n), nullptr}
#define I_S(n) Row{u"" #n, 'D', nullptr, nullptr, S_I(n), nullptr}
#define B_G(n) Row{u"" #n, 'B', G_B(n), nullptr, nullptr, nullptr}
#define B_S(n) Row{u"" #n, 'B', nullptr, nullptr, S_B(n), nullptr}
#define B_GS(n) Row{u"" #n, 'B', G_B(n), nullptr, S_B(n), nullptr}
#define T_G(n) Row{u"" #n, 'S', nullptr, [] { return CRegSettings::Get##n(); }, nullptr, nullptr}
#define T_S(n) Row{u"" #n, 'S', nullptr, nullptr, nullptr, S_S(n)}
#define T_GS(n) Row{u"" #n, 'S', nullptr, [] { return CRegSettings::Get##n(); }, nullptr, S_S(n)}

// ConfigScanLevel and ConfigScanSpeed have no row here, because their setters refuse the large
// number the round trip writes; they get their own test below.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      B_S(ConfigScheduleScanHide), B_S(ConfigHideAutoClean), B_S(ConfigAutoCleanBasic),
      B_S(ConfigAutoCleanQuick), B_S(ConfigScanRMouse), B_S(ConfigScanArchive), B_S(ConfigUseIEReset),
      B_S(ConfigRunModeType), B_S(ConfigScanMaxSizeChk), B_S(ConfigFwBlock), B_S(ConfigFwSendMail),
      B_S(ConfigScheduleCarryOverQuick), B_S(ConfigScheduleCarryOverDetail), B_S(ConfigTreatLogType),
      B_S(ConfigTreatQuarantineType),
      I_S(ConfigAutoCleanCloseBasic), I_S(ConfigAutoCleanCloseQuick), I_S(ConfigAutoCleanTreatMethod),
      I_S(ClientOperation), I_S(ConfigUpdateType), I_S(ConfigRemoveLogCycle), I_S(ConfigRemoveQuarantineCycle),
      I_S(ConfigDetectCategory), I_S(ConfigScanMaxSize), I_S(ConfigLimitUse), I_S(ConfigRealTimeType),
      I_S(ConfigDetectRansomware), I_S(ConfigFwScanLevel), I_S(ConfigFwBlockMethod),
      T_GS(ConfigIEResetURL), T_GS(LastGetPolicy), T_GS(UserKey),
      T_GS(LastScanDate), T_GS(LastScanDate_Normal), T_GS(LastScanDate_Normal_End), T_GS(LastScanDate_Detail),
      T_GS(LastScanDate_Detail_End),
      D_GS(ConfigScheduleUpdateType), B_GS(ConfigScheduleUseUpdateTime), D_GS(ConfigScheduleUpdateDay),
      D_S(ConfigScheduleUpdateWeek), D_S(ConfigScheduleUpdateMonthDay), D_GS(ConfigScheduleUpdateHour),
      D_GS(ConfigScheduleUpdateMinute), D_GS(UpdateCycle), D_GS(StartupUpdateWait),
      T_GS(LastUpdateDate), T_GS(ServerFile), T_GS(OsInfoHash), T_GS(DBInfoHash), T_S(DBUpdateDate),
      T_S(Ver), T_S(VerDate), T_S(VerE_TOV), T_S(VerD_TOV), T_S(VerE_BD), T_S(VerD_BD),
      B_G(WinInetOnly), B_G(UserKeyFix), T_G(InstallDate), D_G(UpdateExcludeFlag), D_S(ReInstall),
      T_S(PolicyName), T_S(PolicyTime), T_S(PolicyTime_User), D_GS(ConfigScanDisk),
      B_S(ConfigShowBootLogo), B_S(ConfigDefaultExtendedCheck), B_S(ConfigTooltipLog), B_S(ConfigDBLog),
      D_S(ConfigRemoveTemp), D_S(ConfigRemovableDiskAutoScan), T_S(ConfigLaunchProgram),
      D_S(ConfigLimitExclude), D_S(ConfigLimitConfig), D_S(ConfigLimitQuarantine), D_GS(ConfigLimitUninstall),
      T_S(ConfigLimitExcludePwd), T_S(ConfigLimitConfigPwd), T_S(ConfigLimitUninstallPwd),
      T_S(ConfigLimitQuarantinePwd),
  };
  return rows;
}

class RegSettingsUpdateTest : public regsettingstest::Fixture {};

TEST_F(RegSettingsUpdateTest, EachValueHasItsNameFormAndDefault) {
  // The rows share one key within this test, so the default is read before the row's own write. A
  // getter that reads a value an earlier row wrote fails there.
  for (const Row& r : Rows()) {
    SCOPED_TRACE(text::ToUtf8(r.name));
    ExpectDefault(r);
    // An ASSERT inside the helper only leaves the helper; this wrapper ends the test as well.
    ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(r));
    if (r.form != 'B') continue;
    // A switch is written as 0 or 1, and reads as on only for 1.
    if (r.setNumber) {
      // The round trip left 1 behind, so reading 0 proves this write. The fallback 7 would show if
      // the value were gone.
      ASSERT_TRUE(r.setNumber(0));
      EXPECT_EQ(CRegistry::GetDwordValue(HKEY_LOCAL_MACHINE, Key(), r.name, 7), 0u);
    }
    if (r.getNumber) {
      ASSERT_TRUE(CRegistry::SetDwordValue(Key(), r.name, 2));
      EXPECT_EQ(r.getNumber(), 0u) << "a switch stored as 2 is off";
    }
  }
}

TEST_F(RegSettingsUpdateTest, ScanLevelAndSpeedWriteOnlyZeroToTwo) {
  using Setter = bool (*)(int);
  for (const auto& [name, set] : {std::pair<const char16_t*, Setter>{u"ConfigScanLevel", &CRegSettings::SetConfigScanLevel},
                                  {u"ConfigScanSpeed", &CRegSettings::SetConfigScanSpeed}}) {
    SCOPED_TRACE(text::ToUtf8(name));
    // The loop ends with 2 stored, which is the value the refused writes below must leave in
    // place. The fallback 9 is outside the range, so a missing value cannot pass.
    for (int v : {0, 1, 2}) {
      ASSERT_TRUE(set(v));
      EXPECT_EQ(CRegSettings::GetDword(name, 9), static_cast<DWORD>(v));
    }
    for (int v : {3, -1, 1000}) {
      EXPECT_FALSE(set(v));
      EXPECT_EQ(CRegSettings::GetDword(name, 9), 2u) << "the stored value stays";
    }
  }
}

// The switch lives in bit 0x2 of the number: turning it on makes 0x9 into 0xB, turning it off
// makes 0x3 into 0x1. A value not stored counts as 0, so turning it on gives 0x2.
TEST_F(RegSettingsUpdateTest, ProcessBitKeepsTheOtherBits) {
  const struct {
    bool missing;
    DWORD stored;
    bool on;
    DWORD want;
  } cases[] = {
      {false, 0x3, false, 0x1}, {true, 0, true, 0x2}, {true, 0, false, 0x0},
      {false, 0x9, true, 0xB},  {false, 0xFFFFFFFF, false, 0xFFFFFFFD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Removes the previous case's number; the result is ignored because the first case has nothing
    // to remove.
    CRegistry::DeleteValue(Key(), u"ConfigRealTimeType");
    if (!c.missing) {
      ASSERT_TRUE(CRegistry::SetDwordValue(Key(), u"ConfigRealTimeType", c.stored));
    }
    ASSERT_TRUE(CRegSettings::SetConfigRealTimeTypeProcessBit(c.on));
    EXPECT_EQ(CRegSettings::GetConfigRealTimeType(), c.want);
  }
}

}  // namespace
