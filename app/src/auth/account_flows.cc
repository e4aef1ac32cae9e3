/*
 * Runs the account commands as coroutines over one shared Auth: signing in and up, password reset,
 * two-step verification, deletion and sync settings. Blocking service calls and most store work go
 * to the blocking pool, and failures come back as error texts through command_error or send_error.
 * State that outlives one command, such as a pending challenge or sign-up, stays in Auth, so a
 * flow that needs a code ends early and a later one picks it up. Sign-in paths meet in
 * consent_after. Flows that change the signed-in account's local record, such as naming, sign-out
 * and deletion, take the account lock around that change.
 */
#include "app/auth/account_flows.h"

#include "vantrel-protocol/scrub.h"
#include "vantrel-protocol/text.h"

namespace vantrel::app::auth {

using namespace vantrel::api;

namespace {

using K = AuthError::Kind;

// Tasks are named before they are awaited throughout: g++ 12 may destroy the temporaries of a
// co_await expression twice.

Failure<ErrorText> command_error(const AuthError& e) { return fail(auth_command_error(e)); }
// For the flows that make the service send a code: signing up, resending and a forgotten password.
// They word errors through code_send_error, while the other flows use auth_command_error.
Failure<ErrorText> send_error(const AuthError& e) { return fail(code_send_error(e)); }
Failure<ErrorText> not_signed_in() { return command_error(AuthError::of(K::not_signed_in)); }

// A missing name and a blank one both give none, so "   " is never sent as a name, while " Ann "
// becomes "Ann".
std::optional<std::string> trimmed_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string t(trim_white_space(*name));
  if (t.empty()) return std::nullopt;
  return t;
}

// A service call on the blocking pool; the client blocks for at most its total time-out.
template <class F>
auto on_pool(const std::shared_ptr<Auth>& auth, F f) {
  // The callables passed here capture the calling coroutine's locals by reference. Those locals
  // live in its frame, so the returned task must be awaited before they go out of scope.
  return auth->runtime().run_blocking(std::move(f));
}

// Every sign-in that completes switches the account's sync consent on.
rt::Task<FlowResult<Done>> consent_after(std::shared_ptr<Auth> auth, SignInOutcome outcome) {
  // With a code still needed there is no session yet, so consent is left alone;
  // verify_sign_in_code comes back here with signed_in once the second step is through.
  if (outcome == SignInOutcome::code_needed) co_return Done{};
  auto consent = auth->set_sync_consent(true);
  auto set = co_await std::move(consent);
  if (!set) co_return command_error(set.error());
  co_return Done{};
}

// What a refused or failed second step does to the challenge it answered, and its error.
AuthError verify_failure(const ApiError& e, bool& drop) {
  using A = ApiError::Kind;
  // Set on every path, so the caller's value never leaks through. Only the two kinds that end the
  // challenge turn it to true; after a wrong code or a rate limit the challenge stays and another
  // code can be tried.
  drop = false;
  switch (e.kind) {
    case A::unauthorized:
    case A::invalid_refresh_token:
      drop = true;
      return AuthError::refused("mfa_expired");
    case A::invalid_mfa_code:
      return AuthError::refused("invalid_mfa_code");
    case A::rate_limited:
      return AuthError::refused("mfa_busy");
    default:
      return AuthError::from_api_error(e);
  }
}

// One key per account, so the choice of one user does not carry over to the next on the same
// computer: user id "u1" gives "share_custom_hosts:u1".
std::string share_key(std::string_view user_id) {
  return "share_custom_hosts:" + std::string(user_id);
}

}  // namespace

// ---- Signing in -----------------------------------------------------------------------------

rt::Task<FlowResult<Done>> sign_in(std::shared_ptr<Auth> auth, std::string email,
                                   std::string password) {
  // Done is the answer both for a finished sign-in and for one that waits for a code, so a caller
  // cannot tell the two apart from this result alone.
  auto exchange = auth->sign_in(std::move(email), std::move(password));
  auto outcome = co_await std::move(exchange);
  if (!outcome) co_return command_error(outcome.error());
  auto consent = consent_after(auth, *outcome);
  co_return co_await std::move(consent);
}

