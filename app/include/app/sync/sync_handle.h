// The upload worker's controls and what one upload pass ended with.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api-client/client.h"
#include "app/auth/auth.h"
#include "store/store.h"
#include "vantrel-protocol/status.h"

namespace vantrel::app::sync {

struct PassOutcome {
  enum class Kind { signed_out, consent_off, paused, queue_empty, retry, stopped };
  Kind kind = Kind::stopped;
  std::chrono::seconds delay{0};  // Retry only

  static PassOutcome of(Kind k) { return PassOutcome{k, std::chrono::seconds(0)}; }
  static PassOutcome retry(std::chrono::seconds d) { return PassOutcome{Kind::retry, d}; }
  // The sync state the worker sets for this outcome.
  SyncState state() const;
  bool operator==(const PassOutcome&) const = default;
};

// What one run upload answers.
struct RunOutcome {
  enum class Kind { handled, skipped, end_pass };
  Kind kind = Kind::skipped;
  bool uploaded = false;  // Handled
  PassOutcome end;        // EndPass
};

// Made once per pass and lent to the run upload.
struct UploadOptions {
  std::string app_version;
  bool share_custom_hosts = false;
  bool include_samples = true;
};

using RekeyCallback = std::function<void(const std::string& old_id, const std::string& new_id)>;

// The sync worker's shared state: the state it last set, the failure count behind the retry
// delay, and the announcement of a re-keyed run.
class SyncHandle {
 public:
  SyncHandle(std::shared_ptr<auth::Auth> auth, std::string app_version);

  void attach(RekeyCallback on_rekeyed);
  // The callback attached last, none before.
  RekeyCallback on_rekeyed() const;

  SyncState state() const;
  void set_state(SyncState s);

  // Counts one failure and gives the delay before the next try.
  std::chrono::seconds retry_delay(std::optional<std::uint64_t> hint);
  void reset_failures();
  std::uint32_t failures() const;
  // True only for the first caller in this application run.
  bool take_refusals_retry() { return !refusals_retried_.exchange(true); }

  // PassOutcome::from_auth_error: the retry case counts a failure on this handle.
  PassOutcome from_auth_error(const auth::AuthError& e);

  const api::ApiClient& api() const { return api_; }
  const std::string& app_version() const { return app_version_; }
  const std::shared_ptr<store::Store>& store() const { return store_; }
  const std::shared_ptr<auth::Auth>& auth() const { return auth_; }

 private:
  api::ApiClient api_;
  std::string app_version_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::Auth> auth_;
  mutable std::mutex failures_mu_;
  std::uint32_t failures_ = 0;
  mutable std::mutex rekey_mu_;
  RekeyCallback on_rekeyed_;
  mutable std::mutex state_mu_;
  SyncState state_ = SyncState::off;
  std::atomic<bool> refusals_retried_{false};
};

}  // namespace vantrel::app::sync
