#include "runtime/runtime.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

namespace vantrel::rt {

Runtime::Runtime(RuntimeOptions options)
    : options_(options),
      io_(static_cast<int>(std::max(1u, options.worker_threads))),
      work_(asio::make_work_guard(io_)),
      blocking_(std::max(1u, options.blocking_threads)) {
  for (unsigned i = 0; i < std::max(1u, options_.worker_threads); ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() { return asio::make_strand(io_); }

bool Runtime::enlist(const std::shared_ptr<Entry>& entry, std::uint64_t& id) {
  std::lock_guard lock(mu_);
  if (shutting_down_) return false;
  id = next_id_++;
  tasks_.emplace(id, entry);
  return true;
}

void Runtime::bind(const std::shared_ptr<Entry>& entry) {
  bool late;
  {
    std::lock_guard lock(mu_);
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
      if (!is_cancellation(e)) spdlog::error("task {} ended with an error: {}", name, e.what());
    } catch (const std::exception& e) {
      spdlog::error("task {} ended with an error: {}", name, e.what());
    } catch (...) {
      spdlog::error("task {} ended with an unknown error", name);
    }
  }
  released(id);
}

void Runtime::shutdown() {
  for (auto& t : workers_) {
    if (t.get_id() == std::this_thread::get_id()) {
      throw std::logic_error("Runtime::shutdown called from a worker thread");
    }
  }
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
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
      spdlog::warn("{} task(s) did not end within the shutdown grace period", tasks_.size());
    }
    stopped_ = true;
    for (auto& [id, e] : tasks_) left.push_back(e);
  }
  work_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  // Their frames never resume now: a caller still blocked on one is released with an error.
  for (auto& e : left) {
    if (e->abandon) e->abandon();
  }
  blocking_.stop();
  blocking_.join();
  pinned_.stop();
  pinned_.join();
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
