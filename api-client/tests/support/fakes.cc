/*
 * Keeps the saved sign-in and the meta rows in memory and lets a test steer failures and timing.
 * Keychain writes pass a one-shot gate first and only then lock the data, so a test can look at
 * the state while a write is stuck. Store operations other than meta_get log themselves before the
 * failure switch is consulted, so the log shows attempts, not successes.
 */
#include "support/fakes.h"

#include <chrono>

namespace vantrel::api::testing {

// No saved item is a success holding an empty optional; text that does not parse is the unreadable
// error. Unavailable wins over both.
Result<std::optional<StoredAccount>, KeychainError> FakeKeychain::load() {
  std::lock_guard l(mu);
  if (unavailable) return fail(KeychainError::unavailable);
  if (!secret) return std::optional<StoredAccount>{};
  auto a = read_stored_account(*secret);
  if (!a) return fail(KeychainError::unreadable);
  return std::optional<StoredAccount>(std::move(*a));
}

// Clearing released_ matters for a second hold, which would otherwise pass straight through on the
// earlier release.
void FakeKeychain::hold_next_write() {
  std::lock_guard l(gate_mu_);
  hold_next_ = true;
  released_ = false;
}

// Call this before release_write(): once the released write has moved on, held_ is false again and
// this waits out its time and returns false.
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

// Taking hold_next_ down first lets later writes through. A release that came before the write is
// not lost, as the wait checks released_ at once. After ten seconds the write goes on unreleased.
void FakeKeychain::gate() {
  std::unique_lock l(gate_mu_);
  if (!hold_next_) return;
  hold_next_ = false;
  held_ = true;
  gate_cv_.notify_all();
  gate_cv_.wait_for(l, std::chrono::seconds(10), [&] { return released_; });
  held_ = false;
}

// The gate comes before mu, or a held write would block load() and saved(). A test can therefore
// also set unavailable during the hold and have this write fail; it still counts in saves and
// leaves secret as it was.
Result<Done, KeychainError> FakeKeychain::save(const StoredAccount& account) {
  gate();
  std::lock_guard l(mu);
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

// Callers already hold mu, which is not recursive, so locking here would deadlock. An operation
// without an entry succeeds.
bool FakeAccountStore::fails(const std::string& op) {
  auto it = failing.find(op);
  return it != failing.end() && it->second;
}

namespace {
StoreFailure db_error() { return StoreFailure{"database error: disk I/O error"}; }
}  // namespace

StoreResult<std::optional<std::string>> FakeAccountStore::meta_get(std::string_view key) {
  std::lock_guard l(mu);
  if (fails("meta_get")) return fail(db_error());
  auto it = meta.find(std::string(key));
  if (it == meta.end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

StoreResult<Done> FakeAccountStore::meta_put(std::string_view key, std::string_view value) {
  std::lock_guard l(mu);
  calls.push_back("put:" + std::string(key) + "=" + std::string(value));
  if (fails("meta_put")) return fail(db_error());
  meta[std::string(key)] = std::string(value);
  return Done{};
}

StoreResult<Done> FakeAccountStore::meta_delete(std::string_view key) {
  std::lock_guard l(mu);
  calls.push_back("delete:" + std::string(key));
  if (fails("meta_delete")) return fail(db_error());
  meta.erase(std::string(key));
  return Done{};
}

// There is no queue behind this: the call is only logged, and pending stays what the test set.
StoreResult<Done> FakeAccountStore::forget_account_queue(std::string_view user_id) {
  std::lock_guard l(mu);
  calls.push_back("forget:" + std::string(user_id));
  if (fails("forget")) return fail(db_error());
  return Done{};
}

StoreResult<Done> FakeAccountStore::park_queue_for(std::string_view user_id) {
  std::lock_guard l(mu);
  calls.push_back("park:" + std::string(user_id));
  if (fails("park")) return fail(db_error());
  return Done{};
}

StoreResult<Done> FakeAccountStore::delete_unsent_uploads(std::string_view user_id) {
  std::lock_guard l(mu);
  calls.push_back("delete_unsent:" + std::string(user_id));
  if (fails("delete_unsent")) return fail(db_error());
  return Done{};
}

StoreResult<std::int64_t> FakeAccountStore::pending_upload_count(std::string_view user_id) {
  std::lock_guard l(mu);
  calls.push_back("pending:" + std::string(user_id));
  if (fails("pending")) return fail(db_error());
  return pending;
}

StoreResult<std::int64_t> FakeAccountStore::earlier_run_count(
    const std::optional<std::string>& user_id) {
  std::lock_guard l(mu);
  calls.push_back("earlier:" + user_id.value_or("NULL"));
  if (fails("earlier")) return fail(db_error());
  return earlier;
}

StoreResult<Done> FakeAccountStore::queue_earlier_runs(std::string_view user_id) {
  std::lock_guard l(mu);
  calls.push_back("queue_earlier:" + std::string(user_id));
  if (fails("queue_earlier")) return fail(db_error());
  return Done{};
}

}  // namespace vantrel::api::testing
