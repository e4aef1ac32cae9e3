// Building block for the channel and lock types: a list of suspended coroutines that wake
// when the owner's state changes. Waiters re-check their condition after waking, so a wake-up
// is only a hint and none can be lost.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

namespace vantrel::rt::detail {

class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
 public:
  // Guards the owner's state as well as the waiter list.
  std::mutex mu;

  // Wakes every waiter. Call with `mu` held.
  void notify_all_locked() {
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& w : waiters) {
      w->done = true;
      wake(std::move(w->resume), {});
    }
  }

  void notify_all() {
    std::lock_guard lock(mu);
    notify_all_locked();
  }

  // Suspends until `ready()` holds (checked under `mu`) or the next notify. Throws
  // std::system_error(operation_aborted) when the awaiting coroutine is cancelled.
  template <class Ready>
  asio::awaitable<void> wait(Ready ready) {
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
    // Named local keeps the queue alive; the initiation temporary holds only plain pointers.
    // g++ 12 destroys a capturing lambda passed as a temporary inside a co_await expression
    // twice: name such lambdas first, or capture nothing that owns.
    auto self = shared_from_this();
    Ready* pred = &ready;
    WaitQueue* q = self.get();
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [q, pred](auto handler) { q->start(std::move(handler), *pred); }, asio::use_awaitable);
    // A cancel that raced with the wake-up still wins, so the caller takes nothing it will drop.
    throw_if_cancelled(co_await asio::this_coro::cancellation_state);
  }

 private:
  struct Waiter {
    bool done = false;
    std::function<void(std::error_code)> resume;
  };

  static void throw_if_cancelled(const asio::cancellation_state& st) {
    if (st.cancelled() != asio::cancellation_type::none) {
      throw std::system_error(asio::error::operation_aborted);
    }
  }

  static void wake(std::function<void(std::error_code)> resume, std::error_code ec) {
    if (resume) resume(ec);
  }

  template <class Handler, class Ready>
  void start(Handler handler, Ready& ready) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto h = std::make_shared<Handler>(std::move(handler));
    std::function<void(std::error_code)> resume = [h](std::error_code ec) {
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h, ec]() mutable { std::move (*h)(ec); });
    };
    std::unique_lock lock(mu);
    if (ready()) {
      lock.unlock();
      resume({});
      return;
    }
    auto w = std::make_shared<Waiter>();
    w->resume = std::move(resume);
    waiters_.push_back(w);
    lock.unlock();
    if (slot.is_connected()) {
      std::weak_ptr<WaitQueue> weak = shared_from_this();
      slot.assign([weak, w](asio::cancellation_type) {
        auto q = weak.lock();
        if (!q) return;
        std::function<void(std::error_code)> resume;
        {
          std::lock_guard lock(q->mu);
          if (w->done) return;
          w->done = true;
          q->waiters_.remove(w);
          resume = std::move(w->resume);
        }
        wake(std::move(resume), asio::error::operation_aborted);
      });
    }
  }

  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vantrel::rt::detail
