#pragma once
// A test's hook at a step of a writer: set by the test's thread, run by whichever
// thread reaches the step. Kept in a never-destroyed object, since a writer left
// running may reach a step during exit().
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

class StepHook {
 public:
  void Set(std::function<void()> hook) {
    auto held = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    std::lock_guard<std::mutex> g(m_lock);
    m_hook.swap(held);
  }
  // Runs outside the lock: a hook may hold its thread while the test sets the next one.
  void Run() const {
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::lock_guard<std::mutex> g(m_lock);
      hook = m_hook;
    }
    if (hook) (*hook)();
  }

 private:
  mutable std::mutex m_lock;
  std::shared_ptr<const std::function<void()>> m_hook;
};
