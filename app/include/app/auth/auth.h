// The sign-in state: the signed-in account, its tokens and every account operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api-client/client.h"
#include "api-client/keychain.h"
#include "api-client/result.h"
#include "runtime/channel.h"
#include "runtime/mutex.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "store/recorder.h"
#include "store/store.h"
#include "vantrel-protocol/status.h"

namespace vantrel::app::auth {

using api::ApiClient;
using api::ApiError;
using api::Done;
using api::fail;
using api::Keychain;
using api::Result;
using api::Session;
using api::StoredAccount;

// A failure of the history database, carried as its display text.
struct StoreFailure {
  std::string text;
};

template <class T>
using StoreResult = Result<T, StoreFailure>;

// One call into the history database; a store error becomes its display text.
template <class F>
auto store_call(F f) -> StoreResult<decltype(f())> {
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(StoreFailure{e.what()});
  }
}

// The error of every account operation.
struct AuthError {
  enum class Kind {
    not_signed_in,
    expired,
    invalid_credentials,
    account_deleted,
    unreachable,
    busy,
    refused,
    keychain_unavailable,
    storage,
  };
  Kind kind = Kind::unreachable;
  std::string code;  // Refused only

  static AuthError of(Kind k) { return AuthError{k, {}}; }
  static AuthError refused(std::string code) { return AuthError{Kind::refused, std::move(code)}; }
  static AuthError from_api_error(const ApiError& e);
  // Storage, after the warning "account settings could not be read or written".
  static AuthError from_settings_error(const StoreFailure& e);

  // The display text, for log lines.
  std::string text() const;
  bool operator==(const AuthError&) const = default;
};

template <class T>
using AuthResult = Result<T, AuthError>;

struct PendingMfa {
  std::string email;  // as sent, trimmed
  std::string mfa_token;
  std::string factor_id;
  bool operator==(const PendingMfa&) const = default;
};

struct PendingSignUp {
  std::string email;
  std::string password;
  std::optional<std::string> name;
  bool operator==(const PendingSignUp&) const = default;
};

enum class SignInOutcome { signed_in, code_needed };

// The queue account and the sync worker's wake-up (one stored permit), shared by Auth, the history
// recorder and the worker. Made by the setup step even when accounts are off.
class SyncSignal : public store::SyncLink {
 public:
  std::optional<std::string> queue_account() override;
  void set_queue_account(std::optional<std::string> account);
  // Stores at most one wake-up for the next wait.
  void wake() override;
  // Completes at the next wake-up, or at once when one is stored (taking it).
  rt::Task<void> wait();

 private:
  mutable std::mutex mu_;
  std::optional<std::string> queue_account_;
  rt::Bounded<int> permit_{1};
};

// Whole seconds since the Unix epoch (a clock before it counts as 0).
using WallClock = std::function<std::int64_t()>;
std::int64_t system_wall_seconds();

// What Auth is built from.
struct AuthParts {
  ApiClient api;
  std::shared_ptr<Keychain> keychain;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<SyncSignal> sync;
  // The runtime whose blocking pool carries service, keychain and database calls.
  rt::Runtime* runtime = nullptr;
  WallClock clock = system_wall_seconds;
};

// The accounts state: who is signed in, the tokens in memory, the pending two-step sign-in and
// sign-up, the notice of an involuntary sign-out, and the locks that keep account changes and
// renewals apart. Tokens leave it only as the bearer of a service request.
class Auth : public std::enable_shared_from_this<Auth> {
 public:
  // Builds the state from the saved sign-in; never fails (an unreadable or unavailable store
  // gives one warning and a signed-out start).
  static rt::Task<std::shared_ptr<Auth>> restore(AuthParts parts);

  // Reads.
  std::optional<std::string> account_id() const;
  std::optional<std::string> account_name() const;
  std::pair<AccountState, std::optional<std::string>> sign_in_state() const;
  bool mfa_pending() const;
  std::optional<PendingMfa> pending_mfa() const;
  std::optional<std::string> sign_up_pending() const;
  std::optional<PendingSignUp> pending_sign_up() const;
  std::optional<SignedOutNotice> take_notice();
  // The notice of an involuntary sign-out that the next account status shows.
  void note_signed_out(SignedOutNotice n) { set_notice(n); }
  std::optional<std::string> cached_access_token() const;

  // Sign-in state changes.
  void cancel_mfa();
  // Drops the pending two-step sign-in only while it is still the one copied.
  void drop_mfa_if(const PendingMfa& copy);
  void cancel_sign_up();
  void set_pending_sign_up(PendingSignUp pending);
  void drop_confirmed_sign_up(const PendingSignUp& copy);
  // Auth::mark_expired for callers that do not hold the state (the run upload). The in-memory
  // state changes at once; the saved sign-in follows in the background.
  void mark_expired();

