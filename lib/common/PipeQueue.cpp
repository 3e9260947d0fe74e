#include "common/PipeQueue.h"

#include <algorithm>
#include <chrono>
#include <thread>

size_t PipeQueue::LimitFor(uint32_t bufferSize) { return std::max<size_t>(size_t{16} * bufferSize, 64 * 1024); }

namespace {

bool SameSender(const npipe::PeerCred& a, const npipe::PeerCred& b) {
  return a.valid == b.valid && a.pid == b.pid && a.uid == b.uid && a.gid == b.gid;
}

}  // namespace

bool PipeQueue::Push(const uint8_t* data, size_t size, const npipe::PeerCred& sender) {
  std::unique_lock<std::mutex> g(m_lock);
  const bool mark = !SameSender(sender, m_lastSender);
  const size_t adds = size + (mark ? sizeof(SenderMark) : 0);
  // An empty queue takes any read, so a message is never too large to pass.
  // The wait ends when the dispatch thread takes the queue, ends, or a stop
  // closes it: it is as long as the handler that is running.
  if (!m_closed && !m_ended && !m_bytes.empty() && HeldLocked() + adds > m_limit) ++m_pauses;
  while (!m_closed && !m_ended && !m_bytes.empty() && HeldLocked() + adds > m_limit) {
    m_pusherWaits = true;
    m_notFull.wait(g);
    m_pusherWaits = false;
  }
  if (m_closed || m_ended) return false;
  if (mark) {
    m_marks.push_back({m_bytes.size(), sender});
    m_lastSender = sender;
  }
  m_bytes.insert(m_bytes.end(), data, data + size);
  m_peak = std::max(m_peak, HeldLocked());
  m_queued.store(true, std::memory_order_release);
  if (m_takerWaits) m_notEmpty.notify_one();
  return true;
}

void PipeQueue::Close() {
  std::lock_guard<std::mutex> g(m_lock);
  m_closed = true;
  m_queued.store(true, std::memory_order_release);
  m_notEmpty.notify_all();
  m_notFull.notify_all();
}

bool PipeQueue::TakeAll(std::vector<uint8_t>& batch, std::vector<SenderMark>* marks) {
  batch.clear();
  if (marks) marks->clear();
  // An answer usually follows within microseconds: looking again for a moment
  // before sleeping saves the peer's write a wake-up.
  const auto spinEnd = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
  while (!m_queued.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spinEnd)
    std::this_thread::yield();
  std::unique_lock<std::mutex> g(m_lock);
  while (m_bytes.empty()) {
    if (m_closed || m_ended) return false;
    m_takerWaits = true;
    m_notEmpty.wait(g);
    m_takerWaits = false;
  }
  // The two buffers trade places, so neither is allocated again once both have grown.
  m_bytes.swap(batch);
  if (marks) marks->swap(m_marks);
  m_marks.clear();
  m_queued.store(false, std::memory_order_relaxed);
  if (m_pusherWaits) m_notFull.notify_one();
  return true;
}

void PipeQueue::EndDispatch() {
  std::lock_guard<std::mutex> g(m_lock);
  m_ended = true;
  m_bytes.clear();
  m_bytes.shrink_to_fit();
  m_marks.clear();
  m_marks.shrink_to_fit();
  m_queued.store(false, std::memory_order_relaxed);
  m_notFull.notify_all();
}

size_t PipeQueue::HeldBytes() {
  std::lock_guard<std::mutex> g(m_lock);
  return HeldLocked();
}

size_t PipeQueue::PeakBytes() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_peak;
}

size_t PipeQueue::Pauses() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_pauses;
}
