/*
 * Describes a received policy once, as a macro table, and expands that table twice: into the
 * fields of PolicyRecord and into kPolicyKeys, the constant array that ties each JSON key to its
 * field, conversion and written form. Code can walk kPolicyKeys and reach a field through the
 * row's member pointer instead of naming it. Because both expansions use the same rows, a key
 * added to the table gets its field and its row together, in the same order. The one-letter kind
 * selects, by token pasting, the field's type and which of the four member pointers is filled.
 */
#pragma once
// The policy's keys, one row each: how a received string value is stored in
// PolicyRecord and how CPolicyUpdate::WriteRegistry writes it. A row is
// X(key, kind, conversion, written form, mask, target, second target):
//   key         the JSON member name, compared with its case; also the field's name
//   kind        I signed 32-bit number (converted like _wtoi, saturating),
//               T text, L list of texts (every value appended),
//               S sorted set of texts (every distinct value)
//   conversion  Plain; Level (0 -> 2, 1 -> 1, 2 -> 0, else 1);
//               NullText (the text "null" in any case -> empty); Trim (white space)
//   form        None (not written); Dword; Switch (1 when the field is 1, else 0);
//               Text; Protected (Util::EncryptString); Bit (mask set when the field
//               is 1, one value composed of every Bit row naming it); Minus1;
//               FwMethod (1 -> 2, 2 -> 1, 3 -> 3, else 0); ProcessBit (0x2 set when
//               the field is 2, kept apart from the other bits of its value);
//               Bars (each element followed by "|"); Schedule ("Schedule.dat");
//               Exclude ("TovSExclude.dat", mask = entry type); Ransom ("extpro_local.dat")
//   targets     the settings values written (null: none)
#include <cstdint>
#include <set>
#include <vector>

#include "platform/text/Text.h"