  // Tokens.
  rt::Task<AuthResult<std::string>> access_token();
  // Renews because the service refused the token held now.
  rt::Task<AuthResult<std::string>> refresh();

  // Sign-in and account changes.
  rt::Task<AuthResult<SignInOutcome>> sign_in(std::string email, std::string password);
  rt::Task<AuthResult<Done>> complete_sign_in(Session session, std::string email);
  // Takes over a new session of the signed-in account (same user id; otherwise NotSignedIn); the
  // saved sign-in follows (a failed save is only a warning).
  rt::Task<AuthResult<Done>> apply_session(Session session);
  // Last step of the account-name update (the caller holds account_lock): when the account held
  // is still user_id, it takes the name the service saved and the saved sign-in follows (a failed
  // save is only a warning); otherwise NotSignedIn.
  rt::Task<AuthResult<Done>> set_account_name(std::string user_id, std::optional<std::string> name);
  // The caller holds account_lock.
  rt::Task<void> forget_deleted_account();
  // The local part of a sign-out (the caller holds account_lock): drops the pending two-step
  // sign-in and sign-up, the account and the access token in one step, removes the saved
  // sign-in and recomputes the queue account. Returns the access token it took, the bearer of
  // the sign-out request.
  rt::Task<std::optional<std::string>> sign_out_locally();

  // Whether the signed-in account uses an authenticator app (asks the service).
  rt::Task<AuthResult<bool>> mfa_enabled();

  // Per-account sync settings.
  std::optional<bool> sync_consent() const;
  rt::Task<AuthResult<Done>> set_sync_consent(bool on);
  // The body of set_sync_consent for a caller already holding account_lock.
  AuthResult<Done> write_sync_consent(bool on);
  bool share_custom_hosts() const;
  void recompute_queue_account();

  // The shared signal.
  std::optional<std::string> queue_account() const { return sync_->queue_account(); }
  void set_queue_account(std::optional<std::string> a) { sync_->set_queue_account(std::move(a)); }
  const std::shared_ptr<SyncSignal>& sync_signal() const { return sync_; }

  // Locks and the account generation.
  rt::AsyncMutex& account_lock() { return account_lock_; }
  std::uint64_t generation() const { return generation_.load(); }
  std::uint64_t advance_generation() { return generation_.fetch_add(1) + 1; }

  const ApiClient& api() const { return api_; }
  const std::shared_ptr<Keychain>& keychain() const { return keychain_; }
  const std::shared_ptr<store::Store>& store() const { return store_; }
  rt::Runtime& runtime() const { return *runtime_; }

  struct AccessToken {
    std::string token;
    std::optional<std::int64_t> expires_at;
  };

 private:
  struct State {
    std::optional<StoredAccount> account;
    std::optional<PendingMfa> pending_mfa;
    std::optional<PendingSignUp> pending_sign_up;
    std::optional<AccessToken> access_token;
  };
  struct UnlessRenewed {};
  using RenewMode = std::variant<UnlessRenewed, std::optional<std::string>>;

  explicit Auth(AuthParts parts);
  rt::Task<AuthResult<std::string>> renew(RenewMode mode);
  // The refresh of `copy`'s token and the keeping of its answer; `self` keeps this alive.
  rt::Task<AuthResult<std::string>> exchange_and_save(std::shared_ptr<Auth> self,
                                                      StoredAccount copy);
  // Called with state_mu_ held; true when there was an account, so the saved sign-in must follow.
  bool expire_locked(State& s);
  // Writes the account held now to the keychain (removes the item when there is none), after
  // every write begun before it; `warning` is logged with a failure. Every in-memory account
  // change is followed by one, so the last write is always of the latest account.
  rt::Task<void> save_current(std::string_view warning);
  std::optional<std::string> reusable_token(const State& s) const;
  void set_notice(std::optional<SignedOutNotice> n);

  ApiClient api_;
  std::shared_ptr<Keychain> keychain_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<SyncSignal> sync_;
  rt::Runtime* runtime_;
  WallClock clock_;

  // Held only for copies and updates of state_, never across a keychain or service call.
  mutable std::mutex state_mu_;
  State state_;
  rt::AsyncMutex refresh_lock_;
  rt::AsyncMutex account_lock_;
  // Orders the keychain writes: taken after account_lock_ and refresh_lock_, held across one
  // write (and, in a sign-in, the switch of the account that follows it).
  rt::AsyncMutex keychain_lock_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex notice_mu_;
  std::optional<SignedOutNotice> notice_;
};

}  // namespace vantrel::app::auth
