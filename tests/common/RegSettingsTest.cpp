#include "common/RegSettings.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "common/Registry.h"
#include "support/MachineRoot.h"

namespace {

using namespace win;

// One row per accessor pair, built from the same table as the accessors.
struct Row {
  const char16_t* name;
  char form;  // 'D', 'B', 'S'
  std::function<uint64_t()> getNumber;
  std::function<CString()> getText;
  std::function<bool(DWORD)> setNumber;
  std::function<bool(WStr)> setText;
};

#define GET_D(n) [] { return uint64_t{CRegSettings::Get##n()}; }
#define GET_B(n) [] { return uint64_t{CRegSettings::Get##n() ? 1u : 0u}; }
#define GET_S(n) [] { return CRegSettings::Get##n(); }
#define SET_D(n) [](DWORD v) { return CRegSettings::Set##n(v); }
#define SET_B(n) [](DWORD v) { return CRegSettings::Set##n(v != 0); }
#define SET_S(n) [](WStr v) { return CRegSettings::Set##n(v); }
#define ROW_D_G(n) Row{u"" #n, 'D', GET_D(n), nullptr, nullptr, nullptr},
#define ROW_D_S(n) Row{u"" #n, 'D', nullptr, nullptr, SET_D(n), nullptr},
#define ROW_D_GS(n) Row{u"" #n, 'D', GET_D(n), nullptr, SET_D(n), nullptr},
#define ROW_B_G(n) Row{u"" #n, 'B', GET_B(n), nullptr, nullptr, nullptr},
#define ROW_B_S(n) Row{u"" #n, 'B', nullptr, nullptr, SET_B(n), nullptr},
#define ROW_B_GS(n) Row{u"" #n, 'B', GET_B(n), nullptr, SET_B(n), nullptr},
#define ROW_S_G(n) Row{u"" #n, 'S', nullptr, GET_S(n), nullptr, nullptr},
#define ROW_S_S(n) Row{u"" #n, 'S', nullptr, nullptr, nullptr, SET_S(n)},
#define ROW_S_GS(n) Row{u"" #n, 'S', nullptr, GET_S(n), nullptr, SET_S(n)},
#define ROW(form, name, access) ROW_##form##_##access(name)

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {TOV_REG_SETTINGS_FOUNDATION(ROW)};
  return rows;
}

class CRegSettingsTest : public testsupport::MachineRootTest {
 protected:
  void SetUp() override {
    testsupport::MachineRootTest::SetUp();
    CRegSettings::CreateInstance();
  }
  static const std::u16string Key() { return CRegSettings::kKeyPath; }
  static DWORD StoredType(WStr name) {
    HKEY h;
    DWORD type = 0;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, CRegSettings::kKeyPath, 0, KEY_READ, &h) != ERROR_SUCCESS) return 0;
    std::vector<uint8_t> d;
    reg::QueryValue(h, name, type, d);
    RegCloseKey(h);
    return type;
  }
};

TEST_F(CRegSettingsTest, EveryGetterReadsItsDefaultWhenTheValueIsMissing) {
  for (const Row& r : Rows()) {
    SCOPED_TRACE(text::ToUtf8(r.name));
    if (r.getNumber) {
      EXPECT_EQ(r.getNumber(), 0u);
    }
    if (r.getText) {
      EXPECT_EQ(r.getText(), u"");
    }
  }
}

TEST_F(CRegSettingsTest, EveryAccessorRoundTripsThroughItsValue) {
  for (const Row& r : Rows()) {
    SCOPED_TRACE(text::ToUtf8(r.name));
    if (r.form == 'S') {
      const CString v = CString(u"text of ") + r.name;
      if (r.setText) {
        ASSERT_TRUE(r.setText(v));
        EXPECT_EQ(StoredType(r.name), REG_SZ);
        EXPECT_EQ(CRegistry::GetStringValue(HKEY_LOCAL_MACHINE, Key(), r.name, u"-"), v);
      } else {
        ASSERT_TRUE(CRegistry::SetStringValue(HKEY_LOCAL_MACHINE, Key(), r.name, v));
      }
      if (r.getText) {
        EXPECT_EQ(r.getText(), v);
      }
      continue;
    }
    const DWORD v = r.form == 'B' ? 1 : 0xC0DE0000u + static_cast<DWORD>(std::u16string(r.name).size());
    if (r.setNumber) {
      ASSERT_TRUE(r.setNumber(v));
      EXPECT_EQ(StoredType(r.name), REG_DWORD);
      EXPECT_EQ(CRegistry::GetDwordValue(HKEY_LOCAL_MACHINE, Key(), r.name, 0), v);
    } else {
      ASSERT_TRUE(CRegistry::SetDwordValue(Key(), r.name, v));
    }
    if (r.getNumber) {
      EXPECT_EQ(r.getNumber(), v);
    }
  }
}