rt::Task<FlowResult<Done>> verify_sign_in_code(std::shared_ptr<Auth> auth, std::string code) {
  // Taken once and used to the end: the request, the drop and the completed sign-in all refer to
  // this challenge, even if another one becomes pending while the service is answering.
  auto challenge = auth->pending_mfa();
  if (!challenge) co_return not_signed_in();
  std::string trimmed(trim_white_space(code));
  auto call = on_pool(auth, [auth, &trimmed, &challenge] {
    return auth->api().verify_mfa(trimmed, challenge->factor_id, challenge->mfa_token);
  });
  auto session = co_await std::move(call);
  if (!session) {
    bool drop = false;
    AuthError e = verify_failure(session.error(), drop);
    if (drop) auth->drop_mfa_if(*challenge);
    co_return command_error(e);
  }
  // The service has accepted the code, so the challenge is spent. It is dropped before the session
  // is completed, which means a failure below calls for a new sign-in and not for the same code
  // again.
  auth->drop_mfa_if(*challenge);
  auto completion = auth->complete_sign_in(std::move(*session), challenge->email);
  auto done = co_await std::move(completion);
  if (!done) co_return command_error(done.error());
  auto consent = consent_after(auth, SignInOutcome::signed_in);
  co_return co_await std::move(consent);
}

// ---- Creating an account --------------------------------------------------------------------

rt::Task<FlowResult<Done>> sign_up(std::shared_ptr<Auth> auth, std::string email,
                                   std::string password, std::optional<std::string> name) {
  // The request gets the trimmed address and name, but the password goes out exactly as typed,
  // since spaces may be part of it.
  std::string trimmed(trim_white_space(email));
  std::optional<std::string> clean_name = trimmed_name(name);
  // Before anything is sent, so a sign-up that fails leaves none.
  auth->cancel_sign_up();
  auto call = on_pool(auth, [auth, &trimmed, &clean_name, &password] {
    return auth->api().sign_up(trimmed, clean_name, password);
  });
  auto answer = co_await std::move(call);
  if (!answer) co_return send_error(AuthError::from_api_error(answer.error()));
  // Nobody is signed in yet. The password is kept with the address and name because
  // confirm_sign_up needs it for the confirmation and the sign-in after it, and
  // resend_sign_up_code to repeat the request.
  if (*answer == SignUpAnswer::confirm_code) {
    auth->set_pending_sign_up(PendingSignUp{trimmed, password, clean_name});
    co_return Done{};
  }
  // No code was asked for, so the new account can be signed in at once with the same credentials.
  auto exchange = auth->sign_in(std::move(email), std::move(password));
  auto outcome = co_await std::move(exchange);
  if (!outcome) {
    AuthError e = outcome.error();
    // The service took the sign-up but not the password: the e-mail has an account already.
    if (e.kind == K::invalid_credentials) e = AuthError::refused("account_exists");
    co_return send_error(e);
  }
  auto consent = consent_after(auth, *outcome);
  co_return co_await std::move(consent);
}

rt::Task<FlowResult<Done>> confirm_sign_up(std::shared_ptr<Auth> auth, std::string code) {
  // This copy is used throughout, also to say which pending sign-up to drop, so a newer sign-up
  // begun during the request is not what gets named there.
  auto copy = auth->pending_sign_up();
  if (!copy) co_return not_signed_in();
  std::string trimmed(trim_white_space(code));
  auto call = on_pool(auth, [auth, &trimmed, &copy] {
    return auth->api().confirm_sign_up(trimmed, copy->email, copy->password);
  });
  auto confirmed = co_await std::move(call);
  if (!confirmed) {
    AuthError e = AuthError::from_api_error(confirmed.error());
    // An existing account means no code can complete this sign-up, so it is dropped. After other
    // errors, such as a mistyped code, it stays for another try or a resend.
    if (e.kind == K::refused && e.code == "account_exists") auth->drop_confirmed_sign_up(*copy);
    co_return command_error(e);
  }
  // Dropped before signing in: the account exists from here on, so if the exchange below fails the
  // person signs in the usual way and does not confirm again.
  auth->drop_confirmed_sign_up(*copy);
  auto exchange = auth->sign_in(copy->email, copy->password);
  auto outcome = co_await std::move(exchange);
  if (!outcome) co_return command_error(outcome.error());
  auto consent = consent_after(auth, *outcome);
  co_return co_await std::move(consent);
}

