#pragma once
// The queue between a pipe connection's receive thread and its dispatch thread,
// for the server's connections and the client's alike.
//
// Messages are held at their own size, packed one after another as they were
// read, and a connection holds at most its limit: while the queue is full the
// receive thread stops reading, so a peer that sends faster than its messages
// are handled waits in its own writes instead of growing the process. The
// dispatch thread takes everything queued at each wake-up and is woken only
// when it waits for work.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/pipe/Pipe.h"

class PipeQueue {
 public:
  // The most a connection holds: a burst of full messages, never less than 64 KiB.
  static size_t LimitFor(uint32_t bufferSize);

  explicit PipeQueue(size_t limitBytes) : m_limit(limitBytes) {}

  // From `offset` of a batch on, the messages are `sender`'s (until the next mark).
  struct SenderMark {
    size_t offset = 0;
    npipe::PeerCred sender;
  };

  // Receive thread: appends whole messages (already checked) that `sender`
  // wrote, waiting while the queue is full. False, appending nothing, once the
  // dispatching has ended or the queue was closed.
  bool Push(const uint8_t* data, size_t size, const npipe::PeerCred& sender = {});
  // Receive thread or a stop: no more messages come; the dispatch thread ends
  // once it has taken what is queued, and a waiting Push gives up.
  void Close();
  // Dispatch thread: swaps everything queued into `batch` (which comes back
  // emptied of what it held), waiting while nothing is queued. False when
  // nothing is queued and the queue is closed.
  // With `marks`, where the writer changed within the batch (the writer of the
  // batch's first messages is the last one marked before, when none is at 0).
  bool TakeAll(std::vector<uint8_t>& batch, std::vector<SenderMark>* marks = nullptr);
  // Dispatch thread, at its end: what is queued is dropped and nothing more is taken.
  void EndDispatch();
  // Bytes queued now, and the most ever queued.
  size_t HeldBytes();
  size_t PeakBytes();
  // How often a Push had to wait for room.
  size_t Pauses();

 private:
  static constexpr int kSpinMicros = 50;

  std::mutex m_lock;
  std::atomic<bool> m_queued{false};  // something to take, or closed: ends the look before sleeping
  std::condition_variable m_notEmpty, m_notFull;
  // What the queue holds, marks counted at their own size.
  size_t HeldLocked() const { return m_bytes.size() + m_marks.size() * sizeof(SenderMark); }

  std::vector<uint8_t> m_bytes;
  std::vector<SenderMark> m_marks;  // only where the writer changes: none for a client that never shares its connection
  npipe::PeerCred m_lastSender;
  const size_t m_limit;
  size_t m_peak = 0;
  size_t m_pauses = 0;
  bool m_closed = false;
  bool m_ended = false;
  bool m_takerWaits = false;
  bool m_pusherWaits = false;
};
