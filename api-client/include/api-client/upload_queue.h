// What the sync worker needs of the history database: the upload queue and the runs it points to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api-client/account_store.h"
#include "vantrel-protocol/run.h"

namespace vantrel::api {

// A queued run as the database holds it: the run with its samples, no row any more, or a row
// whose stored document cannot be read (a damaged run, not a failing database).
struct RunMissing {};
struct RunUnreadable {
  std::string text;
};
using StoredRun = std::variant<Run, RunMissing, RunUnreadable>;

// The application adapts its Store to it. Every operation is a blocking call with bound
// parameters; callers on the runtime use its blocking pool.
class UploadQueue {
 public:
  virtual ~UploadQueue() = default;

  // Puts back unsent rows that another application version (or none) set aside, except rows
  // parked for another account; answers how many.
  virtual StoreResult<std::int64_t> retry_earlier_refusals(std::string_view app_version) = 0;
  // The account's waiting run ids in queue order, at most `limit`.
  virtual StoreResult<std::vector<std::string>> pending_uploads(std::string_view user_id,
                                                                std::int64_t limit) = 0;
  virtual StoreResult<StoredRun> get_run(std::string_view run_id) = 0;
  virtual StoreResult<bool> is_upload_pending(std::string_view run_id,
                                              std::string_view user_id) = 0;
  virtual StoreResult<Done> mark_uploaded(std::string_view run_id, std::string_view time) = 0;
  virtual StoreResult<Done> set_upload_aside(std::string_view run_id, std::string_view reason,
                                             std::string_view app_version) = 0;
  // True when re-keyed; false (nothing changed) when the new id is taken or the old one is gone.
  virtual StoreResult<bool> rekey_run(std::string_view old_id, std::string_view new_id) = 0;
};

}  // namespace vantrel::api
