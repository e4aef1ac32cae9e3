// The sync worker: one long-lived task that sends the signed-in account's finished runs to the
// service in batches, backs off while the service or the database fails, and ends when asked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/sync/run_id.h"
#include "app/sync/sync_handle.h"
#include "runtime/cancel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vantrel-protocol/run.h"

namespace vantrel::app::sync {

inline constexpr std::int64_t kUploadBatch = 10;
inline constexpr int kMaxRekeys = 3;
// A pass skipped for a held account lock looks again after this, so that a wake-up the skipped
// pass took is not lost; it is no failure.
inline constexpr std::chrono::seconds kLockedRecheck{5};

inline constexpr std::string_view kRunRekeyedEvent = "sync:run-rekeyed";

// The worker's timer; tests give one whose time they move on themselves.
class SyncTimer {
 public:
  virtual ~SyncTimer() = default;
  virtual rt::Task<void> sleep(std::chrono::seconds d) = 0;
};
std::shared_ptr<SyncTimer> steady_sync_timer();

struct SyncWorkerParts {
  std::shared_ptr<SyncHandle> handle;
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

  // One queued run of the pass's account (run_upload.cc); `renewed` belongs to the pass.
  rt::Task<RunOutcome> upload_run(Run run, std::string user_id, std::uint64_t generation,
                                  UploadOptions options, bool& renewed);
  rt::Task<RunOutcome> set_aside(std::string run_id, std::string reason);

 private:
  // Runs a blocking call on the runtime's blocking pool.
  template <class F>
  auto blocking(F f) -> rt::Task<std::invoke_result_t<F>> {
    return auth_->runtime().run_blocking(std::move(f));
  }
  rt::Task<PassOutcome> upload_batches(const std::string& user_id, std::uint64_t generation,
                                       const UploadOptions& options);
  rt::Task<void> retry_refusals_once();
  rt::Task<std::optional<RunOutcome>> rekey(Run& run);
  rt::Task<PassOutcome> account_deleted();

  SyncWorkerParts p_;
  std::shared_ptr<auth::Auth> auth_;
  std::shared_ptr<store::Store> store_;
  // The loop's stop, also seen between the runs of a pass.
  rt::CancelSignal stop_;
};

// The sync module's log lines.
void sync_warn(std::string_view message, std::string_view field, std::string_view value);

// Broadcasts "sync:run-rekeyed" with {old, new} through `emit`; a missing emitter sends nothing.
RekeyCallback announce_rekeys(std::function<void(std::string, std::string)> emit);

// The one worker task of the application.
class SyncRunner {
 public:
  // Spawns the worker; none when the runtime is already shutting down.
  static std::shared_ptr<SyncRunner> start(rt::Runtime& runtime, SyncWorkerParts parts);

  // Asks the worker to end and waits until it has: at once between passes, after the request
  // in flight during one.
  rt::Task<void> stop();
  bool ended() const { return ended_.is_cancelled(); }

 private:
  rt::CancelSignal stop_;
  rt::CancelSignal ended_;
};

}  // namespace vantrel::app::sync
