/*
 * Keeps one saved sign-in as JSON text in memory and serves loads, saves and removals from it.
 * Saves and removals first pass a gate, where a test can park one of them; loads skip it. The gate
 * has its own mutex and is left before the data mutex is taken, so the stored item stays readable
 * while a write is parked.
 */
#include "support/fake_keychain.h"

#include <chrono>

namespace vantrel::app::testing {

using namespace vantrel::api;

Result<std::optional<StoredAccount>, KeychainError> FakeKeychain::load() {
  std::lock_guard l(mu);
  if (unavailable) return fail(KeychainError::unavailable);
  if (!secret) return std::optional<StoredAccount>{};
  auto a = read_stored_account(*secret);
  if (!a) return fail(KeychainError::unreadable);
  return std::optional<StoredAccount>(std::move(*a));
}

void FakeKeychain::hold_next_write() {
  std::lock_guard l(gate_mu_);
  hold_next_ = true;
  // Clears an earlier release, which would let the next held write straight through.
  released_ = false;
}

bool FakeKeychain::wait_until_held() {
  std::unique_lock l(gate_mu_);
  return gate_cv_.wait_for(l, std::chrono::seconds(10), [&] { return held_; });
}

bool FakeKeychain::holding() {
  std::lock_guard l(gate_mu_);
  return held_;
}

void FakeKeychain::release_write() {
  std::lock_guard l(gate_mu_);
  released_ = true;
  gate_cv_.notify_all();
}

void FakeKeychain::gate() {
  std::unique_lock l(gate_mu_);
  if (!hold_next_) return;
  // Disarmed on entry, so one arming holds one write and later ones pass.
  hold_next_ = false;
  held_ = true;
  gate_cv_.notify_all();
  gate_cv_.wait_for(l, std::chrono::seconds(10), [&] { return released_; });
  held_ = false;
}

Result<Done, KeychainError> FakeKeychain::save(const StoredAccount& account) {
  gate();
  std::lock_guard l(mu);
  // Counted before the availability check, so refused saves count too.
  ++saves;
  if (unavailable) return fail(KeychainError::unavailable);
  secret = stored_account_json(account);
  return Done{};
}

Result<Done, KeychainError> FakeKeychain::remove() {
  gate();
  std::lock_guard l(mu);
  ++removes;
  if (unavailable) return fail(KeychainError::unavailable);
  secret.reset();
  return Done{};
}

}  // namespace vantrel::app::testing
