#include "common/LogFile.h"

#include <stdio.h>
#include <time.h>

#include <map>
#include <vector>

#include "platform/clock/Clock.h"

namespace {

bool LocalTime(int64_t t, struct tm& out) {
  const time_t tt = static_cast<time_t>(t);
  return ::localtime_r(&tt, &out) != nullptr;
}

std::string StrfTime(const char* pattern, const struct tm& tm) {
  char buf[64];
  const size_t n = ::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

bool SameDate(const struct tm& a, const struct tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

// A control character never reaches the file from an argument: a newline in a path a
// peer sent would otherwise start a forged line. It is written as its private-use
// stand-in, the form a host name holding it has on the Windows side.
bool IsLineControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool HasLineControl(std::u16string_view s) {
  for (char16_t c : s)
    if (IsLineControl(c)) return true;
  return false;
}

// Whether a text argument holds a control character, looked at in place: narrow text
// that is all ASCII holds one as a byte; any other is converted as the line will be.
bool HoldsLineControl(const text::FormatArg& a) {
  if (a.kind == text::FormatArg::Wide) return HasLineControl(a.w);
  if (a.kind != text::FormatArg::Narrow) return false;
  for (unsigned char c : a.n) {
    if (c >= 0x80) return HasLineControl(text::FromAnsi(a.n));
    if (IsLineControl(c)) return true;
  }
  return false;
}

std::u16string WithStandIns(std::u16string_view s) {
  std::u16string r(s);
  for (char16_t& c : r)
    if (IsLineControl(c)) c = static_cast<char16_t>(wfs::kHostByteBase + c);
  return r;
}

// Whether the format ends with a text conversion ("%s", "%ls", "%S", "%hs", ...).
bool EndsWithTextConversion(std::u16string_view fmt) {
  size_t i = fmt.size();
  if (i < 2 || (fmt[i - 1] != u's' && fmt[i - 1] != u'S' && fmt[i - 1] != u'Z')) return false;
  --i;
  while (i > 0 && (fmt[i - 1] == u'l' || fmt[i - 1] == u'h' || fmt[i - 1] == u'w')) --i;
  size_t percents = 0;
  while (i > 0 && fmt[i - 1] == u'%') --i, ++percents;
  return percents % 2 == 1;
}

}  // namespace

CLogFile* CLogFile::GetInstance() {
  // Never destroyed: threads may still log while the process ends.
  static CLogFile* const s_instance = new CLogFile();
  return s_instance;
}

CString CLogFile::DailyFileName(const LogFileSettings& settings, int64_t openTime) {
  if (!settings.daily) return settings.path;
  const size_t slash = settings.path.find_last_of(u'\\');
  if (slash == CString::npos) return settings.path;
  struct tm tm {};
  if (!LocalTime(openTime, tm)) return settings.path;
  const CString folder = settings.path.substr(0, slash);
  const CString name = settings.path.substr(slash + 1);
  return folder + text::FromAnsi(StrfTime("\\%Y-%m-%d_", tm)) + name;
}

bool CLogFile::Open(const LogFileSettings& settings) {
  thr::ScopedLock guard(m_lock);
  m_settings = settings;
  return OpenLocked(clk::Now());
}

bool CLogFile::OpenLocked(int64_t now) {
  m_file.Close();
  m_openTime = now;
  const CString name = DailyFileName(m_settings, m_openTime);
  // Open for appending; create when missing (never truncate: another start the same day appends).
  if (!m_file.Open(name, wfs::Access::Write, wfs::Disposition::OpenExisting, wfs::SHARE_ALL) &&
      !m_file.Open(name, wfs::Access::Write, wfs::Disposition::OpenAlways, wfs::SHARE_ALL))
    return false;
  // Both services, and a console run beside a service, append to one daily file.
  if (!m_file.SetAppend() || !m_file.Seek(0, SEEK_END)) {
    m_file.Close();
    return false;
  }
  return true;
}

void CLogFile::Close() {
  thr::ScopedLock guard(m_lock);
  m_file.Close();
}

CString CLogFile::CurrentFilePath() {
  thr::ScopedLock guard(m_lock);
  return m_file.IsOpen() ? m_file.Path() : CString();
}

namespace {
thread_local LogBudget::Scope* t_scope = nullptr;
}  // namespace

LogBudget::Scope::Scope(LogBudget* budget, std::function<bool()> exempt, LogBudget* cap)
    : m_budget(budget), m_cap(cap), m_exempt(std::move(exempt)), m_previous(t_scope) {
  t_scope = this;
}
LogBudget::Scope::~Scope() { t_scope = m_previous; }

bool LogBudget::Scope::Admit(uint32_t& owed) {
  if (!m_budget) return true;
  if (m_exempt && m_exemptAnswer < 0) {
    // Lines the look itself writes count against the budget.
    m_exemptAnswer = 0;
    m_exemptAnswer = m_exempt() ? 1 : 0;
  }
  if (m_exemptAnswer == 1) return true;
  uint32_t none = 0;
  if (m_cap && !m_cap->Take(none)) {
    m_budget->CountDropped();
    return false;
  }
  return m_budget->Take(owed);
}

void LogBudget::CountDropped() {
  std::lock_guard<std::mutex> g(m_lock);
  ++m_dropped;
}

uint32_t LogBudget::Dropped() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_dropped;
}

uint32_t LogBudget::RollLocked(uint64_t now) {
  if (!m_started) {
    m_started = true;
    m_windowStart = now;
    return 0;
  }
  if (m_windowMs == 0 || now - m_windowStart < m_windowMs) return 0;
  const uint32_t owed = m_dropped;
  m_dropped = 0;
  m_left = m_lines;
  m_windowStart = now;
  return owed;
}

bool LogBudget::Take(uint32_t& owed) {
  std::lock_guard<std::mutex> g(m_lock);
  owed = RollLocked(clk::TickMs());
  if (m_left > 0) {
    --m_left;
    return true;
  }
  ++m_dropped;
  return false;
}

void LogBudget::ReportIfDue() {
  uint32_t owed;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_dropped == 0) return;
    owed = RollLocked(clk::TickMs());
  }
  if (owed) CLogFile::GetInstance()->WriteLeftOut(owed, m_source);
}

