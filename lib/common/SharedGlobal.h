#pragma once
// A process-wide object that threads other than its creator's use. Readers take a
// held reference under the lock, never a bare pointer that the stop may be freeing:
// the stop drops the global's own reference and the last holder frees the object,
// on whatever thread lets it go.
#include <memory>
#include <mutex>
#include <utility>

template <typename T>
class SharedGlobal {
 public:
  constexpr SharedGlobal() : m_p() {}
  // Never destroyed: a thread left running after its bounded wait may still ask
  // during exit(), and the object, if any, goes with the process.
  ~SharedGlobal() {}
  SharedGlobal(const SharedGlobal&) = delete;
  SharedGlobal& operator=(const SharedGlobal&) = delete;

  // A held reference; null when there is none.
  std::shared_ptr<T> Get() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_p;
  }
  // The reference it replaces is let go outside the lock.
  void Set(std::shared_ptr<T> p) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_p.swap(p);
    }
  }
  // Drops the global's reference and hands it to the caller (null when there was none).
  std::shared_ptr<T> Take() {
    std::shared_ptr<T> out;
    std::lock_guard<std::mutex> g(m_lock);
    out.swap(m_p);
    return out;
  }
  explicit operator bool() const { return Get() != nullptr; }

 private:
  mutable std::mutex m_lock;
  union {
    std::shared_ptr<T> m_p;
  };
};

// A hold on an object that may be shared-owned (enable_shared_from_this), for a
// thread about to call into it: while shared-owned and alive, the object lives until
// the hold is let go. `gone` is true only when it was shared-owned and its last owner
// has let it go; an object never shared-owned gives no hold and is not gone.
template <typename T>
std::shared_ptr<T> HoldIfShared(const std::weak_ptr<T>& self, bool& gone) {
  const std::weak_ptr<T> none;
  const bool shared = self.owner_before(none) || none.owner_before(self);
  std::shared_ptr<T> held = self.lock();
  gone = shared && !held;
  return held;
}
