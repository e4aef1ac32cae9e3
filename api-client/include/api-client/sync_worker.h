// The sync worker: one long-lived task that sends the signed-in account's finished runs to the
// service in batches, backs off while the service or the database fails, and ends when asked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api-client/run_id.h"
#include "api-client/sync_handle.h"
#include "api-client/upload_queue.h"
#include "runtime/cancel.h"
#include "runtime/task.h"
#include "vantrel-protocol/run.h"

namespace vantrel::api {

inline constexpr std::int64_t kUploadBatch = 10;
inline constexpr int kMaxRekeys = 3;
// A pass skipped for a held account lock looks again after this, so that a wake-up the skipped
// pass took is not lost; it is no failure.
inline constexpr std::chrono::seconds kLockedRecheck{5};

// The worker's timer; tests give one whose time they move on themselves.
class SyncTimer {
 public:
  virtual ~SyncTimer() = default;
  virtual rt::Task<void> sleep(std::chrono::seconds d) = 0;
};
std::shared_ptr<SyncTimer> steady_sync_timer();

struct SyncWorkerParts {
  std::shared_ptr<SyncHandle> handle;
  std::shared_ptr<UploadQueue> queue;
  std::shared_ptr<SyncTimer> timer = steady_sync_timer();
  std::shared_ptr<RunIdGenerator> ids = std::make_shared<RunIdGenerator>();
  // Told the outcome of each pass once its state is set and the account lock released.
  std::function<void(const PassOutcome&)> on_pass;
};

class SyncWorker {
 public:
  explicit SyncWorker(SyncWorkerParts parts);

  // The loop: a pass at once, then one after every wake-up or retry delay, until `stop` fires.
  rt::Task<void> run(rt::CancelSignal stop);

  // One pass with the account lock held by the caller.
  rt::Task<PassOutcome> pass();

  // One queued run of the pass's account; `renewed` belongs to the pass.
  rt::Task<RunOutcome> upload_run(Run run, std::string user_id, std::uint64_t generation,
                                  UploadOptions options, bool& renewed);
  rt::Task<RunOutcome> set_aside(std::string run_id, std::string reason);

 private:
  // Runs a blocking call on the runtime's blocking pool.
  template <class F>
  auto blocking(F f) -> rt::Task<std::invoke_result_t<F>>;
  rt::Task<PassOutcome> upload_batches(const std::string& user_id, std::uint64_t generation,
                                       const UploadOptions& options);
  rt::Task<void> retry_refusals_once();
  rt::Task<std::optional<RunOutcome>> rekey(Run& run);
  rt::Task<PassOutcome> account_deleted();

  SyncWorkerParts p_;
  std::shared_ptr<Auth> auth_;
  // The loop's stop, also seen between the runs of a pass.
  rt::CancelSignal stop_;
};

// The sync module's log lines.
void sync_warn(std::string_view message, std::string_view field, std::string_view value);

}  // namespace vantrel::api
