#pragma once
// The response to the driver's suspected-ransomware and shadow-copy notices: the
// agent's two messages, the thread list of a suspected process and the failure
// that its listing reports.
#include <cstdint>
#include <vector>

#include "platform/process/Process.h"
#include "platform/text/Text.h"

struct TovException {
  TovException() = default;
  explicit TovException(CString msg) : message(std::move(msg)) {}
  virtual ~TovException() = default;
  int32_t code = 0;
  CString message;
};

// The most of a suspected program's file that is hashed and copied into quarantine:
// real-time scanning has no size limit to take it from, and the driver names the
// program by a path in folders other accounts may change.
constexpr uint64_t kRansomCopyMaxBytes = 128ull * 1024 * 1024;

// Message 49, service to agent: a suspected process, its image and up to three files.
struct RansomwareInfoMessage {
  static constexpr size_t kSize = 2100, kFiles = 8, kImage = 1574, kProcessId = 2096, kUnits = 261;
  CString files[3];
  CString imagePath;
  uint32_t processId = 0;

  std::vector<uint8_t> Encode() const;
  static bool Decode(const uint8_t* data, size_t size, RansomwareInfoMessage& out);
};

// Message 50, service to agent: the driver's shadow-copy notice.
struct ShadowCopyInfoMessage {
  static constexpr size_t kSize = 532, kText = 8, kUnits = 261;
  CString text;

  std::vector<uint8_t> Encode() const;
  static bool Decode(const uint8_t* data, size_t size, ShadowCopyInfoMessage& out);
};

// The threads of one process, listed at construction. Here a process stops as a
// whole: SuspendAll stops it once when any of its threads could be had.
class CThreadMgr {
 public:
  struct Entry {
    uint32_t threadId = 0;
    uint32_t ownerProcessId = 0;
    bool opened = false;  // the thread's "handle"
    uint32_t error = 0;   // 0 when it opened
  };

  // Throws TovException when the process's threads cannot be listed.
  explicit CThreadMgr(int32_t processId);
  virtual ~CThreadMgr();
  CThreadMgr(const CThreadMgr&) = delete;
  CThreadMgr& operator=(const CThreadMgr&) = delete;

  bool SuspendAll();
  const std::vector<Entry>& Threads() const { return m_threads; }

 protected:
  virtual void Snapshot();

 private:
  int32_t m_processId;
  std::vector<Entry> m_threads;
  proc::Process m_process;  // bound to the process from the listing on, so a reused id is never stopped
};
