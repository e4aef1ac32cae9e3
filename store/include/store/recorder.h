// The history recorder: copies each sink call into an unbounded queue that
// one writer thread drains in order, one transaction per message.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "store/store.h"

namespace vantrel::store {

// What the recorder needs of the result sync: the account that finished
// runs are queued for, and the wake of the upload worker.
class SyncLink {
 public:
  virtual ~SyncLink() = default;
  virtual std::optional<std::string> queue_account() = 0;
  // Keeps one pending wake when the worker is not waiting.
  virtual void wake() = 0;
};

struct HistoryStarted {
  Run run;
};
struct HistorySamples {
  std::string run_id;
  std::vector<IntervalSample> samples;
};
struct HistoryFinished {
  Run run;
};
struct HistoryFlush {
  // Called once every earlier message was handled, or when the message is dropped.
  std::function<void()> done;
};
using HistoryMessage = std::variant<HistoryStarted, HistorySamples, HistoryFinished, HistoryFlush>;

namespace detail {
struct RecorderCore;
}

// The sending side. Copies share one queue and one writer thread. Dropping the
// last copy lets the writer finish what is queued for at most the exit bound;
// then what is still queued is lost and the write in progress rolls back, so
// nothing is half-written and the drop returns within the bound.
class HistoryHandle {
 public:
  static constexpr std::chrono::milliseconds kDefaultExitBound{1000};

  static HistoryHandle spawn(Store store, std::shared_ptr<SyncLink> sync = nullptr);

  // The exit bound, for the quit sequence to give the drop its share of its budget.
  void set_exit_bound(std::chrono::milliseconds bound);

  // The run coordinator's sink calls: they copy, queue and return at once.
  void run_started(const Run& run);
  void samples(std::string_view run_id, const std::vector<IntervalSample>& samples);
  void run_finished(const Run& run);

  // Waits until every message queued before it was handled, or the recorder
  // ended, or the bound ran out. True when it was answered in time. From a
  // task, call it through Runtime::run_blocking.
  bool flush(std::chrono::milliseconds bound);
  // The non-blocking form: `done` runs on the writer thread after every
  // earlier message, or at once when the recorder has ended.
  void flush_then(std::function<void()> done);

 private:
  struct Owner;
  explicit HistoryHandle(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  void push(HistoryMessage message);
  std::shared_ptr<Owner> owner_;
};

// One message's writing, as the writer thread does it; throws StoreError.
// Raising `stop` ends it where it stands, rolled back.
void record_message(Store& store, SyncLink* sync, HistoryMessage& message,
                    const std::atomic<bool>* stop = nullptr);

}  // namespace vantrel::store
