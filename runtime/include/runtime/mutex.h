// A mutex for coroutines: waiting for it suspends the task, never a worker thread. It orders
// tasks and may be held across awaits, but only across bounded ones, so that every waiter's wait
// is bounded too.
#pragma once

#include <memory>
#include <utility>

#include "runtime/task.h"
#include "runtime/wait_queue.h"

namespace vantrel::rt {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : q_(std::exchange(o.q_, nullptr)), locked_(o.locked_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        q_ = std::exchange(o.q_, nullptr);
        locked_ = o.locked_;
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (!q_) return;
      std::lock_guard lock(q_->mu);
      *locked_ = false;
      q_->notify_all_locked();
      q_ = nullptr;
    }
    bool owns_lock() const { return q_ != nullptr; }

   private:
    friend class AsyncMutex;
    Guard(std::shared_ptr<detail::WaitQueue> q, bool* locked) : q_(std::move(q)), locked_(locked) {}
    std::shared_ptr<detail::WaitQueue> q_;
    bool* locked_ = nullptr;
  };

  AsyncMutex() : q_(std::make_shared<detail::WaitQueue>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock() {
    for (;;) {
      if (auto g = try_lock(); g.owns_lock()) co_return g;
      co_await q_->wait([this] { return !locked_; });
    }
  }

  // An empty guard when the mutex is held.
  Guard try_lock() {
    std::lock_guard lock(q_->mu);
    if (locked_) return {};
    locked_ = true;
    return Guard(q_, &locked_);
  }

 private:
  std::shared_ptr<detail::WaitQueue> q_;
  bool locked_ = false;
};

}  // namespace vantrel::rt
