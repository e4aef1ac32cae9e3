#include "app/sync/sync_worker.h"

#include <nlohmann/json.hpp>
#include <variant>

#include "runtime/log_line.h"
#include "store/error.h"

namespace vantrel::app::sync {
namespace {

constexpr std::string_view kTarget = "vantrel_lib::sync";
constexpr std::string_view kUnreadableRun = "unreadable_run";

using PK = PassOutcome::Kind;

class SteadyTimer : public SyncTimer {
 public:
  rt::Task<void> sleep(std::chrono::seconds d) override { co_await rt::sleep_for(d); }
};

// A queued run as the database holds it: the run with its samples, no row any more, or a row
// whose stored document cannot be read (a damaged run, not a failing database).
struct RunMissing {};
struct RunUnreadable {
  std::string text;
};
using StoredRun = std::variant<Run, RunMissing, RunUnreadable>;

auth::StoreResult<StoredRun> load_queued_run(store::Store& store, const std::string& id) {
  return auth::store_call([&]() -> StoredRun {
    try {
      auto run = store.get_run(id);
      if (!run) return RunMissing{};
      return std::move(*run);
    } catch (const store::StoreError& e) {
      // A failing database is retried; a damaged document would fail the same way forever.
      if (e.kind() == store::StoreError::Kind::database) throw;
      return RunUnreadable{e.text()};
    }
  });
}

// Marks the worker ended however its task ends: returned, failed or dropped at shutdown.
struct EndedOnExit {
  rt::CancelSignal ended;
  ~EndedOnExit() { ended.cancel(); }
};

}  // namespace

void sync_warn(std::string_view message, std::string_view field, std::string_view value) {
  rt::log_event(spdlog::level::warn, kTarget, message, {{field, value}});
}

std::shared_ptr<SyncTimer> steady_sync_timer() { return std::make_shared<SteadyTimer>(); }

SyncWorker::SyncWorker(SyncWorkerParts parts)
    : p_(std::move(parts)), auth_(p_.handle->auth()), store_(p_.handle->store()) {}

// Every task here is named before it is awaited: g++ 12 mishandles temporaries in an awaited
// expression.
rt::Task<void> SyncWorker::run(rt::CancelSignal stop) {
  stop_ = stop;
  auto signal = auth_->sync_signal();
  while (!stop.is_cancelled()) {
    std::optional<std::chrono::seconds> delay;
    if (auto held = auth_->account_lock().try_lock(); held.owns_lock()) {
      auto passing = pass();
      auto outcome = co_await std::move(passing);
      p_.handle->set_state(outcome.state());
      held.unlock();
      if (p_.on_pass) p_.on_pass(outcome);
      if (outcome.kind == PK::retry) delay = outcome.delay;
    } else {
      // An account change holds the lock; the wake-up that brought this pass may have been its
      // own, so look again soon rather than wait for the next one.
      delay = kLockedRecheck;
    }
    if (stop.is_cancelled()) break;
    if (delay) {
      auto woken = signal->wait();
      auto slept = p_.timer->sleep(*delay);
      auto first = rt::race(std::move(woken), std::move(slept));
      auto waiting = stop.guard(std::move(first));
      (void)co_await std::move(waiting);
    } else {
      auto woken = signal->wait();
      auto waiting = stop.guard(std::move(woken));
      (void)co_await std::move(waiting);
    }
  }
}

rt::Task<PassOutcome> SyncWorker::pass() {
  const std::uint64_t generation = auth_->generation();
  auto [state, email] = auth_->sign_in_state();
  if (state == AccountState::signed_out) co_return PassOutcome::of(PK::signed_out);
  if (state == AccountState::expired) co_return PassOutcome::of(PK::paused);
  auto user_id = auth_->account_id();
  if (!user_id) co_return PassOutcome::of(PK::signed_out);
  auto auth = auth_;
  // The settings are database reads.
  auto reading = blocking([auth] { return auth->sync_consent(); });
  auto consent = co_await std::move(reading);
  if (consent != std::optional<bool>(true)) co_return PassOutcome::of(PK::consent_off);
  auto retrying = retry_refusals_once();
  co_await std::move(retrying);
  auto sharing = blocking([auth] { return auth->share_custom_hosts(); });
  bool share = co_await std::move(sharing);
  UploadOptions options{p_.handle->app_version(), share, true};
  p_.handle->set_state(SyncState::syncing);
  auto uploading = upload_batches(*user_id, generation, options);
  co_return co_await std::move(uploading);
}

rt::Task<void> SyncWorker::retry_refusals_once() {
  if (!p_.handle->take_refusals_retry()) co_return;
  auto call = blocking([store = store_, v = p_.handle->app_version()] {
    return auth::store_call([&] { return store->retry_earlier_refusals(v); });
  });
  auto changed = co_await std::move(call);
  if (!changed) {
    sync_warn("could not retry earlier refusals", "error", changed.error().text);
  } else if (*changed > 0) {
    auto n = std::to_string(*changed);
    rt::log_event(spdlog::level::info, kTarget, "retrying runs an earlier app version set aside",
                  {{"n", n}});
  }
}

rt::Task<PassOutcome> SyncWorker::upload_batches(const std::string& user_id,
                                                 std::uint64_t generation,
                                                 const UploadOptions& options) {
  auto store = store_;
  bool renewed = false;
  for (;;) {
    auto reading = blocking([store, user_id] {
      return auth::store_call([&] { return store->pending_uploads(user_id, kUploadBatch); });
    });
    auto ids = co_await std::move(reading);
    if (!ids) {
      sync_warn("could not read the sync queue", "error", ids.error().text);
      co_return PassOutcome::retry(p_.handle->retry_delay(std::nullopt));
    }
    // Each run is loaded just before it is sent, so one batch's runs are the most held at once.
    bool any_run = false;
    bool progress = false;
    for (const auto& id : *ids) {
      auto loading = blocking([store, id] { return load_queued_run(*store, id); });
      auto stored = co_await std::move(loading);
      if (!stored) {
        sync_warn("could not read the sync queue", "error", stored.error().text);
        co_return PassOutcome::retry(p_.handle->retry_delay(std::nullopt));
      }
      RunOutcome outcome;
      if (auto* run = std::get_if<Run>(&*stored)) {
        any_run = true;
        auto upload = upload_run(std::move(*run), user_id, generation, options, renewed);
        outcome = co_await std::move(upload);
      } else if (auto* bad = std::get_if<RunUnreadable>(&*stored)) {
        // A damaged run must not hold up the rest of the queue.
        any_run = true;
        sync_warn("a queued run could not be read", "error", bad->text);
        auto aside = set_aside(id, std::string(kUnreadableRun));
        outcome = co_await std::move(aside);
      } else {
        continue;  // deleted since the queue was read
      }
      if (outcome.kind == RunOutcome::Kind::end_pass) co_return outcome.end;
      if (outcome.kind == RunOutcome::Kind::handled) progress = true;
    }
    if (!any_run) {
      p_.handle->reset_failures();
      co_return PassOutcome::of(PK::queue_empty);
    }
    if (!progress) co_return PassOutcome::of(PK::stopped);
  }
}

RekeyCallback announce_rekeys(std::function<void(std::string, std::string)> emit) {
  return [emit = std::move(emit)](const std::string& old_id, const std::string& new_id) {
    if (emit)
      emit(std::string(kRunRekeyedEvent), nlohmann::json{{"old", old_id}, {"new", new_id}}.dump());
  };
}

std::shared_ptr<SyncRunner> SyncRunner::start(rt::Runtime& runtime, SyncWorkerParts parts) {
  auto runner = std::make_shared<SyncRunner>();
  auto worker = std::make_shared<SyncWorker>(std::move(parts));
  bool started = runtime.spawn(
      [worker, stop = runner->stop_, ended = runner->ended_]() -> rt::Task<void> {
        EndedOnExit on_exit{ended};
        auto running = worker->run(stop);
        co_await std::move(running);
      },
      "sync worker");
  if (!started) return nullptr;
  return runner;
}

rt::Task<void> SyncRunner::stop() {
  stop_.cancel();
  auto ending = ended_.wait();
  co_await std::move(ending);
}

}  // namespace vantrel::app::sync
