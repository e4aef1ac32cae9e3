// In-memory stand-ins of the credential store and the history database for the account tests.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api-client/account_store.h"
#include "api-client/keychain.h"

namespace vantrel::api::testing {

// The saved sign-in in memory, with switches for an unavailable or unreadable store and a gate
// that keeps one write inside the call, as a store that is slow to answer would.
class FakeKeychain : public Keychain {
 public:
  Result<std::optional<StoredAccount>, KeychainError> load() override;
  Result<Done, KeychainError> save(const StoredAccount& account) override;
  Result<Done, KeychainError> remove() override;

  std::mutex mu;
  std::optional<std::string> secret;  // the item's text
  bool unavailable = false;
  int saves = 0;
  int removes = 0;
  std::optional<StoredAccount> saved() {
    std::lock_guard l(mu);
    return secret ? read_stored_account(*secret) : std::nullopt;
  }

  // The next save or removal waits inside the call until release_write(), or at most ten
  // seconds: a test that forgets to release fails instead of hanging.
  void hold_next_write();
  // Whether a held write has entered the call (waiting at most ten seconds for it).
  bool wait_until_held();
  // A held write is still inside the call.
  bool holding();
  void release_write();

 private:
  void gate();
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool hold_next_ = false;
  bool held_ = false;
  bool released_ = false;
};

// The account side's view of the history database, in memory: meta rows and a log of the queue
// operations, with a switch that makes chosen operations fail.
class FakeAccountStore : public AccountStore {
 public:
  StoreResult<std::optional<std::string>> meta_get(std::string_view key) override;
  StoreResult<Done> meta_put(std::string_view key, std::string_view value) override;
  StoreResult<Done> meta_delete(std::string_view key) override;
  StoreResult<Done> forget_account_queue(std::string_view user_id) override;
  StoreResult<Done> park_queue_for(std::string_view user_id) override;
  StoreResult<Done> delete_unsent_uploads(std::string_view user_id) override;
  StoreResult<std::int64_t> pending_upload_count(std::string_view user_id) override;
  StoreResult<std::int64_t> earlier_run_count(const std::optional<std::string>& user_id) override;
  StoreResult<Done> queue_earlier_runs(std::string_view user_id) override;

  std::mutex mu;
  std::map<std::string, std::string> meta;
  std::vector<std::string> calls;       // "park:u1", "forget:u1", "delete_unsent:u1", ...
  std::map<std::string, bool> failing;  // operation name -> fails
  std::int64_t pending = 0;
  std::int64_t earlier = 0;
  std::vector<std::string> calls_copy() {
    std::lock_guard l(mu);
    return calls;
  }
  std::optional<std::string> meta_value(const std::string& key) {
    std::lock_guard l(mu);
    auto it = meta.find(key);
    if (it == meta.end()) return std::nullopt;
    return it->second;
  }

 private:
  bool fails(const std::string& op);
};

}  // namespace vantrel::api::testing
