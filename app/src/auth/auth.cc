/*
 * Holds the account, its access token and the pending sign-in steps in memory, and keeps the
 * keychain and the local store in line with them. Token renewals take turns on refresh_lock_,
 * sign-ins and consent withdrawals on account_lock_, and keychain writes on keychain_lock_.
 * state_mu_ guards the state for short sections and is released before each wait, so code that
 * resumes must check the state again. The account whose queue may sync is published through
 * SyncSignal, and follows from the held account and its stored consent.
 */
#include "app/auth/auth.h"

#include <chrono>

#include "auth/log.h"
#include "vantrel-protocol/text.h"

namespace vantrel::app::auth {

using namespace vantrel::api;

namespace {

constexpr std::int64_t kReuseMarginSeconds = 60;

// The user id is part of the key, so each account on this computer keeps its own answer: user "u1"
// is stored under "sync_consent:u1".
std::string consent_key(std::string_view user_id) { return "sync_consent:" + std::string(user_id); }
std::string share_key(std::string_view user_id) {
  return "share_custom_hosts:" + std::string(user_id);
}

}  // namespace

// ---- AuthError ------------------------------------------------------------------------------

AuthError AuthError::from_api_error(const ApiError& e) {
  using A = ApiError::Kind;
  // Several causes share one kind: a server error or an unexpected answer reads as unreachable,
  // just like a network failure. The last two cases carry an empty code, which matches no row of
  // the refusal table and so ends in the general refusal text.
  switch (e.kind) {
    case A::unauthorized:
    case A::invalid_refresh_token:
    case A::mfa_required:
      return of(Kind::expired);
    case A::account_deleted:
      return of(Kind::account_deleted);
    case A::invalid_credentials:
      return of(Kind::invalid_credentials);
    case A::invalid_mfa_code:
      return refused("invalid_mfa_code");
    case A::rate_limited:
      return of(Kind::busy);
    case A::refused:
      return refused(e.code);
    case A::server_error:
    case A::network:
    case A::unexpected:
      return of(Kind::unreachable);
    case A::run_id_conflict:
    case A::payload_too_large:
      return refused("");
  }
  return of(Kind::unreachable);
}

AuthError AuthError::from_settings_error(const StoreFailure& e) {
  // The store's own text goes to the log only; the caller gets just the storage kind.
  detail::warn("account settings could not be read or written", e.text);
  return of(Kind::storage);
}

std::string AuthError::text() const {
  switch (kind) {
    case Kind::not_signed_in:
      return "not signed in";
    case Kind::expired:
      return "the sign-in has expired";
    case Kind::invalid_credentials:
      return "email or password is incorrect";
    case Kind::account_deleted:
      return "this account's app data was deleted";
    case Kind::unreachable:
      return "the service could not be reached";
    case Kind::busy:
      return "the service is busy";
    case Kind::refused:
      return "the request was refused (" + code + ")";
    case Kind::keychain_unavailable:
      return "the system keychain is not available";
    case Kind::storage:
      return "local storage failed";
  }
  return "the service could not be reached";
}

// ---- SyncSignal -----------------------------------------------------------------------------

std::optional<std::string> SyncSignal::queue_account() {
  std::lock_guard lock(mu_);
  return queue_account_;
}

void SyncSignal::set_queue_account(std::optional<std::string> account) {
  std::lock_guard lock(mu_);
  queue_account_ = std::move(account);
}

// Sends without waiting, so plain functions such as write_sync_consent can call it; the outcome of
// the send is ignored.
void SyncSignal::wake() { permit_.try_send(1); }

rt::Task<void> SyncSignal::wait() { co_await permit_.recv(); }

std::int64_t system_wall_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  // A system clock set before 1970 gives a negative count, which is raised to 0.
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

// ---- Auth: building and reads ---------------------------------------------------------------

Auth::Auth(AuthParts parts)
    : api_(std::move(parts.api)),
      keychain_(std::move(parts.keychain)),
      store_(std::move(parts.store)),
      sync_(std::move(parts.sync)),
      runtime_(parts.runtime),
      clock_(parts.clock ? std::move(parts.clock) : WallClock(system_wall_seconds)) {}

// An unreadable keychain still yields a working object, just a signed-out one. No access token is
// restored, so the first access_token call of a saved account has to renew.
rt::Task<std::shared_ptr<Auth>> Auth::restore(AuthParts parts) {
  rt::Runtime* runtime = parts.runtime;
  auto keychain = parts.keychain;
  // Tasks are named before they are awaited: g++ 12 may destroy the temporaries of a co_await
  // expression twice.
  auto load = runtime->run_blocking([keychain] { return keychain->load(); });
  auto loaded = co_await std::move(load);
  std::optional<StoredAccount> account;
  if (!loaded) {
    detail::warn("the saved sign-in could not be read; starting signed out",
                 to_text(loaded.error()));
  } else {
    account = std::move(*loaded);
  }
  // The object must belong to a shared_ptr from the start, because later methods call
  // shared_from_this to keep it alive during blocking work.
  std::shared_ptr<Auth> auth(new Auth(std::move(parts)));
  // No lock is needed yet: nothing else holds the object before it is returned.
  auth->state_.account = std::move(account);
  std::optional<std::string> queue;
  if (auth->state_.account) {
    const std::string id = auth->state_.account->user_id;
    auto read = runtime->run_blocking([store = auth->store_, id] {
      return store_call([&] { return store->meta_get(consent_key(id)); });
    });
    auto consent = co_await std::move(read);
    // A failed read, a missing answer and a stored "0" all leave the queue account empty; only "1"
    // names the account.
    if (!consent) {
      detail::warn("could not read sync consent", consent.error().text);
    } else if (*consent == std::optional<std::string>("1")) {
      queue = id;
    }
  }
  auth->set_queue_account(std::move(queue));
  co_return auth;
}

std::optional<std::string> Auth::account_id() const {
  std::lock_guard lock(state_mu_);
  // An expired account still has an id here, because expiry removes its tokens and not the
  // account.
  if (!state_.account) return std::nullopt;
  return state_.account->user_id;
}

std::optional<std::string> Auth::account_name() const {
  std::lock_guard lock(state_mu_);
  if (!state_.account) return std::nullopt;
  return state_.account->name;
}

std::pair<AccountState, std::optional<std::string>> Auth::sign_in_state() const {
  std::lock_guard lock(state_mu_);
  if (!state_.account) return {AccountState::signed_out, std::nullopt};
  // The refresh token alone decides this: an account without one is expired, whatever access token
  // is held.
  return {state_.account->refresh_token ? AccountState::signed_in : AccountState::expired,
          state_.account->email};
}

bool Auth::mfa_pending() const {
  std::lock_guard lock(state_mu_);
  return state_.pending_mfa.has_value();
}

std::optional<PendingMfa> Auth::pending_mfa() const {
  std::lock_guard lock(state_mu_);
  return state_.pending_mfa;
}

std::optional<std::string> Auth::sign_up_pending() const {
  std::lock_guard lock(state_mu_);
  if (!state_.pending_sign_up) return std::nullopt;
  return state_.pending_sign_up->email;
}

std::optional<PendingSignUp> Auth::pending_sign_up() const {
  std::lock_guard lock(state_mu_);
  return state_.pending_sign_up;
}

std::optional<SignedOutNotice> Auth::take_notice() {
  std::lock_guard lock(notice_mu_);
  // The exchange reads and clears under one lock, so two callers cannot both receive the same
  // notice.
  return std::exchange(notice_, std::nullopt);
}

void Auth::set_notice(std::optional<SignedOutNotice> n) {
  std::lock_guard lock(notice_mu_);
  notice_ = n;
}

// Reads the state without locking, so the caller must hold state_mu_.
std::optional<std::string> Auth::reusable_token(const State& s) const {
  if (!s.access_token) return std::nullopt;
  // A token without an expiry time is reused until something resets or replaces it.
  if (!s.access_token->expires_at) return s.access_token->token;
  // The margin keeps a token from running out while a request is under way. With expires_at 1000
  // it is reused at clock 939, but not at 940, because 1000 - 60 is no longer greater.
  if (*s.access_token->expires_at - kReuseMarginSeconds > clock_()) return s.access_token->token;
  return std::nullopt;
}

std::optional<std::string> Auth::cached_access_token() const {
  std::lock_guard lock(state_mu_);
  return reusable_token(state_);
}

void Auth::cancel_mfa() {
  std::lock_guard lock(state_mu_);
  state_.pending_mfa.reset();
}

void Auth::drop_mfa_if(const PendingMfa& copy) {
  std::lock_guard lock(state_mu_);
  // Compares with the caller's copy, so a challenge that a newer sign-in has stored meanwhile
  // survives.
  if (state_.pending_mfa == copy) state_.pending_mfa.reset();
}

void Auth::cancel_sign_up() {
  std::lock_guard lock(state_mu_);
  state_.pending_sign_up.reset();
}

void Auth::set_pending_sign_up(PendingSignUp pending) {
  std::lock_guard lock(state_mu_);
  state_.pending_sign_up = std::move(pending);
}

void Auth::drop_confirmed_sign_up(const PendingSignUp& copy) {
  std::lock_guard lock(state_mu_);
  // The same check as for the MFA challenge: a sign-up started after the copy was taken is kept.
  if (state_.pending_sign_up == copy) state_.pending_sign_up.reset();
}

// The caller holds state_mu_, and set_notice then takes notice_mu_ inside it. Code that holds
// notice_mu_ must therefore not go on to take state_mu_, or the two could deadlock.
bool Auth::expire_locked(State& s) {
  s.access_token.reset();
  if (!s.account) return false;
  bool had_token = s.account->refresh_token.has_value();
  s.account->refresh_token.reset();
  // The notice is set only when a refresh token was really lost, so expiring an already expired
  // account does not announce it again. The function still returns true then, and the caller saves
  // once more.
  if (had_token) set_notice(SignedOutNotice::sign_in_expired);
  return true;
}

void Auth::mark_expired() {
  bool changed;
  {
    std::lock_guard lock(state_mu_);
    changed = expire_locked(state_);
  }
  if (!changed) return;
  // The caller does not wait on the keychain; the write still takes its turn after earlier ones.
  auto self = shared_from_this();
  // Memory is already expired at this point. If the task cannot start, only the saved copy stays
  // behind.
  bool started = runtime_->spawn(
      [self]() -> rt::Task<void> {
        auto saving = self->save_current("could not update the saved sign-in");
        co_await std::move(saving);
      },
      "saved sign-in");
  if (!started) {
    detail::warn("could not update the saved sign-in", "the application is shutting down");
  }
}

// A keychain failure is logged and not returned, so callers go on with the state in memory. The
// warning is a view that is read after the waits, so it must refer to text that outlives them,
// such as a literal.
rt::Task<void> Auth::save_current(std::string_view warning) {
  auto ordering = keychain_lock_.lock();
  auto turn = co_await std::move(ordering);
  // The account is copied only once this write has its turn. A copy made before the wait could
  // bring back an account that was signed out or replaced meanwhile; this way the last write in
  // line stores the latest state.
  std::optional<StoredAccount> current;
  {
    std::lock_guard lock(state_mu_);
    current = state_.account;
  }
  auto self = shared_from_this();
  auto write = runtime_->run_blocking([self, current = std::move(current)] {
    // No account means the saved entry is removed, which is how sign-out and deletion reach the
    // keychain.
    return current ? self->keychain_->save(*current) : self->keychain_->remove();
  });
  auto written = co_await std::move(write);
  if (!written) detail::warn(warning, to_text(written.error()));
}

// ---- Tokens ---------------------------------------------------------------------------------

rt::Task<AuthResult<std::string>> Auth::access_token() {
  // The common case returns here without touching refresh_lock_, so a renewal in progress does not
  // hold up callers while the cached token is still good.
  if (auto token = cached_access_token()) co_return std::move(*token);
  auto renewal = renew(UnlessRenewed{});
  co_return co_await std::move(renewal);
}

rt::Task<AuthResult<std::string>> Auth::refresh() {
  // Remembers the token held when the caller asked, which renew treats as the refused one. It
  // stays empty if no token was held.
  std::optional<std::string> refused;
  {
    std::lock_guard lock(state_mu_);
    if (state_.access_token) refused = state_.access_token->token;
  }
  auto renewal = renew(std::move(refused));
  co_return co_await std::move(renewal);
}

rt::Task<AuthResult<std::string>> Auth::renew(RenewMode mode) {
  // Held until the exchange and its save are done. Two exchanges at once would both send the same
  // refresh token, which the service replaces on first use.
  auto hold = co_await refresh_lock_.lock();
  std::optional<StoredAccount> copy;
  {
    std::lock_guard lock(state_mu_);
    if (std::holds_alternative<UnlessRenewed>(mode)) {
      // Another task may have renewed while this one waited.
      if (auto token = reusable_token(state_)) co_return std::move(*token);
    } else {
      const auto& refused = std::get<1>(mode);
      // Two tasks may both ask to replace token A. The first obtains B; the second, once it has
      // the lock, sees that B differs from A and returns B without a second exchange. With no
      // refused token, whatever token is held by now counts as new.
      if (state_.access_token && (!refused || state_.access_token->token != *refused)) {
        co_return state_.access_token->token;
      }
    }
    // Copied after the wait for the lock, so it carries the refresh token that the previous
    // renewal left.
    copy = state_.account;
  }
  if (!copy) co_return fail(AuthError::of(AuthError::Kind::not_signed_in));
  if (!copy->refresh_token) co_return fail(AuthError::of(AuthError::Kind::expired));
  // Once asked, the service has replaced the refresh token: a quit meanwhile must not cut the
  // save of its answer. Still under refresh_lock_: the next renewal starts once this is saved.
  auto renewal = rt::run_to_end(exchange_and_save(shared_from_this(), *std::move(copy)));
  co_return co_await std::move(renewal);
}

// self keeps the object alive for the whole exchange, even if the task that asked for it has gone;
// the code below also reaches members through this.
rt::Task<AuthResult<std::string>> Auth::exchange_and_save(std::shared_ptr<Auth> self,
                                                          StoredAccount copy) {
  auto exchange = self->runtime_->run_blocking(
      [self, token = *copy.refresh_token] { return self->api_.refresh(token); });
  auto session = co_await std::move(exchange);
  std::string_view warning;
  // The decision is made under state_mu_, but the save waits until the lock is released, because
  // save_current takes it too. A non-empty warning is the sign that there is something to save.
  auto answer = [&]() -> AuthResult<std::string> {
    std::lock_guard lock(state_mu_);
    auto& s = state_;
    // A sign-out, another sign-in or another renewal in between makes this outcome stale. A
    // changed name alone does not: the service has already replaced the refresh token, and
    // dropping the new one would end the sign-in.
    if (!s.account || s.account->user_id != copy.user_id ||
        s.account->refresh_token != copy.refresh_token) {
      return fail(AuthError::of(AuthError::Kind::not_signed_in));
    }
    if (!session) {
      auto k = session.error().kind;
      // Only these two answers end the sign-in. A network or server error leaves the refresh token
      // in place, so a later call can try again.
      if (k == ApiError::Kind::unauthorized || k == ApiError::Kind::invalid_refresh_token) {
        if (expire_locked(s)) warning = "could not update the saved sign-in";
        return fail(AuthError::of(AuthError::Kind::expired));
      }
      return fail(AuthError::from_api_error(session.error()));
    }
    // The name comes from the service's answer, while the id and email stay those of the account
    // that asked.
    s.account = StoredAccount{copy.user_id, copy.email, session->user.name, session->refresh_token};
    s.access_token = AccessToken{session->access_token, session->expires_at};
    warning = "could not save the renewed sign-in to the keychain";
    return session->access_token;
  }();
  if (!warning.empty()) {
    auto saving = save_current(warning);
    co_await std::move(saving);
  }
  co_return answer;
}

// ---- Sign-in and account changes ------------------------------------------------------------

rt::Task<AuthResult<SignInOutcome>> Auth::sign_in(std::string email, std::string password) {
  std::string trimmed(trim_white_space(email));
  auto self = shared_from_this();
  auto call = runtime_->run_blocking(
      [self, &trimmed, &password] { return self->api_.sign_in(trimmed, password); });
  auto answer = co_await std::move(call);
  std::optional<Session> session;
  {
    std::lock_guard lock(state_mu_);
    // Every answer, even a failure, discards the earlier pending steps, so a code from a previous
    // attempt cannot be matched with this one.
    state_.pending_mfa.reset();
    state_.pending_sign_up.reset();
    if (!answer) co_return fail(AuthError::from_api_error(answer.error()));
    // The held account and its access token stay as they are here; only the challenge is stored,
    // where pending_mfa can read it.
    if (auto* challenge = std::get_if<MfaChallenge>(&*answer)) {
      state_.pending_mfa = PendingMfa{trimmed, challenge->mfa_token, challenge->factor_id};
      co_return SignInOutcome::code_needed;
    }
    session = std::get<Session>(std::move(*answer));
  }
  auto completion = complete_sign_in(std::move(*session), std::move(email));
  auto done = co_await std::move(completion);
  if (!done) co_return fail(std::move(done).error());
  co_return SignInOutcome::signed_in;
}

rt::Task<AuthResult<Done>> Auth::complete_sign_in(Session session, std::string email) {
  // Comes before the wait for account_lock_, so it takes effect even while another task holds that
  // lock. set_sync_consent keeps the same order when it turns consent off.
  advance_generation();
  auto held = co_await account_lock_.lock();
  // The service's email wins; the typed one, trimmed, is used only when the session has none.
  StoredAccount account{session.user.id,
                        session.user.email
                            ? session.user.email
                            : std::optional<std::string>(std::string(trim_white_space(email))),
                        session.user.name, session.refresh_token};
  auto self = shared_from_this();
  // The save and the switch of the in-memory account are one turn of the keychain writes, so a
  // renewal of the previous account that lands meanwhile is saved after this one, and saves
  // whichever account is held by then: this one.
  auto ordering = keychain_lock_.lock();
  auto turn = co_await std::move(ordering);
  auto save = runtime_->run_blocking([self, account] { return self->keychain_->save(account); });
  auto saved = co_await std::move(save);
  // Memory changes only after the keychain accepted the account. If the save fails, the previously
  // held account stays in use.
  if (saved) {
    std::lock_guard lock(state_mu_);
    state_.account = account;
    state_.access_token = AccessToken{session.access_token, session.expires_at};
  }
  // Released early, so other keychain writes need not wait for the service and database calls
  // below.
  turn.unlock();
  if (!saved) {
    detail::warn("could not save the sign-in to the keychain", to_text(saved.error()));
    std::string token = session.access_token;
    // The service has already opened this session, but it will not be used, so it is signed out
    // there. The result is ignored, as the caller gets the keychain error either way.
    auto revoke = runtime_->run_blocking([self, token] { (void)self->api_.sign_out(token); });
    co_await std::move(revoke);
    co_return fail(AuthError::of(AuthError::Kind::keychain_unavailable));
  }
  const std::string id = account.user_id;
  auto take_over = runtime_->run_blocking([self, id] {
    // The previous queue is parked before recompute_queue_account can name the new account. A
    // failure is logged and the sign-in still stands.
    auto parked = store_call([&] { return self->store_->park_queue_for(id), Done{}; });
    if (!parked) {
      detail::warn("could not park the previous account's queue", parked.error().text);
    }
    (void)store_call([&] { return self->store_->meta_put("sync_owner", id), Done{}; });
  });
  co_await std::move(take_over);
  // A notice left from an earlier expiry no longer applies once someone has signed in.
  set_notice(std::nullopt);
  // Runs on the blocking pool because it reads the stored consent from the database.
  auto queue = runtime_->run_blocking([self] { self->recompute_queue_account(); });
  co_await std::move(queue);
  held.unlock();
  // Woken last, when the new queue account is already in place and account_lock_ is free.
  sync_->wake();
  co_return Done{};
}

rt::Task<AuthResult<Done>> Auth::apply_session(Session session) {
  {
    std::lock_guard lock(state_mu_);
    // A session for another user is turned away, so a late answer cannot replace an account signed
    // in since. The stored email is kept, as only the name and tokens are taken from the session.
    if (!state_.account || state_.account->user_id != session.user.id) {
      co_return fail(AuthError::of(AuthError::Kind::not_signed_in));
    }
    state_.account = StoredAccount{state_.account->user_id, state_.account->email,
                                   session.user.name, session.refresh_token};
    state_.access_token = AccessToken{session.access_token, session.expires_at};
  }
  auto saving = save_current("could not save the renewed sign-in to the keychain");
  co_await std::move(saving);
  co_return Done{};
}

rt::Task<AuthResult<Done>> Auth::set_account_name(std::string user_id,
                                                  std::optional<std::string> name) {
  {
    std::lock_guard lock(state_mu_);
    if (!state_.account || state_.account->user_id != user_id) {
      co_return fail(AuthError::of(AuthError::Kind::not_signed_in));
    }
    state_.account->name = std::move(name);
  }
  auto saving = save_current("could not save the name to the keychain");
  // Done is returned even if the keychain write fails; the new name then lives in memory until a
  // later save succeeds.
  co_await std::move(saving);
  co_return Done{};
}

rt::Task<void> Auth::forget_deleted_account() {
  std::optional<std::string> id;
  {
    std::lock_guard lock(state_mu_);
    state_.access_token.reset();
    // The id is copied before the account is reset, because the store clean-up below still needs
    // it for its keys.
    if (state_.account) id = state_.account->user_id;
    state_.account.reset();
  }
  auto removing = save_current("could not remove the saved sign-in from the keychain");
  co_await std::move(removing);
  auto self = shared_from_this();
  auto clear = runtime_->run_blocking([self, id] {
    if (!id) return;
    auto warn = [](const StoreResult<Done>& r) {
      if (!r) {
        detail::warn("could not clear sync state after account deletion", r.error().text);
      }
    };
    // Each step runs and logs on its own, so one failure does not stop the others.
    warn(store_call([&] { return self->store_->forget_account_queue(*id), Done{}; }));
    warn(store_call([&] { return self->store_->meta_delete(consent_key(*id)), Done{}; }));
    warn(store_call([&] { return self->store_->meta_delete(share_key(*id)), Done{}; }));
  });
  co_await std::move(clear);
  // With no account held, this clears the queue account without reading the database. If another
  // sign-in landed meanwhile, that account's consent decides instead.
  recompute_queue_account();
}

rt::Task<std::optional<std::string>> Auth::sign_out_locally() {
  std::optional<std::string> token;
  {
    std::lock_guard lock(state_mu_);
    state_.pending_mfa.reset();
    state_.pending_sign_up.reset();
    state_.account.reset();
    // The token is handed to the caller, since nothing is sent to the service here. The stored
    // consent is left alone, so the next sign-in to the same account finds it.
    if (state_.access_token) token = std::move(state_.access_token->token);
    state_.access_token.reset();
  }
  auto removing = save_current("could not remove the saved sign-in from the keychain");
  co_await std::move(removing);
  recompute_queue_account();
  co_return token;
}

rt::Task<AuthResult<bool>> Auth::mfa_enabled() {
  // This may renew first, so the error returned can stem from the renewal as well as from the
  // status call.
  auto bearer = access_token();
  auto token = co_await std::move(bearer);
  if (!token) co_return fail(std::move(token).error());
  auto self = shared_from_this();
  auto call = runtime_->run_blocking([self, t = *token] { return self->api_.mfa_status(t); });
  auto status = co_await std::move(call);
  if (!status) co_return fail(AuthError::from_api_error(status.error()));
  co_return status->enabled;
}

// ---- Sync settings --------------------------------------------------------------------------

std::optional<bool> Auth::sync_consent() const {
  auto id = account_id();
  if (!id) return std::nullopt;
  auto value = store_call([&] { return store_->meta_get(consent_key(*id)); });
  // A failed read counts as a refusal, so nothing syncs on an unknown answer. An empty result is
  // different: it means no account, or an account that has not answered yet.
  if (!value) {
    detail::warn("could not read sync consent", value.error().text);
    return false;
  }
  if (!*value) return std::nullopt;
  return **value == "1";
}

rt::Task<AuthResult<Done>> Auth::set_sync_consent(bool on) {
  auto self = shared_from_this();
  // Database calls go to the blocking pool, never a worker thread.
  if (on) {
    auto write = runtime_->run_blocking([self] { return self->write_sync_consent(true); });
    co_return co_await std::move(write);
  }
  advance_generation();
  // Withdrawal waits its turn behind a running complete_sign_in, so it cannot interleave with the
  // parking and the account switch there. Giving consent takes no such lock.
  auto held = co_await account_lock_.lock();
  auto write = runtime_->run_blocking([self] { return self->write_sync_consent(false); });
  co_return co_await std::move(write);
}

// Calls the store directly and blocks, so it belongs on the blocking pool.
AuthResult<Done> Auth::write_sync_consent(bool on) {
  auto id = account_id();
  if (!id) return fail(AuthError::of(AuthError::Kind::not_signed_in));
  if (on) {
    if (auto put = store_call([&] { return store_->meta_put(consent_key(*id), "1"), Done{}; });
        !put) {
      return fail(AuthError::from_settings_error(put.error()));
    }
    // Must follow the write above, because it reads the consent back from the store.
    recompute_queue_account();
    sync_->wake();
    return Done{};
  }
  // Cleared before the uploads are dropped, so that readers of queue_account stop seeing this
  // account first. If a store step below fails, the function returns early and the queue account
  // stays empty until it is next recomputed.
  set_queue_account(std::nullopt);
  if (auto del = store_call([&] { return store_->drop_pending_uploads(*id), Done{}; }); !del) {
    return fail(AuthError::from_settings_error(del.error()));
  }
  if (auto put = store_call([&] { return store_->meta_put(consent_key(*id), "0"), Done{}; });
      !put) {
    return fail(AuthError::from_settings_error(put.error()));
  }
  recompute_queue_account();
  return Done{};
}

bool Auth::share_custom_hosts() const {
  auto id = account_id();
  if (!id) return false;
  auto value = store_call([&] { return store_->meta_get(share_key(*id)); });
  // A missing value, a stored value other than "1" and a failed read all mean false; the failure
  // is not logged here.
  return value && *value == std::optional<std::string>("1");
}

void Auth::recompute_queue_account() {
  auto id = account_id();
  // Consent that was never answered does not count as given. An expired account that has consented
  // still qualifies, because its id outlives its tokens.
  if (id && sync_consent() == std::optional<bool>(true)) {
    set_queue_account(std::move(id));
  } else {
    set_queue_account(std::nullopt);
  }
}

}  // namespace vantrel::app::auth
