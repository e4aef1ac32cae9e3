/*
 * Holds what the sync worker shares with the rest of the app: the visible state, the rekey
 * callback and the failure count, each under its own mutex. It also turns failures into pass
 * outcomes with growing delays.
 */
#include "app/sync/sync_handle.h"

#include <algorithm>
#include <limits>

namespace vantrel::app::sync {

using auth::AuthError;

SyncState PassOutcome::state() const {
  switch (kind) {
    case Kind::signed_out:
    case Kind::consent_off:
      return SyncState::off;
    case Kind::paused:
      return SyncState::paused;
    case Kind::retry:
      return SyncState::retrying;
    case Kind::queue_empty:
    case Kind::stopped:
      return SyncState::idle;
  }
  return SyncState::idle;
}

// The api and store are read from auth before it is moved, so auth_ must stay declared after both
// members.
SyncHandle::SyncHandle(std::shared_ptr<auth::Auth> auth, std::string app_version)
    : api_(auth->api()),
      app_version_(std::move(app_version)),
      store_(auth->store()),
      auth_(std::move(auth)) {}

void SyncHandle::attach(RekeyCallback on_rekeyed) {
  std::lock_guard lock(rekey_mu_);
  on_rekeyed_ = std::move(on_rekeyed);
}

RekeyCallback SyncHandle::on_rekeyed() const {
  std::lock_guard lock(rekey_mu_);
  // Returns a copy, so the caller runs the callback without holding the lock.
  return on_rekeyed_;
}

SyncState SyncHandle::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

void SyncHandle::set_state(SyncState s) {
  std::lock_guard lock(state_mu_);
  state_ = s;
}

// Each call counts as a failure, even with a hint. Without one the delays are 30, 60, 120 and 240
// seconds, then 300. A hint of 0 gives 1 second, and 7200 is cut to 3600.
std::chrono::seconds SyncHandle::retry_delay(std::optional<std::uint64_t> hint) {
  std::uint32_t n;
  {
    std::lock_guard lock(failures_mu_);
    n = failures_;
    if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
  }
  if (hint) {
    if (*hint == 0) return std::chrono::seconds(1);
    return std::chrono::seconds(std::min<std::uint64_t>(*hint, 3600));
  }
  if (n < 4) return std::chrono::seconds(30LL << n);
  return std::chrono::seconds(300);
}

void SyncHandle::reset_failures() {
  std::lock_guard lock(failures_mu_);
  failures_ = 0;
}

std::uint32_t SyncHandle::failures() const {
  std::lock_guard lock(failures_mu_);
  return failures_;
}

PassOutcome SyncHandle::from_auth_error(const AuthError& e) {
  switch (e.kind) {
    case AuthError::Kind::not_signed_in:
      return PassOutcome::of(PassOutcome::Kind::stopped);
    case AuthError::Kind::expired:
    case AuthError::Kind::account_deleted:
      return PassOutcome::of(PassOutcome::Kind::paused);
    default:
      return PassOutcome::retry(retry_delay(std::nullopt));
  }
}

}  // namespace vantrel::app::sync