// clang-format off
#define TOV_POLICY_TABLE(X) \
  X(updateFlag,        I, Plain,    None,       0,       nullptr,                              nullptr) \
  X(policyKey,         T, Plain,    None,       0,       nullptr,                              nullptr) \
  X(policyName,        T, Plain,    Text,       0,       u"PolicyName",                        nullptr) \
  X(scanatback,        I, Plain,    Switch,     0,       u"ConfigScheduleScanHide",            nullptr) \
  X(showresultpage,    I, Plain,    Switch,     0,       u"ConfigHideAutoClean",               nullptr) \
  X(scanlevel,         I, Level,    Dword,      0,       u"ConfigScanLevel",                   nullptr) \
  X(scanspeed,         I, Level,    Dword,      0,       u"ConfigScanSpeed",                   nullptr) \
  X(scanauto,          I, Plain,    Dword,      0,       u"ConfigAutoCleanTreatMethod",        nullptr) \
  X(scantargetdisk,    I, Plain,    Dword,      0,       u"ConfigScanDisk",                    nullptr) \
  X(bootlog,           I, Plain,    Switch,     0,       u"ConfigShowBootLogo",                nullptr) \
  X(graytoolchk,       I, Plain,    Switch,     0,       u"ConfigDefaultExtendedCheck",        nullptr) \
  X(mouseright,        I, Plain,    Switch,     0,       u"ConfigScanRMouse",                  nullptr) \
  X(scanzip,           I, Plain,    Switch,     0,       u"ConfigScanArchive",                 nullptr) \
  X(maxsize,           I, Plain,    Dword,      0,       u"ConfigScanMaxSize",                 nullptr) \
  X(maxsizeable,       I, Plain,    Switch,     0,       u"ConfigScanMaxSizeChk",              nullptr) \
  X(confirmdialog,     I, Plain,    Switch,     0,       u"ConfigUseIEReset",                  nullptr) \
  X(startpageurl,      T, NullText, Text,       0,       u"ConfigIEResetURL",                  nullptr) \
  X(basicscan,         I, Plain,    Schedule,   0,       nullptr,                              nullptr) \
  X(basiccycle,        I, Plain,    Schedule,   0,       nullptr,                              nullptr) \
  X(basicweekday,      I, Plain,    Schedule,   0,       nullptr,                              nullptr) \
  X(basicmonthday,     I, Plain,    Schedule,   0,       nullptr,                              nullptr) \
  X(basictime,         I, Plain,    Schedule,   0,       nullptr,                              nullptr) \
  X(basictimehour,     I, Plain,    Schedule,   0,       nullptr,                              nullptr) \
  X(basictimemin,      I, Plain,    Schedule,   0,       nullptr,                              nullptr) \
  X(basicautoclinic,   I, Plain,    Switch,     0,       u"ConfigAutoCleanBasic",              nullptr) \
  X(basicautoboot,     I, Plain,    Dword,      0,       u"ConfigAutoCleanCloseBasic",         nullptr) \
  X(quickscan,         I, Plain,    Schedule,   0,       nullptr,                              nullptr) \
  X(quickcycle,        I, Plain,    Schedule,   0,       nullptr,                              nullptr) \
  X(quickweekday,      I, Plain,    Schedule,   0,       nullptr,                              nullptr) \
  X(quickmonthday,     I, Plain,    Schedule,   0,       nullptr,                              nullptr) \
  X(quicktime,         I, Plain,    Schedule,   0,       nullptr,                              nullptr) \
  X(quicktimehour,     I, Plain,    Schedule,   0,       nullptr,                              nullptr) \
  X(quicktimemin,      I, Plain,    Schedule,   0,       nullptr,                              nullptr) \
  X(quickautoclinic,   I, Plain,    Switch,     0,       u"ConfigAutoCleanQuick",              nullptr) \
  X(quickautoboot,     I, Plain,    Dword,      0,       u"ConfigAutoCleanCloseQuick",         nullptr) \
  X(programmode,       I, Plain,    Switch,     0,       u"ConfigRunModeType",                 nullptr) \
  X(mangermode,        I, Plain,    Dword,      0,       u"ClientOperation",                   nullptr) \
  X(pathparameter,     L, Plain,    Bars,       0,       u"ConfigLaunchProgram",               nullptr) \
  X(realtimeguard,     I, Plain,    Bit,        0x1,     u"ConfigRealTimeType",                nullptr) \
  X(realtimefile,      I, Plain,    None,       0,       nullptr,                              nullptr) \
  X(realtimeisolate,   I, Plain,    Bit,        0x8,     u"ConfigRealTimeType",                nullptr) \
  X(realtimezip,       I, Plain,    None,       0,       nullptr,                              nullptr) \
  X(updatetype,        I, Plain,    Dword,      0,       u"ConfigUpdateType",                  nullptr) \
  X(updatemethod,      I, Plain,    Dword,      0,       u"ConfigScheduleUpdateType",          nullptr) \
  X(updatecycle,       I, Plain,    Dword,      0,       u"ConfigScheduleUpdateDay",           nullptr) \
  X(updateweekday,     I, Plain,    Minus1,     0,       u"ConfigScheduleUpdateWeek",          nullptr) \
  X(updatemonthday,    I, Plain,    Dword,      0,       u"ConfigScheduleUpdateMonthDay",      nullptr) \
  X(updatestarttime,   I, Plain,    Switch,     0,       u"ConfigScheduleUseUpdateTime",       nullptr) \
  X(updatestarttimehour, I, Plain,  Dword,      0,       u"ConfigScheduleUpdateHour",          nullptr) \
  X(updatestarttimemin, I, Plain,   Dword,      0,       u"ConfigScheduleUpdateMinute",        nullptr) \
  X(updatemethodmsg,   I, Plain,    Switch,     0,       u"ConfigDBLog",                       nullptr) \
  X(msgpop,            I, Plain,    Switch,     0,       u"ConfigTooltipLog",                  nullptr) \
  X(removewin,         I, Plain,    Bit,        0x1,     u"ConfigRemoveTemp",                  nullptr) \
  X(removeie,          I, Plain,    Bit,        0x2,     u"ConfigRemoveTemp",                  nullptr) \
  X(removecookie,      I, Plain,    Bit,        0x4,     u"ConfigRemoveTemp",                  nullptr) \
  X(removeform,        I, Plain,    Bit,        0x8,     u"ConfigRemoveTemp",                  nullptr) \
  X(removedoc,         I, Plain,    Bit,        0x10,    u"ConfigRemoveTemp",                  nullptr) \
  X(removemsg,         I, Plain,    Bit,        0x20,    u"ConfigRemoveTemp",                  nullptr) \
  X(quarantinekeep,    I, Plain,    Switch,     0,       u"ConfigTreatLogType",                u"ConfigTreatQuarantineType") \
  X(quarntineday,      I, Plain,    Dword,      0,       u"ConfigRemoveLogCycle",              u"ConfigRemoveQuarantineCycle") \
  X(dtecvirus,         I, Plain,    Bit,        0x1,     u"ConfigDetectCategory",              nullptr) \
  X(dtechacktool,      I, Plain,    Bit,        0x800,   u"ConfigDetectCategory",              nullptr) \
  X(dtecspyware,       I, Plain,    Bit,        0x2,     u"ConfigDetectCategory",              nullptr) \
  X(detectadware,      I, Plain,    Bit,        0x4,     u"ConfigDetectCategory",              nullptr) \
  X(detecthijacker,    I, Plain,    Bit,        0x40,    u"ConfigDetectCategory",              nullptr) \
  X(detecthost,        I, Plain,    Bit,        0x80,    u"ConfigDetectCategory",              nullptr) \
  X(dteccookie,        I, Plain,    Bit,        0x100,   u"ConfigDetectCategory",              nullptr) \
  X(detectetc,         I, Plain,    Bit,        0x200,   u"ConfigDetectCategory",              nullptr) \
  X(dtecrwarep2p,      I, Plain,    Bit,        0x2000,  u"ConfigDetectCategory",              nullptr) \
  X(dtecrwaremsger,    I, Plain,    Bit,        0x4000,  u"ConfigDetectCategory",              nullptr) \
  X(dtecrwareads,      I, Plain,    Bit,        0x8000,  u"ConfigDetectCategory",              nullptr) \
  X(dtecrwarefake,     I, Plain,    Bit,        0x10000, u"ConfigDetectCategory",              nullptr) \
  X(dtecrwareetc,      I, Plain,    Bit,        0x20000, u"ConfigDetectCategory",              nullptr) \
  X(lmtcontrolstop,    I, Plain,    Bit,        0x1,     u"ConfigLimitUse",                    nullptr) \
  X(lmtcontrolclinic,  I, Plain,    Bit,        0x2,     u"ConfigLimitUse",                    nullptr) \
  X(lmtcontrolexit,    I, Plain,    Bit,        0x4,     u"ConfigLimitUse",                    nullptr) \
  X(limitclinicbtn,    I, Plain,    Bit,        0x8,     u"ConfigLimitUse",                    nullptr) \
  X(limitwxcludebtn,   I, Plain,    Bit,        0x10,    u"ConfigLimitUse",                    nullptr) \
  X(limitlogbtn,       I, Plain,    Bit,        0x20,    u"ConfigLimitUse",                    nullptr) \
  X(limitrealtime,     I, Plain,    Bit,        0x40,    u"ConfigLimitUse",                    nullptr) \
  X(excludeset,        I, Plain,    Dword,      0,       u"ConfigLimitExclude",                nullptr) \
  X(excludesetpwd,     T, Plain,    Protected,  0,       u"ConfigLimitExcludePwd",             nullptr) \
  X(optionset,         I, Plain,    Dword,      0,       u"ConfigLimitConfig",                 nullptr) \
  X(optionsetpwd,      T, Plain,    Protected,  0,       u"ConfigLimitConfigPwd",              nullptr) \
  X(uninstallset,      I, Plain,    Dword,      0,       u"ConfigLimitUninstall",              nullptr) \
  X(uninstallsetpwd,   T, Plain,    Protected,  0,       u"ConfigLimitUninstallPwd",           nullptr) \
  X(quarntineset,      I, Plain,    Dword,      0,       u"ConfigLimitQuarantine",             nullptr) \
  X(quarntinesetpwd,   T, Plain,    Protected,  0,       u"ConfigLimitQuarantinePwd",          nullptr) \
  X(scanfile,          L, Plain,    Exclude,    0,       nullptr,                              nullptr) \
  X(scanext,           L, Plain,    Exclude,    2,       nullptr,                              nullptr) \
  X(scandirectory,     L, Plain,    Exclude,    1,       nullptr,                              nullptr) \
  X(scanpest,          L, Plain,    Exclude,    3,       nullptr,                              nullptr) \
  X(policytime,        T, Plain,    Text,       0,       u"PolicyTime",                        nullptr) \
  X(userpolicytime,    T, Plain,    Text,       0,       u"PolicyTime_User",                   nullptr) \
  X(reinstall,         I, Plain,    Dword,      0,       u"ReInstall",                         nullptr) \
  X(uninstalltarget,   I, Plain,    None,       0,       nullptr,                              nullptr) \
  X(fileserver,        T, Plain,    None,       0,       nullptr,                              nullptr) \
  X(rdautoscan,        I, Plain,    Dword,      0,       u"ConfigRemovableDiskAutoScan",       nullptr) \
  X(realtimeprocess,   I, Plain,    ProcessBit, 0x2,     u"ConfigRealTimeType",                nullptr) \
  X(serverupdatecycle, I, Plain,    Dword,      0,       u"UpdateCycle",                       nullptr) \
  X(updatewait,        I, Plain,    Dword,      0,       u"StartupUpdateWait",                 nullptr) \
  X(fwblock,           I, Plain,    Switch,     0,       u"ConfigFwBlock",                     nullptr) \
  X(fwblockmethod,     I, Plain,    FwMethod,   0,       u"ConfigFwBlockMethod",               nullptr) \
  X(fwlevel,           I, Plain,    Dword,      0,       u"ConfigFwScanLevel",                 nullptr) \
  X(fwsendmail,        I, Plain,    Switch,     0,       u"ConfigFwSendMail",                  nullptr) \
  X(quicknextday,      I, Plain,    Switch,     0,       u"ConfigScheduleCarryOverQuick",      nullptr) \
  X(basicnextday,      I, Plain,    Switch,     0,       u"ConfigScheduleCarryOverDetail",     nullptr) \
  X(detectransomware,  I, Plain,    Dword,      0,       u"ConfigDetectRansomware",            nullptr) \
  X(excluderansomfile, S, Trim,     Ransom,     0,       nullptr,                              nullptr)
