#pragma once
// The sync worker as the application runs it: the history database adapted to the worker's
// upload queue, the re-key announcement to the page, and the worker's task with its stop.

#include <functional>
#include <memory>
#include <string>

#include "api-client/sync_worker.h"
#include "api-client/upload_queue.h"
#include "runtime/cancel.h"
#include "runtime/runtime.h"
#include "store/store.h"

namespace vantrel::app::sync {

inline constexpr std::string_view kRunRekeyedEvent = "sync:run-rekeyed";

std::shared_ptr<api::UploadQueue> upload_queue(std::shared_ptr<store::Store> store);

// Broadcasts "sync:run-rekeyed" with {old, new} through `emit`; a missing emitter sends nothing.
api::RekeyCallback announce_rekeys(std::function<void(std::string, std::string)> emit);

// The one worker task of the application.
class SyncRunner {
 public:
  // Spawns the worker; none when the runtime is already shutting down.
  static std::shared_ptr<SyncRunner> start(rt::Runtime& runtime, api::SyncWorkerParts parts);

  // Asks the worker to end and waits until it has: at once between passes, after the request
  // in flight during one.
  rt::Task<void> stop();
  bool ended() const { return ended_.is_cancelled(); }

 private:
  rt::CancelSignal stop_;
  rt::CancelSignal ended_;
};

}  // namespace vantrel::app::sync