bool LogBudget::Idle() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_dropped == 0 && (!m_started || m_windowMs == 0 || clk::TickMs() - m_windowStart >= m_windowMs);
}

std::shared_ptr<LogBudget> LogBudget::ForSource(const CString& source) {
  static std::mutex lock;
  // Leaked: a late thread of a pipe server may still reach it at the process's end.
  static auto* table = new std::map<CString, std::shared_ptr<LogBudget>>();
  static auto* others = new std::shared_ptr<LogBudget>(std::make_shared<LogBudget>(kSourceLines, kSourceWindowMs, u"other sources"));
  std::lock_guard<std::mutex> g(lock);
  if (auto it = table->find(source); it != table->end()) return it->second;
  if (table->size() >= kMaxSources) {
    // Sources no connection holds go once their window has passed and its count is written.
    for (auto it = table->begin(); it != table->end();) {
      if (it->second.use_count() == 1) it->second->ReportIfDue();
      if (it->second.use_count() == 1 && it->second->Idle()) {
        it = table->erase(it);
      } else {
        ++it;
      }
    }
    if (table->size() >= kMaxSources) return *others;
  }
  auto b = std::make_shared<LogBudget>(kSourceLines, kSourceWindowMs, source);
  table->emplace(source, b);
  return b;
}

void CLogFile::WriteLeftOut(uint32_t lines, const CString& source) {
  LogBudget::Scope* const scope = t_scope;
  t_scope = nullptr;
  Write(u"Error!! : %u log lines caused by the client were left out (%s) \n", lines, source);
  t_scope = scope;
}

