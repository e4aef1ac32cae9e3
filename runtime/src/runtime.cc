/*
 * Runs coroutines on a set of io threads and winds them down in a fixed order. Each spawned task
 * gets its own strand and an entry in tasks_, and its completion handler removes that entry.
 * Shutdown refuses new tasks, signals the bound ones to cancel, waits out the grace period, and
 * then stops the io threads followed by the blocking pools. mu_ guards the task table and the
 * shutdown flags.
 */
#include "runtime/runtime.h"

#include <algorithm>
#include <stdexcept>

#include "runtime/log_line.h"

namespace vantrel::rt {
namespace {
constexpr std::string_view kTarget = "vantrel_lib::runtime";
}  // namespace

// A thread count of zero is raised to one. The work guard keeps run() from returning while there
// is nothing to do.
Runtime::Runtime(RuntimeOptions options)
    : options_(options),
      io_(static_cast<int>(std::max(1u, options.worker_threads))),
      work_(asio::make_work_guard(io_)),
      blocking_(std::max(1u, options.blocking_threads)),
      abandonable_(std::max(1u, options.blocking_threads)) {
  for (unsigned i = 0; i < std::max(1u, options_.worker_threads); ++i) {
    workers_.emplace_back([this] { io_.run(); });
    worker_ids_.push_back(workers_.back().get_id());
  }
}

Runtime::~Runtime() { shutdown(); }

// Each call makes a new strand: handlers on one strand never overlap, while separate strands can
// run in parallel.
Executor Runtime::executor() { return asio::make_strand(io_); }

bool Runtime::enlist(const std::shared_ptr<Entry>& entry, std::uint64_t& id) {
  std::lock_guard lock(mu_);
  // The check and the insert share one lock, so no task enters the table once shutdown has set its
  // flag. On false, id is left unset.
  if (shutting_down_) return false;
  id = next_id_++;
  tasks_.emplace(id, entry);
  return true;
}

void Runtime::bind(const std::shared_ptr<Entry>& entry) {
  bool late;
  {
    std::lock_guard lock(mu_);
    // Setting bound and reading the flag under one lock leaves exactly one side to signal:
    // shutdown if bound was set first, this function otherwise.
    entry->bound = true;
    late = shutting_down_;
  }
  // A shutdown that began before the task was bound did not signal it.
  if (late)
    asio::post(entry->strand, [entry] { entry->signal.emit(asio::cancellation_type::all); });
}

void Runtime::released(std::uint64_t id) {
  std::lock_guard lock(mu_);
  tasks_.erase(id);
  if (tasks_.empty()) idle_.notify_all();
}

bool Runtime::spawn(Task<void> task, std::string name) {
  auto entry = std::make_shared<Entry>(executor());
  std::uint64_t id;
  // Enlisted before it starts, because a task that ends at once must find its entry there to
  // remove.
  if (!enlist(entry, id)) return false;
  asio::co_spawn(entry->strand, std::move(task),
                 asio::bind_cancellation_slot(
                     entry->signal.slot(), [this, id, name = std::move(name)](
                                               std::exception_ptr e) { finished(id, name, e); }));
  bind(entry);
  return true;
}

void Runtime::finished(std::uint64_t id, const std::string& name, std::exception_ptr err) {
  if (err) {
    try {
      std::rethrow_exception(err);
    } catch (const std::system_error& e) {
      // Cancellation is a normal way to end and is not logged. This handler has to precede the
      // std::exception one, which would catch system_error too.
      if (!is_cancellation(e)) {
        log_event(spdlog::level::err, kTarget, "a task ended with an error",
                  {{"task", name}, {"error", e.what()}});
      }
    } catch (const std::exception& e) {
      log_event(spdlog::level::err, kTarget, "a task ended with an error",
                {{"task", name}, {"error", e.what()}});
    } catch (...) {
      log_event(spdlog::level::err, kTarget, "a task ended with an error",
                {{"task", name}, {"error", "unknown"}});
    }
  }
  released(id);
}

bool Runtime::on_worker_thread() const {
  const auto self = std::this_thread::get_id();
  return std::find(worker_ids_.begin(), worker_ids_.end(), self) != worker_ids_.end();
}

void Runtime::shutdown() {
  // A worker would end up joining itself.
  if (on_worker_thread()) throw std::logic_error("Runtime::shutdown called from a worker thread");
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::unique_lock lock(mu_);
    if (shutting_down_) {
      // Another call is doing the work, bounded by the grace period and the pool bound.
      ended_.wait(lock, [this] { return ended_done_; });
      return;
    }
    shutting_down_ = true;
    for (auto& [id, e] : tasks_) {
      if (e->bound) entries.push_back(e);
    }
  }
  // Signals are not thread-safe: emit each on the strand its task runs on.
  for (auto& e : entries) {
    asio::post(e->strand, [e] { e->signal.emit(asio::cancellation_type::all); });
  }
  std::vector<std::shared_ptr<Entry>> left;
  {
    std::unique_lock lock(mu_);
    if (!idle_.wait_for(lock, options_.shutdown_grace, [this] { return tasks_.empty(); })) {
      log_event(spdlog::level::warn, kTarget, "tasks did not end within the shutdown grace period",
                {{"tasks", std::to_string(tasks_.size())}});
    }
    // Unlike the signalling pass, this takes unbound entries too. The copies keep the entries
    // alive without the lock.
    for (auto& [id, e] : tasks_) left.push_back(e);
  }
  stop_threads(std::move(left));
  {
    std::lock_guard lock(mu_);
    ended_done_ = true;
  }
  ended_.notify_all();
}

void Runtime::stop_threads(std::vector<std::shared_ptr<Entry>> left) {
  work_.reset();
  // Dropping the work guard alone would let run() go on until pending operations finish; stop()
  // ends it with handlers still queued.
  io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  // Their frames never resume now: a caller still blocked on one is released with an error.
  for (auto& e : left) {
    if (e->abandon) e->abandon();
  }
  // No caller waits for an abandonable call any more.
  std::size_t running = abandonable_.stop(Clock::now());
  // One deadline covers both stops, so time spent on the first is taken from the second.
  const auto deadline = Clock::now() + options_.pool_bound;
  running += blocking_.stop(deadline);
  running += pinned_.stop(deadline);
  {
    std::lock_guard lock(gate_->mu);
    gate_->open = false;
  }
  if (running > 0) {
    log_event(spdlog::level::warn, kTarget, "blocking calls still running were left behind",
              {{"calls", std::to_string(running)}});
  }
}

bool Runtime::is_shutting_down() const {
  std::lock_guard lock(mu_);
  return shutting_down_;
}

std::size_t Runtime::task_count() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace vantrel::rt
