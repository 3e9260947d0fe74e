/*
 * Follows a policy from text pairs to stored settings. SetPolicyValue converts each pair into a
 * field of m_record, and WriteRegistry turns that record into registry values, list files and log
 * lines. The first tests stop at the record, and Received fills it for most of the later ones,
 * which write it and read the result back. Many tests seed old values or files first, because a
 * kept, replaced or deleted item can only be told apart when something was there before. The last
 * test sets the writer against a concurrent edit of the user's list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <future>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FullPolicy.h"
#include "common/DateUtil.h"
#include "common/Encoding.h"
#include "common/Registry.h"
#include "common/ScheduleListFile.h"
#include "platform/clock/Clock.h"
#include "protection/ExclusionListFile.h"
#include "protection/IORansomExclude.h"
#include "protection/UserExcludeFile.h"
#include "platform/registry/Registry.h"
#include "server/PolicyUpdate.h"

namespace {

using policytest::KeyValues;
using policytest::PolicyFixture;
using policytest::SettingsValues;

// Applies the pairs strictly in the given order and keeps repeated keys, since a repeat can
// overwrite, append or merge depending on the key. The result of SetPolicyValue is dropped, so a
// misspelt key in a test's policy does not fail here; it shows up only as a default value later.
CPolicyUpdate Received(const KeyValues& pairs) {
  CPolicyUpdate p;
  for (const auto& [k, v] : pairs) p.SetPolicyValue(k, v);
  return p;
}

// ---- SetPolicyValue: one key at a time ----

class PolicyValueTest : public PolicyFixture {};

// Parsing skips leading blanks, takes one sign and stops at the first character that is not a
// digit: "  \t+42abc" gives 42, "1.9" gives 1, and "- 5" gives 0 because a blank follows the sign.
// Values out of range stick at INT32_MAX or INT32_MIN instead of wrapping. The two level keys then
// store 2 minus the value for 0 to 2, and 1 for the other numbers tried, so 7 and -1 both become
// 1.
TEST_F(PolicyValueTest, NumbersConvertLikeWtoiAndSaturate) {
  struct Case {
    const char16_t* key;
    const char16_t* value;
    // A pointer to member lets one table check different integer fields, each row naming the field
    // its key should reach.
    int32_t PolicyRecord::*field;
    int32_t stored;
  } cases[] = {
      {u"maxsize", u"42", &PolicyRecord::maxsize, 42},
      {u"maxsize", u"  \t+42abc", &PolicyRecord::maxsize, 42},
      {u"maxsize", u"-7", &PolicyRecord::maxsize, -7},
      {u"maxsize", u"", &PolicyRecord::maxsize, 0},
      {u"maxsize", u"abc", &PolicyRecord::maxsize, 0},
      {u"maxsize", u"- 5", &PolicyRecord::maxsize, 0},
      {u"maxsize", u"2147483647", &PolicyRecord::maxsize, INT32_MAX},
      {u"maxsize", u"2147483648", &PolicyRecord::maxsize, INT32_MAX},
      {u"maxsize", u"99999999999999999999999", &PolicyRecord::maxsize, INT32_MAX},
      {u"maxsize", u"-99999999999999999999999", &PolicyRecord::maxsize, INT32_MIN},
      {u"maxsize", u"1.9", &PolicyRecord::maxsize, 1},
      // The levels are stored inverted; anything else is the middle level.
      {u"scanlevel", u"0", &PolicyRecord::scanlevel, 2},
      {u"scanlevel", u"1", &PolicyRecord::scanlevel, 1},
      {u"scanlevel", u"2", &PolicyRecord::scanlevel, 0},
      {u"scanlevel", u"7", &PolicyRecord::scanlevel, 1},
      {u"scanlevel", u"-1", &PolicyRecord::scanlevel, 1},
      {u"scanspeed", u"0", &PolicyRecord::scanspeed, 2},
      {u"scanspeed", u"x", &PolicyRecord::scanspeed, 2},  // no digits: 0, stored as 2
      {u"mangermode", u"2", &PolicyRecord::mangermode, 2},
      {u"uninstalltarget", u"1", &PolicyRecord::uninstalltarget, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::ToUtf8(std::u16string(c.key) + u"=" + c.value));
    // A new record for each row, so a number left by an earlier row cannot pass for this one's
    // result.
    CPolicyUpdate p;
    // True is expected even for "abc" and the empty text: the result says that the key is known,
    // not that the value was a well-formed number.
    EXPECT_TRUE(p.SetPolicyValue(c.key, c.value));
    EXPECT_EQ(p.m_record.*c.field, c.stored);
  }
}

// Repeated keys behave in three ways. policyName keeps the last value with its blanks,
// pathparameter appends every value in order with duplicates, and excluderansomfile trims each
// value and collects it in a set.
TEST_F(PolicyValueTest, TextsListsAndTheSet) {
  CPolicyUpdate p = Received({{u"startpageurl", u"NuLL"},
                              {u"policyName", u"first"},
                              {u"policyName", u" second "},
                              {u"pathparameter", u"b"},
                              {u"pathparameter", u"a"},
                              {u"pathparameter", u"a"},
                              {u"excluderansomfile", u" b.exe "},
                              {u"excluderansomfile", u"\ta.exe\u3000"},
                              {u"excluderansomfile", u"a.exe"},
                              {u"excluderansomfile", u"B.exe"},
                              {u"fileserver", u"http://files/"}});
  // The word null in any mix of case clears the start page, but only as the whole value; the URL
  // further down merely ends in "Null" and is kept with its case intact.
  EXPECT_EQ(p.m_record.startpageurl, u"");
  EXPECT_EQ(p.m_record.policyName, u" second ");  // the last value, as received
  EXPECT_EQ(p.m_record.pathparameter, (std::vector<CString>{u"b", u"a", u"a"}));
  EXPECT_EQ(p.m_record.excluderansomfile, (std::set<CString>{u"B.exe", u"a.exe", u"b.exe"}));
  EXPECT_EQ(p.m_record.fileserver, u"http://files/");

  CPolicyUpdate url = Received({{u"startpageurl", u"Http://Start.Example/Null"}});
  EXPECT_EQ(url.m_record.startpageurl, u"Http://Start.Example/Null");
}

// Keys must match exactly: another case, an empty key or a trailing blank is refused with false,
// and the record stays as it was.
TEST_F(PolicyValueTest, UnknownKeysAreLoggedAndStoreNothing) {
  CPolicyUpdate p;
  EXPECT_FALSE(p.SetPolicyValue(u"ScanZip", u"1"));  // keys keep their case
  EXPECT_FALSE(p.SetPolicyValue(u"", u"1"));
  EXPECT_FALSE(p.SetPolicyValue(u"scanzip ", u"1"));
  // The name is refused for its case, yet its value must still be masked in the log, so masking
  // cannot depend on the key having been recognised. The last check searches the whole log for the
  // plain text.
  EXPECT_FALSE(p.SetPolicyValue(u"ExcludeSetPwd", u"s3cret"));
  EXPECT_EQ(p.m_record.scanzip, 0);
  EXPECT_TRUE(p.m_record.excludesetpwd.empty());
  const std::string log = LogText();
  EXPECT_NE(log.find("Error!! : Unknow polisy recv (ScanZip,1)\n"), std::string::npos);
  EXPECT_NE(log.find("Error!! : Unknow polisy recv (ExcludeSetPwd,***)\n"), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

// ---- WriteRegistry ----

class PolicyWriterTest : public policytest::PolicyWriteFixture {};

using policytest::kFullPolicy;

// The two files put in place first make the write deal with an existing user list and schedule,
// not just with an empty folder.
TEST_F(PolicyWriterTest, FullPolicyWritesEveryValueAndFile) {
  PutFile("Prog/TovUExclude.dat", "user list");
  PutFile("Prog/Schedule.dat", "old");
  CPolicyUpdate p = Received(kFullPolicy);
  // Walks the key table, so a key added to kPolicyKeys without a value in kFullPolicy fails here
  // by name. Without this loop the new key would go untested while the test still passed.
  for (const PolicyKey& row : kPolicyKeys) {
    bool carried = false;
    for (const auto& kv : kFullPolicy) carried |= kv.first == row.key;
    EXPECT_TRUE(carried) << "the fixture lacks " << text::ToUtf8(row.key);
  }
  EXPECT_TRUE(p.WriteRegistry());

  ExpectFullPolicyWritten();
}

// A store that answers "disk full" to every write: the writer says so and logs it,
// and nothing of the policy is in the settings.
TEST_F(PolicyWriterTest, WritesRefusedByAFullStoreAreReported) {
  CPolicyUpdate p = Received(kFullPolicy);
  reg::SetDiskFullForTests(true);
  // The result goes into a local so that the full-disk switch is off again before anything is
  // checked. The switch is set by a free function and not by the fixture object, so it has to be
  // reset by hand.
  const bool written = p.WriteRegistry();
  reg::SetDiskFullForTests(false);
  EXPECT_FALSE(written);
  EXPECT_TRUE(CRegSettings::GetString(u"PolicyName").empty());
  EXPECT_NE(LogText().find("Error!! : Policy write NG ("), std::string::npos);
}

// Some rows build a value from bits. Guard and isolate at 1 give 0x9, and process adds 0x2 only
// when it is 2, hence 0xB; guard at 2 adds nothing. The detection mask holds 0x400 even with no
// key, and the thirteen keys add thirteen more bits to reach 0x3EFC7. The block method is mapped,
// not copied: 2 is written as 1, 3 stays 3, and 4 becomes 0.
TEST_F(PolicyWriterTest, ValuesByCase) {
  // What one policy writes to a few values; every value not carried writes its default.
  struct Case {
    const char* what;
    // An empty policy is a real case: unsent numbers are 0 in the record and still pass through
    // the same conversions. A missing weekday is thus 0 - 1, written as 0xFFFFFFFF, and the lowest
    // weekday wraps to 0x7FFFFFFF.
    KeyValues policy;
    // An empty Stored means that the value must be absent, which differs from a stored 0 or an
    // empty text. The auto-clean rows rely on this: without a scheduled scan the values are not
    // written at all, while basicscan at -1 already counts as scheduled and brings out
    // ConfigAutoCleanQuick as 0.
    std::vector<std::pair<const char16_t*, Stored>> values;
  } cases[] = {
      {"level 7 is the middle level", {{u"scanlevel", u"7"}}, {{u"ConfigScanLevel", 1u}}},
      {"missing level writes 0", {}, {{u"ConfigScanLevel", 0u}, {u"ConfigScanSpeed", 0u}}},
      {"missing weekday writes -1", {}, {{u"ConfigScheduleUpdateWeek", 0xFFFFFFFFu}}},
      {"weekday 1 writes 0", {{u"updateweekday", u"1"}}, {{u"ConfigScheduleUpdateWeek", 0u}}},
      {"lowest weekday wraps", {{u"updateweekday", u"-2147483648"}}, {{u"ConfigScheduleUpdateWeek", 0x7FFFFFFFu}}},
      {"start page NULL", {{u"startpageurl", u"NULL"}}, {{u"ConfigIEResetURL", u""}}},
      {"start page kept in case", {{u"startpageurl", u"HTTP://Home/"}}, {{u"ConfigIEResetURL", u"HTTP://Home/"}}},
      {"real time 0xB",
       {{u"realtimeguard", u"1"}, {u"realtimeisolate", u"1"}, {u"realtimeprocess", u"2"}},
       {{u"ConfigRealTimeType", 0xBu}}},
      {"process 1 is off",
       {{u"realtimeguard", u"1"}, {u"realtimeisolate", u"1"}, {u"realtimeprocess", u"1"}},
       {{u"ConfigRealTimeType", 0x9u}}},
      {"guard 2 is off", {{u"realtimeguard", u"2"}, {u"realtimeprocess", u"2"}}, {{u"ConfigRealTimeType", 0x2u}}},
      {"no detection key", {}, {{u"ConfigDetectCategory", 0x400u}}},
      {"every detection key",
       {{u"dtecvirus", u"1"}, {u"dtechacktool", u"1"}, {u"dtecspyware", u"1"}, {u"detectadware", u"1"},
        {u"detecthijacker", u"1"}, {u"detecthost", u"1"}, {u"dteccookie", u"1"}, {u"detectetc", u"1"},
        {u"dtecrwarep2p", u"1"}, {u"dtecrwaremsger", u"1"}, {u"dtecrwareads", u"1"}, {u"dtecrwarefake", u"1"},
        {u"dtecrwareetc", u"1"}},
       {{u"ConfigDetectCategory", 0x3EFC7u}}},
      {"switches are on only for 1",
       {{u"scanzip", u"2"}, {u"bootlog", u"-1"}, {u"fwblock", u"1"}, {u"removeie", u"2"}, {u"lmtcontrolexit", u"1"}},
       {{u"ConfigScanArchive", 0u}, {u"ConfigShowBootLogo", 0u}, {u"ConfigFwBlock", 1u}, {u"ConfigRemoveTemp", 0u},
        {u"ConfigLimitUse", 4u}}},
      {"launch list", {{u"pathparameter", u"a"}, {u"pathparameter", u"b"}}, {{u"ConfigLaunchProgram", u"a|b|"}}},
      {"empty launch list", {}, {{u"ConfigLaunchProgram", u""}}},
      {"block method map",
       {{u"fwblockmethod", u"2"}},
       {{u"ConfigFwBlockMethod", 1u}}},
      {"block method 3", {{u"fwblockmethod", u"3"}}, {{u"ConfigFwBlockMethod", 3u}}},
      {"block method other", {{u"fwblockmethod", u"4"}}, {{u"ConfigFwBlockMethod", 0u}}},
      {"negative numbers as 32-bit", {{u"maxsize", u"-1"}}, {{u"ConfigScanMaxSize", 0xFFFFFFFFu}}},
      {"a password too long to protect is stored empty",
       {{u"optionsetpwd", std::u16string(366, u'x')}},
       {{u"ConfigLimitConfigPwd", u""}}},
      {"no auto-clean values without a scheduled scan",
       {{u"basicautoclinic", u"1"}, {u"quickautoboot", u"3"}},
       {{u"ConfigAutoCleanBasic", {}}, {u"ConfigAutoCleanCloseQuick", {}}}},
      {"auto-clean values with a scheduled scan",
       {{u"basicscan", u"-1"}, {u"basicautoclinic", u"1"}, {u"quickautoboot", u"3"}},
       {{u"ConfigAutoCleanBasic", 1u}, {u"ConfigAutoCleanCloseQuick", 3u}, {u"ConfigAutoCleanQuick", 0u}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the settings key before each row. A row that expects a value to be absent proves
    // something only if no earlier row could have left it there.
    CRegistry::DeleteKeyTree(win::HKEY_LOCAL_MACHINE, CRegSettings::kKeyPath, true);
    CPolicyUpdate p = Received(c.policy);
    p.WriteRegistry();
    for (const auto& [name, value] : c.values) EXPECT_EQ(Show(Read(name)), Show(value)) << text::ToUtf8(name);
  }
}

// The quick scan is in the policy for a reason: without a scheduled scan the four ConfigAutoClean
// values for the basic and quick scans would be missing from the list.
TEST_F(PolicyWriterTest, WritesInItsOrder) {
  // On a fresh key, values enumerate in the order of their first write.
  CPolicyUpdate p = Received({{u"quickscan", u"1"}, {u"pathparameter", u"a"}, {u"pathparameter", u"b"}});
  p.WriteRegistry();
  // The comparison is exact, so a value that is added, dropped or moved in WriteRegistry fails
  // here. A new value belongs in this list at the place where it is first written.
  const std::vector<std::string> order = {
      "UpdateCycle", "StartupUpdateWait", "ConfigScheduleScanHide", "ConfigHideAutoClean", "ConfigScanLevel",
      "ConfigScanSpeed", "ConfigAutoCleanTreatMethod", "ConfigScanDisk", "ConfigShowBootLogo",
      "ConfigDefaultExtendedCheck", "ConfigScanRMouse", "ConfigScanArchive", "ConfigScanMaxSizeChk",
      "ConfigScanMaxSize", "ConfigUseIEReset", "ConfigIEResetURL", "ConfigAutoCleanBasic",
      "ConfigAutoCleanCloseBasic", "ConfigAutoCleanQuick", "ConfigAutoCleanCloseQuick",
      "ConfigScheduleCarryOverQuick", "ConfigScheduleCarryOverDetail", "ConfigRunModeType", "ClientOperation",
      "ConfigLaunchProgram", "ConfigRealTimeType", "ConfigDetectRansomware", "ConfigRemovableDiskAutoScan",
      "ConfigDetectCategory", "ConfigUpdateType", "ConfigScheduleUpdateType", "ConfigScheduleUpdateDay",
      "ConfigScheduleUpdateWeek", "ConfigScheduleUpdateMonthDay", "ConfigScheduleUseUpdateTime",
      "ConfigScheduleUpdateHour", "ConfigScheduleUpdateMinute", "ConfigTooltipLog", "ConfigDBLog", "ConfigRemoveTemp",
      "ConfigTreatLogType", "ConfigRemoveLogCycle", "ConfigTreatQuarantineType", "ConfigRemoveQuarantineCycle",
      "ConfigLimitUse", "ConfigLimitExclude", "ConfigLimitConfig", "ConfigLimitUninstall", "ConfigLimitQuarantine",
      "ConfigLimitExcludePwd", "ConfigLimitConfigPwd", "ConfigLimitUninstallPwd", "ConfigLimitQuarantinePwd",
      "LastGetPolicy", "PolicyTime", "PolicyTime_User", "ReInstall", "PolicyName", "ConfigFwScanLevel",
      "ConfigFwBlock", "ConfigFwBlockMethod", "ConfigFwSendMail"};
  EXPECT_EQ(SettingsValueOrder(), order);
}

// In the expected records the first number is the scan value less one for 1 to 3, and the second
// is 1 for a quick scan and 2 for a detail scan. The third comes from the key that fits the
// repeat: the cycle as sent (3), the weekday less one (1 gives 0) or the day of the month (31).
// Scan value 9 falls back to 0 and ignores the cycle, so its third number is 0 as well.
TEST_F(PolicyWriterTest, ScheduleByCase) {
  struct Case {
    const char* what;
    KeyValues policy;
    std::optional<std::vector<ScheduleRecord>> records;  // none: no "Schedule.dat"
  } cases[] = {
      {"weekly quick scan", {{u"quickscan", u"2"}, {u"quickweekday", u"1"}},
       std::vector<ScheduleRecord>{{1, 1, 0, {}, false, 0, 0}}},
      {"quick every N days with a time",
       {{u"quickscan", u"1"}, {u"quickcycle", u"3"}, {u"quicktime", u"1"}, {u"quicktimehour", u"6"},
        {u"quicktimemin", u"5"}},
       std::vector<ScheduleRecord>{{0, 1, 3, {}, true, 6, 5}}},
      {"hour and minute need the time switch",
       {{u"quickscan", u"3"}, {u"quickmonthday", u"31"}, {u"quicktimehour", u"6"}, {u"quicktimemin", u"5"}},
       std::vector<ScheduleRecord>{{2, 1, 31, {}, false, 0, 0}}},
      {"other scan values", {{u"quickscan", u"9"}, {u"quickcycle", u"3"}},
       std::vector<ScheduleRecord>{{0, 1, 0, {}, false, 0, 0}}},
      {"detail scan of the Windows drive", {{u"basicscan", u"1"}, {u"basiccycle", u"2"}, {u"scantargetdisk", u"1"}},
       std::vector<ScheduleRecord>{{0, 2, 2, {u"C:\\"}, false, 0, 0}}},
      {"detail scan of every drive", {{u"basicscan", u"1"}, {u"basiccycle", u"2"}, {u"scantargetdisk", u"2"}},
       std::vector<ScheduleRecord>{{0, 2, 2, {u"C:\\", u"D:\\", u"Z:\\"}, false, 0, 0}}},
      {"a negative scan adds no entry", {{u"basicscan", u"-1"}}, std::vector<ScheduleRecord>{}},
      {"no scan deletes the list", {{u"quickscan", u"0"}, {u"basicscan", u"0"}}, std::nullopt},
  };
  // Gives the machine a D: drive, folder first and then the mount setting. The row for every drive
  // expects it between C: and Z:, and the log check after the loop needs it too.
  std::filesystem::create_directories(root_ + "/D");
  ASSERT_TRUE(machine::SetSetting("mount.D:\\", root_ + "/D"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the former file back for each row, so a missing file afterwards means that
    // WriteRegistry deleted it, and a loadable one that it was replaced.
    PutFile("Prog/Schedule.dat", "former list");
    CPolicyUpdate p = Received(c.policy);
    p.WriteRegistry();
    ScheduleListFile list;
    // No records and an empty list are different results. With both scans at 0 the file goes away,
    // while basicscan at -1 leaves a valid file with no entries.
    if (!c.records) {
      EXPECT_FALSE(wfs::Exists(Prog(u"Schedule.dat")));
      continue;
    }
    // Must stop the test on failure: a list that did not load could look empty and so match the
    // row that expects no entries.
    ASSERT_TRUE(list.Load(Prog(u"Schedule.dat")));
    EXPECT_EQ(list.GetRecords(), *c.records);
  }
  // Read once after the loop, as only the row for every drive logs this three-line block. The text
  // is matched exactly, spelling and blanks included.
  const std::string log = LogText();
  EXPECT_NE(log.find("--- Schedule Detail ----------- \nPsth = C:\\ \nPsth = D:\\ \nPsth = Z:\\ \n"
                     "------------------------------- \n"),
            std::string::npos);
}

// The policy also carries scanlevel and excludeset, which this mode must leave unapplied. A
// scanlevel of 2 would be stored as 0, so the seeded 1 still being there shows that the level was
// not written.
TEST_F(PolicyWriterTest, ManagerModeTwoClearsTheLimitsOnly) {
  // Seeds each switch with 1 so that a 0 afterwards can only come from a write. ConfigScanLevel is
  // the control that has to keep its 1.
  for (const char16_t* name : {u"ConfigLimitUse", u"ConfigLimitConfig", u"ConfigLimitExclude", u"ConfigLimitQuarantine",
                               u"ConfigLimitUninstall", u"ConfigScheduleCarryOverQuick",
                               u"ConfigScheduleCarryOverDetail", u"ConfigScheduleScanHide", u"ConfigScanLevel"})
    CRegSettings::SetDword(name, 1);
  CRegSettings::SetString(u"ConfigLimitConfigPwd", u"former");
  PutFile("Prog/TovSExclude.dat", "server list");
  PutFile("Prog/TovUExclude.dat", "user list");
  PutFile("Prog/Schedule.dat", "schedule");
  PutFile("Prog/extpro_local.dat", "ransom");
  std::filesystem::create_directories(HostC("Prog/Folder.dat"));

  CPolicyUpdate p = Received({{u"mangermode", u"2"}, {u"policyName", u"Managed"}, {u"scanlevel", u"2"},
                              {u"serverupdatecycle", u"90"}, {u"excludeset", u"1"}});
  p.WriteRegistry();
  const struct {
    const char16_t* name;
    Stored value;
  } expected[] = {
      {u"ClientOperation", 2u}, {u"PolicyName", u"Managed"}, {u"UpdateCycle", 90u}, {u"StartupUpdateWait", 0u},
      {u"ConfigLimitUse", 0u}, {u"ConfigLimitConfig", 0u}, {u"ConfigLimitExclude", 0u},
      {u"ConfigLimitQuarantine", 0u}, {u"ConfigLimitUninstall", 0u}, {u"ConfigScheduleCarryOverQuick", 0u},
      {u"ConfigScheduleCarryOverDetail", 0u}, {u"ConfigScheduleScanHide", 0u},
      {u"LastGetPolicy", DateUtil::FormatNow(u"%Y%m%d%H%M%S")},
      // Untouched:
      {u"ConfigScanLevel", 1u}, {u"ConfigLimitConfigPwd", u"former"}, {u"ConfigRealTimeType", {}},
      {u"ConfigDetectCategory", {}},
  };
  // LastGetPolicy is compared to the second, so the clock must give the same second here as during
  // the write.
  for (const auto& e : expected) EXPECT_EQ(Show(Read(e.name)), Show(e.value)) << text::ToUtf8(e.name);
  // Ten values were seeded, and the write adds five: ClientOperation, PolicyName, UpdateCycle,
  // StartupUpdateWait and LastGetPolicy. Any further value would mean that the mode wrote more
  // than it should.
  EXPECT_EQ(SettingsValues().size(), 15u);
  EXPECT_FALSE(wfs::Exists(Prog(u"TovSExclude.dat")));
  for (const char16_t* kept : {u"TovUExclude.dat", u"Schedule.dat", u"extpro_local.dat"})
    EXPECT_TRUE(wfs::Exists(Prog(kept))) << text::ToUtf8(kept);
  EXPECT_FALSE(MenuRegistered());
}

TEST_F(PolicyWriterTest, StopPolicyUpdateOnlyStampsTheTime) {
  // The switch is text inside a settings value and has to be stored before WriteRegistry runs.
  // With it, even the full policy adds just LastGetPolicy after the two seeded values and leaves
  // the files alone.
  CRegSettings::SetString(u"MyDebugConfig__", u"stoppolicyupdate=1");
  CRegSettings::SetDword(u"ConfigScanLevel", 1);
  PutFile("Prog/TovUExclude.dat", "user list");
  CPolicyUpdate p = Received(kFullPolicy);
  p.WriteRegistry();
  EXPECT_EQ(SettingsValueOrder(), (std::vector<std::string>{"MyDebugConfig__", "ConfigScanLevel", "LastGetPolicy"}));
  EXPECT_EQ(Show(Read(u"ConfigScanLevel")), Show(1u));
  EXPECT_TRUE(wfs::Exists(Prog(u"TovUExclude.dat")));
  EXPECT_FALSE(wfs::Exists(Prog(u"Schedule.dat")));
}

// A list that cannot be written keeps its former content, the writes go on, and the
// policy counts as not written: the settings values stay on the former policy, and
// the user's list stays with it.
TEST_F(PolicyWriterTest, FailedListWritesKeepTheFormerFilesAndFailThePolicy) {
  struct Case {
    const char* blocked;  // a folder where that list's temporary file would go
    const char* logLine;
  };
  for (const Case& c : {Case{"Prog/TovSExclude.dat_", "Error!! : Exclude File write NG \n"},
                        Case{"Prog/extpro_local.dat_", "void CPolicyUpdate::WriteRegistry() - Ransomwere Exclude Error \n"}}) {
    SCOPED_TRACE(c.blocked);
    PutFile("Prog/TovSExclude.dat", "former server list");
    PutFile("Prog/TovUExclude.dat", "user list");
    PutFile("Prog/extpro_local.dat", "former ransom list");
    // The list is first written under its own name with an underscore added. A folder of that name
    // makes this step fail before the real file is touched.
    std::filesystem::create_directories(HostC(c.blocked));
    const std::vector<uint8_t> formerServer = FileBytes(Prog(u"TovSExclude.dat"));
    const std::string formerLevel = Show(Read(u"ConfigFwScanLevel"));
    // One entry for each list, plus fwlevel as a probe: ConfigFwScanLevel must not move to 3 when
    // either list fails.
    CPolicyUpdate p = Received({{u"scanfile", u"x"}, {u"excluderansomfile", u"y"}, {u"fwlevel", u"3"}});
    EXPECT_FALSE(p.WriteRegistry());
    const bool serverBlocked = std::string(c.blocked) == "Prog/TovSExclude.dat_";
    // Each of these two checks works both ways: the blocked list must be unchanged and the other
    // one must have been rewritten, so a failure in one list does not keep the other from being
    // written. The former ransom text is 18 bytes long, which is why its size tells old from new.
    EXPECT_EQ(FileBytes(Prog(u"TovSExclude.dat")) == formerServer, serverBlocked);
    EXPECT_EQ(FileBytes(Prog(u"extpro_local.dat")).size() == 18u, !serverBlocked);
    EXPECT_EQ(FileBytes(Prog(u"TovUExclude.dat")), std::vector<uint8_t>({'u', 's', 'e', 'r', ' ', 'l', 'i', 's', 't'}));
    EXPECT_EQ(Show(Read(u"ConfigFwScanLevel")), formerLevel);
    const std::string log = LogText();
    EXPECT_NE(log.find(c.logLine), std::string::npos);
    EXPECT_NE(log.find("Error!! : Policy write NG ("), std::string::npos);
    // Clears the way again, so that the next round blocks only its own list and the final write
    // meets no obstacle.
    std::filesystem::remove_all(HostC(c.blocked));
  }
  // Once the lists can be written, the same policy is written whole.
  CPolicyUpdate p = Received({{u"scanfile", u"x"}, {u"excluderansomfile", u"y"}, {u"fwlevel", u"3"}});
  EXPECT_TRUE(p.WriteRegistry());
  EXPECT_EQ(Show(Read(u"ConfigFwScanLevel")), Show(3u));
  // The user's list goes only with a policy that was written whole; in the failed rounds above it
  // had to survive.
  EXPECT_FALSE(wfs::Exists(Prog(u"TovUExclude.dat")));
  ExclusionListFile server;
  ASSERT_TRUE(server.Read(Prog(u"TovSExclude.dat")));
  ASSERT_EQ(server.Entries().size(), 1u);
}

// The former server list is a real one with an entry, so reading back a valid file with no entries
// proves a replacement. The policy names neither list, which counts as two empty lists and not as
// a request to keep the old ones.
TEST_F(PolicyWriterTest, EmptyListsReplaceTheFormerOnes) {
  ExclusionListFile former;
  ExclusionEntry e;
  e.type = 0;
  e.SetValue(u"old.txt");
  former.AddEntry(e);
  ASSERT_TRUE(former.Write(Prog(u"TovSExclude.dat")));
  PutFile("Prog/extpro_local.dat", "former ransom list");
  CPolicyUpdate p = Received({{u"mouseright", u"0"}});
  p.WriteRegistry();
  ExclusionListFile server;
  ASSERT_TRUE(server.Read(Prog(u"TovSExclude.dat")));
  EXPECT_TRUE(server.Entries().empty());
  EXPECT_TRUE(FileBytes(Prog(u"extpro_local.dat")).empty());
  EXPECT_FALSE(MenuRegistered());

  // The same key at 1 registers the menu, which shows that its absence above came from the value 0
  // and not from a registration that never works.
  CPolicyUpdate on = Received({{u"mouseright", u"1"}});
  on.WriteRegistry();
  EXPECT_TRUE(MenuRegistered());
}

}  // namespace

namespace {

// A treatment that holds the user's list across its load, edit and rename while the
// policy is written: the list the policy drops stays dropped.
TEST_F(PolicyWriterTest, UserListIsDeletedUnderItsLockAfterATreatmentsEdit) {
  const CString list = Prog(u"TovUExclude.dat");
  // Two one-shot signals fix the order of the threads: editing says that the treatment is inside
  // its update, and release lets it finish. A promise can be set only once, so the edit callback
  // must run exactly once.
  std::promise<void> editing, release;
  std::thread treatment([&] {
    UserExclude::Update(list, [&](ExclusionListFile& l) {
      ExclusionEntry e;
      e.type = 3;
      e.SetValue(u"Eicar");
      l.AddEntry(e);
      editing.set_value();
      // Waiting inside the callback keeps the update open, and with it the lock on the list, while
      // the writer runs up against it.
      release.get_future().wait();
      return true;
    });
  });
  // The writer may start only once the treatment is inside its update. If the writer came first,
  // it would delete the list and the treatment would then create it anew, failing the test for no
  // fault of the writer.
  editing.get_future().wait();
  CPolicyUpdate p = Received({{u"scanfile", u"x"}});
  std::thread writer([&] { p.WriteRegistry(); });
  // The writer reaches the user list right after the server's list.
  for (int i = 0; i < 5000 && !wfs::Exists(Prog(u"TovSExclude.dat")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Deliberately not an ASSERT: leaving the test here would destroy two threads that were never
  // joined, which ends the process. The polling above gives up after about ten seconds, so the
  // release below is reached either way.
  EXPECT_TRUE(wfs::Exists(Prog(u"TovSExclude.dat")));
  release.set_value();
  treatment.join();
  writer.join();
  // Checked after both joins, when the order is settled. A deletion that had not waited for the
  // lock could have come before the treatment's rename, which would have brought the list back.
  EXPECT_FALSE(wfs::Exists(list));
}

}  // namespace