void CLogFile::WriteV(std::u16string_view fmt, const text::FormatArg* args, size_t n) {
  if (t_scope) {
    uint32_t owed = 0;
    const bool admitted = t_scope->Admit(owed);
    if (owed) WriteLeftOut(owed, t_scope->m_budget->m_source);
    if (!admitted) return;
  }
  // The open check belongs under the lock: a failed reopen on another thread closes the file.
  thr::ScopedLock guard(m_lock);
  if (!m_file.IsOpen() || m_settings.level < 0) return;

  const int64_t now = clk::Now();
  struct tm nowTm {};
  const bool haveNow = LocalTime(now, nowTm);
  if (m_settings.daily && haveNow) {
    struct tm openTm {};
    // A change of date, not just of the day of the month, starts a new file.
    if (!LocalTime(m_openTime, openTm) || !SameDate(openTm, nowTm)) {
      if (!OpenLocked(now)) return;  // the line is dropped and the file stays closed
    }
  }

  // Only the arguments are outside text: the format's own line ends stay, and so does
  // the line end of a last argument that ends the line (the system's own lines passed
  // as "%s"), which can start nothing after it. The arguments are copied only when one
  // of them holds a control character.
  std::vector<text::FormatArg> safeArgs;
  std::vector<std::u16string> standIns;
  std::u16string lineEnd, lastWithout;
  for (size_t i = 0; i < n; ++i) {
    if (!HoldsLineControl(args[i])) continue;
    if (safeArgs.empty()) {
      safeArgs.assign(args, args + n);
      standIns.reserve(n + 1);  // the arguments view these texts: they never move
    }
    text::FormatArg& a = safeArgs[i];
    std::u16string t = a.kind == text::FormatArg::Wide ? std::u16string(a.w) : text::FromAnsi(a.n);
    if (i + 1 == n && EndsWithTextConversion(fmt)) {
      const size_t keep = t.size() >= 2 && t.compare(t.size() - 2, 2, u"\r\n") == 0 ? 2
                          : !t.empty() && t.back() == u'\n'                       ? 1
                                                                                  : 0;
      lineEnd = t.substr(t.size() - keep);
      t.resize(t.size() - keep);
      lastWithout = WithStandIns(t);
    }
    if (!HasLineControl(t) && lineEnd.empty()) continue;
    standIns.push_back(WithStandIns(t));
    a = text::FormatArg{text::FormatArg::Wide};
    a.w = standIns.back();
  }
  CString body = text::FormatArgs(fmt, safeArgs.empty() ? args : safeArgs.data(), n, true);
  if (!lineEnd.empty()) {
    if (body.size() >= lastWithout.size() && body.compare(body.size() - lastWithout.size(), lastWithout.size(), lastWithout) == 0) {
      body += lineEnd;
    } else {
      standIns.push_back(WithStandIns(lastWithout + lineEnd));
      safeArgs[n - 1] = text::FormatArg{text::FormatArg::Wide};
      safeArgs[n - 1].w = standIns.back();
      body = text::FormatArgs(fmt, safeArgs.data(), n, true);
    }
  }
  if (m_settings.invert) {
    if (!body.empty() && body.back() == u'\n') {
      body.back() = u'\r';
      body.push_back(u'\n');
    } else {
      body += u"\r\n";
    }
  } else if (body.empty() || body.back() != u'\n') {
    body.push_back(u'\n');
  }

  std::string prefix;
  if (haveNow && (m_settings.flags & FLAG_DATE)) prefix += StrfTime("%Y-%m-%d ", nowTm);
  if (haveNow && (m_settings.flags & FLAG_TIME)) prefix += StrfTime("%H:%M:%S ", nowTm);
  if (m_settings.flags & FLAG_THREAD) {
    char id[16];
    ::snprintf(id, sizeof id, "[%08u]", static_cast<unsigned>(thr::CurrentThreadId()));
    prefix += id;
  }
  const CString line = text::FromAnsi(prefix) + u" : " + body;

  if (m_settings.invert) {
    std::string bytes;
    bytes.reserve(line.size() * 2);
    for (char16_t c : line) {
      const uint16_t u = static_cast<uint16_t>(~static_cast<uint16_t>(c));
      bytes.push_back(static_cast<char>(u & 0xFF));
      bytes.push_back(static_cast<char>(u >> 8));
    }
    m_file.Write(bytes.data(), bytes.size());
  } else {
    const std::string ansi = text::ToAnsi(line);
    std::string bytes;
    bytes.reserve(ansi.size() + 8);
    for (char c : ansi) {
      if (c == '\n') bytes.push_back('\r');
      bytes.push_back(c);
    }
    m_file.Write(bytes.data(), bytes.size());
  }
  // A failed write loses this line only; the writer never fails its caller.
  m_file.Flush();
}