rt::Task<FlowResult<Done>> resend_sign_up_code(std::shared_ptr<Auth> auth) {
  auto copy = auth->pending_sign_up();
  // Uses send_error and not not_signed_in(), which would word the error as auth_command_error
  // does.
  if (!copy) co_return send_error(AuthError::of(K::not_signed_in));
  // Repeating the sign-up request is how a new code is asked for.
  auto call = on_pool(
      auth, [auth, &copy] { return auth->api().sign_up(copy->email, copy->name, copy->password); });
  // Only failure matters here; which kind of success the service reports is not looked at, and the
  // pending sign-up stays as it was.
  auto answer = co_await std::move(call);
  if (!answer) co_return send_error(AuthError::from_api_error(answer.error()));
  co_return Done{};
}

// ---- A forgotten password -------------------------------------------------------------------

rt::Task<FlowResult<Done>> forgot_password(std::shared_ptr<Auth> auth, std::string email) {
  std::string trimmed(trim_white_space(email));
  auto call = on_pool(auth, [auth, &trimmed] { return auth->api().forgot_password(trimmed); });
  auto sent = co_await std::move(call);
  if (!sent) co_return send_error(AuthError::from_api_error(sent.error()));
  co_return Done{};
}

rt::Task<FlowResult<Done>> reset_password(std::shared_ptr<Auth> auth, std::string email,
                                          std::string code, std::string password) {
  // The address and the code are often pasted with stray spaces, so both are trimmed; the new
  // password is not. A successful reset does not sign anyone in.
  std::string trimmed_email(trim_white_space(email));
  std::string trimmed_code(trim_white_space(code));
  auto call = on_pool(auth, [auth, &trimmed_email, &trimmed_code, &password] {
    return auth->api().reset_password(trimmed_code, trimmed_email, password);
  });
  auto reset = co_await std::move(call);
  if (!reset) co_return command_error(AuthError::from_api_error(reset.error()));
  co_return Done{};
}

// ---- The account's name ---------------------------------------------------------------------

rt::Task<FlowResult<Done>> set_account_name(std::shared_ptr<Auth> auth, std::string name) {
  // Read before the first wait, so it names the account that asked for the change; the check after
  // the request compares against it.
  auto id = auth->account_id();
  if (!id) co_return not_signed_in();
  auto bearer = auth->access_token();
  auto token = co_await std::move(bearer);
  if (!token) co_return command_error(token.error());
  // Unlike at sign-up, a blank name is not turned into none: "  " is sent to the service as an
  // empty text, and the service decides.
  std::string trimmed(trim_white_space(name));
  auto call =
      on_pool(auth, [auth, &token, &trimmed] { return auth->api().set_name(*token, trimmed); });
  auto saved = co_await std::move(call);
  if (!saved) co_return command_error(AuthError::from_api_error(saved.error()));
  // No lock while the request was under way; the user id check keeps a reply that lands after
  // a sign-out or another sign-in from renaming anyone.
  auto locking = auth->account_lock().lock();
  auto held = co_await std::move(locking);
  // Stores the name the service returned, which may differ from what was typed.
  auto naming = auth->set_account_name(*id, saved->name);
  auto named = co_await std::move(naming);
  held.unlock();
  if (!named) co_return command_error(named.error());
  co_return Done{};
}

// ---- Two-step verification ------------------------------------------------------------------

rt::Task<FlowResult<bool>> mfa_status(std::shared_ptr<Auth> auth) {
  auto asking = auth->mfa_enabled();
  auto enabled = co_await std::move(asking);
  if (!enabled) co_return command_error(enabled.error());
  co_return *enabled;
}