// clang-format on

// Bits that a composed value always carries, whatever the policy says.
#define TOV_POLICY_ALWAYS_SET_BITS(X) X(u"ConfigDetectCategory", 0x400)

// Chosen by pasting the row's kind letter onto the prefix. A new kind therefore needs a macro
// here, a PolicyKind enumerator, a TOV_POLICY_MEMBERS_ macro and, for a new field type, another
// member pointer in PolicyKey.
#define TOV_POLICY_FIELD_TYPE_I int32_t
#define TOV_POLICY_FIELD_TYPE_T CString
// Appending keeps repeated texts and their order: a, b, a stays three elements, where the set kind
// below keeps only a and b.
#define TOV_POLICY_FIELD_TYPE_L std::vector<CString>
// Iteration follows the sort order of CString, not the order in which the policy listed the texts.
// excluderansomfile is the one row of this kind.
#define TOV_POLICY_FIELD_TYPE_S std::set<CString>

// The values received, one field per key in the table's order; a key the policy did
// not carry leaves 0, an empty text, list or set.
struct PolicyRecord {
// Uses only key and kind but must accept all seven arguments of a row. The scanlevel row becomes
// "int32_t scanlevel{};", and the braces matter: without them a number field of a local record
// would start with an undefined value.
#define TOV_POLICY_FIELD(key, kind, conversion, form, mask, target, target2) TOV_POLICY_FIELD_TYPE_##kind key{};
  // Each key is a C++ identifier here and the JSON name in kPolicyKeys, so respelling one, such as
  // quarntineday, also changes the name looked up in the policy. A field alone cannot tell a key
  // that was absent from one received as 0 or empty.
  TOV_POLICY_TABLE(TOV_POLICY_FIELD)
#undef TOV_POLICY_FIELD
};

