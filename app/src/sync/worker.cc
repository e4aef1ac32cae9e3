/*
 * Runs the upload worker on the runtime and gives it a queue backed by the store. Each queue call
 * goes through one wrapper that turns a thrown exception into a StoreFailure value, so callers
 * read results and need not catch. SyncRunner::start spawns the worker with two signals shared
 * with the runner: one asks it to stop, the other reports that its task is over. SyncRunner::stop
 * fires the first and waits for the second.
 */
#include "app/sync/worker.h"

#include <nlohmann/json.hpp>

#include "store/error.h"

namespace vantrel::app::sync {
namespace {

template <class F>
auto guarded(F f) -> api::StoreResult<decltype(f())> {
  try {
    return f();
  } catch (const std::exception& e) {
    return api::fail(api::StoreFailure{e.what()});
  }
}

class StoreQueue : public api::UploadQueue {
 public:
  explicit StoreQueue(std::shared_ptr<store::Store> s) : s_(std::move(s)) {}

  api::StoreResult<std::int64_t> retry_earlier_refusals(std::string_view version) override {
    return guarded([&] { return s_->retry_earlier_refusals(version); });
  }
  api::StoreResult<std::vector<std::string>> pending_uploads(std::string_view user,
                                                             std::int64_t limit) override {
    return guarded([&] { return s_->pending_uploads(user, limit); });
  }
  api::StoreResult<api::StoredRun> get_run(std::string_view id) override {
    // Three answers are ordinary values here: the run, RunMissing for an empty result, and
    // RunUnreadable for a store error that is not the database's.
    return guarded([&]() -> api::StoredRun {
      try {
        auto run = s_->get_run(id);
        if (!run) return api::RunMissing{};
        return std::move(*run);
      } catch (const store::StoreError& e) {
        // A failing database is retried; a damaged document would fail the same way forever.
        if (e.kind() == store::StoreError::Kind::database) throw;
        return api::RunUnreadable{e.text()};
      }
    });
  }
  api::StoreResult<bool> is_upload_pending(std::string_view id, std::string_view user) override {
    return guarded([&] { return s_->is_upload_pending(id, user); });
  }
  api::StoreResult<api::Done> mark_uploaded(std::string_view id, std::string_view time) override {
    // The comma drops whatever the store call returns and makes the lambda yield api::Done.
    return guarded([&] { return s_->mark_uploaded(id, time), api::Done{}; });
  }
  api::StoreResult<api::Done> set_upload_aside(std::string_view id, std::string_view reason,
                                               std::string_view version) override {
    return guarded([&] { return s_->set_upload_aside(id, reason, version), api::Done{}; });
  }
  api::StoreResult<bool> rekey_run(std::string_view old_id, std::string_view new_id) override {
    return guarded([&] { return s_->rekey_run(old_id, new_id); });
  }

 private:
  std::shared_ptr<store::Store> s_;
};

// Marks the worker ended however its task ends: returned, failed or dropped at shutdown.
struct EndedOnExit {
  rt::CancelSignal ended;
  ~EndedOnExit() { ended.cancel(); }
};

}  // namespace

std::shared_ptr<api::UploadQueue> upload_queue(std::shared_ptr<store::Store> store) {
  return std::make_shared<StoreQueue>(std::move(store));
}

api::RekeyCallback announce_rekeys(std::function<void(std::string, std::string)> emit) {
  // An empty emit makes the callback do nothing. nlohmann::json sorts object keys, so old id a and
  // new id b go out with "new" before "old".
  return [emit = std::move(emit)](const std::string& old_id, const std::string& new_id) {
    if (emit)
      emit(std::string(kRunRekeyedEvent), nlohmann::json{{"old", old_id}, {"new", new_id}}.dump());
  };
}

std::shared_ptr<SyncRunner> SyncRunner::start(rt::Runtime& runtime, api::SyncWorkerParts parts) {
  auto runner = std::make_shared<SyncRunner>();
  auto worker = std::make_shared<api::SyncWorker>(std::move(parts));
  bool started = runtime.spawn(
      [worker, stop = runner->stop_, ended = runner->ended_]() -> rt::Task<void> {
        // Declared before running so that it is destroyed after it: ended fires when the worker's
        // own task is already gone.
        EndedOnExit on_exit{ended};
        auto running = worker->run(stop);
        co_await std::move(running);
      },
      "sync worker");
  if (!started) return nullptr;
  return runner;
}

rt::Task<void> SyncRunner::stop() {
  // Cancel comes before the wait; the other way round, the wait would last until the worker ended
  // by itself.
  stop_.cancel();
  auto ending = ended_.wait();
  co_await std::move(ending);
}

}  // namespace vantrel::app::sync
