// The reports to the management server (system information, versions, log
// upload, uninstall notice) against the server stand-in: the bodies as the
// server inflates them, the queries, and what the settings keep afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "MgmtServer.h"
#include "UpdateHostFixture.h"
#include "common/Md5.h"
#include "common/RegSettings.h"
#include "common/SystemInfo.h"
#include "platform/machine/Machine.h"
#include "protection/LogUpdateRequest.h"
#include "protection/TreatmentLog.h"
#include "server/DbInfoUpdate.h"
#include "server/LogUpdate.h"
#include "server/ReportText.h"
#include "server/SysInfoUpdate.h"
#include "server/UninstallInfoUpdate.h"

namespace {

constexpr const char* kUpdateChk = "/rizu6/clientConnection/updateChk";
constexpr const char* kUpdateOk = "/rizu6/clientConnection/updateOK";
constexpr const char* kUserLog = "/rizu6/clientConnection/userLog";
constexpr const char* kUninstall = "/rizu6/clientConnection/uninstallOK";

// A 14-digit time stamp in a body, made comparable.
std::string MaskStamps(const std::string& body) {
  // Exactly 14 digits are masked, so a stamp of another length stays visible and fails the
  // comparison. The exetime member is left alone because it comes from the records, whose times
  // are fixed.
  return std::regex_replace(body, std::regex("\"(installDate|clienttime)\":\"[0-9]{14}\""), "\"$1\":\"<now>\"");
}

std::string Md5(const std::string& bytes) {
  // EXPECT is used because ASSERT cannot stand in a function that returns a value. The digest is
  // spelled as BufferMd5Hex spells it, and the tests compare it with the stored setting letter for
  // letter.
  CString hex;
  EXPECT_TRUE(BufferMd5Hex(bytes.data(), bytes.size(), hex));
  return text::ToUtf8(hex);
}

class ReportSendersTest : public updtest::UpdateHostFixture {
 protected:
  void SetUp() override {
    // The base fixture comes up first and goes down last, so the settings and the server below
    // live entirely within it.
    UpdateHostFixture::SetUp();
    // The PC's facts, none read from this host.
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"host.name", "PC-01"},
             {"host.workgroup", "WORKGROUP"},
             {"host.memory", "8589934592"},
             {"net.ip", "192.168.1.20"},
             {"net.macs", "00:1a:2b:3c:4d:5e"},
             {"console.user", "alice"},
             {"account.alice", "S-1-5-21-1-1001"},
             {"fullname.alice", "Alice Example"},
             {"dmi.sys_vendor", "Example Corp"},
             {"dmi.product_name", "Desk 1"},
             {"disk.models", "EXAMPLE SSD"},
             {"cpu.hypervisor", ""}})
      ASSERT_TRUE(machine::SetSetting(k, v));
    // Target reads the address and port from the running server, so the start has to come before
    // the first use of Target.
    ASSERT_TRUE(server_.Start());
    // A default script accepts the request; Fail swaps in a refusal for one path, and setting a
    // default script again lifts it.
    for (const char* path : {kUpdateChk, kUpdateOk, kUserLog, kUninstall}) server_.SetScript(path, mgmtfix::Script{});
  }
  void TearDown() override {
    server_.Stop();
    UpdateHostFixture::TearDown();
  }

  template <typename Record>
  Record Target(const char* path) {
    // Fills the four fields that the settings types of all these senders share. The type appears
    // in no argument, so the caller has to name it, and sets any further fields itself.
    Record r;
    r.strURL = text::FromUtf8(server_.BaseUrl() + path);
    r.usPort = static_cast<uint16_t>(server_.Port());
    r.strUserKey = u"0123ABCD";
    r.strAccountID = u"acc-1";
    return r;
  }
  void Fail(const char* path) {
    mgmtfix::Script s;
    // The refusal holds for every later request on the path, so a sender that tries a second
    // transport is refused there as well.
    s.status = 500;
    server_.SetScript(path, s);
  }
  // The one request for the path, inflated.
  std::string OneBody(const char* path) {
    const auto requests = server_.RequestsFor(path);
    // EXPECT lets the test go on, and the placeholder returned for an empty list makes the body
    // comparison fail instead of reading past the end. Tests that send more than once have to
    // clear the requests in between.
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return "<none>";
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_TRUE(requests[0].bodyInflates);
    return requests[0].inflated;
  }

  // The facts part of the system information body, as SetUp describes the PC (the
  // record's own forms of the OS, workgroup and memory).
  static std::string Facts(const std::string& userName) {
    // The name has to be passed in the escaped form in which it is sent. Members, their spelling
    // and their order are compared byte for byte, and the MAC address is expected without its
    // colons.
    const SystemInfoRecord info = CSystemInfo().GetInfo();
    return "\"workGrup\":\"" + text::ToUtf8(info.workgroup) + "\",\"computer\":\"PC-01\",\"userName\":\"" + userName +
           "\",\"macAdddress\":\"001a2b3c4d5e\",\"ipAddress\":\"192.168.1.20\",\"osName\":\"" +
           text::ToUtf8(info.osName) + (info.is64Bit ? " (64bit)" : " (32bit)") + "\",\"osVer\":\"" +
           text::ToUtf8(info.osVersion) + "\",\"phycalMemory\":\"" + std::to_string(info.ramMB) + "\",";
  }
  // Sets the four dates that kScanMembers expects, so the two must change together. The empty end
  // of the detailed scan shows that a missing date is still sent, as an empty string.
  static void ScanDates() {
    CRegSettings::SetString(u"LastScanDate_Normal", u"20260101100000");
    CRegSettings::SetString(u"LastScanDate_Normal_End", u"20260101101500");
    CRegSettings::SetString(u"LastScanDate_Detail", u"20251231090000");
    CRegSettings::SetString(u"LastScanDate_Detail_End", u"");
  }
  static constexpr const char* kScanMembers =
      "\"scandateqs\":\"20260101100000\",\"scandateqe\":\"20260101101500\",\"scandateds\":\"20251231090000\","
      "\"scandatede\":\"\",";

  mgmtfix::Server server_;
};

