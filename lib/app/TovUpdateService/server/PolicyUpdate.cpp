/*
 * Fetches a policy from the management server, turns it into a PolicyRecord and, in a separate
 * call, writes that record to registry values and record files. Received bytes pass from Update
 * through ReadAnswer and DecodeAnswer to the JSON parser, and WalkTree then feeds the strings it
 * finds to SetPolicyValue. The table kPolicyKeys drives both directions: an incoming key finds its
 * record field there, and an outgoing value name finds the fields that make it up. On the way out,
 * WriteRegistry runs WriteAll inside one registry transaction. Failed writes are counted in
 * m_nWriteFailures, and that count decides whether the transaction is kept and whether the user's
 * exclusion list may go.
 */
#include "server/PolicyUpdate.h"

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/Compress.h"
#include "common/DateUtil.h"
#include "common/Encoding.h"
#include "common/HttpProfiles.h"
#include "common/HttpSender.h"
#include "common/LogFile.h"
#include "common/RegSettings.h"
#include "common/ScheduleListFile.h"
#include "common/StringUtil.h"
#include "common/SysUtil.h"
#include "common/TovUtil.h"
#include "platform/fs/Drives.h"
#include "platform/fs/FileSystem.h"
#include "platform/registry/Registry.h"
#include "protection/ExclusionListFile.h"
#include "protection/IORansomExclude.h"
#include "protection/UserExcludeFile.h"

static_assert(CPolicyUpdate::kAnswerBufferSize == kPolicyAnswerSize, "one answer buffer size");

namespace {

// The index is built on the first call and reused afterwards. It points into kPolicyKeys instead
// of copying rows, and emplace keeps the first row if two share a key.
const PolicyKey* FindKey(WStr key) {
  static const std::unordered_map<WStr, const PolicyKey*> index = [] {
    std::unordered_map<WStr, const PolicyKey*> m;
    for (const PolicyKey& row : kPolicyKeys) m.emplace(row.key, &row);
    return m;
  }();
  const auto it = index.find(key);
  return it == index.end() ? nullptr : it->second;
}

// A string of nothing but white space comes back empty: b runs up to e, so the second loop stops
// at once and the substring has length 0.
CString TrimWhiteSpace(WStr s) {
  size_t b = 0, e = s.size();
  while (b < e && Util::IsWideSpace(s[b])) ++b;
  while (e > b && Util::IsWideSpace(s[e - 1])) --e;
  return CString(s.substr(b, e - b));
}

// 0 -> 2, 1 -> 1, 2 -> 0, anything else 1.
int32_t MapLevel(int32_t v) { return v == 0 ? 2 : v == 2 ? 0 : 1; }
// Swaps 1 and 2, keeps 3 and turns every other number into 0.
int32_t MapFwBlockMethod(int32_t v) { return v == 1 ? 2 : v == 2 ? 1 : v == 3 ? 3 : 0; }
// The value minus 1, wrapping as the stored 32-bit value does.
DWORD Minus1(int32_t v) { return static_cast<DWORD>(v) - 1u; }

// No separator is added between the two parts, so the directory has to arrive with its trailing
// one.
CString ProgramFile(WStr name) { return SysUtil::GetModuleDir(true) + CString(name); }

// False only when a file stands there and could not be deleted.
bool DeleteIfFile(WStr path) {
  if (wfs::Exists(path) && !wfs::IsDirectory(path)) return wfs::DeleteFile(path);
  return true;
}

CString Now() { return DateUtil::FormatNow(u"%Y%m%d%H%M%S"); }

// One entry of "Schedule.dat" from a scan's policy values.
ScheduleRecord MakeScheduleRecord(int32_t type, int32_t scan, int32_t cycle, int32_t weekday, int32_t monthday,
                                  int32_t time, int32_t hour, int32_t minute) {
  ScheduleRecord r;
  r.type = type;
  // The stored term is the policy's scan number minus 1, and dayValue changes its meaning with it:
  // the cycle for 1, the weekday for 2, the day of the month for 3. Any other number becomes term
  // 0 with day 0.
  switch (scan) {
    case 1: r.term = 0; r.dayValue = cycle; break;
    // The policy counts weekdays from 1 and the record from 0, so 1 is stored as 0 and 7 as 6. A
    // weekday missing from the policy and left at 0 would wrap to -1.
    case 2: r.term = 1; r.dayValue = static_cast<int32_t>(Minus1(weekday)); break;
    case 3: r.term = 2; r.dayValue = monthday; break;
    default: r.term = 0; r.dayValue = 0; break;
  }
  // Without a set time the hour and minute are stored as 0, so leftover values from the policy do
  // not reach the file.
  r.timeSet = time != 0;
  r.hour = r.timeSet ? hour : 0;
  r.minute = r.timeSet ? minute : 0;
  return r;
}

}  // namespace

