// A cancel signal shared between whoever may stop a piece of work and the work itself.
#pragma once

#include <memory>
#include <optional>

#include "runtime/task.h"
#include "runtime/wait_queue.h"

namespace vantrel::rt {

class CancelSignal {
 public:
  CancelSignal() : core_(std::make_shared<Core>()) {}

  // Idempotent; wakes every waiter.
  void cancel() {
    std::lock_guard lock(core_->q->mu);
    core_->cancelled = true;
    core_->q->notify_all_locked();
  }

  bool is_cancelled() const {
    std::lock_guard lock(core_->q->mu);
    return core_->cancelled;
  }

  // Completes once cancel() has been called (at once if it already was).
  Task<void> wait() const {
    auto core = core_;
    while (!core->is_cancelled()) {
      co_await core->q->wait([&] { return core->cancelled; });
    }
  }

  // Runs `task` unless the signal fires first: nullopt (false for void) when cancelled. An error
  // of the task is rethrown.
  template <class T>
  Task<std::optional<T>> guard(Task<T> task) const {
    auto r = co_await race(std::move(task), wait());
    if (r.index() == 1) co_return std::nullopt;
    std::optional<T> out(std::get<0>(std::move(r)));
    co_return out;
  }

  Task<bool> guard(Task<void> task) const {
    auto r = co_await race(std::move(task), wait());
    co_return r.index() == 0;
  }

 private:
  struct Core {
    std::shared_ptr<detail::WaitQueue> q = std::make_shared<detail::WaitQueue>();
    bool cancelled = false;
    bool is_cancelled() {
      std::lock_guard lock(q->mu);
      return cancelled;
    }
  };
  std::shared_ptr<Core> core_;
};

}  // namespace vantrel::rt
