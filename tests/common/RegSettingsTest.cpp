/*
 * Checks the typed accessors of CRegSettings against a list kept by hand. Each entry of Rows()
 * joins a value's name and form to its getter and setter, which small templates wrap into the few
 * signatures that a Row can hold. One test compares this list with the accessor table expanded
 * from TOV_REG_SETTINGS_FOUNDATION; the next ones walk the list and check defaults, round trips
 * and switches through the shared fixture. Values with behaviour of their own, such as the
 * real-time type and the debug text, have separate tests, and the last test checks in which
 * registry view a setter creates the key.
 */
#include "common/RegSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <vector>

#include "RegSettingsTestSupport.h"
#include "common/Registry.h"

namespace {

using namespace win;

using regsettingstest::Row;

// One row per value of the settings key with its accessors, written out from the
// settings list by hand rather than generated from the accessor table, so that a
// misspelt value name or a wrong type on either side shows.
template <auto Get>
std::function<uint64_t()> NumGet() {
  // The accessor is a template argument, so the lambda captures nothing. The cast brings getters
  // of different return types to one signature; a bool that is true becomes 1, which the switch
  // test relies on.
  return [] { return static_cast<uint64_t>(Get()); };
}
// The parameter type is spelled out, so a setter with another signature does not compile here
// instead of being converted silently.
template <bool (*Set)(DWORD)>
std::function<bool(DWORD)> NumSet() {
  return [](DWORD v) { return Set(v); };
}
// With auto, the getter may return anything that converts to CString.
template <auto Get>
std::function<CString()> TextGet() {
  return [] { return Get(); };
}
// The counterpart of NumSet for text values; again a setter of another signature is refused by the
// compiler.
template <bool (*Set)(WStr)>
std::function<bool(WStr)> TextSet() {
  return [](WStr v) { return Set(v); };
}

// The columns are name, form, number getter, text getter, number setter and text setter. The form
// is D for a number, B for a switch and S for text. A nullptr becomes an empty function and means
// that there is no such accessor: LastScanDate, for one, can be set but not read. Names are
// compared letter by letter with the table, so odd spellings must stay as they are. A value added
// to the table needs a row here, or the comparison test fails.
const std::vector<Row>& Rows() {
  // Built on first use and shared by the tests after that; callers get a constant reference, so no
  // test can change the list for another.
  static const std::vector<Row> rows = {
      {u"ConfigScanLevel", 'D', NumGet<&CRegSettings::GetConfigScanLevel>(), nullptr, nullptr, nullptr},
      {u"ConfigScanSpeed", 'D', NumGet<&CRegSettings::GetConfigScanSpeed>(), nullptr, nullptr, nullptr},
      {u"ConfigScanArchive", 'B', NumGet<&CRegSettings::GetConfigScanArchive>(), nullptr, nullptr, nullptr},
      {u"ConfigScanMaxSizeChk", 'B', NumGet<&CRegSettings::GetConfigScanMaxSizeChk>(), nullptr, nullptr, nullptr},
      {u"ConfigScanMaxSize", 'D', NumGet<&CRegSettings::GetConfigScanMaxSize>(), nullptr, nullptr, nullptr},
      {u"ConfigDetectCategory", 'D', NumGet<&CRegSettings::GetConfigDetectCategory>(), nullptr, nullptr, nullptr},
      {u"ConfigAutoRemoveCookie", 'B', NumGet<&CRegSettings::GetConfigAutoRemoveCookie>(), nullptr, nullptr, nullptr},
      {u"ConfigUseIEReset", 'B', NumGet<&CRegSettings::GetConfigUseIEReset>(), nullptr, nullptr, nullptr},
      {u"ConfigIEResetURL", 'S', nullptr, TextGet<&CRegSettings::GetConfigIEResetURL>(), nullptr, nullptr},
      {u"ConfigScanRMouse", 'B', NumGet<&CRegSettings::GetConfigScanRMouse>(), nullptr, nullptr, nullptr},
      {u"ConfigAutoCleanTreatMethod", 'D', NumGet<&CRegSettings::GetConfigAutoCleanTreatMethod>(), nullptr, nullptr, nullptr},
      {u"ConfigRunModeType", 'B', NumGet<&CRegSettings::GetConfigRunModeType>(), nullptr, nullptr, nullptr},
      {u"ClientOperation", 'D', NumGet<&CRegSettings::GetClientOperation>(), nullptr, nullptr, nullptr},
      {u"ConfigLimitUse", 'D', NumGet<&CRegSettings::GetConfigLimitUse>(), nullptr, nullptr, nullptr},
      {u"ConfigDetectRansomware", 'D', NumGet<&CRegSettings::GetConfigDetectRansomware>(), nullptr, nullptr, nullptr},
      {u"ConfigScheduleScanHide", 'B', NumGet<&CRegSettings::GetConfigScheduleScanHide>(), nullptr, nullptr, nullptr},
      {u"ConfigHideAutoClean", 'B', NumGet<&CRegSettings::GetConfigHideAutoClean>(), nullptr, nullptr, nullptr},
      {u"ConfigAutoCleanBasic", 'B', NumGet<&CRegSettings::GetConfigAutoCleanBasic>(), nullptr, nullptr, nullptr},
      {u"ConfigAutoCleanQuick", 'B', NumGet<&CRegSettings::GetConfigAutoCleanQuick>(), nullptr, nullptr, nullptr},
      {u"ConfigAutoCleanCloseBasic", 'D', NumGet<&CRegSettings::GetConfigAutoCleanCloseBasic>(), nullptr, nullptr, nullptr},
      {u"ConfigAutoCleanCloseQuick", 'D', NumGet<&CRegSettings::GetConfigAutoCleanCloseQuick>(), nullptr, nullptr, nullptr},
      {u"ConfigScheduleCarryOverDetail", 'B', NumGet<&CRegSettings::GetConfigScheduleCarryOverDetail>(), nullptr, nullptr, nullptr},
      {u"ConfigScheduleCarryOverQuick", 'B', NumGet<&CRegSettings::GetConfigScheduleCarryOverQuick>(), nullptr, nullptr, nullptr},
      {u"ConfigChangScheduleOption", 'D', NumGet<&CRegSettings::GetConfigChangScheduleOption>(), nullptr, NumSet<static_cast<bool (*)(DWORD)>(&CRegSettings::SetConfigChangScheduleOption)>(), nullptr},
      {u"LastScheduleDate_Detail", 'S', nullptr, TextGet<&CRegSettings::GetLastScheduleDate_Detail>(), nullptr, TextSet<&CRegSettings::SetLastScheduleDate_Detail>()},
      {u"LastScheduleDate_Normal", 'S', nullptr, TextGet<&CRegSettings::GetLastScheduleDate_Normal>(), nullptr, TextSet<&CRegSettings::SetLastScheduleDate_Normal>()},
      {u"LastScanDate", 'S', nullptr, nullptr, nullptr, TextSet<&CRegSettings::SetLastScanDate>()},
      {u"LastScanDate_Normal", 'S', nullptr, nullptr, nullptr, TextSet<&CRegSettings::SetLastScanDate_Normal>()},
      {u"LastScanDate_Normal_End", 'S', nullptr, nullptr, nullptr, TextSet<&CRegSettings::SetLastScanDate_Normal_End>()},
      {u"LastScanDate_Detail", 'S', nullptr, nullptr, nullptr, TextSet<&CRegSettings::SetLastScanDate_Detail>()},
      {u"LastScanDate_Detail_End", 'S', nullptr, nullptr, nullptr, TextSet<&CRegSettings::SetLastScanDate_Detail_End>()},
      {u"LastScanStatus", 'D', NumGet<&CRegSettings::GetLastScanStatus>(), nullptr, NumSet<&CRegSettings::SetLastScanStatus>(), nullptr},
      {u"ConfigUpdateType", 'D', NumGet<&CRegSettings::GetConfigUpdateType>(), nullptr, nullptr, nullptr},
      {u"LastGetPolicy", 'S', nullptr, TextGet<&CRegSettings::GetLastGetPolicy>(), nullptr, nullptr},
      {u"ConfigTreatLogType", 'B', NumGet<&CRegSettings::GetConfigTreatLogType>(), nullptr, nullptr, nullptr},
      {u"ConfigRemoveLogCycle", 'D', NumGet<&CRegSettings::GetConfigRemoveLogCycle>(), nullptr, nullptr, nullptr},
      {u"ConfigTreatQuarantineType", 'B', NumGet<&CRegSettings::GetConfigTreatQuarantineType>(), nullptr, nullptr, nullptr},
      {u"ConfigRemoveQuarantineCycle", 'D', NumGet<&CRegSettings::GetConfigRemoveQuarantineCycle>(), nullptr, nullptr, nullptr},
      {u"SigTotalSize", 'D', NumGet<&CRegSettings::GetSigTotalSize>(), nullptr, NumSet<&CRegSettings::SetSigTotalSize>(), nullptr},
      {u"SigRenewSize", 'D', nullptr, nullptr, NumSet<&CRegSettings::SetSigRenewSize>(), nullptr},
      {u"BdDirNo", 'D', NumGet<&CRegSettings::GetBdDirNo>(), nullptr, NumSet<&CRegSettings::SetBdDirNo>(), nullptr},
      {u"DebugMode", 'D', NumGet<&CRegSettings::GetDebugMode>(), nullptr, nullptr, nullptr},
      {u"Server", 'S', nullptr, TextGet<&CRegSettings::GetServer>(), nullptr, nullptr},
      {u"Port", 'D', NumGet<&CRegSettings::GetPort>(), nullptr, nullptr, nullptr},
      {u"ProductType", 'D', NumGet<&CRegSettings::GetProductType>(), nullptr, nullptr, nullptr},
      {u"UserKey", 'S', nullptr, TextGet<&CRegSettings::GetUserKey>(), nullptr, nullptr},
      {u"AccountId", 'S', nullptr, TextGet<&CRegSettings::GetAccountId>(), nullptr, nullptr},
      {u"ProxyUser", 'S', nullptr, TextGet<&CRegSettings::GetProxyUser>(), nullptr, nullptr},
      {u"ProxyPassword", 'S', nullptr, TextGet<&CRegSettings::GetProxyPassword>(), nullptr, TextSet<&CRegSettings::SetProxyPassword>()},
      {u"ProxyKeep", 'D', NumGet<&CRegSettings::GetProxyKeep>(), nullptr, nullptr, nullptr},
      {u"ProxyCretification", 'D', NumGet<&CRegSettings::GetProxyCretification>(), nullptr, nullptr, nullptr},
      {u"ProxyMode", 'D', NumGet<&CRegSettings::GetProxyMode>(), nullptr, nullptr, nullptr},
      {u"ProxyAddress", 'S', nullptr, TextGet<&CRegSettings::GetProxyAddress>(), nullptr, nullptr},
      {u"ProxyPort", 'D', NumGet<&CRegSettings::GetProxyPort>(), nullptr, nullptr, nullptr},
      {u"ConfigFwScanLevel", 'D', NumGet<&CRegSettings::GetConfigFwScanLevel>(), nullptr, nullptr, nullptr},
      {u"ConfigFwBlock", 'B', NumGet<&CRegSettings::GetConfigFwBlock>(), nullptr, nullptr, nullptr},
      {u"ConfigFwBlockMethod", 'D', NumGet<&CRegSettings::GetConfigFwBlockMethod>(), nullptr, nullptr, nullptr},
      {u"ConfigFwSendMail", 'B', NumGet<&CRegSettings::GetConfigFwSendMail>(), nullptr, nullptr, nullptr},
      {u"ConfigFwResult", 'S', nullptr, nullptr, nullptr, TextSet<&CRegSettings::SetConfigFwResult>()},
  };
  return rows;
}

// The accessor table's rows as (name, form, getter, setter).
struct TableRow {
  std::u16string name;
  char form;
  bool get, set;
  // Orders by name alone, while the equality below compares every member. Two rows can thus be
  // neither less nor equal, so this order must not be used to decide whether rows match.
  bool operator<(const TableRow& o) const { return name < o.name; }
  bool operator==(const TableRow&) const = default;
};
// Turns one table entry into a TableRow by looking at the spelling of its arguments. The access
// text gives a getter if it starts with G and a setter if it ends with S. The size of a literal
// counts the closing null, so size less 2 is the last letter: for GS the size is 3 and index 1
// holds S, so both flags are set. The comma at the end lets the entries follow one another in a
// braced list.
#define TABLE_ROW(form, name, access) \
  TableRow{u"" #name, #form[0] == 'I' ? 'D' : #form[0], #access[0] == 'G', #access[std::size(#access) - 2] == 'S'},

class CRegSettingsTest : public regsettingstest::Fixture {};

TEST_F(CRegSettingsTest, AccessorTableHoldsExactlyTheListedValues) {
  // The table macro applies TABLE_ROW to each of its entries, so this vector follows the real
  // table without being kept up by hand.
  std::vector<TableRow> table = {TOV_REG_SETTINGS_FOUNDATION(TABLE_ROW)};
  std::vector<TableRow> listed;
  for (const Row& r : Rows())
    listed.push_back({r.name, r.form, r.getNumber || r.getText, r.setNumber || r.setText});
  // The look-ups below are linear and do not need sorted input; sorting puts the reported failures
  // in order of name.
  std::sort(table.begin(), table.end());
  std::sort(listed.begin(), listed.end());
  for (const TableRow& t : table) {
    const auto it = std::find_if(listed.begin(), listed.end(), [&](const TableRow& l) { return l.name == t.name; });
    // The test against end() must come first, as it keeps the iterator from being dereferenced
    // when the name is not listed. A row with the right name but another form, getter or setter
    // fails as well.
    EXPECT_TRUE(it != listed.end() && *it == t) << "not as listed: " << text::ToUtf8(t.name);
  }
  // The other direction looks for the name alone, since the loop above has already compared the
  // remaining members of rows found on both sides.
  for (const TableRow& l : listed) {
    const auto it = std::find_if(table.begin(), table.end(), [&](const TableRow& t) { return t.name == l.name; });
    EXPECT_TRUE(it != table.end()) << "missing from the table: " << text::ToUtf8(l.name);
  }
}

TEST_F(CRegSettingsTest, EveryGetterReadsItsDefaultWhenTheValueIsMissing) {
  // Nothing is written beforehand, so each getter has to supply its own default.
  for (const Row& r : Rows()) {
    SCOPED_TRACE(text::ToUtf8(r.name));
    ExpectDefault(r);
  }
}

TEST_F(CRegSettingsTest, EveryAccessorRoundTripsThroughItsValue) {
  for (const Row& r : Rows()) {
    SCOPED_TRACE(text::ToUtf8(r.name));
    // An ASSERT inside the helper leaves only the helper. This wrapper passes a fatal failure on
    // and ends the test at the first row that breaks, with the row's name in the trace.
    ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(r));
  }
}

TEST_F(CRegSettingsTest, SwitchIsOnOnlyForOne) {
  for (const Row& r : Rows()) {
    // Leaves out numbers and texts, and also a switch without a getter, whose empty function would
    // throw when called.
    if (r.form != 'B' || !r.getNumber) continue;
    SCOPED_TRACE(text::ToUtf8(r.name));
    // The first pair names its type and the others take it over. The values 2 and 0xFFFFFFFF are
    // the telling ones: a getter that merely tested for non-zero would report them as on.
    for (const auto& [stored, on] : {std::pair<DWORD, bool>{1, true}, {2, false}, {0, false}, {0xFFFFFFFF, false}}) {
      // Written straight to the registry, past the setters, so that numbers other than 0 and 1 can
      // be stored.
      ASSERT_TRUE(CRegistry::SetDwordValue(Key(), r.name, stored));
      EXPECT_EQ(r.getNumber() == 1, on) << stored;
    }
  }
}

// The two readers disagree on purpose of the test: for a missing value the whole number reads as
// 0xFFFFFFFF, yet a single bit reads as off. The bit reader therefore cannot be replaced by a mask
// over the whole number, which would report each bit as on.
TEST_F(CRegSettingsTest, RealTimeTypeHasTwoDefaultsWhenMissing) {
  EXPECT_EQ(CRegSettings::GetConfigRealTimeType(), 0xFFFFFFFFu);
  EXPECT_FALSE(CRegSettings::GetConfigRealTimeTypeBit(0x2));
  EXPECT_FALSE(CRegSettings::GetConfigRealTimeTypeBit(0x1));
  // 0x9 is 1001 in binary, so the bit 0x8 is on and 0x2 is off. Once a value is stored, both
  // readers go by it.
  ASSERT_TRUE(CRegistry::SetDwordValue(Key(), u"ConfigRealTimeType", 0x9));
  EXPECT_EQ(CRegSettings::GetConfigRealTimeType(), 0x9u);
  EXPECT_TRUE(CRegSettings::GetConfigRealTimeTypeBit(0x8));
  EXPECT_FALSE(CRegSettings::GetConfigRealTimeTypeBit(0x2));
}

TEST_F(CRegSettingsTest, FirewallBlockSetterWritesOne) {
  EXPECT_FALSE(CRegSettings::GetConfigFwBlock());
  ASSERT_TRUE(CRegSettings::SetConfigFwBlockOn());
  // Reads the raw number with a default of 0, so a 1 here must have been stored by the setter.
  EXPECT_EQ(CRegSettings::GetDword(u"ConfigFwBlock", 0), 1u);
  EXPECT_TRUE(CRegSettings::GetConfigFwBlock());
}

TEST_F(CRegSettingsTest, DebugConfigText) {
  // Entries are parted by semicolons; names match in any case, and blanks around names and values
  // are skipped. An unknown name such as x is ignored, and a name without a value stays off. The
  // later entry wins, so stopservicemonitor=1 followed by stopservicemonitor=0 ends up off. In
  // stopfiledownload=1=0 the value is 1, so the switch is on.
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
    // Each round replaces the whole text, and the flags are read afresh, so nothing is carried
    // over from the case before.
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
  // Makes the process count as a 32-bit one on 64-bit Windows, where SOFTWARE is redirected to
  // Wow6432Node.
  ASSERT_TRUE(machine::SetSetting("os.wow64", "1"));
  // Shows that the key is not there yet, so the setter has to create it and not just add a value.
  EXPECT_FALSE(CRegistry::KeyExists(HKEY_LOCAL_MACHINE, CRegSettings::kKeyPath));
  ASSERT_TRUE(CRegSettings::SetLastScanDate(u"20240131235959"));
  // Names the redirected path in full, so the check passes only if the value landed in the 32-bit
  // view.
  EXPECT_EQ(CRegistry::GetStringValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Wow6432Node\\Tovin\\Vantrel\\Palvern",
                                      u"LastScanDate", u""),
            u"20240131235959");
}

}  // namespace