bool CPolicyUpdate::Update(const ClientRequestSettings& settings) {
  m_settings = settings;
  // Cleared before the transfer, so that after a failed fetch the size does not still describe an
  // earlier answer.
  m_nReceivedSize = 0;
  ExchangeTarget target = MakeTarget(m_settings);
  target.pAbort = m_pAbort;
  CHttpExchange exchange(kPolicyProfile);
  const bool sent = exchange.Run(target, {});
  // Runs before the result is tested, so what the exchange left in the target is carried back into
  // m_settings after a failure too.
  KeepAuthScheme(m_settings, target);
  m_nError = exchange.Error();
  if (!sent) return false;
  return ReadAnswer(exchange.Answer().data(), exchange.Answer().size());
}

bool CPolicyUpdate::ReadAnswer(const uint8_t* data, size_t size) {
  if (!data || size == 0) return false;
  // An answer of exactly kAnswerBufferSize bytes still passes. The limit also keeps the later
  // casts of size to 32-bit integers in range.
  if (size > kAnswerBufferSize) {  // never read in part: a cut policy is no policy
    m_nError = 1;
    return false;
  }
  CLogFile::Print(u"** Http Data Rcve OK (size= %d) \n", static_cast<int>(size));
  CString text;
  if (!DecodeAnswer(size, data, text)) return false;
  CLogFile::Print(u"** Uncompress ZIP Streem OK \n");
  m_nReceivedSize = static_cast<int32_t>(size);
  // The decoded text carries the protection passwords: only its size is logged.
  if (m_nReceivedSize < 100) CLogFile::Print(u"Error!! : Read size(%d) \n", m_nReceivedSize);

  const json::value root = json::parse(text);
  // A root that is an array or a bare string is refused here, before anything has touched the
  // record.
  if (!json::get<json::object>(root)) {
    CLogFile::Print(u"Error!! : Policy parse NG (length= %d) \n", static_cast<int>(text.size()));
    return false;
  }
  // The empty key is only a starting value: the root is an object, so its members bring their own
  // names before any string is stored.
  WalkTree(root, CString());
  return true;
}

bool CPolicyUpdate::DecodeAnswer(size_t size, const uint8_t* data, CString& text) {
  std::vector<uint8_t> inflated;
  size_t inflatedLength = 0;
  if (!data || !UncompressBuffer(size, data, inflated, inflatedLength)) return false;
  const char* bytes = reinterpret_cast<const char*>(inflated.data());
  // The inflated bytes are read as a C string: text ends at the first zero byte, or at
  // inflatedLength if there is none.
  const size_t n = strnlen(bytes, inflatedLength);
  // Besides refusing an empty policy, this makes the reads at n - 1 and n - 2 below valid.
  if (n <= 2) return false;
  size_t end = n;
  // Both tests look at the length before either removal.
  if (bytes[n - 1] == '\n') end = n - 1;
  // For "{}\r\n" n is 4: the first test sets end to 3, this one to 2, and "{}" remains. With a
  // lone "\n" at the end only the first test applies. At most one line ending is removed.
  if (bytes[n - 2] == '\r') end = n - 2;
  Util::Utf8ToString(std::string(bytes, end).c_str(), text);
  return true;
}