// The kind says which member pointer of a PolicyKey may be used. The other three are null, and
// reaching into a record through a null one is undefined behaviour, so test the kind first.
enum class PolicyKind { I, T, L, S };
// Belongs to the way into the record, so the field already holds the converted value: a scanlevel
// received as 0 is kept as 2 and, its form being Dword, written as 2. In the table Level stands
// only on number rows, NullText only on startpageurl and Trim only on excluderansomfile.
enum class PolicyConversion { Plain, Level, NullText, Trim };
// Belongs to the way out of the record: an updateweekday of 3 is held as 3 and written as 2. Rows
// of the forms None, Schedule, Exclude and Ransom name no target; those of every other form name
// at least one.
enum class PolicyWrite { None, Dword, Switch, Text, Protected, Bit, Minus1, FwMethod, ProcessBit, Bars, Schedule, Exclude, Ransom };

// One row of the table, with the field it fills (only the member of its kind is set).
struct PolicyKey {
  // Made from the field's identifier, so it has exactly the case used in the table, as with the
  // capital F of updateFlag.
  const char16_t* key;
  PolicyKind kind;
  PolicyConversion conversion;
  PolicyWrite write;
  // Its meaning depends on the form: a bit for Bit and ProcessBit, the entry type for Exclude. So
  // 0 is a real value for scanfile, beside 1 for scandirectory, 2 for scanext and 3 for scanpest.
  // Rows sharing a target need distinct bits: dtecvirus (0x1) and dtecspyware (0x2) both at 1 give
  // 0x3, and the always set 0x400 makes it 0x403.
  uint32_t mask;
  // Not unique across rows: seven of them name ConfigLimitUse, so such a value has to be composed
  // from all its rows rather than written row by row.
  const char16_t* target;
  // Filled only for quarantinekeep and quarntineday, where one key sets both a log value and a
  // quarantine value.
  const char16_t* target2;
  // These point to members, not to data, and need a record to be read, as in record.*row.number;
  // that lets one constant table serve any PolicyRecord. Exactly one of the four is set in each
  // row.
  int32_t PolicyRecord::*number;
  CString PolicyRecord::*text;
  std::vector<CString> PolicyRecord::*list;
  std::set<CString> PolicyRecord::*set;

