// Tasks, timers and the select helpers every asynchronous module uses.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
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

namespace detail {

// Asio's `||` waits for the first branch that *succeeds*: a branch that throws would leave the
// select waiting on the other one (for ever, behind a cancel signal). Each branch is therefore
// run to a plain value, and its error rethrown once it has won.
template <class T>
struct Caught {
  std::optional<T> value;
  std::exception_ptr error;
};
template <>
struct Caught<void> {
  std::exception_ptr error;
};

template <class T>
Task<Caught<T>> catching(Task<T> task) {
  Caught<T> out;
  try {
    T v = co_await std::move(task);
    out.value.emplace(std::move(v));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

inline Task<Caught<void>> catching(Task<void> task) {
  Caught<void> out;
  try {
    co_await std::move(task);
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

template <class T>
using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
Slot<T> take(Caught<T>& c) {
  if (c.error) std::rethrow_exception(c.error);
  if constexpr (std::is_void_v<T>) {
    return std::monostate{};
  } else {
    return std::move(*c.value);
  }
}

}  // namespace detail

// First of two tasks to finish wins, whether with a value or an error (which is rethrown); the
// other is cancelled and awaited before this returns. A void task's alternative holds
// std::monostate.
template <class A, class B>
Task<std::variant<detail::Slot<A>, detail::Slot<B>>> race(Task<A> a, Task<B> b) {
  using namespace asio::experimental::awaitable_operators;
  using Result = std::variant<detail::Slot<A>, detail::Slot<B>>;
  auto r = co_await (detail::catching(std::move(a)) || detail::catching(std::move(b)));
  if (r.index() == 0) {
    Result out{std::in_place_index<0>, detail::take(std::get<0>(r))};
    co_return out;
  }
  Result out{std::in_place_index<1>, detail::take(std::get<1>(r))};
  co_return out;
}

// Bounds a task by a timer: nullopt (or false for void) when the time ran out first. An error
// of the task is rethrown, not waited out.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Duration limit) {
  auto r = co_await race(std::move(task), sleep_for(limit));
  if (r.index() == 1) co_return std::nullopt;
  std::optional<T> out(std::get<0>(std::move(r)));
  co_return out;
}

inline Task<bool> with_timeout(Task<void> task, Duration limit) {
  auto r = co_await race(std::move(task), sleep_for(limit));
  co_return r.index() == 0;
}

// Runs `task` to its end whatever becomes of the caller: the caller's cancellation does not
// reach it, and the caller still waits for it (and meets its own cancellation at its next
// wait). For a step that must not stop half-way, such as keeping a token the service has just
// replaced. A caller already cancelled when it gets here throws, and `task` never starts.
template <class T>
Task<T> run_to_end(Task<T> task) {
  auto boxed = [](Task<T> t) -> Task<std::optional<T>> {
    std::optional<T> out;
    out.emplace(co_await std::move(t));
    co_return out;
  };
  auto shielded = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  // Named, not a temporary: g++ 12 may destroy the temporaries of a co_await expression twice.
  auto ended = asio::co_spawn(co_await asio::this_coro::executor, boxed(std::move(task)), shielded);
  std::optional<T> out = co_await std::move(ended);
  co_return std::move(*out);
}

}  // namespace vantrel::rt