void CPolicyUpdate::WalkTree(const json::value& value, const CString& key) {
  if (const std::u16string* s = json::get<std::u16string>(value)) {
    // The result is ignored on purpose of the walk: an unknown key is logged by SetPolicyValue and
    // the remaining values are still stored.
    SetPolicyValue(key, *s);
  } else if (const json::array* a = json::get<json::array>(value)) {
    // Items inherit the array's key, so ["a","b"] under one key makes two SetPolicyValue calls
    // with that key. An empty array makes none and leaves the field as it was.
    for (const json::value& item : *a) WalkTree(item, key);
  } else if (const json::object* o = json::get<json::object>(value)) {
    // Only the innermost member name is passed down. The names of enclosing objects are lost, so
    // the same name at two depths reaches the same table row.
    for (const auto& [name, member] : *o) WalkTree(member, name);
  }
  // null, booleans and numbers carry nothing the policy applies
}

bool CPolicyUpdate::SetPolicyValue(const CString& key, const CString& value) {
  const PolicyKey* row = FindKey(key);
  if (!row) {
    // A near miss of a password key still carries a password.
    const bool secret = text::FindNoCase(key, u"pwd") != WStr::npos;
    CLogFile::Print(u"Error!! : Unknow polisy recv (%s,%s)\n", key, secret ? CString(u"***") : value);
    return false;
  }
  PolicyRecord& r = m_record;
  switch (row->kind) {
    case PolicyKind::I: {
      const int32_t n = static_cast<int32_t>(text::WToI(value));  // saturates at the 32-bit bounds
      // The level is converted while reading, so the record already holds the mapped number and
      // WriteValue must not map it again.
      r.*row->number = row->conversion == PolicyConversion::Level ? MapLevel(n) : n;
      break;
    }
    case PolicyKind::T:
      r.*row->text = row->conversion == PolicyConversion::NullText && text::EqualsNoCase(value, u"null") ? CString()
                                                                                                        : value;
      break;
    // Values are appended, so a key that occurs twice adds to its list. Filling the same record
    // from a second answer would keep the entries of the first.
    case PolicyKind::L: (r.*row->list).push_back(value); break;
    // Trimmed before insertion, so that entries differing only in outer white space become equal.
    // List items above are stored untrimmed.
    case PolicyKind::S: (r.*row->set).insert(TrimWhiteSpace(value)); break;
  }
  return true;
}

// Several table rows may name the same value. Bit rows are gathered and written once after the
// loop, while other rows write at once, in table order. A name that no row targets writes nothing.
void CPolicyUpdate::WriteValue(WStr name) {
  const CString valueName(name);
  DWORD bits = 0;
  bool composed = false;
#define TOV_POLICY_ALWAYS(target, mask) \
  if (name == target) bits |= mask;
  // Expands to one test per listed pair and seeds bits with the masks that belong to this name
  // whatever the policy says. They reach the registry only if a Bit row also targets the name.
  TOV_POLICY_ALWAYS_SET_BITS(TOV_POLICY_ALWAYS)
#undef TOV_POLICY_ALWAYS
  const PolicyRecord& r = m_record;
  for (const PolicyKey& row : kPolicyKeys) {
    if (!row.Targets(name)) continue;
    switch (row.write) {
      case PolicyWrite::Dword: PutDword(valueName, static_cast<DWORD>(r.*row.number)); break;
      // Only exactly 1 counts as on; a 2, for example, is stored as 0.
      case PolicyWrite::Switch: PutDword(valueName, r.*row.number == 1 ? 1 : 0); break;
      case PolicyWrite::Minus1: PutDword(valueName, Minus1(r.*row.number)); break;
      case PolicyWrite::FwMethod:
        PutDword(valueName, static_cast<DWORD>(MapFwBlockMethod(r.*row.number)));
        break;
      case PolicyWrite::Text: PutString(valueName, r.*row.text); break;
      case PolicyWrite::Protected: {
        // An empty password is protected too; one too long to protect is stored empty.
        CString protectedText;
        if (!Util::EncryptString(r.*row.text, protectedText)) protectedText.clear();
        PutString(valueName, protectedText);
        break;
      }
      case PolicyWrite::Bit:
        composed = true;
        if (r.*row.number == 1) bits |= row.mask;
        break;
      default: break;  // written by their own steps
    }
  }
  if (composed) PutDword(valueName, bits);
}

