#pragma once
// The process's daily diagnostic log. Every line carries a date, time and thread-id
// prefix; normally each UTF-16 unit is stored complemented so the file is not plain
// text, while debug mode writes plain ANSI text with CR LF line ends.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fs/FileSystem.h"
#include "platform/text/Format.h"
#include "platform/text/Text.h"
#include "platform/thread/Thread.h"

struct LogFileSettings {
  std::u16string path;   // folder and file name, e.g. <program folder>\ApLog\TovService.dat
  bool daily = false;    // the real name carries the date and changes with it
  int level = 0;         // negative switches writing off
  uint32_t flags = 15;   // prefix parts: 1 date, 2 time, 4 thread id
  bool invert = true;    // store every UTF-16 unit complemented
};

// The lines one source (an account, a network peer) may still add to the log.
// While a Scope is open on a thread, every line that thread writes takes one from
// the budget; once it is spent, lines are only counted, so a source that floods
// cannot grow the disk with it. A budget with a window is refilled once that much
// time has passed on the service's clock, and what it left out in the window before
// is then written as one count line.
class LogBudget {
 public:
  explicit LogBudget(uint32_t lines, uint64_t windowMs = 0, CString source = {})
      : m_lines(lines), m_left(lines), m_windowMs(windowMs), m_source(std::move(source)) {}
  LogBudget(const LogBudget&) = delete;
  LogBudget& operator=(const LogBudget&) = delete;
  // Lines left out and not yet reported.
  uint32_t Dropped() const;
  // Writes the count line of a window that has passed with lines left out (on the
  // process's log); nothing otherwise. For the source's last window, which no later
  // line of it may close.
  void ReportIfDue();

  // Lines an account's pipe connections, or a network peer, may add per window.
  static constexpr uint32_t kSourceLines = 256;
  static constexpr uint64_t kSourceWindowMs = 10 * 60 * 1000;
  // The budget of one source ("uid=N", "remote=ADDRESS"), shared by every connection
  // of it in the process. Sources are kept up to a bound; past it, new ones share one.
  static std::shared_ptr<LogBudget> ForSource(const CString& source);
  static constexpr size_t kMaxSources = 64;

  class Scope {
   public:
    // `exempt`, when given, is asked once, at the scope's first line, whether the
    // source answers for itself (its lines then take nothing): a scope that writes no
    // line costs no such look. A null budget bounds nothing. `cap`, when given, bounds
    // the scope's source further (one connection of an account): a line past it is
    // left out and counted in `budget`.
    explicit Scope(LogBudget* budget, std::function<bool()> exempt = {}, LogBudget* cap = nullptr);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    friend class CLogFile;
    // Whether a line may be written; `owed` gets the count of the window before when
    // this line opens a new one.
    bool Admit(uint32_t& owed);

    LogBudget* m_budget;
    LogBudget* m_cap;
    std::function<bool()> m_exempt;
    int m_exemptAnswer = -1;  // not asked yet
    Scope* m_previous;
  };

 private:
  friend class CLogFile;
  // False (and counted) once the budget is spent.
  bool Take(uint32_t& owed);
  void CountDropped();
  // The count of a passed window, which the caller writes; the window starts anew.
  uint32_t RollLocked(uint64_t now);
  bool Idle() const;

  mutable std::mutex m_lock;
  const uint32_t m_lines;
  uint32_t m_left;
  uint32_t m_dropped = 0;
  const uint64_t m_windowMs;  // 0: one budget for the budget's life
  uint64_t m_windowStart = 0;
  bool m_started = false;
  const CString m_source;
};

class CLogFile {
 public:
  static constexpr uint32_t FLAG_DATE = 1;
  static constexpr uint32_t FLAG_TIME = 2;
  static constexpr uint32_t FLAG_THREAD = 4;

  CLogFile() = default;
  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  // The process's writer; lives until the process ends.
  static CLogFile* GetInstance();

  // Copies the settings and opens the file they name (appending). The folder is not created.
  bool Open(const LogFileSettings& settings);
  // Formats and writes one line; never fails its caller. Lines are dropped while no file is open.
  void WriteV(std::u16string_view fmt, const text::FormatArg* args, size_t n);

  template <typename... A>
  static void Print(std::u16string_view fmt, const A&... args) {
    const text::FormatArg list[] = {text::MakeArg(args)..., text::FormatArg{text::FormatArg::Int}};
    GetInstance()->WriteV(fmt, list, sizeof...(A));
  }
  // Print on this writer rather than the process's.
  template <typename... A>
  void Write(std::u16string_view fmt, const A&... args) {
    const text::FormatArg list[] = {text::MakeArg(args)..., text::FormatArg{text::FormatArg::Int}};
    WriteV(fmt, list, sizeof...(A));
  }

  // The Windows path of the file currently open; empty when none is.
  CString CurrentFilePath();
  void Close();

  // <folder>\YYYY-MM-DD_<name> for a daily log opened at `openTime` (local time);
  // the path unchanged when it has no folder part or daily is off.
  static CString DailyFileName(const LogFileSettings& settings, int64_t openTime);

 private:
  friend class LogBudget;
  // The count line of a budget, written whatever scope the thread is in.
  void WriteLeftOut(uint32_t lines, const CString& source);
  bool OpenLocked(int64_t now);

  thr::CriticalSection m_lock;
  wfs::File m_file;
  LogFileSettings m_settings;
  int64_t m_openTime = 0;  // seconds since 1970 when the current file was opened
};
