#pragma once
// Threads, events and critical sections with the semantics the services expect.
// A thread is never killed: a join that times out detaches it, and whatever it
// uses must be kept alive by shared ownership.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace thr {

constexpr uint32_t INFINITE_WAIT = 0xFFFFFFFF;

// Recursive lock, like CCriticalSection.
class CriticalSection {
 public:
  void Lock() { m_mutex.lock(); }
  void Unlock() { m_mutex.unlock(); }
  bool TryLock() { return m_mutex.try_lock(); }
  // BasicLockable, so std::lock_guard and std::unique_lock work.
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  bool try_lock() { return TryLock(); }

 private:
  std::recursive_mutex m_mutex;
};

class ScopedLock {
 public:
  explicit ScopedLock(CriticalSection& cs) : m_cs(cs) { m_cs.Lock(); }
  ~ScopedLock() { m_cs.Unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  CriticalSection& m_cs;
};

// Manual- or auto-reset event.
class Event {
 public:
  explicit Event(bool manualReset = true, bool initialState = false) : m_manual(manualReset), m_set(initialState) {}
  void Set();
  void Reset();
  // True when signalled within timeoutMs (INFINITE_WAIT waits forever).
  bool Wait(uint32_t timeoutMs = INFINITE_WAIT);
  bool IsSet();

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  bool m_manual;
  bool m_set;
};

// Worker thread: optionally created suspended; Resume starts it. Join waits with a bound.
class WorkerThread {
 public:
  WorkerThread() = default;
  ~WorkerThread();  // detaches a thread still running: owners Join (with a bound) first
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Starts fn now, or on Resume when suspended.
  bool Create(std::function<void()> fn, bool suspended = false);
  void Resume();
  // Waits up to timeoutMs for the thread to finish; returns whether it finished.
  // After a time-out the owner logs it and may Detach (a thread is never killed).
  bool Join(uint32_t timeoutMs = INFINITE_WAIT);
  void Detach();
  bool IsRunning() const;
  bool Started() const { return m_state != nullptr; }
  uint32_t Id() const;  // the thread's 32-bit id (its Linux tid), 0 before it runs

 private:
  struct State;
  std::shared_ptr<State> m_state;
  std::thread m_thread;
};

// The calling thread's 32-bit id (GetCurrentThreadId).
uint32_t CurrentThreadId();

}  // namespace thr