void CPolicyUpdate::WriteLaunchProgram() {
  // Rewritten after every element, as the agent has always seen it written.
  CString launch;
  // With no elements the loop below would not write at all, and the programs of the former policy
  // would stay in the registry.
  if (m_record.pathparameter.empty()) PutString(u"ConfigLaunchProgram", launch);
  for (const CString& item : m_record.pathparameter) {
    // Each element is followed by the separator, the last one included: "a" and "b" are written
    // first as "a|" and then as "a|b|".
    launch += item + u"|";
    PutString(u"ConfigLaunchProgram", launch);
  }
}

void CPolicyUpdate::WriteServerExclusions() {
  ExclusionListFile list;
  // Rows in table order give the entry types 0, 2, 1, 3; a repeated type and text is
  // dropped (through a set, so a long list costs no more than its length).
  std::unordered_set<CString> seen;
  for (const PolicyKey& row : kPolicyKeys) {
    // In Exclude rows the mask field holds the entry type, not a bit.
    if (row.write != PolicyWrite::Exclude) continue;
    for (const CString& item : m_record.*row.list) {
      // The type becomes one leading digit of the set's key, so type 2 with "x" is looked up as
      // "2x". The same text under another type is therefore kept as an entry of its own.
      if (!seen.insert(CString(1, static_cast<char16_t>(u'0' + row.mask)) + item).second) continue;
      ExclusionEntry entry;
      entry.type = static_cast<int32_t>(row.mask);
      entry.SetValue(item);
      list.Entries().push_back(entry);
    }
  }
  const bool written = list.Write(SysUtil::GetTovSExcludePath());
  if (!written) CLogFile::Print(u"Error!! : Exclude File write NG \n");
  Track(written);
}

void CPolicyUpdate::DropUserExclusions() {
  // The user's own list gives way only to a policy that was written whole: a write
  // that failed leaves the former policy in force, and the user's list with it.
  if (m_nWriteFailures != 0) return;
  // Under the list's lock: a treatment adding to it between its load and its rename
  // would otherwise bring back what this policy drops.
  Track(UserExclude::Remove(SysUtil::GetTovUExcludePath()));
}

void CPolicyUpdate::WriteRansomExclusions() {
  CString joined;
  // Every item ends with a semicolon: "a" and "b" give "a;b;". Without items the text is empty,
  // and the file is still written.
  for (const CString& item : m_record.excluderansomfile) joined += item + u";";
  CIORansomExclude file;
  file.SetText(joined);
  const bool written = file.Write(ProgramFile(u"extpro_local.dat"));
  if (!written) CLogFile::Print(u"void CPolicyUpdate::WriteRegistry() - Ransomwere Exclude Error \n");
  Track(written);
}

// Writes have to pass through here to affect the outcome: one failure is enough to make the
// transaction callback return false. The step hook runs after failed writes as well.
void CPolicyUpdate::Track(bool written) {
  if (!written) ++m_nWriteFailures;
  Step();
}

namespace {
// Shared by all objects of the class. While it is empty, Step does nothing.
std::function<void()> g_stepHook;
}  // namespace

void CPolicyUpdate::SetStepHookForTests(std::function<void()> hook) { g_stepHook = std::move(hook); }

void CPolicyUpdate::Step() {
  if (g_stepHook) g_stepHook();
}

void CPolicyUpdate::PutDword(WStr name, DWORD value) { Track(CRegSettings::SetDword(name, value)); }