// ---- system information ----

TEST_F(ReportSendersTest, SystemInformationBodies) {
  // The first fields set up the PC and the request; scanMembers, sentName and vmFlg say what the
  // body must then contain.
  struct Case {
    const char* name;
    bool installDateEmpty;
    DWORD status;
    const char* fullName;
    const char* vmVendor;  // dmi.sys_vendor
    bool scanMembers;
    const char* sentName;
    const char* vmFlg;
  };
  // Scan dates go along for the status values 1, 2 and 9 and are left out for 0, 3 and 20. In the
  // names, a quote and a tab are escaped, while the backslash in DOM\alice stays single because
  // neither an escape nor the end of the text follows it.
  const Case cases[] = {
      {"plain", false, 0, "Alice Example", "Example Corp", false, "Alice Example", "0"},
      {"install date", true, 0, "Alice Example", "Example Corp", false, "Alice Example", "0"},
      {"status 2", false, 2, "Alice Example", "Example Corp", true, "Alice Example", "0"},
      {"status 3 counts as none", false, 3, "Alice Example", "Example Corp", false, "Alice Example", "0"},
      {"status 9", true, 9, "Alice Example", "Example Corp", true, "Alice Example", "0"},
      {"scan running", false, 20, "Alice Example", "Example Corp", false, "Alice Example", "0"},
      {"quote and tab in the name", false, 0, "Al \"x\":\"y\"\tZ", "Example Corp", false,
       "Al \\\"x\\\":\\\"y\\\"\\tZ", "0"},
      {"backslash stays", false, 0, "DOM\\alice", "Example Corp", false, "DOM\\alice", "0"},
      {"vmware", false, 1, "Alice Example", "VMware, Inc.", true, "Alice Example", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    ASSERT_TRUE(machine::SetSetting("fullname.alice", c.fullName));
    ASSERT_TRUE(machine::SetSetting("dmi.sys_vendor", c.vmVendor));
    ScanDates();
    // Several rows describe the same PC. With the digest of the row before still stored, such a
    // row would send the scan members alone or nothing, as the next test shows.
    CRegSettings::SetOsInfoHash(u"");
    CRegSettings::SetLastScanStatus(c.status);

    auto s = Target<SysInfoRequestSettings>(kUpdateChk);
    s.bInstallDateEmpty = c.installDateEmpty;
    CSysInfoUpdate sender;
    ASSERT_TRUE(sender.Update(s));
    EXPECT_EQ(sender.m_nError, 0);

    // The order is fixed: the optional install date, account and key, the facts, the scan members
    // if any, and vmFlg last.
    const std::string head = std::string("[{") + (c.installDateEmpty ? "\"installDate\":\"<now>\"," : "") +
                             "\"accountid\":\"acc-1\",\"userKey\":\"0123ABCD\"," + Facts(c.sentName);
    const std::string scan =
        c.scanMembers ? std::string(kScanMembers) + "\"scanstatus\":\"" + std::to_string(c.status) + "\"," : "";
    const std::string tail = std::string("\"vmFlg\":\"") + c.vmFlg + "\"}]";
    const std::string sent = OneBody(kUpdateChk);
    EXPECT_EQ(MaskStamps(sent), head + scan + tail);
    // Account and key travel in the body for this report, so the query stays empty, unlike the
    // version and log reports.
    EXPECT_EQ(server_.RequestsFor(kUpdateChk)[0].query, "");

    // The digest is of the body without the scan members, with the time sent.
    std::string digestBody = head + tail;
    // The match keeps iterators into sent, which therefore must outlive it; searching a temporary
    // copy of the body would leave them dangling.
    const std::smatch m = [&] {
      std::smatch r;
      std::regex_search(sent, r, std::regex("\"installDate\":\"([0-9]{14})\""));
      return r;
    }();
    // The time that was really sent goes back in place of the five characters of <now>. Without an
    // install date there is no such mark, find would return npos and replace would throw, hence
    // the condition.
    if (c.installDateEmpty) digestBody.replace(digestBody.find("<now>"), 5, m[1].str());
    EXPECT_EQ(text::ToUtf8(CRegSettings::GetOsInfoHash()), Md5(digestBody));
    // Holds for each row, also for those whose status was not part of the body.
    EXPECT_EQ(CRegSettings::GetLastScanStatus(), 0u);
  }
}

// Follows the stored digest and scan status through four updates in a row, each relying on what
// the one before left in the settings.
TEST_F(ReportSendersTest, SystemInformationSecondPass) {
  ScanDates();
  CRegSettings::SetLastScanStatus(0);
  const auto s = Target<SysInfoRequestSettings>(kUpdateChk);
  ASSERT_TRUE(CSysInfoUpdate().Update(s));
  const CString hash = CRegSettings::GetOsInfoHash();
  ASSERT_EQ(server_.RequestsFor(kUpdateChk).size(), 1u);

  // Same facts, nothing to tell: no request.
  ASSERT_TRUE(CSysInfoUpdate().Update(s));
  EXPECT_EQ(server_.RequestsFor(kUpdateChk).size(), 1u);
  EXPECT_NE(Log().find("Same OS info (" + text::ToUtf8(hash) + ") \nsend chk os_info=0, scan_status=0 \n"),
            std::string::npos);

  // Same facts after a scan: only the scan members go, then the status is told.
  server_.ClearRequests();
  CRegSettings::SetLastScanStatus(2);
  ASSERT_TRUE(CSysInfoUpdate().Update(s));
  EXPECT_EQ(OneBody(kUpdateChk),
            std::string("[{\"accountid\":\"acc-1\",\"userKey\":\"0123ABCD\",") + kScanMembers + "\"scanstatus\":\"2\"}]");
  EXPECT_EQ(CRegSettings::GetLastScanStatus(), 0u);
  // A body with scan members alone must not replace the digest of the facts. If it did, the next
  // update would take unchanged facts for new ones and send them all again.
  EXPECT_EQ(CRegSettings::GetOsInfoHash(), hash);

  // Changed facts: the full body again.
  server_.ClearRequests();
  // One changed fact is enough to make the digest differ, which brings back the full body and then
  // a new stored digest.
  ASSERT_TRUE(machine::SetSetting("net.ip", "10.0.0.7"));
  ASSERT_TRUE(CSysInfoUpdate().Update(s));
  EXPECT_NE(OneBody(kUpdateChk).find("\"ipAddress\":\"10.0.0.7\""), std::string::npos);
  EXPECT_NE(CRegSettings::GetOsInfoHash(), hash);
}

TEST_F(ReportSendersTest, SystemInformationFailureKeepsState) {
  // OLD cannot equal a real digest, so a full body is due, and it would show if the failed update
  // had stored anything.
  CRegSettings::SetOsInfoHash(u"OLD");
  CRegSettings::SetLastScanStatus(9);
  Fail(kUpdateChk);
  CSysInfoUpdate sender;
  EXPECT_FALSE(sender.Update(Target<SysInfoRequestSettings>(kUpdateChk)));
  EXPECT_EQ(sender.m_nError, 1);
  EXPECT_EQ(server_.RequestsFor(kUpdateChk).size(), 2u) << "WinHTTP, then WinInet";
  // Digest and status are to change only after the server has accepted the report. Kept as they
  // were, they make the next update send the same news again.
  EXPECT_EQ(CRegSettings::GetOsInfoHash(), u"OLD");
  EXPECT_EQ(CRegSettings::GetLastScanStatus(), 9u);
}

// ---- versions ----

TEST_F(ReportSendersTest, VersionBodies) {
  struct Case {
    const char* name;
    VersionInfo v;
    const char* body;
  };
  const Case cases[] = {
      {"all", {u"6.0.1.2", u"20260101000000", u"1.2.3", u"4.5.6", u"7654321.20260102", u"7.9.0.0"},
       "[{\"bdDver\":\"7654321.20260102\",\"bdEver\":\"7.9.0.0\",\"tovDver\":\"1.2.3\",\"tovEver\":\"4.5.6\","
       "\"proVersion\":\"6.0.1.2\"}]"},
      {"empty", {}, "[{\"bdDver\":\"\",\"bdEver\":\"\",\"tovDver\":\"\",\"tovEver\":\"\",\"proVersion\":\"\"}]"},
      {"quote", {u"6\"0", u"", u"", u"", u"", u"a\\b"},
       "[{\"bdDver\":\"\",\"bdEver\":\"a\\b\",\"tovDver\":\"\",\"tovEver\":\"\",\"proVersion\":\"6\\\"0\"}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    // An empty digest matches no body, so each row is sent, and the emptied date shows that the 14
    // digits found afterwards were written by this update.
    CRegSettings::SetDBInfoHash(u"");
    CRegSettings::SetDBUpdateDate(u"");
    auto s = Target<ClientRequestSettings>(kUpdateOk);
    s.strUserKey = u"K%Y&1";  // goes out as it stands
    CDbInfoUpdate sender;
    ASSERT_TRUE(sender.Update(s, c.v));
    EXPECT_EQ(OneBody(kUpdateOk), c.body);
    EXPECT_EQ(server_.RequestsFor(kUpdateOk)[0].query, "userkey=K%Y&1&accountid=acc-1");
    // This digest covers the whole body as sent, with nothing left out, since the body carries no
    // time.
    EXPECT_EQ(text::ToUtf8(CRegSettings::GetDBInfoHash()), Md5(c.body));
    EXPECT_EQ(CRegSettings::GetString(u"DBUpdateDate").size(), 14u);
  }
}

TEST_F(ReportSendersTest, VersionsSentOnceAndKeptOnFailure) {
  const VersionInfo v{u"6.0", u"", u"1", u"2", u"3", u"4"};
  const auto s = Target<ClientRequestSettings>(kUpdateOk);
  // The first half refuses the report, the second accepts it and then repeats it with the same
  // versions.
  Fail(kUpdateOk);
  CRegSettings::SetDBInfoHash(u"OLD");
  EXPECT_FALSE(CDbInfoUpdate().Update(s, v));
  // The old digest staying in place is what makes the accepted update below send the versions
  // instead of taking them as already known.
  EXPECT_EQ(CRegSettings::GetDBInfoHash(), u"OLD");
  EXPECT_EQ(CRegSettings::GetString(u"DBUpdateDate").size(), 14u) << "the attempt is dated before sending";

  server_.SetScript(kUpdateOk, mgmtfix::Script{});
  // The refused attempts were recorded as well and would spoil the count of one that follows.
  server_.ClearRequests();
  ASSERT_TRUE(CDbInfoUpdate().Update(s, v));
  ASSERT_EQ(server_.RequestsFor(kUpdateOk).size(), 1u);
  // A stored digest in lower case is the same digest.
  CString lower = CRegSettings::GetDBInfoHash();
  for (char16_t& ch : lower) ch = static_cast<char16_t>(std::tolower(ch));
  CRegSettings::SetDBInfoHash(lower);
  ASSERT_TRUE(CDbInfoUpdate().Update(s, v));
  // Still one request, the one from before, so the repeated update found the digest equal in spite
  // of the letter case.
  EXPECT_EQ(server_.RequestsFor(kUpdateOk).size(), 1u);
  EXPECT_NE(Log().find("Same DB info (" + text::ToUtf8(lower) + "). not update. \n"), std::string::npos);
}

// ---- log upload ----

TreatmentRecord Rec(const char16_t* name, int32_t category, int32_t result, int second, const char16_t* path,
                    const char16_t* md5, int32_t kind = 0) {
  TreatmentRecord r;
  r.malwareName = name;
  r.category = category;
  r.result = result;
  r.kind = kind;
  // The second argument varies the detection time only. A record with second 1 is reported as
  // 20260304050601, while the fixed treatment time below is the exetime 20260304050700 of every
  // expected log.
  r.detectTime = _DATE_TIME{2026, 3, 4, 5, 6, static_cast<int16_t>(second)};
  r.treatTime = _DATE_TIME{2026, 3, 4, 5, 7, 0};
  r.path = path;
  r.md5 = md5;
  return r;
}

// Adds what the log tests need: batches stored as real log files, and the cache file that lists
// the logs waiting to be sent.
class LogUploadTest : public ReportSendersTest {
 protected:
  // Stores a batch as the protection service does; its dated copy.
  CString SaveBatch(const std::vector<TreatmentRecord>& records) {
    // Saving leaves two files, LastTreat.log and a dated copy. The returned path is that of the
    // copy, which the next batch does not overwrite as it does LastTreat.log.
    TreatmentLog log;
    log.Records() = records;
    EXPECT_TRUE(log.Save());
    return log.GetCopyPath();
  }
  // The same file as HostC("Prog/Log/LogBuf.dat"), by which the tests remove it or look for it.
  static CString Cache() { return u"C:\\Prog\\Log\\" + CString(kLogBufName); }
  // A log body has two lines: the client's time, then an array with one object for each stored
  // log.
  static std::string Line1() { return "[{\"clienttime\":\"<now>\"}]\r\n"; }
};

TEST_F(LogUploadTest, Bodies) {
  using Records = std::vector<std::vector<TreatmentRecord>>;
  const std::string user = "\"Alice Example\"";
  // Each inner list of batches is saved as a log of its own and becomes one object in line2.
  struct Case {
    const char* name;
    Records batches;
    std::string line2;
  };
  // Records that agree in name, category, result and detection time share one group, which gives
  // their count and lists their paths and digests in order. The two W.B records with kinds 7 and 9
  // still count as 2, and the first kind, 7, is sent. Results are translated: 0 becomes 3, 1 stays
  // 1, 3 becomes 4, 4 becomes 2, and both 2 and 9 become 0.
  const Case cases[] = {
      {"three records, one group",
       {{Rec(u"Trojan.A", 5, 0, 1, u"C:\\d\\a.exe", u"AA"), Rec(u"Trojan.A", 5, 0, 1, u"C:\\d\\b.exe", u"BB"),
         Rec(u"Trojan.A", 5, 0, 1, u"C:\\d\\c.exe", u"CC")}},
       "[{\"exetime\":\"20260304050700\",\"logArray\":[{log:[\"Trojan.A\",\"5\",\"3\",\"3\",\"20260304050601\"," +
           user + ",\"0\"]},{location:[\"C:\\d\\a.exe\",\"C:\\d\\b.exe\",\"C:\\d\\c.exe\"]},{hash_md5:[\"AA\","
                  "\"BB\",\"CC\"]}]}]"},
      {"groups in first-seen order; result codes",
       {{Rec(u"W.B", 1, 1, 2, u"C:\\x", u"11", 7), Rec(u"W.C", 1, 2, 2, u"C:\\y", u"22"),
         Rec(u"W.B", 1, 1, 2, u"C:\\z", u"33", 9), Rec(u"W.B", 1, 3, 2, u"C:\\v", u"44"),
         Rec(u"W.B", 1, 4, 3, u"C:\\w", u"55")}},
       "[{\"exetime\":\"20260304050700\",\"logArray\":["
       "{log:[\"W.B\",\"1\",\"2\",\"1\",\"20260304050602\"," + user + ",\"7\"]},{location:[\"C:\\x\",\"C:\\z\"]},"
       "{hash_md5:[\"11\",\"33\"]},"
       "{log:[\"W.C\",\"1\",\"1\",\"0\",\"20260304050602\"," + user + ",\"0\"]},{location:[\"C:\\y\"]},"
       "{hash_md5:[\"22\"]},"
       "{log:[\"W.B\",\"1\",\"1\",\"4\",\"20260304050602\"," + user + ",\"0\"]},{location:[\"C:\\v\"]},"
       "{hash_md5:[\"44\"]},"
       "{log:[\"W.B\",\"1\",\"1\",\"2\",\"20260304050603\"," + user + ",\"0\"]},{location:[\"C:\\w\"]},"
       "{hash_md5:[\"55\"]}]}]"},
      {"two batches; a quote in a name",
       {{Rec(u"A\"}]x", 2, 0, 1, u"C:\\q\"", u"")}, {Rec(u"B", 3, 9, 4, u"D:\\b", u"BB")}},
       "[{\"exetime\":\"20260304050700\",\"logArray\":[{log:[\"A\\\"}]x\",\"2\",\"1\",\"3\",\"20260304050601\"," +
           user + ",\"0\"]},{location:[\"C:\\q\\\"\"]},{hash_md5:[\"\"]}]},"
                  "{\"exetime\":\"20260304050700\",\"logArray\":[{log:[\"B\",\"3\",\"1\",\"0\",\"20260304050604\"," +
           user + ",\"0\"]},{location:[\"D:\\b\"]},{hash_md5:[\"BB\"]}]}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    std::filesystem::remove(HostC("Prog/Log/LogBuf.dat"));
    // The order of these calls fixes the order of the objects in the body.
    for (const auto& batch : c.batches) ASSERT_TRUE(AddToLogBuf(Cache(), SaveBatch(batch)));
    auto s = Target<LogUploadSettings>(kUserLog);
    s.bUseLogCache = 1;
    CLogUpdate sender;
    ASSERT_EQ(sender.Update(s), CLogUpdate::kSent);
    EXPECT_EQ(MaskStamps(OneBody(kUserLog)), Line1() + c.line2);
    EXPECT_EQ(server_.RequestsFor(kUserLog)[0].query, "userkey=0123ABCD&accountid=acc-1");
    EXPECT_FALSE(std::filesystem::exists(HostC("Prog/Log/LogBuf.dat"))) << "every sent log left the cache";
  }
}

TEST_F(LogUploadTest, SingleFileAndFallback) {
  // lastTreat and givenExists say which files are present when the update runs, and line2 shows
  // which of them was used.
  struct Case {
    const char* name;
    bool lastTreat;
    bool givenExists;
    std::string line2;
  };
  const std::string given =
      "[{\"exetime\":\"20260304050700\",\"logArray\":[{log:[\"G\",\"1\",\"1\",\"1\",\"20260304050601\","
      "\"Alice Example\",\"0\"]},{location:[\"C:\\g\"]},{hash_md5:[\"GG\"]}]}]";
  const std::string last =
      "[{\"exetime\":\"20260304050700\",\"logArray\":[{log:[\"L\",\"1\",\"1\",\"1\",\"20260304050601\","
      "\"Alice Example\",\"0\"]},{location:[\"C:\\l\"]},{hash_md5:[\"LL\"]}]}]";
  const Case cases[] = {
      {"given log", true, true, given},
      {"missing log: LastTreat.log", true, false, last},
      {"neither: an empty array", false, false, "[]"},
  };
  // G is the log named in the settings and L the one left as LastTreat.log. In the first row both
  // exist, so finding G in the body shows that the named log comes first. With neither, an empty
  // array still goes out and the update counts as sent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    std::filesystem::remove_all(HostC("Prog/Log"));
    std::filesystem::create_directories(HostC("Prog/Log"));
    CString copy = SaveBatch({Rec(u"G", 1, 1, 1, u"C:\\g", u"GG")});
    if (!c.givenExists) std::filesystem::remove(HostC("Prog/Log/") + text::ToUtf8(copy.substr(12)));
    // Saving G has already written a LastTreat.log. It is either replaced by L or removed, as G
    // could otherwise reach the body by the fallback and hide which file was read.
    if (c.lastTreat) SaveBatch({Rec(u"L", 1, 1, 1, u"C:\\l", u"LL")});
    else std::filesystem::remove(HostC("Prog/Log/LastTreat.log"));
    auto s = Target<LogUploadSettings>(kUserLog);
    s.strLogPath = copy;
    ASSERT_EQ(CLogUpdate().Update(s), CLogUpdate::kSent);
    EXPECT_EQ(MaskStamps(OneBody(kUserLog)), Line1() + c.line2);
  }
}

TEST_F(LogUploadTest, CacheKeepsWhatWasNotAccepted) {
  const CString first = SaveBatch({Rec(u"A", 1, 0, 1, u"C:\\a", u"AA")});
  const CString second = SaveBatch({Rec(u"B", 1, 0, 2, u"C:\\b", u"BB")});
  // Stands between two good logs in the cache, so the upload has to get past it to reach the
  // second one.
  std::ofstream(HostC("Prog/Log/2026-01-01_000000.log"), std::ios::binary) << "not a treatment log";
  const CString damaged = u"C:\\Prog\\Log\\2026-01-01_000000.log";
  ASSERT_TRUE(AddToLogBuf(Cache(), first));
  ASSERT_TRUE(AddToLogBuf(Cache(), damaged));
  ASSERT_TRUE(AddToLogBuf(Cache(), second));
  auto s = Target<LogUploadSettings>(kUserLog);
  s.bUseLogCache = 1;

  // A refused upload keeps every log.
  Fail(kUserLog);
  CLogUpdate refused;
  EXPECT_EQ(refused.Update(s), CLogUpdate::kFailed);
  EXPECT_EQ(refused.m_nError, 1);
  std::vector<CString> listed;
  ASSERT_TRUE(ReadLogBuf(Cache(), listed));
  // The damaged log is still listed too: entries leave the cache only once the server has accepted
  // a body, and their order is kept.
  EXPECT_EQ(listed, (std::vector<CString>{first, damaged, second}));

  // An accepted one drops what it sent and what could not load; a log added meanwhile stays.
  server_.SetScript(kUserLog, mgmtfix::Script{});
  CLogUpdate sender;
  // Update is taken apart here so that a log can arrive between building the body and sending it.
  // The settings are therefore put in by hand, before CreateLogData needs them.
  sender.m_settings = s;
  std::vector<uint8_t> body;
  ASSERT_EQ(sender.CreateLogData(body), CLogUpdate::kSent);
  // Added after the body was built, so it is not part of it. Emptying the whole cache after the
  // upload would lose this log without its ever being sent.
  const CString meanwhile = SaveBatch({Rec(u"C", 1, 0, 3, u"C:\\c", u"CC")});
  ASSERT_TRUE(AddToLogBuf(Cache(), meanwhile));
  ASSERT_EQ(sender.SendLogData(body), CLogUpdate::kSent);
  listed.clear();
  ASSERT_TRUE(ReadLogBuf(Cache(), listed));
  EXPECT_EQ(listed, std::vector<CString>{meanwhile});

  // No cache: nothing to send.
  std::filesystem::remove(HostC("Prog/Log/LogBuf.dat"));
  server_.ClearRequests();
  // An absent cache gives its own result, apart from kSent and kFailed, and the server is not
  // contacted at all.
  EXPECT_EQ(CLogUpdate().Update(s), CLogUpdate::kNothing);
  EXPECT_TRUE(server_.Requests().empty());
}

// Logs piled up in the cache go out in bodies bounded by their stored bytes, one
// after the other in the same update, each at least one log; all leave the cache.
TEST_F(LogUploadTest, APiledUpCacheGoesOutInBoundedBodies) {
  std::vector<CString> saved;
  for (int i = 0; i < 5; ++i) {
    // The names M0 to M4 are equally long, so the stored logs should be of one size and the size
    // of the first can stand for the others.
    const CString name = u"M" + text::FromUtf8(std::to_string(i));
    saved.push_back(SaveBatch({Rec(name.c_str(), 1, 0, i, u"C:\\m", u"MM")}));
    ASSERT_TRUE(AddToLogBuf(Cache(), saved.back()));
  }
  const uint64_t one = std::filesystem::file_size(HostC("Prog/Log/") + text::ToUtf8(saved[0].substr(12)));
  // A bound of twice that size plus one has room for two logs but not for three, so five logs make
  // bodies of 2, 2 and 1. A bound of 1 is smaller than any log, yet one still goes into each body,
  // or the cache would never empty.
  const struct {
    const char* name;
    uint64_t bound;
    std::vector<size_t> perBody;
  } cases[] = {
      {"two a body", 2 * one + 1, {2, 2, 1}},
      {"below one log: one a body", 1, {1, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    std::filesystem::remove(HostC("Prog/Log/LogBuf.dat"));
    // The stored logs are still on disk after a row has sent them, so the next row just lists them
    // again.
    for (const CString& p : saved) ASSERT_TRUE(AddToLogBuf(Cache(), p));
    ASSERT_TRUE(machine::SetSetting("tovupdateservice.log_upload_max_bytes", std::to_string(c.bound)));
    auto s = Target<LogUploadSettings>(kUserLog);
    s.bUseLogCache = 1;
    ASSERT_EQ(CLogUpdate().Update(s), CLogUpdate::kSent);
    const auto requests = server_.RequestsFor(kUserLog);
    ASSERT_EQ(requests.size(), c.perBody.size());
    // Runs on across the bodies, so the logs are also shown to leave in the order in which they
    // were cached.
    int next = 0;
    for (size_t b = 0; b < requests.size(); ++b) {
      for (size_t k = 0; k < c.perBody[b]; ++k, ++next)
        EXPECT_NE(requests[b].inflated.find("\"M" + std::to_string(next) + "\""), std::string::npos) << b;
      // After the inner loop next names the first log of the following body, which must not be in
      // this one: body 0 holds M0 and M1 but not M2. For the last body it is M5, which does not
      // exist.
      EXPECT_EQ(requests[b].inflated.find("\"M" + std::to_string(next) + "\""), std::string::npos) << b;
    }
    EXPECT_FALSE(std::filesystem::exists(HostC("Prog/Log/LogBuf.dat")));
  }
}

// ---- uninstall notice ----

TEST_F(ReportSendersTest, UninstallNotice) {
  // This report is a plain form body, so the test reads the raw body and leaves out OneBody, which
  // expects one that inflates.
  CUninstallInfoUpdate sender;
  ASSERT_TRUE(sender.Update(Target<ClientRequestSettings>(kUninstall)));
  const auto requests = server_.RequestsFor(kUninstall);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "userkey=0123ABCD&accountid=acc-1");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");

  // A refusal: each transport once, and no error code from the WinInet attempt.
  server_.ClearRequests();
  Fail(kUninstall);
  CUninstallInfoUpdate refused;
  EXPECT_FALSE(refused.Update(Target<ClientRequestSettings>(kUninstall)));
  EXPECT_EQ(server_.RequestsFor(kUninstall).size(), 2u);
  // Differs from the other senders in these tests, which leave 1 here after a refusal, so the
  // return value is what tells that the notice failed.
  EXPECT_EQ(refused.m_nError, 0);
}

TEST(ReportText, JsonText) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"plain", u"plain"},
      {u"a\"b", u"a\\\"b"},
      {u"C:\\dir\\f.exe", u"C:\\dir\\f.exe"},
      // Backslashes before an escape or at the end are doubled; other runs kept.
      {u"a\\\"b", u"a\\\\\\\"b"},
      {u"x\\", u"x\\\\"},
      {u"\\\\srv\\", u"\\\\srv\\\\"},
      {u"a\\\\\"", u"a\\\\\\\\\\\""},
      {u"a\\\n", u"a\\\\\\n"},
      {u"l1\r\nl2\t", u"l1\\r\\nl2\\t"},
      {std::u16string(u"x\x01y\x1f", 4), u"x\\u0001y\\u001f"},
      {u"\u00e9\u65e5", u"\u00e9\u65e5"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(report::JsonText(in), out) << text::ToUtf8(in);
}

}  // namespace
