// What the account side needs of the history database, and the form of its failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api-client/result.h"

namespace vantrel::api {

// A failure of the history database, carried as its display text ("database error: ...").
struct StoreFailure {
  std::string text;
};

template <class T>
using StoreResult = Result<T, StoreFailure>;

// What the account side needs of the history database. The application adapts its Store to it;
// each operation runs its statements with bound parameters and is a short local call.
class AccountStore {
 public:
  virtual ~AccountStore() = default;

  // SELECT value FROM meta WHERE key = ?1 (none when there is no row)
  virtual StoreResult<std::optional<std::string>> meta_get(std::string_view key) = 0;
  // INSERT INTO meta (key, value) VALUES (?1, ?2)
  //   ON CONFLICT (key) DO UPDATE SET value = excluded.value
  virtual StoreResult<Done> meta_put(std::string_view key, std::string_view value) = 0;
  // DELETE FROM meta WHERE key = ?1 (a missing row is no error)
  virtual StoreResult<Done> meta_delete(std::string_view key) = 0;
  // DELETE FROM sync_queue WHERE account = ?1
  virtual StoreResult<Done> forget_account_queue(std::string_view user_id) = 0;
  // In one transaction, ?1 = user id, ?2 = "other_account" (kParkQueueFirst, then
  // kParkQueueSecond, then commit); nothing is kept when any step fails.
  virtual StoreResult<Done> park_queue_for(std::string_view user_id) = 0;
  // DELETE FROM sync_queue WHERE synced_at IS NULL AND account = ?1
  virtual StoreResult<Done> delete_unsent_uploads(std::string_view user_id) = 0;
  // SELECT COUNT(*) FROM sync_queue WHERE synced_at IS NULL AND rejected IS NULL AND account = ?1
  virtual StoreResult<std::int64_t> pending_upload_count(std::string_view user_id) = 0;
  // SELECT COUNT(*) FROM runs WHERE <earlier_runs_filter("?1")>, ?1 the user id or NULL
  virtual StoreResult<std::int64_t> earlier_run_count(
      const std::optional<std::string>& user_id) = 0;
  // In one transaction, stamped with the current time: every run the earlier-runs count counts
  // enters the account's queue, oldest first, and a run without an account gets this one.
  virtual StoreResult<Done> queue_earlier_runs(std::string_view user_id) = 0;
};

inline constexpr std::string_view kParkQueueFirst =
    "UPDATE sync_queue SET rejected = ?2 WHERE synced_at IS NULL AND rejected IS NULL AND "
    "(account IS NULL OR account <> ?1)";
inline constexpr std::string_view kParkQueueSecond =
    "UPDATE sync_queue SET rejected = NULL WHERE rejected = ?2 AND account = ?1";
inline constexpr std::string_view kOtherAccount = "other_account";

}  // namespace vantrel::api