rt::Task<FlowResult<MfaEnrollment>> start_mfa_setup(std::shared_ptr<Auth> auth) {
  auto bearer = auth->access_token();
  auto token = co_await std::move(bearer);
  if (!token) co_return command_error(token.error());
  auto call = on_pool(auth, [auth, &token] { return auth->api().enroll_mfa(*token); });
  auto enrollment = co_await std::move(call);
  if (!enrollment) co_return command_error(AuthError::from_api_error(enrollment.error()));
  co_return std::move(*enrollment);
}

rt::Task<FlowResult<bool>> confirm_mfa_setup(std::shared_ptr<Auth> auth, std::string factor_id,
                                             std::string code) {
  auto bearer = auth->access_token();
  auto token = co_await std::move(bearer);
  if (!token) co_return command_error(token.error());
  std::string trimmed(trim_white_space(code));
  auto call = on_pool(auth, [auth, &token, &trimmed, &factor_id] {
    return auth->api().confirm_mfa(*token, trimmed, factor_id);
  });
  auto session = co_await std::move(call);
  if (!session) {
    // The same wording as for a wrong or rate-limited code at sign-in, but without a challenge to
    // drop: the person is already signed in here, so an unauthorized answer takes the general
    // mapping.
    const auto kind = session.error().kind;
    if (kind == ApiError::Kind::invalid_mfa_code) {
      co_return command_error(AuthError::refused("invalid_mfa_code"));
    }
    if (kind == ApiError::Kind::rate_limited) {
      co_return command_error(AuthError::refused("mfa_busy"));
    }
    co_return command_error(AuthError::from_api_error(session.error()));
  }
  // Confirming answers with a new session. It is applied before the status is asked for, so that
  // question is put with the session now in force.
  auto applying = auth->apply_session(std::move(*session));
  auto applied = co_await std::move(applying);
  if (!applied) co_return command_error(applied.error());
  auto status = mfa_status(auth);
  co_return co_await std::move(status);
}

rt::Task<FlowResult<bool>> disable_mfa(std::shared_ptr<Auth> auth) {
  auto bearer = auth->access_token();
  auto token = co_await std::move(bearer);
  if (!token) co_return command_error(token.error());
  auto call = on_pool(auth, [auth, &token] { return auth->api().disable_mfa(*token); });
  auto removed = co_await std::move(call);
  if (!removed) co_return command_error(AuthError::from_api_error(removed.error()));
  // The service's own state after the change, not an assumption that it took effect.
  auto status = mfa_status(auth);
  co_return co_await std::move(status);
}

// ---- Sign-out and deletion ------------------------------------------------------------------

rt::Task<void> sign_out(std::shared_ptr<Auth> auth) {
  // A running upload pass sees the new generation and stops before its next run.
  auth->advance_generation();
  // The generation was advanced before this wait, so an upload pass learns of the sign-out even
  // while something else holds the lock.
  auto locking = auth->account_lock().lock();
  auto held = co_await std::move(locking);
  auto local = auth->sign_out_locally();
  auto token = co_await std::move(local);
  if (token) {
    // Best effort: the sign-in here is already gone, whatever the service answers.
    auto call = on_pool(auth, [auth, &token] { (void)auth->api().sign_out(*token); });
    co_await std::move(call);
  }
  held.unlock();
}

