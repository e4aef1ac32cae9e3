// Tasks, timers and the select helpers every asynchronous module uses.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace vantrel::rt {

template <class T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// True for the error a cancelled wait throws.
inline bool is_cancellation(const std::system_error& e) {
  return e.code() == std::errc::operation_canceled ||
         e.code() == std::error_code(asio::error::operation_aborted);
}

inline Task<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

inline Task<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

// First of two tasks wins; the other is cancelled and awaited before this returns.
// A task that itself yields a variant has its alternatives flattened into the result.
// For void tasks the alternative holds std::monostate.
template <class A, class B>
auto race(Task<A> a, Task<B> b) {
  using namespace asio::experimental::awaitable_operators;
  return std::move(a) || std::move(b);
}

// Bounds a task by a timer: nullopt (or false for void) when the time ran out first.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(task) || sleep_for(limit));
  if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
  co_return std::nullopt;
}

inline Task<bool> with_timeout(Task<void> task, Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto r = co_await (std::move(task) || sleep_for(limit));
  co_return r.index() == 0;
}

}  // namespace vantrel::rt
