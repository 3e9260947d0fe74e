/*
 * Implements waitable events and a thread that can start suspended and be joined with a time
 * limit. Owner and thread share a State through a shared_ptr, so either may go first: Create
 * starts the thread, which waits for resumed, runs fn and then sets finished. Join and IsRunning
 * look at finished rather than at std::thread, and so still work after Detach.
 */
#include "platform/thread/Thread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace thr {

void Event::Set() {
  std::lock_guard<std::mutex> g(m_lock);
  m_set = true;
  if (m_manual) m_cv.notify_all();
  else m_cv.notify_one();
}

void Event::Reset() {
  std::lock_guard<std::mutex> g(m_lock);
  m_set = false;
}

bool Event::IsSet() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_set;
}

bool Event::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  auto ready = [this] { return m_set; };
  if (timeoutMs == INFINITE_WAIT) m_cv.wait(g, ready);
  else if (!m_cv.wait_for(g, std::chrono::milliseconds(timeoutMs), ready)) return false;
  // Clearing the flag under the same lock that saw it set lets one Set of an auto-reset event
  // release one waiter. A timeout of 0 makes this a poll.
  if (!m_manual) m_set = false;
  return true;
}

struct WorkerThread::State {
  std::mutex lock;
  std::condition_variable cv;
  bool resumed = false;
  bool finished = false;
  std::atomic<uint32_t> tid{0};
  std::function<void()> fn;
};

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

bool WorkerThread::Create(std::function<void()> fn, bool suspended) {
  if (m_state) return false;
  auto st = std::make_shared<State>();
  st->fn = std::move(fn);
  st->resumed = !suspended;
  try {
    m_thread = std::thread([st] {
      // Stored before the wait, so a suspended thread has an id once it is scheduled, though Id
      // may still give 0 just after Create.
      st->tid = CurrentThreadId();
      {
        std::unique_lock<std::mutex> g(st->lock);
        st->cv.wait(g, [&] { return st->resumed; });
      }
      if (st->fn) st->fn();
      st->fn = nullptr;  // release captures on this thread
      std::lock_guard<std::mutex> g(st->lock);
      st->finished = true;
      st->cv.notify_all();
    });
  } catch (...) {
    return false;
  }
  m_state = std::move(st);
  return true;
}

void WorkerThread::Resume() {
  if (!m_state) return;
  std::lock_guard<std::mutex> g(m_state->lock);
  m_state->resumed = true;
  m_state->cv.notify_all();
}

bool WorkerThread::Join(uint32_t timeoutMs) {
  if (!m_state) return true;
  // A thread waiting for its own finished flag would never wake.
  if (m_thread.joinable() && m_thread.get_id() == std::this_thread::get_id()) return false;
  bool done;
  {
    std::unique_lock<std::mutex> g(m_state->lock);
    auto fin = [&] { return m_state->finished; };
    if (timeoutMs == INFINITE_WAIT) {
      m_state->cv.wait(g, fin);
      done = true;
    } else {
      done = m_state->cv.wait_for(g, std::chrono::milliseconds(timeoutMs), fin);
    }
  }
  if (done && m_thread.joinable()) m_thread.join();
  return done;
}

void WorkerThread::Detach() {
  if (m_thread.joinable()) m_thread.detach();
}

bool WorkerThread::IsRunning() const {
  if (!m_state) return false;
  std::lock_guard<std::mutex> g(m_state->lock);
  return !m_state->finished;
}

uint32_t WorkerThread::Id() const { return m_state ? m_state->tid.load() : 0; }

WorkerThread::~WorkerThread() {
  if (m_state) {
    // A suspended thread that was never resumed runs nothing: let it end.
    std::lock_guard<std::mutex> g(m_state->lock);
    if (!m_state->resumed) {
      m_state->fn = nullptr;
      m_state->resumed = true;
      m_state->cv.notify_all();
    }
  }
  // A thread still running is left to finish on its own; it owns its state.
  if (m_thread.joinable()) {
    // Joining only a finished thread keeps the destructor from blocking on fn. The rest must be
    // detached, because destroying a joinable std::thread ends the process.
    if (m_thread.get_id() != std::this_thread::get_id() && !IsRunning()) m_thread.join();
    else m_thread.detach();
  }
}

}  // namespace thr