TEST_F(CRegSettingsTest, SwitchIsOnOnlyForOne) {
  for (const Row& r : Rows()) {
    if (r.form != 'B' || !r.getNumber) continue;
    SCOPED_TRACE(text::ToUtf8(r.name));
    for (const auto& [stored, on] : {std::pair<DWORD, bool>{1, true}, {2, false}, {0, false}, {0xFFFFFFFF, false}}) {
      ASSERT_TRUE(CRegistry::SetDwordValue(Key(), r.name, stored));
      EXPECT_EQ(r.getNumber() == 1, on) << stored;
    }
  }
}

TEST_F(CRegSettingsTest, RealTimeTypeHasTwoDefaultsWhenMissing) {
  EXPECT_EQ(CRegSettings::GetConfigRealTimeType(), 0xFFFFFFFFu);
  EXPECT_FALSE(CRegSettings::GetConfigRealTimeTypeBit(0x2));
  EXPECT_FALSE(CRegSettings::GetConfigRealTimeTypeBit(0x1));
  ASSERT_TRUE(CRegistry::SetDwordValue(Key(), u"ConfigRealTimeType", 0x9));
  EXPECT_EQ(CRegSettings::GetConfigRealTimeType(), 0x9u);
  EXPECT_TRUE(CRegSettings::GetConfigRealTimeTypeBit(0x8));
  EXPECT_FALSE(CRegSettings::GetConfigRealTimeTypeBit(0x2));
}

TEST_F(CRegSettingsTest, FirewallBlockSetterWritesOne) {
  EXPECT_FALSE(CRegSettings::GetConfigFwBlock());
  ASSERT_TRUE(CRegSettings::SetConfigFwBlockOn());
  EXPECT_EQ(CRegSettings::GetDword(u"ConfigFwBlock", 0), 1u);
  EXPECT_TRUE(CRegSettings::GetConfigFwBlock());
}

TEST_F(CRegSettingsTest, DebugConfigText) {
  const struct {
    const char16_t* text;
    bool on[5];  // monitor, policy, schedule, download, digisign
  } cases[] = {
      {u"", {false, false, false, false, false}},
      {u" StopPolicyUpdate = 1 ; stopfiledownload=0;x=1", {false, true, false, false, false}},
      {u"stopschedulescan", {false, false, false, false, false}},
      {u"STOPSCHEDULESCAN=1", {false, false, true, false, false}},
      {u"stopservicemonitor=1;stopdigisignexclude=1;stopservicemonitor=0", {false, false, false, false, true}},
      {u"stopfiledownload=1=0;stopservicemonitor= 1 ", {true, false, false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::ToUtf8(c.text));
    ASSERT_TRUE(CRegistry::SetStringValue(HKEY_LOCAL_MACHINE, Key(), u"MyDebugConfig__", c.text));
    const DebugConfig d = CRegSettings::GetMyDebugConfig();
    EXPECT_EQ(d.stopservicemonitor, c.on[0]);
    EXPECT_EQ(d.stoppolicyupdate, c.on[1]);
    EXPECT_EQ(d.stopschedulescan, c.on[2]);
    EXPECT_EQ(d.stopfiledownload, c.on[3]);
    EXPECT_EQ(d.stopdigisignexclude, c.on[4]);
  }
}

TEST_F(CRegSettingsTest, SetterCreatesTheKeyInTheProcessOwnView) {
  ASSERT_TRUE(machine::SetSetting("os.wow64", "1"));
  EXPECT_FALSE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, CRegSettings::kKeyPath));
  ASSERT_TRUE(CRegSettings::SetLastScanDate(u"20240131235959"));
  EXPECT_EQ(CRegistry::GetStringValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\Tovin\\Vantrel\\Palvern",
                                      u"LastScanDate", u""),
            u"20240131235959");
}

}  // namespace
