/*
 * Uploads the signed-in account's queued runs in the background. run waits for a wake-up or a
 * delay and calls pass, which checks sign-in and consent and hands over to upload_batches; that
 * sends each run through upload_run. Outcomes travel back the same way: a RunOutcome lets the
 * batch go on or ends the pass, and a PassOutcome sets the handle's state and the next delay.
 * Database and network calls go through blocking. The generation and account id taken when a pass
 * starts are compared again before each upload, so an account change stops the pass.
 */
#include "api-client/sync_worker.h"

#include "api-client/run_upload.h"
#include "runtime/log_line.h"
#include "vantrel-protocol/time.h"

namespace vantrel::api {
namespace {

constexpr std::string_view kTarget = "vantrel_lib::sync";
constexpr std::string_view kUnreadableRun = "unreadable_run";

using PK = PassOutcome::Kind;

RunOutcome end_pass(PassOutcome o) { return RunOutcome{RunOutcome::Kind::end_pass, false, o}; }
// uploaded is false for a run that was set aside. That still counts as progress, since the run has
// been dealt with.
RunOutcome handled(bool uploaded) { return RunOutcome{RunOutcome::Kind::handled, uploaded, {}}; }
RunOutcome skipped() { return RunOutcome{RunOutcome::Kind::skipped, false, {}}; }

class SteadyTimer : public SyncTimer {
 public:
  rt::Task<void> sleep(std::chrono::seconds d) override { co_await rt::sleep_for(d); }
};

}  // namespace

void sync_warn(std::string_view message, std::string_view field, std::string_view value) {
  rt::log_event(spdlog::level::warn, kTarget, message, {{field, value}});
}

std::shared_ptr<SyncTimer> steady_sync_timer() { return std::make_shared<SteadyTimer>(); }

// auth_ reads p_, not parts, because parts has been moved from by then.
SyncWorker::SyncWorker(SyncWorkerParts parts) : p_(std::move(parts)), auth_(p_.handle->auth()) {}

// Every task here is named before it is awaited: g++ 12 mishandles temporaries in an awaited
// expression.
template <class F>
auto SyncWorker::blocking(F f) -> rt::Task<std::invoke_result_t<F>> {
  // The callable is moved to the runtime, so callers capture shared pointers and ids by value.
  return auth_->runtime().run_blocking(std::move(f));
}

rt::Task<void> SyncWorker::run(rt::CancelSignal stop) {
  stop_ = stop;
  auto signal = auth_->sync_signal();
  while (!stop.is_cancelled()) {
    std::optional<std::chrono::seconds> delay;
    // Held until the pass has ended and its state is set, then released so that on_pass runs
    // without the account lock.
    if (auto held = auth_->account_lock().try_lock(); held.owns_lock()) {
      auto passing = pass();
      auto outcome = co_await std::move(passing);
      p_.handle->set_state(outcome.state());
      held.unlock();
      if (p_.on_pass) p_.on_pass(outcome);
      // Other outcomes set no delay, so the worker then sleeps until the next signal or the stop.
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
  // Read before the sign-in state: a change between the two then shows up as a different
  // generation in upload_run.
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
  // No stored answer counts the same as a refusal; only an explicit yes goes on.
  if (consent != std::optional<bool>(true)) co_return PassOutcome::of(PK::consent_off);
  // Done before the queue is read, so runs made pending again can go out in this pass.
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
  auto queue = p_.queue;
  auto call =
      blocking([queue, v = p_.handle->app_version()] { return queue->retry_earlier_refusals(v); });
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
  auto queue = p_.queue;
  // Shared by all batches of the pass, so a refused access token is renewed here at most once per
  // pass.
  bool renewed = false;
  for (;;) {
    // The queue is read afresh each turn. Runs uploaded or set aside must no longer be pending
    // there, or the loop would not end.
    auto reading =
        blocking([queue, user_id] { return queue->pending_uploads(user_id, kUploadBatch); });
    auto ids = co_await std::move(reading);
    if (!ids) {
      sync_warn("could not read the sync queue", "error", ids.error().text);
      co_return PassOutcome::retry(p_.handle->retry_delay(std::nullopt));
    }
    // Each run is loaded just before it is sent, so one batch's runs are the most held at once.
    bool any_run = false;
    // Stays false when every run found was skipped. Reading the queue again could then return the
    // same ids without end, so the pass stops below.
    bool progress = false;
    for (const auto& id : *ids) {
      auto loading = blocking([queue, id] { return queue->get_run(id); });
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

// options is a copy, so dropping the samples for one run leaves the next ones whole, while renewed
// is a reference and lasts for the pass.
rt::Task<RunOutcome> SyncWorker::upload_run(Run run, std::string user_id, std::uint64_t generation,
                                            UploadOptions options, bool& renewed) {
  auto queue = p_.queue;
  auto& handle = *p_.handle;
  int conflicts = 0;
  for (;;) {
    // Quitting ends the pass before the next request rather than after the whole queue.
    if (stop_.is_cancelled()) co_return end_pass(PassOutcome::of(PK::stopped));
    // Repeated on each turn, because the account may have changed while this coroutine was
    // suspended.
    if (auth_->generation() != generation) co_return end_pass(PassOutcome::of(PK::stopped));
    if (auth_->account_id() != std::optional<std::string>(user_id))
      co_return end_pass(PassOutcome::of(PK::stopped));
    // Asked again just before sending, as the run may have been deleted or handled since the batch
    // was read.
    auto check =
        blocking([queue, id = run.id, user_id] { return queue->is_upload_pending(id, user_id); });
    auto pending = co_await std::move(check);
    if (!pending) {
      sync_warn("could not check the sync queue", "error", pending.error().text);
      co_return end_pass(PassOutcome::retry(handle.retry_delay(std::nullopt)));
    }
    if (!*pending) co_return skipped();
    auto body = RunUpload::from_run(run, options);
    if (!body) {
      auto aside = set_aside(run.id, "not_finished");
      co_return co_await std::move(aside);
    }
    auto bearer = auth_->access_token();
    auto token = co_await std::move(bearer);
    if (!token) co_return end_pass(handle.from_auth_error(token.error()));

    // Starts as a conflict, so a run whose id is not a UUID skips the request and takes the new-id
    // path below.
    ApiResult<Done> put = fail(ApiError::of(ApiError::Kind::run_id_conflict));
    if (is_uuid_text(run.id)) {
      auto sending = blocking([api = handle.api(), t = std::move(*token), id = run.id,
                               b = body->to_json()]() mutable { return api.put_run(t, id, b); });
      put = co_await std::move(sending);
    }
    if (put) {
      auto marking =
          blocking([queue, id = run.id] { return queue->mark_uploaded(id, now_rfc3339()); });
      auto marked = co_await std::move(marking);
      if (!marked) {
        // The row still waits; going on would send the same rows again and again while the
        // database refuses to record them, so this pass backs off instead.
        sync_warn("could not mark a run as uploaded", "error", marked.error().text);
        co_return end_pass(PassOutcome::retry(handle.retry_delay(std::nullopt)));
      }
      handle.reset_failures();
      co_return handled(true);
    }

    using AK = ApiError::Kind;
    const ApiError& e = put.error();
    switch (e.kind) {
      case AK::unauthorized:
        // The first refusal renews the token and sends again. A second one, in this or a later run
        // of the pass, falls through and marks the sign-in expired.
        if (!renewed) {
          renewed = true;
          auto renewal = auth_->refresh();
          auto fresh = co_await std::move(renewal);
          if (!fresh) co_return end_pass(handle.from_auth_error(fresh.error()));
          continue;
        }
        [[fallthrough]];
      case AK::mfa_required:
        auth_->mark_expired();
        co_return end_pass(PassOutcome::of(PK::paused));
      case AK::account_deleted: {
        auto forgetting = account_deleted();
        co_return end_pass(co_await std::move(forgetting));
      }
      case AK::run_id_conflict:
        // Counts per run: with kMaxRekeys at 3, three new ids are tried and the fourth conflict
        // sets the run aside.
        if (++conflicts > kMaxRekeys) {
          rt::log_event(spdlog::level::err, kTarget,
                        "a run's id conflicted again after every new id; setting it aside. This "
                        "should never happen",
                        {{"rekeys", "3"}});
          {
            auto aside = set_aside(run.id, "run_id_conflict");
            co_return co_await std::move(aside);
          }
        }
        {
          auto rekeying = rekey(run);
          // A value means the run is finished with or the pass must end; none means run.id is new
          // and the upload is tried again.
          if (auto out = co_await std::move(rekeying)) co_return *out;
        }
        continue;
      case AK::payload_too_large:
        // The first time, the run is sent again without samples; if it is still too large, it is
        // set aside.
        if (options.include_samples) {
          options.include_samples = false;
          continue;
        }
        {
          auto aside = set_aside(run.id, "payload_too_large");
          co_return co_await std::move(aside);
        }
      case AK::rate_limited:
        co_return end_pass(PassOutcome::retry(handle.retry_delay(e.retry_after)));
      case AK::refused:
        // Of the plain refusals, this one and a 422 are blamed on the run itself. Others end the
        // pass with a delay and leave the run queued, so it is tried again.
        if (e.status == 400 && e.code == "invalid_run") {
          auto aside = set_aside(run.id, "invalid_run");
          co_return co_await std::move(aside);
        }
        if (e.status == 422) {
          auto aside = set_aside(run.id, "unprocessable");
          co_return co_await std::move(aside);
        }
        break;
      default:
        break;
    }
    co_return end_pass(PassOutcome::retry(handle.retry_delay(std::nullopt)));
  }
}

rt::Task<std::optional<RunOutcome>> SyncWorker::rekey(Run& run) {
  auto queue = p_.queue;
  std::string old_id = run.id;
  std::string new_id = p_.ids->next();
  auto call = blocking([queue, old_id, new_id] { return queue->rekey_run(old_id, new_id); });
  auto moved = co_await std::move(call);
  if (!moved) {
    sync_warn("could not give a run a new id", "error", moved.error().text);
    co_return end_pass(PassOutcome::retry(p_.handle->retry_delay(std::nullopt)));
  }
  if (!*moved) {
    auto aside = set_aside(old_id, "run_id_conflict");
    co_return co_await std::move(aside);
  }
  // Announced only after the queue has taken the new id, so listeners do not hear of an id that
  // was not stored.
  if (auto announce = p_.handle->on_rekeyed()) announce(old_id, new_id);
  run.id = new_id;
  co_return std::nullopt;
}

rt::Task<RunOutcome> SyncWorker::set_aside(std::string run_id, std::string reason) {
  sync_warn("the service refused a run; it stays on this computer only", "reason", reason);
  auto queue = p_.queue;
  // The app version goes in with the reason, as retry_earlier_refusals is later given the current
  // version to bring back runs refused under an earlier one.
  auto call = blocking([queue, run_id, reason, v = p_.handle->app_version()] {
    return queue->set_upload_aside(run_id, reason, v);
  });
  auto written = co_await std::move(call);
  // The run would still be pending, and going on could meet it again at once, so the pass backs
  // off.
  if (!written) {
    sync_warn("could not set a refused run aside", "error", written.error().text);
    co_return end_pass(PassOutcome::retry(p_.handle->retry_delay(std::nullopt)));
  }
  co_return handled(false);
}

rt::Task<PassOutcome> SyncWorker::account_deleted() {
  // Advanced first, so work begun under the old generation can see that it no longer applies
  // before the account's data is forgotten.
  auth_->advance_generation();
  auth_->set_queue_account(std::nullopt);
  auto forgetting = auth_->forget_deleted_account();
  co_await std::move(forgetting);
  auth_->note_signed_out(SignedOutNotice::account_deleted);
  co_return PassOutcome::of(PK::paused);
}

}  // namespace vantrel::api
