/*
 * Collects version strings from three kinds of source: the product version of program images, a
 * row of an SQLite database and the text of update.txt. GetVersionInfo asks each source in turn,
 * and one that fails leaves its fields as the caller passed them, so the caller should start from
 * a fresh VersionInfo. For update.txt, GetEngineUpdateInfo parses both slots through
 * ReadEngineUpdateInfo and picks one.
 */
#include "fileset/VersionCollector.h"

#include <sqlite3.h>

#include <vector>

#include "common/DateUtil.h"
#include "common/FileInfo.h"
#include "common/StringUtil.h"
#include "common/SysUtil.h"
#include "host/SysUtilUpdate.h"
#include "platform/fs/FileSystem.h"
#include "platform/fs/StdioFile.h"

namespace TovUtil {
namespace {

// "6,0,1,5" -> "6.0.1.5"; empty pieces vanish; a text without a comma is kept.
CString CommasToDots(const CString& text) {
  CString out;
  Util::ReplaceDelimiter(u".", text, out, u",");
  return out;
}

CString RestAfter(const CString& line, WStr prefix) {
  if (line.compare(0, prefix.size(), prefix) != 0) return CString();
  return line.substr(prefix.size());
}

// 1971-01-01 00:00:00 plus the seconds, on the calendar alone.
CString DateAfterUnset(long long seconds) {
  long long days = seconds / 86400;
  // Division rounds toward zero, so times before the start need one day less: -1 second gives 0
  // days with remainder -1, which becomes day -1, the last day of 1970.
  if (seconds % 86400 < 0) --days;
  // Keeps the cast to int below in range; a time outside these bounds gives an empty date.
  if (days < -700000 || days > 3000000) return CString();
  _DATE_TIME d = DateUtil::kUnsetDate;
  DateUtil::AddDays(static_cast<int>(days), d);
  return DateUtil::Format(d, u"%Y%m%d");
}

void ReadDbVersion(const CString& path, CString& out) {
  const std::string host = wfs::ToHost(path);
  if (host.empty()) return;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(host.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // SQLite normally hands back a handle even when the open fails, and it has to be closed too.
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT * FROM SigInfo", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto column = [&](int i) {
        const void* p = sqlite3_column_text16(stmt, i);
        if (!p) return CString();  // NULL reads as empty
        // The byte count is halved because the text is UTF-16, two bytes to a unit.
        return CString(static_cast<const char16_t*>(p), static_cast<size_t>(sqlite3_column_bytes16(stmt, i)) / 2);
      };
      // The scan goes on after a match, so with several such rows the last one counts; with none,
      // out keeps its value.
      if (column(0) == u"DB_VER") out = CommasToDots(column(1));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace

bool ReadEngineUpdateInfo(const CString& path, EngineUpdateInfo& out) {
  CStdioFile f;
  if (!f.Open(path, CStdioFile::modeRead | CStdioFile::typeText)) return false;
  std::vector<CString> lines;
  CString line;
  while (lines.size() < 4 && f.ReadString(line)) lines.push_back(line);
  // Checked before out is written, so a short file leaves the caller's structure unchanged.
  if (lines.size() < 4) return false;
  const CString time = RestAfter(lines[2], u"Update time GMT: ");
  const CString number = RestAfter(lines[1], u"Signature number: ");
  const CString version = RestAfter(lines[3], u"Version: ");
  const CString date = DateAfterUnset(text::WToI64(time));
  out.signatureNumber = number;
  out.date = date;
  // With signature number 500 and a time of 86400 seconds, the date is 19710102 and this becomes
  // 500.19710102.
  out.dataVersion = number + u"." + date;
  out.engineVersion = version + u".0.0";
  return true;
}

bool GetEngineUpdateInfo(EngineUpdateInfo& out) {
  EngineUpdateInfo a, b;
  const bool haveA = ReadEngineUpdateInfo(SysUtil::GetPluginsDir(true) + u"update.txt", a);
  const bool haveB = ReadEngineUpdateInfo(SysUtil::GetInactiveSigDir(true) + u"Plugins\\update.txt", b);
  if (!haveA && !haveB) return false;
  if (!haveB) {
    out = a;
  } else if (!haveA) {
    out = b;
  } else {
    const long long dateA = text::WToI64(a.date), dateB = text::WToI64(b.date);
    // Dates written as year, month, day compare correctly as plain numbers: 20240201 is above
    // 20240131. The signature number decides only between equal dates, and must be strictly
    // greater for the first slot to win.
    const bool takeA = dateA > dateB || (dateA == dateB && text::WToI64(a.signatureNumber) > text::WToI64(b.signatureNumber));
    out = takeA ? a : b;
  }
  return true;
}

bool GetVersionInfo(VersionInfo& out) {
  const CString module = SysUtil::GetModuleDir(true);
  EngineUpdateInfo engine;
  if (GetEngineUpdateInfo(engine)) {
    out.bdDataVersion = engine.dataVersion;
    out.bdEngineVersion = engine.engineVersion;
  }
  CFileInfo engineFile;
  if (engineFile.Load(module + u"Tov\\TovEngine.dll")) out.engineVersion = CommasToDots(engineFile.m_productVersion);
  ReadDbVersion(module + u"Tov\\TovSigList.dat", out.dataVersion);
  CFileInfo program;
  if (program.Load(module + u"Vantrel.exe")) {
    out.programVersion = CommasToDots(program.m_productVersion);
    out.programFileTime = DateUtil::Format(program.m_lastWrite, u"%Y%m%d%H%M%S");
  }
  return true;
}

}  // namespace TovUtil