rt::Task<FlowResult<Done>> delete_cloud_data(std::shared_ptr<Auth> auth,
                                             std::shared_ptr<sync::SyncHandle> sync) {
  // Held across the local clean-up, the service calls and the forgetting, so other flows that take
  // this lock cannot change the account halfway through.
  auto locking = auth->account_lock().lock();
  auto held = co_await std::move(locking);
  auto id = auth->account_id();
  if (!id) co_return not_signed_in();
  // The local queue is emptied before the service is asked.
  auto local = on_pool(auth, [auth, &id]() -> AuthResult<Done> {
    // Consent goes off before the queue is emptied, and neither is undone if a later step fails:
    // after a failed deletion the person is still known here, but with syncing off and the queue
    // gone.
    auto off = auth->write_sync_consent(false);
    if (!off) return off;
    // The comma drops the store call's own result and hands store_call a Done to return.
    auto forgot = store_call([&] { return auth->store()->forget_account_queue(*id), Done{}; });
    if (!forgot) {
      return fail(AuthError::from_settings_error(forgot.error()));
    }
    return Done{};
  });
  auto emptied = co_await std::move(local);
  if (!emptied) co_return command_error(emptied.error());

  auto bearer = auth->access_token();
  auto token = co_await std::move(bearer);
  if (!token) co_return command_error(token.error());
  auto first = on_pool(auth, [auth, &token] { return auth->api().delete_account(*token); });
  auto deleted = co_await std::move(first);
  // One renewal and one more try, no loop. The second answer replaces the first, so the check
  // below judges the last one: unauthorized and then account_deleted still ends as done, while
  // unauthorized twice is an error.
  if (!deleted && deleted.error().kind == ApiError::Kind::unauthorized) {
    auto renewal = auth->refresh();
    auto renewed = co_await std::move(renewal);
    if (!renewed) co_return command_error(renewed.error());
    auto second = on_pool(auth, [auth, &renewed] { return auth->api().delete_account(*renewed); });
    deleted = co_await std::move(second);
  }
  // Already gone at the service counts as done.
  if (!deleted && deleted.error().kind != ApiError::Kind::account_deleted) {
    co_return command_error(AuthError::from_api_error(deleted.error()));
  }
  auto forgetting = auth->forget_deleted_account();
  co_await std::move(forgetting);
  // The handle may be null, in which case there is no state to update.
  if (sync) sync->set_state(SyncState::off);
  held.unlock();
  co_return Done{};
}

// ---- Sync settings --------------------------------------------------------------------------

rt::Task<FlowResult<Done>> set_sync_consent(std::shared_ptr<Auth> auth, bool on) {
  auto setting = auth->set_sync_consent(on);
  auto set = co_await std::move(setting);
  if (!set) co_return command_error(set.error());
  co_return Done{};
}

rt::Task<FlowResult<Done>> set_share_custom_hosts(std::shared_ptr<Auth> auth, bool on) {
  auto id = auth->account_id();
  if (!id) co_return not_signed_in();
  auto write = on_pool(auth, [auth, &id, on]() -> AuthResult<Done> {
    const std::string key = share_key(*id);
    auto r = store_call([&] {
      // The comma binds more loosely than the conditional, so either branch ends in Done. Off
      // removes the key and stores no "0", so a missing entry and off are the same.
      return on ? auth->store()->meta_put(key, "1") : auth->store()->meta_delete(key), Done{};
    });
    if (!r) return fail(AuthError::from_settings_error(r.error()));
    return Done{};
  });
  auto written = co_await std::move(write);
  if (!written) co_return command_error(written.error());
  co_return Done{};
}

rt::Task<FlowResult<Done>> upload_earlier_runs(std::shared_ptr<Auth> auth) {
  // An expired sign-in cannot upload, so it is not signed in here.
  if (auth->sign_in_state().first != AccountState::signed_in) co_return not_signed_in();
  auto reading = on_pool(auth, [auth] { return auth->sync_consent(); });
  auto consent = co_await std::move(reading);
  // The reading is optional: a consent that is unknown is refused just like one that is off.
  if (consent != std::optional<bool>(true)) {
    co_return fail(ErrorText{"noConsent",
                             scrub_engine_name("Turn on keeping results in your account first.")});
  }
  // Read after the wait above, since a sign-out may have happened in the meantime; the runs are
  // queued for this id.
  auto id = auth->account_id();
  if (!id) co_return not_signed_in();
  auto queueing = on_pool(auth, [auth, &id] {
    return store_call(
        [&] { return auth->store()->queue_earlier_runs(*id, store::now_rfc3339()), Done{}; });
  });
  auto queued = co_await std::move(queueing);
  if (!queued) co_return command_error(AuthError::of(K::storage));
  // Only after the queue is written, so that whoever is woken finds the runs there. Done means
  // queued, not uploaded.
  auth->sync_signal()->wake();
  co_return Done{};
}

}  // namespace vantrel::app::auth