void CPolicyUpdate::PutString(WStr name, WStr value) { Track(CRegSettings::SetString(name, value)); }

bool CPolicyUpdate::WriteRegistry() {
  m_nWriteFailures = 0;
  bool own = false;
  // TovService may start at any moment and must never read half of one policy and
  // half of the other; the files are each replaced whole on their own.
  const LONG rc = reg::WriteTogether([&] {
    own = WriteAll();
    // Tells WriteTogether whether to keep the values. A failed file write counts here as well, so
    // it also holds back the settings.
    return m_nWriteFailures == 0;
  });
  // Covers a transaction that fails although each single write succeeded. It has to come before
  // DropUserExclusions, which looks only at the counter and would otherwise remove the user's list
  // without a policy in force.
  if (rc != win::ERROR_SUCCESS && m_nWriteFailures == 0) ++m_nWriteFailures;
  // Only once the policy stands in the registry.
  if (own) DropUserExclusions();
  if (m_nWriteFailures == 0) return true;
  CLogFile::Print(u"Error!! : Policy write NG (%d values not written) \n", m_nWriteFailures);
  return false;
}

bool CPolicyUpdate::WriteAll() {
  CRegSettings::CreateInstance();
  const PolicyRecord& r = m_record;
  // With this debug switch only the fetch time is recorded. Returning false keeps the user's
  // exclusion list.
  if (CRegSettings::GetMyDebugConfig().stoppolicyupdate) {
    PutString(u"LastGetPolicy", Now());
    return false;
  }
  WriteValue(u"UpdateCycle");
  WriteValue(u"StartupUpdateWait");

  // In this mode the server's exclusion file is deleted and the listed limit and schedule values
  // are set to 0, while the scan settings and the schedule file are left alone. The user's
  // exclusions survive because the result is false.
  if (r.mangermode == 2) {
    PutDword(u"ClientOperation", 2);
    WriteValue(u"PolicyName");
    PutString(u"LastGetPolicy", Now());
    Track(DeleteIfFile(SysUtil::GetTovSExcludePath()));
    for (const char16_t* name :
         {u"ConfigLimitUse", u"ConfigLimitConfig", u"ConfigLimitExclude", u"ConfigLimitQuarantine", u"ConfigLimitUninstall",
          u"ConfigScheduleCarryOverQuick", u"ConfigScheduleCarryOverDetail", u"ConfigScheduleScanHide"})
      PutDword(name, 0);
    return false;
  }

  for (const char16_t* name : {u"ConfigScheduleScanHide", u"ConfigHideAutoClean", u"ConfigScanLevel", u"ConfigScanSpeed",
                               u"ConfigAutoCleanTreatMethod", u"ConfigScanDisk", u"ConfigShowBootLogo",
                               u"ConfigDefaultExtendedCheck", u"ConfigScanRMouse"})
    WriteValue(name);
  TovUtil::RegisterTovCtxMenu(r.mouseright == 1);
  for (const char16_t* name : {u"ConfigScanArchive", u"ConfigScanMaxSizeChk", u"ConfigScanMaxSize", u"ConfigUseIEReset",
                               u"ConfigIEResetURL"})
    WriteValue(name);

  // Must follow the loop that writes ConfigScanDisk, because WriteSchedule reads that value back
  // from the settings to choose the drives.
  WriteSchedule();

  for (const char16_t* name :
       {u"ConfigScheduleCarryOverQuick", u"ConfigScheduleCarryOverDetail", u"ConfigRunModeType", u"ClientOperation"})
    WriteValue(name);
  WriteLaunchProgram();
  // The process bit is cleared here and set again below, after the exclusions.
  for (const char16_t* name :
       {u"ConfigRealTimeType", u"ConfigDetectRansomware", u"ConfigRemovableDiskAutoScan", u"ConfigDetectCategory",
        u"ConfigUpdateType", u"ConfigScheduleUpdateType", u"ConfigScheduleUpdateDay", u"ConfigScheduleUpdateWeek",
        u"ConfigScheduleUpdateMonthDay", u"ConfigScheduleUseUpdateTime", u"ConfigScheduleUpdateHour",
        u"ConfigScheduleUpdateMinute", u"ConfigTooltipLog", u"ConfigDBLog", u"ConfigRemoveTemp", u"ConfigTreatLogType",
        u"ConfigRemoveLogCycle", u"ConfigTreatQuarantineType", u"ConfigRemoveQuarantineCycle", u"ConfigLimitUse",
        u"ConfigLimitExclude", u"ConfigLimitConfig", u"ConfigLimitUninstall", u"ConfigLimitQuarantine",
        u"ConfigLimitExcludePwd", u"ConfigLimitConfigPwd", u"ConfigLimitUninstallPwd", u"ConfigLimitQuarantinePwd"})
    WriteValue(name);
  PutString(u"LastGetPolicy", Now());
  WriteValue(u"PolicyTime");
  WriteValue(u"PolicyTime_User");

  WriteServerExclusions();

  WriteValue(u"ReInstall");
  WriteValue(u"PolicyName");
  // Has to stay after the write of ConfigRealTimeType, which would clear the bit again. Only a
  // realtimeprocess of 2 sets it.
  Track(CRegSettings::SetConfigRealTimeTypeProcessBit(r.realtimeprocess == 2));

  WriteRansomExclusions();

  for (const char16_t* name : {u"ConfigFwScanLevel", u"ConfigFwBlock", u"ConfigFwBlockMethod", u"ConfigFwSendMail"})
    WriteValue(name);
  // Reached only when the full policy was written; it lets WriteRegistry drop the user's list if
  // no failure was counted.
  return true;
}

