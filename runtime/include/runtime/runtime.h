// The runtime: worker threads running tasks, a pool for blocking calls, and the set of
// detached tasks that shutdown() ends.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/task.h"

namespace vantrel::rt {

// What block_on throws when shutdown() ended the runtime before its task ended; a cancellation
// like the one a cancelled wait throws.
class Cancelled : public std::system_error {
 public:
  Cancelled()
      : std::system_error(make_error_code(asio::error::operation_aborted),
                          "the runtime shut down before the task ended") {}
};

struct RuntimeOptions {
  unsigned worker_threads = 2;
  unsigned blocking_threads = 4;
  // How long shutdown() lets cancelled tasks finish before their frames are dropped.
  Duration shutdown_grace = std::chrono::seconds(3);
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A fresh strand on the workers: what one task runs on.
  Executor executor();

  // Starts a detached task. Each runs on its own strand; shutdown() cancels it at its current
  // wait. `name` appears in the log line of a task that ends with an error. Returns false
  // (and does not start it) once shutdown has begun.
  bool spawn(Task<void> task, std::string name = "task");

  // Starts `f()` as a detached task and keeps `f` (and what it captures) alive until the task
  // ends, so a capturing lambda is safe here: rt.spawn([state] () -> Task<void> { ... }).
  template <class F>
  requires(std::is_invocable_r_v<Task<void>, F&> &&
           !std::is_same_v<std::decay_t<F>, Task<void>>) bool spawn(F f,
                                                                    std::string name = "task") {
    return spawn([](F fn) -> Task<void> { co_await fn(); }(std::move(f)), std::move(name));
  }

  // Runs `task` and blocks the calling thread until it ends; for the edges of the program
  // (main, tests), never from inside a task. A shutdown() meanwhile cancels the task like a
  // spawned one; its cancellation (or, when it outlives the grace period, Cancelled) is thrown.
  template <class T>
  T block_on(Task<T> task) {
    if (io_.get_executor().running_in_this_thread()) {
      throw std::logic_error("Runtime::block_on from a worker thread would never return");
    }
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    struct Outcome {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::optional<Value> value;
      std::exception_ptr error;
      void finish(std::exception_ptr e, std::optional<Value> v) {
        std::lock_guard lock(mu);
        if (done) return;
        done = true;
        error = std::move(e);
        value = std::move(v);
        cv.notify_all();
      }
    };
    auto out = std::make_shared<Outcome>();
    auto entry = std::make_shared<Entry>(executor());
    entry->abandon = [out] { out->finish(std::make_exception_ptr(Cancelled()), std::nullopt); };
    std::uint64_t id;
    if (!enlist(entry, id)) throw std::logic_error("Runtime::block_on after shutdown");
    // Out of the task set before the caller resumes: it may destroy the runtime at once.
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(
          entry->strand, std::move(task),
          asio::bind_cancellation_slot(entry->signal.slot(), [this, id, out](std::exception_ptr e) {
            released(id);
            out->finish(e, e ? std::nullopt : std::optional<Value>(true));
          }));
    } else {
      asio::co_spawn(entry->strand, std::move(task),
                     asio::bind_cancellation_slot(
                         entry->signal.slot(), [this, id, out](std::exception_ptr e, T v) {
                           released(id);
                           out->finish(e, e ? std::nullopt : std::optional<Value>(std::move(v)));
                         }));
    }
    bind(entry);
    std::unique_lock lock(out->mu);
    out->cv.wait(lock, [&] { return out->done; });
    if (out->error) std::rethrow_exception(out->error);
    if constexpr (!std::is_void_v<T>) return std::move(*out->value);
  }

  // Runs `f` on the blocking pool and resumes the caller when it returns (or rethrows what
  // it threw). The call itself cannot be interrupted, so `f` must bound its own waits.
  template <class F>
  auto run_blocking(F f) -> Task<std::invoke_result_t<F>> {
    return run_on(blocking_.get_executor(), std::move(f));
  }

  // Like run_blocking, on one thread that lives as long as the runtime. For calls whose effect
  // is tied to the calling thread: a child's parent-death signal follows the thread that forked.
  template <class F>
  auto run_pinned(F f) -> Task<std::invoke_result_t<F>> {
    return run_on(pinned_.get_executor(), std::move(f));
  }

  // Cancels every spawned task, waits for them up to the grace period, then stops the
  // workers and the blocking pool. Idempotent; must not be called from a worker thread.
  void shutdown();

  bool is_shutting_down() const;
  // Tasks started by spawn() or block_on() that have not ended.
  std::size_t task_count() const;

 private:
  struct Entry {
    explicit Entry(Executor ex) : strand(std::move(ex)) {}
    Executor strand;
    asio::cancellation_signal signal;
    // Set (under mu_) once the task is bound to `signal`; shutdown() signals only bound tasks,
    // and bind() signals the task itself when shutdown began before it was bound.
    bool bound = false;
    // A block_on task: releases its waiting caller when the task outlives the grace period.
    std::function<void()> abandon;
  };

  // Adds the entry to the task set; false once shutdown has begun.
  bool enlist(const std::shared_ptr<Entry>& entry, std::uint64_t& id);
  void bind(const std::shared_ptr<Entry>& entry);
  void released(std::uint64_t id);
  void finished(std::uint64_t id, const std::string& name, std::exception_ptr err);

  template <class F>
  static auto run_on(asio::thread_pool::executor_type pool, F f) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto out = std::make_shared<std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>>();
    // Named, not a temporary: see the note in wait_queue.h.
    auto init = [pool, out, f = std::move(f)](auto handler) mutable {
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      asio::post(pool, [h, out, f = std::move(f)]() mutable {
        std::exception_ptr err;
        try {
          if constexpr (std::is_void_v<R>) {
            f();
            out->emplace(true);
          } else {
            out->emplace(f());
          }
        } catch (...) {
          err = std::current_exception();
        }
        auto ex = asio::get_associated_executor(*h);
        asio::post(ex, [h, err]() mutable { std::move (*h)(err); });
      });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::ref(init), asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(**out);
  }

  RuntimeOptions options_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  asio::thread_pool blocking_;
  asio::thread_pool pinned_{1};

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::uint64_t, std::shared_ptr<Entry>> tasks_;
  std::uint64_t next_id_ = 0;
  bool shutting_down_ = false;
  bool stopped_ = false;
};

}  // namespace vantrel::rt
