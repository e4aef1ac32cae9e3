// An in-memory stand-in of the credential store for the account tests.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "api-client/keychain.h"

namespace vantrel::app::testing {

using api::Done;
using api::KeychainError;
using api::Result;
using api::StoredAccount;

// The saved sign-in in memory, with switches for an unavailable or unreadable store and a gate
// that keeps one write inside the call, as a store that is slow to answer would.
class FakeKeychain : public api::Keychain {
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
    return secret ? api::read_stored_account(*secret) : std::nullopt;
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

}  // namespace vantrel::app::testing