void CPolicyUpdate::WriteSchedule() {
  const PolicyRecord& r = m_record;
  const CString path = ProgramFile(ScheduleListFile::kFileName);
  // With neither scan planned the file goes away, and the early return leaves the four auto-clean
  // values at the end of the method unwritten.
  if (r.quickscan == 0 && r.basicscan == 0) {
    Track(DeleteIfFile(path));
    return;
  }
  ScheduleListFile list;
  if (r.quickscan > 0)
    list.AddRecord(MakeScheduleRecord(1, r.quickscan, r.quickcycle, r.quickweekday, r.quickmonthday, r.quicktime,
                                      r.quicktimehour, r.quicktimemin));
  if (r.basicscan > 0) {
    ScheduleRecord detail = MakeScheduleRecord(2, r.basicscan, r.basiccycle, r.basicweekday, r.basicmonthday,
                                               r.basictime, r.basictimehour, r.basictimemin);
    const CString windowsRoot = SysUtil::GetSystemDrive() + u":\\";
    detail.targets.push_back(windowsRoot);
    // Reads the value written earlier in the same pass, not the record. Only 2 adds further
    // drives; otherwise the system drive is the single target.
    if (CRegSettings::GetDword(u"ConfigScanDisk", 0) == 2) {
      const DWORD drives = wfs::GetLogicalDrives();
      for (int i = 0; i < 26; ++i) {
        if (!(drives & (1u << i))) continue;
        const CString root = CString(1, static_cast<char16_t>(u'A' + i)) + u":\\";
        // The system drive is already first in the list, so it is skipped here, whatever the case
        // of its letter.
        if (!text::EqualsNoCase(root, windowsRoot)) detail.targets.push_back(root);
      }
    }
    CLogFile::Print(u"--- Schedule Detail ----------- \n");
    for (const CString& target : detail.targets) CLogFile::Print(u"Psth = %s \n", target);
    CLogFile::Print(u"------------------------------- \n");
    list.AddRecord(detail);
  }
  // A list that cannot be stored leaves the former one in force.
  Track(list.Save(path));

  for (const char16_t* name :
       {u"ConfigAutoCleanBasic", u"ConfigAutoCleanCloseBasic", u"ConfigAutoCleanQuick", u"ConfigAutoCleanCloseQuick"})
    WriteValue(name);
}
