/*
 * Holds one large policy as key and value pairs, and a test fixture that checks the traces left by
 * writing it. The policy has to be written before ExpectFullPolicyWritten runs, since that method
 * only reads: first plain settings values, then encrypted passwords, then the schedule, exclusion
 * and ransomware files, and last the menu keys. The input list and the expected tables belong
 * together, so a changed policy value usually needs a changed expectation. Tests share a fake
 * clock through the fixture, which keeps time stamps predictable.
 */
#pragma once
// A policy with every key, and what writing it must leave in the settings and files.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "PolicyFixture.h"
#include "common/DateUtil.h"
#include "common/Encoding.h"
#include "common/Registry.h"
#include "common/ScheduleListFile.h"
#include "platform/clock/Clock.h"
#include "protection/ExclusionListFile.h"
#include "protection/IORansomExclude.h"

namespace policytest {

// One value per key, every key of the table; lists and the set with several.
inline const KeyValues kFullPolicy = {
    {u"updateFlag", u"1"}, {u"policyKey", u"K-1"}, {u"policyName", u"Office \u00e9"}, {u"scanatback", u"1"},
    {u"showresultpage", u"0"}, {u"scanlevel", u"0"}, {u"scanspeed", u"2"}, {u"scanauto", u"3"},
    {u"scantargetdisk", u"2"}, {u"bootlog", u"1"}, {u"graytoolchk", u"2"}, {u"mouseright", u"1"}, {u"scanzip", u"1"},
    {u"maxsize", u"2048"}, {u"maxsizeable", u"1"}, {u"confirmdialog", u"1"},
    {u"startpageurl", u"Http://Start.Example/"}, {u"basicscan", u"3"}, {u"basiccycle", u"5"},
    {u"basicweekday", u"4"}, {u"basicmonthday", u"17"}, {u"basictime", u"1"}, {u"basictimehour", u"22"},
    {u"basictimemin", u"45"}, {u"basicautoclinic", u"1"}, {u"basicautoboot", u"2"}, {u"quickscan", u"2"},
    {u"quickcycle", u"9"}, {u"quickweekday", u"1"}, {u"quickmonthday", u"30"}, {u"quicktime", u"0"},
    {u"quicktimehour", u"7"}, {u"quicktimemin", u"8"}, {u"quickautoclinic", u"0"}, {u"quickautoboot", u"1"},
    {u"programmode", u"1"}, {u"mangermode", u"1"}, {u"pathparameter", u"a.exe"}, {u"pathparameter", u"b c.exe"},
    {u"realtimeguard", u"1"}, {u"realtimefile", u"1"}, {u"realtimeisolate", u"1"}, {u"realtimezip", u"1"},
    {u"updatetype", u"2"}, {u"updatemethod", u"1"}, {u"updatecycle", u"3"}, {u"updateweekday", u"5"},
    {u"updatemonthday", u"12"}, {u"updatestarttime", u"1"}, {u"updatestarttimehour", u"13"},
    {u"updatestarttimemin", u"30"}, {u"updatemethodmsg", u"1"}, {u"msgpop", u"0"}, {u"removewin", u"1"},
    {u"removeie", u"0"}, {u"removecookie", u"1"}, {u"removeform", u"0"}, {u"removedoc", u"1"}, {u"removemsg", u"1"},
    {u"quarantinekeep", u"1"}, {u"quarntineday", u"30"}, {u"dtecvirus", u"1"}, {u"dtechacktool", u"1"},
    {u"dtecspyware", u"0"}, {u"detectadware", u"1"}, {u"detecthijacker", u"0"}, {u"detecthost", u"1"},
    {u"dteccookie", u"0"}, {u"detectetc", u"0"}, {u"dtecrwarep2p", u"1"}, {u"dtecrwaremsger", u"0"},
    {u"dtecrwareads", u"0"}, {u"dtecrwarefake", u"1"}, {u"dtecrwareetc", u"0"}, {u"lmtcontrolstop", u"1"},
    {u"lmtcontrolclinic", u"0"}, {u"lmtcontrolexit", u"1"}, {u"limitclinicbtn", u"0"}, {u"limitwxcludebtn", u"1"},
    {u"limitlogbtn", u"0"}, {u"limitrealtime", u"1"}, {u"excludeset", u"1"}, {u"excludesetpwd", u"ex-Pw"},
    {u"optionset", u"2"}, {u"optionsetpwd", u""}, {u"uninstallset", u"2"}, {u"uninstallsetpwd", u"un \u00fc"},
    {u"quarntineset", u"1"}, {u"quarntinesetpwd", u"q"}, {u"scanfile", u"C:\\a.txt"}, {u"scanfile", u"C:\\a.txt"},
    {u"scanfile", u"C:\\b.txt"}, {u"scanext", u"tmp"}, {u"scandirectory", u"D:\\Data\\"},
    {u"scanpest", u"EICAR-Test"}, {u"scanpest", u"C:\\a.txt"}, {u"policytime", u"20261217090000"},
    {u"userpolicytime", u"20261216080000"}, {u"reinstall", u"1"}, {u"uninstalltarget", u"0"},
    {u"fileserver", u"http://files.example/fs"}, {u"rdautoscan", u"1"}, {u"realtimeprocess", u"2"},
    {u"serverupdatecycle", u"60"}, {u"updatewait", u"30"}, {u"fwblock", u"1"}, {u"fwblockmethod", u"1"},
    {u"fwlevel", u"3"}, {u"fwsendmail", u"1"}, {u"quicknextday", u"1"}, {u"basicnextday", u"0"},
    {u"detectransomware", u"1"}, {u"excluderansomfile", u" b.exe "}, {u"excluderansomfile", u"a.exe"},
    {u"excluderansomfile", u"a.exe"},
};


// Adds a fixed clock and readers for stored results to PolicyFixture. Derived tests do the writing
// themselves and then use these helpers to look at the outcome.
class PolicyWriteFixture : public PolicyFixture {
 protected:
  void SetUp() override {
    PolicyFixture::SetUp();
    // The number is in Unix seconds and falls on 09:00 UTC of that day.
    clock_ = std::make_shared<clk::FakeClock>(1797498000);  // 2026-12-17
    clk::Set(clock_);
  }
  void TearDown() override {
    // The clock is process-wide, so it is cleared here; otherwise the fake time would carry over
    // into the base teardown and later tests.
    clk::Set(nullptr);
    PolicyFixture::TearDown();
  }
  // A settings value: a number, a text, or missing.
  using Stored = std::variant<std::monostate, DWORD, std::u16string>;
  // Returns the empty alternative when the name is absent, so a missing value stays distinct from
  // a stored 0 or an empty text.
  static Stored Read(const std::u16string& name) {
    // The local copy keeps the iterator and the bytes reference below valid until the return.
    const auto values = SettingsValues();
    const auto it = values.find(name);
    if (it == values.end()) return {};
    const auto& [type, bytes] = it->second;
    if (type == win::REG_DWORD && bytes.size() == 4) {
      // Assembles the number from little-endian bytes: 00 08 00 00 gives 8 << 8 = 2048. The top
      // byte is cast before its shift so that a set high bit does not land in the sign of an int.
      return static_cast<DWORD>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<DWORD>(bytes[3]) << 24);
    }
    // Whatever is not a four-byte DWORD is decoded as UTF-16LE text. An odd last byte is ignored,
    // and trailing zero characters are dropped so that the terminator does not upset comparisons.
    std::u16string s;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) s.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
    while (!s.empty() && s.back() == 0) s.pop_back();
    return s;
  }
  // Puts the kind in front of the value, so that a number 1 and a text '1' compare as different
  // and a failed check prints something readable.
  static std::string Show(const Stored& s) {
    if (std::holds_alternative<DWORD>(s)) return "dword " + std::to_string(std::get<DWORD>(s));
    if (std::holds_alternative<std::u16string>(s)) return "text '" + text::ToUtf8(std::get<std::u16string>(s)) + "'";
    return "missing";
  }
  // Both keys must exist, one for files and one for folders; a half-finished registration counts
  // as not registered.
  static bool MenuRegistered() {
    return CRegistry::KeyExists(win::HKEY_CLASSES_ROOT, u"*\\shellex\\ContextMenuHandlers\\TovCtx") &&
           CRegistry::KeyExists(win::HKEY_CLASSES_ROOT, u"Folder\\shellex\\ContextMenuHandlers\\TovCtx");
  }
  // Replaces the file's whole content, in binary mode so that line endings stay as given. The
  // folder must already exist, because ofstream does not create directories. The temporary stream
  // closes at the end of the statement, so the content can be read right afterwards.
  void PutFile(const std::string& rel, const std::string& content) {
    std::ofstream(HostC(rel), std::ios::binary) << content;
  }
  // Kept so that a test can advance the time after SetUp.
  std::shared_ptr<clk::FakeClock> clock_;

  // Every value and file that kFullPolicy gives.
  void ExpectFullPolicyWritten() {
    // Several values are converted on the way: updateweekday 5 is expected as 4, scanlevel 0 as 2,
    // and the two pathparameter entries as one text with a bar after each. LastGetPolicy is
    // formatted when this table is built, so the clock must not move between writing the policy
    // and this check.
    const struct {
      const char16_t* name;
      Stored value;
    } expected[] = {
        {u"UpdateCycle", 60u}, {u"StartupUpdateWait", 30u}, {u"ConfigScheduleScanHide", 1u},
        {u"ConfigHideAutoClean", 0u}, {u"ConfigScanLevel", 2u}, {u"ConfigScanSpeed", 0u},
        {u"ConfigAutoCleanTreatMethod", 3u}, {u"ConfigScanDisk", 2u}, {u"ConfigShowBootLogo", 1u},
        {u"ConfigDefaultExtendedCheck", 0u}, {u"ConfigScanRMouse", 1u}, {u"ConfigScanArchive", 1u},
        {u"ConfigScanMaxSizeChk", 1u}, {u"ConfigScanMaxSize", 2048u}, {u"ConfigUseIEReset", 1u},
        {u"ConfigIEResetURL", u"Http://Start.Example/"}, {u"ConfigAutoCleanBasic", 1u},
        {u"ConfigAutoCleanCloseBasic", 2u}, {u"ConfigAutoCleanQuick", 0u}, {u"ConfigAutoCleanCloseQuick", 1u},
        {u"ConfigScheduleCarryOverQuick", 1u}, {u"ConfigScheduleCarryOverDetail", 0u}, {u"ConfigRunModeType", 1u},
        {u"ClientOperation", 1u}, {u"ConfigLaunchProgram", u"a.exe|b c.exe|"}, {u"ConfigRealTimeType", 0xBu},
        {u"ConfigDetectRansomware", 1u}, {u"ConfigRemovableDiskAutoScan", 1u}, {u"ConfigDetectCategory", 0x12C85u},
        {u"ConfigUpdateType", 2u}, {u"ConfigScheduleUpdateType", 1u}, {u"ConfigScheduleUpdateDay", 3u},
        {u"ConfigScheduleUpdateWeek", 4u}, {u"ConfigScheduleUpdateMonthDay", 12u},
        {u"ConfigScheduleUseUpdateTime", 1u}, {u"ConfigScheduleUpdateHour", 13u},
        {u"ConfigScheduleUpdateMinute", 30u}, {u"ConfigTooltipLog", 0u}, {u"ConfigDBLog", 1u},
        {u"ConfigRemoveTemp", 0x35u}, {u"ConfigTreatLogType", 1u}, {u"ConfigRemoveLogCycle", 30u},
        {u"ConfigTreatQuarantineType", 1u}, {u"ConfigRemoveQuarantineCycle", 30u}, {u"ConfigLimitUse", 0x55u},
        {u"ConfigLimitExclude", 1u}, {u"ConfigLimitConfig", 2u}, {u"ConfigLimitUninstall", 2u},
        {u"ConfigLimitQuarantine", 1u}, {u"LastGetPolicy", DateUtil::FormatNow(u"%Y%m%d%H%M%S")},
        {u"PolicyTime", u"20261217090000"}, {u"PolicyTime_User", u"20261216080000"}, {u"ReInstall", 1u},
        {u"PolicyName", u"Office \u00e9"}, {u"ConfigFwScanLevel", 3u}, {u"ConfigFwBlock", 1u},
        {u"ConfigFwBlockMethod", 2u}, {u"ConfigFwSendMail", 1u},
    };
    // EXPECT rather than ASSERT, so one run reports every wrong value by name.
    for (const auto& e : expected) EXPECT_EQ(Show(Read(e.name)), Show(e.value)) << text::ToUtf8(e.name);

    // Passwords are kept out of the table above because their stored text differs from the
    // policy's text and has to be decrypted before comparing.
    const struct {
      const char16_t* name;
      const char16_t* plain;  // null: stored protected but not readable back (the empty password)
    } passwords[] = {{u"ConfigLimitExcludePwd", u"ex-Pw"},
                     {u"ConfigLimitConfigPwd", nullptr},
                     {u"ConfigLimitUninstallPwd", u"un \u00fc"},
                     {u"ConfigLimitQuarantinePwd", u"q"}};
    for (const auto& pw : passwords) {
      SCOPED_TRACE(text::ToUtf8(pw.name));
      const Stored s = Read(pw.name);
      // A failed ASSERT leaves the whole method, so the remaining passwords and files go
      // unchecked. It also guards the std::get below, which throws on another alternative.
      ASSERT_TRUE(std::holds_alternative<std::u16string>(s));
      const std::u16string stored = std::get<std::u16string>(s);
      CString plain;
      if (pw.plain) {
        EXPECT_NE(stored, pw.plain);
        ASSERT_TRUE(DecryptRegistryString(plain, stored));
        EXPECT_EQ(plain, pw.plain);
      } else {
        EXPECT_EQ(stored.size(), 24u);  // one encrypted block, which no reader accepts as a password
        EXPECT_FALSE(DecryptRegistryString(plain, stored));
      }
    }

    ScheduleListFile schedule;
    ASSERT_TRUE(schedule.Load(Prog(u"Schedule.dat")));
    // The policy's quickscan 2 becomes 1 here. Its quickmonthday 30 and the time 7:08 do not
    // appear, since the record is weekly and quicktime is 0.
    ScheduleRecord quick{1, 1, 0, {}, false, 0, 0};  // weekly, weekday 1 stored as 0, no time
    // basicscan 3 becomes 2, and the month day 17 is kept as given, unlike the weekday, which is
    // stored one lower. The time 22:45 is kept because basictime is 1.
    ScheduleRecord detail{2, 2, 17, {u"C:\\", u"Z:\\"}, true, 22, 45};
    // Compares the whole list, so an extra record or a swapped order fails too.
    EXPECT_EQ(schedule.GetRecords(), (std::vector<ScheduleRecord>{quick, detail}));

    ExclusionListFile server;
    ASSERT_TRUE(server.Read(Prog(u"TovSExclude.dat")));
    // Only type and stored text are compared, in file order, which follows the order of the
    // policy's keys and not the type numbers. The repeated scanfile C:\a.txt appears once, yet the
    // same text under scanpest stays, so duplicates are dropped within a type only.
    std::vector<std::pair<int32_t, std::u16string>> entries;
    for (const ExclusionEntry& e : server.Entries()) entries.emplace_back(e.type, e.storedText);
    EXPECT_EQ(entries, (std::vector<std::pair<int32_t, std::u16string>>{{0, u"C:\\a.txt"},
                                                                         {0, u"C:\\b.txt"},
                                                                         {2, u"tmp"},
                                                                         {1, u"d:\\data\\"},  // as read: folders lower-cased
                                                                         {3, u"EICAR-Test"},
                                                                         {3, u"C:\\a.txt"}}));
    // The policy's exclusions belong in the file read above; writing them must not create this
    // second one.
    EXPECT_FALSE(wfs::Exists(Prog(u"TovUExclude.dat")));

    CIORansomExclude ransom;
    ASSERT_TRUE(ransom.Read(Prog(u"extpro_local.dat")));
    // The inputs " b.exe ", "a.exe" and "a.exe" come out trimmed, without the duplicate, in
    // alphabetical order and with a semicolon after each name.
    EXPECT_EQ(ransom.GetText(), u"a.exe;b.exe;");

    // Looks beyond settings and files: writing the policy must also have created the menu keys
    // under HKEY_CLASSES_ROOT.
    EXPECT_TRUE(MenuRegistered());
  }
};

}  // namespace policytest
