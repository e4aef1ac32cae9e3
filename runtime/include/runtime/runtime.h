// The runtime: worker threads running tasks, pools for blocking calls, and the set of
// detached tasks that shutdown() ends.
//
// Errors at its boundary are exceptions: a task's own exception is rethrown to whoever awaits
// or blocks on it, a cancelled wait throws std::system_error (is_cancellation()), a task ended
// by shutdown() throws Cancelled to its block_on caller, and misuse throws std::logic_error.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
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

#include "runtime/blocking_pool.h"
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
  // How long shutdown() then waits for calls still running on the blocking and pinned pools
  // (one deadline for both): such a call cannot be interrupted, and one that never returns
  // (an open on a hung network mount) must not keep the program from ending.
  Duration pool_bound = std::chrono::seconds(2);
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
  // it threw). The call itself cannot be interrupted, so `f` must bound its own waits. A call
  // not yet started when shutdown() stops the pool never runs (`f` is destroyed); one still
  // running past the pool bound is left running, see shutdown().
  template <class F>
  auto run_blocking(F f) -> Task<std::invoke_result_t<F>> {
    return run_on(blocking_, std::move(f), false);
  }

  // Like run_blocking, except that a cancelled caller stops waiting: it resumes at once with
  // the cancellation while the call runs on to its end on its thread, and its answer is
  // dropped. These calls have threads of their own (as many as the blocking pool), so that
  // hung ones never hold up the others, and shutdown() does not wait for them: by then no
  // caller waits for one. For calls that may outlast their caller's bound (a service manager
  // that hangs) and are harmless to leave running; `f` must own what it touches.
  template <class F>
  auto run_blocking_abandonable(F f) -> Task<std::invoke_result_t<F>> {
    return run_on(abandonable_, std::move(f), true);
  }

  // Like run_blocking, on one thread that lives as long as the runtime. For calls whose effect
  // is tied to the calling thread: a child's parent-death signal follows the thread that forked.
  template <class F>
  auto run_pinned(F f) -> Task<std::invoke_result_t<F>> {
    return run_on(pinned_, std::move(f), false);
  }

  // Cancels every spawned task and waits for them up to the grace period; stops the workers
  // (frames still suspended then are dropped, and their block_on callers get Cancelled); then
  // waits up to the pool bound for calls still running on the blocking and pinned pools (not
  // for abandonable ones).
  // A call still running after that is left on its thread, detached: nothing waits for it,
  // the task that made it never resumes, and when it returns `f` and what it captured are
  // destroyed there, on that thread, perhaps after the runtime itself is gone (so `f` must
  // own what it touches). A warning says how many were left.
  //
  // Safe to call from several threads at once and again later: one call does the work and
  // every call returns once it is done. Throws std::logic_error from a worker thread, where
  // it could never finish.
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

  // Open while a finished blocking call may resume its task; shutdown() closes it once the
  // pools are stopped, and a call left running that returns later sees it closed.
  struct Gate {
    std::mutex mu;
    bool open = true;
  };

  // The suspended caller of a blocking call, resumed once: by the call's end or, for an
  // abandonable call, by the caller's cancellation, whichever comes first.
  template <class Handler>
  class Resumer {
   public:
    explicit Resumer(Handler h) : handler_(std::make_unique<Handler>(std::move(h))) {}
    std::unique_ptr<Handler> take() {
      std::lock_guard lock(mu_);
      return std::move(handler_);
    }
    static void post(std::unique_ptr<Handler> h, std::exception_ptr err) {
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h = std::move(h), err]() mutable { std::move (*h)(err); });
    }

   private:
    std::mutex mu_;
    std::unique_ptr<Handler> handler_;
  };

  template <class F, class Handler, class Out>
  class BlockingCall final : public BlockingPool::Job {
   public:
    BlockingCall(F f, std::shared_ptr<Resumer<Handler>> resumer, std::shared_ptr<Out> out,
                 std::shared_ptr<Gate> gate)
        : f_(std::move(f)),
          resumer_(std::move(resumer)),
          out_(std::move(out)),
          gate_(std::move(gate)) {}

    void run() override {
      std::exception_ptr err;
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
          f_();
          out_->emplace(true);
        } else {
          out_->emplace(f_());
        }
      } catch (...) {
        err = std::current_exception();
      }
      auto handler = resumer_->take();
      if (!handler) return;  // the caller stopped waiting
      std::lock_guard lock(gate_->mu);
      if (!gate_->open) {
        // The handler holds frames of a runtime that has stopped and may be gone; destroying
        // them would touch its executors. They are left as they are, for the process's end.
        (void)handler.release();
        return;
      }
      Resumer<Handler>::post(std::move(handler), err);
    }

   private:
    F f_;
    std::shared_ptr<Resumer<Handler>> resumer_;
    std::shared_ptr<Out> out_;
    std::shared_ptr<Gate> gate_;
  };

  template <class F>
  auto run_on(BlockingPool& pool, F f, bool abandonable) -> Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    using Out = std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>;
    auto out = std::make_shared<Out>();
    // Named, not a temporary: see the note in wait_queue.h.
    auto init = [&pool, gate = gate_, out, abandonable, f = std::move(f)](auto handler) mutable {
      using Handler = decltype(handler);
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto resumer = std::make_shared<Resumer<Handler>>(std::move(handler));
      // The cancellation is emitted on the caller's strand, while the runtime runs.
      if (abandonable && slot.is_connected())
        slot.assign([resumer](asio::cancellation_type) {
          if (auto h = resumer->take())
            Resumer<Handler>::post(
                std::move(h),
                std::make_exception_ptr(std::system_error(asio::error::operation_aborted)));
        });
      pool.post(std::make_unique<BlockingCall<F, Handler, Out>>(std::move(f), std::move(resumer),
                                                                out, gate));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::ref(init), asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(**out);
  }

  bool on_worker_thread() const;
  // The part of shutdown() after the grace period, done by exactly one call.
  void stop_threads(std::vector<std::shared_ptr<Entry>> left);

  RuntimeOptions options_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> worker_ids_;  // fixed at construction, read by any thread
  BlockingPool blocking_;
  BlockingPool abandonable_;
  BlockingPool pinned_{1};
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::condition_variable ended_;
  std::map<std::uint64_t, std::shared_ptr<Entry>> tasks_;
  std::uint64_t next_id_ = 0;
  bool shutting_down_ = false;
  bool ended_done_ = false;  // shutdown() has finished its work
};

}  // namespace vantrel::rt
