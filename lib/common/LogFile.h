#pragma once
// The process's daily diagnostic log. Every line carries a date, time and thread-id
// prefix; normally each UTF-16 unit is stored complemented so the file is not plain
// text, while debug mode writes plain ANSI text with CR LF line ends.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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

// The lines one source (a pipe client's connection) may still add to the log.
// While a Scope is open on a thread, every line that thread writes takes one from
// the budget; once it is spent, lines are only counted, so a client that sends a
// flood of messages cannot grow the disk with it.
class LogBudget {
 public:
  explicit LogBudget(uint32_t lines) : m_left(lines) {}
  LogBudget(const LogBudget&) = delete;
  LogBudget& operator=(const LogBudget&) = delete;
  // Lines left out so far.
  uint32_t Dropped() const { return m_dropped.load(); }

  class Scope {
   public:
    // `exempt`, when given, is asked once, at the scope's first line, whether the
    // source answers for itself (its lines then take nothing): a scope that writes no
    // line costs no such look.
    explicit Scope(LogBudget* budget, std::function<bool()> exempt = {});
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    friend class CLogFile;
    // Whether a line may be written.
    bool Admit();

    LogBudget* m_budget;
    std::function<bool()> m_exempt;
    int m_exemptAnswer = -1;  // not asked yet
    Scope* m_previous;
  };

 private:
  // False (and counted) once the budget is spent.
  bool Take();

  std::atomic<uint32_t> m_left;
  std::atomic<uint32_t> m_dropped{0};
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
  bool OpenLocked(int64_t now);

  thr::CriticalSection m_lock;
  wfs::File m_file;
  LogFileSettings m_settings;
  int64_t m_openTime = 0;  // seconds since 1970 when the current file was opened
};