  // Tells whether the row has a part in the settings value of that name. The null tests must stay
  // in front, since many rows lack one target or both. quarantinekeep answers true for
  // ConfigTreatLogType and ConfigTreatQuarantineType, scanfile for no name. Several rows can match
  // one name: a search for ConfigRealTimeType that stops at realtimeguard misses realtimeisolate
  // and realtimeprocess.
  bool Targets(WStr name) const { return (target && name == target) || (target2 && name == target2); }
};

// Yields the last four initialisers of a row, so the place of the non-null one must follow the
// order number, text, list, set in PolicyKey. A pointer in the wrong place does not compile, as
// the member types differ.
#define TOV_POLICY_MEMBERS_I(key) &PolicyRecord::key, nullptr, nullptr, nullptr
#define TOV_POLICY_MEMBERS_T(key) nullptr, &PolicyRecord::key, nullptr, nullptr
#define TOV_POLICY_MEMBERS_L(key) nullptr, nullptr, &PolicyRecord::key, nullptr
#define TOV_POLICY_MEMBERS_S(key) nullptr, nullptr, nullptr, &PolicyRecord::key

// Rows are filled by position, so the row macro must follow the member order of PolicyKey; target
// and target2 share a type and could be swapped without a compile error. The empty u"" joins the
// stringized key into one UTF-16 literal. For scanspeed the row holds u"scanspeed", I, Level,
// Dword, 0, u"ConfigScanSpeed" and a null second target, then &PolicyRecord::scanspeed and three
// nulls. Being inline and constexpr, the array is a compile-time constant and a single object for
// all sources that include it.
inline constexpr PolicyKey kPolicyKeys[] = {
#define TOV_POLICY_ROW(key, kind, conversion, form, mask, target, target2)                                   \
  {u"" #key, PolicyKind::kind, PolicyConversion::conversion, PolicyWrite::form, mask, target, target2, \
   TOV_POLICY_MEMBERS_##kind(key)},
    TOV_POLICY_TABLE(TOV_POLICY_ROW)
#undef TOV_POLICY_ROW
};
