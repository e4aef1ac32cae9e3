/*
 * Records run history on a background thread, so callers only queue a message and go on. Handles
 * push messages into a shared core; one Recorder takes them out in order and writes each through
 * record_message. Flush messages travel the same queue, so their callback runs once everything
 * queued before them has been tried. When the last handle goes, Owner closes the core, gives the
 * writer a bounded time to drain it, then cuts the current write short. The core's mutex guards
 * the queue and the closed and ended flags.
 */
#include "store/recorder.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "log.h"
#include "pool.h"
#include "salvage.h"
#include "sqlite.h"

namespace vantrel::store {

namespace detail {
struct RecorderCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<HistoryMessage> queue;
  bool closed = false;  // no handle is left
  bool ended = false;   // the writer has stopped taking messages
  // Raised when the exit bound ran out: the write in progress stops and rolls back.
  std::atomic<bool> abandoned{false};
};
}  // namespace detail

namespace {

// A run that already has a row is left as it is, so a late start cannot overwrite a finished
// record.
constexpr std::string_view kInsertStarted =
    "INSERT INTO runs (id, started_at, started_ms, finished_at, state, doc) VALUES (?1, ?2, ?3, "
    "?4, ?5, ?6) ON CONFLICT (id) DO NOTHING";

// A stored route survives a final record that has none of its own.
constexpr std::string_view kUpsertFinished =
    "INSERT INTO runs (id, started_at, started_ms, finished_at, state, doc) VALUES (?1, ?2, ?3, "
    "?4, ?5, ?6) ON CONFLICT (id) DO UPDATE SET started_at = excluded.started_at, started_ms = "
    "excluded.started_ms, finished_at = excluded.finished_at, state = excluded.state, doc = CASE "
    "WHEN json_type(excluded.doc, '$.route') IS NULL AND json_type(runs.doc, '$.route') = "
    "'object' THEN json_set(excluded.doc, '$.route', json(json_extract(runs.doc, '$.route'))) "
    "ELSE excluded.doc END";

// Both run inserts number their parameters alike, which lets them share this; a change to the
// column order must be made in all three places.
void bind_row(sql::Statement& s, const Run& run, const RunRow& row) {
  s.bind(1, row.id)
      .bind(2, run.started_at)
      .bind(3, row.started_ms)
      .bind(4, run.finished_at)
      .bind(5, row.state)
      .bind(6, row.doc);
}

void write_started(Store& store, const Run& run, const std::atomic<bool>* stop) {
  auto conn = store.connection(stop);
  auto row = Store::encode_run(run);
  auto s = conn->prepare(kInsertStarted);
  bind_row(s, run, row);
  s.run();
}

void write_samples(Store& store, const HistorySamples& m, const std::atomic<bool>* stop) {
  if (m.samples.empty()) return;
  auto conn = store.connection(stop);
  sql::Transaction tx(*conn);
  // Numbers the new row after the run's last one: stored rows 0, 1 and 2 give 3, and a run without
  // rows starts at 0.
  auto next = conn->prepare("SELECT COALESCE(MAX(seq) + 1, 0) FROM run_samples WHERE run_id = ?1");
  next.bind(1, m.run_id);
  next.step();
  const auto seq = next.int64(0);
  // Lets go of the stepped SELECT before the insert and commit, so no read is left open on the
  // connection.
  next = sql::Statement();
  Store::insert_sample(*conn, m.run_id, seq, m.samples);
  tx.commit();
}

void write_finished(Store& store, SyncLink* sync, const Run& run, const std::atomic<bool>* stop) {
  const auto account = sync ? sync->queue_account() : std::nullopt;
  auto row = Store::encode_run(run);
  auto conn = store.connection(stop);
  {
    // One transaction covers the run, its samples and its queue entry, so a failed or abandoned
    // write leaves the earlier rows as they were.
    sql::Transaction tx(*conn);
    // A route of JSON null counts as present in the new document and replaces the stored one; only
    // a missing key keeps the stored object.
    auto up = conn->prepare(kUpsertFinished);
    bind_row(up, run, row);
    up.run();
    // The finished run carries its full sample list, so the rows gathered while it ran are
    // replaced by a single one at seq 0.
    conn->prepare("DELETE FROM run_samples WHERE run_id = ?1").bind(1, run.id).run();
    Store::insert_sample(*conn, run.id, 0, run.samples);
    if (account) {
      // COALESCE keeps an account the row already has; the new one only fills a null.
      conn->prepare("UPDATE runs SET account = COALESCE(account, ?2) WHERE id = ?1")
          .bind(1, run.id)
          .bind(2, *account)
          .run();
      conn->prepare(
              "INSERT INTO sync_queue (run_id, enqueued_at, account) VALUES (?1, ?2, ?3) ON "
              "CONFLICT (run_id) DO NOTHING")
          .bind(1, run.id)
          .bind(2, now_rfc3339())
          .bind(3, *account)
          .run();
    }
    tx.commit();
  }
  // Woken only after the commit, so the sync side can find the queue entry.
  if (account) sync->wake();
}

}  // namespace

void record_message(Store& store, SyncLink* sync, HistoryMessage& message,
                    const std::atomic<bool>* stop) {
  // A flush matches no branch and writes nothing; its callback is left to the caller.
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, HistoryStarted>) {
          write_started(store, m.run, stop);
        } else if constexpr (std::is_same_v<M, HistorySamples>) {
          write_samples(store, m, stop);
        } else if constexpr (std::is_same_v<M, HistoryFinished>) {
          write_finished(store, sync, m.run, stop);
        }
      },
      message);
}

namespace {

// The tail of the exit bound kept for the interrupted write to roll back: a bound of 1000 ms gives
// 900 ms to drain the queue and 100 ms to stop.
constexpr auto kStopGrace = std::chrono::milliseconds(100);

// A dropped flush still gets its callback, so whoever waits on it is not left hanging.
void answer_flushes(std::deque<HistoryMessage>& dropped) {
  for (auto& message : dropped)
    if (auto* flush = std::get_if<HistoryFlush>(&message); flush && flush->done) flush->done();
}

class Recorder {
 public:
  Recorder(std::shared_ptr<detail::RecorderCore> core, Store store, std::shared_ptr<SyncLink> sync)
      : core_(std::move(core)), store_(std::move(store)), sync_(std::move(sync)) {}

  void operator()() {
    HistoryMessage message;
    while (next(message)) {
      write(message);
      // Runs without the core's lock held, so the callback may push further messages. It is called
      // even when earlier writes failed.
      if (auto* flush = std::get_if<HistoryFlush>(&message); flush && flush->done) flush->done();
    }
  }

 private:
  bool next(HistoryMessage& message) {
    std::unique_lock lock(core_->mu);
    // Closing does not discard the queue: messages are still handed out until it is empty, and
    // only then does the writer end.
    core_->cv.wait(lock, [&] { return !core_->queue.empty() || core_->closed; });
    if (core_->queue.empty()) {
      // Set under the same lock push takes, so no message can be queued after the writer's last
      // look.
      core_->ended = true;
      core_->cv.notify_all();
      return false;
    }
    message = std::move(core_->queue.front());
    core_->queue.pop_front();
    return true;
  }

  void write(HistoryMessage& message) {
    try {
      record_message(store_, sync_.get(), message, &core_->abandoned);
    } catch (const StoreError& e) {
      // Checked before the damage test, because a write interrupted on purpose is neither logged
      // as a failure nor marked for salvage.
      if (core_->abandoned) return;  // cut short at exit; rolled back, as intended
      if (!e.damaged_file()) return log::warn("could not record run history", "error", e.text());
      // Later writes are still tried: the damage may not touch them.
      if (!marked_) store_.mark_for_salvage();
      marked_ = true;
      log::error(
          "could not record run history; the history file is damaged and will be rebuilt "
          "at the next start",
          "error", e.text());
      // A finished run carries all it has; kept aside, the rebuilt file gets it whole.
      if (auto* finished = std::get_if<HistoryFinished>(&message)) {
        const auto account = sync_ ? sync_->queue_account() : std::nullopt;
        if (!keep_for_rebuild(store_.path(), finished->run, account))
          log::error("a finished run could not be kept for the rebuilt history file", "run",
                     finished->run.id);
      }
    } catch (const std::exception& e) {
      // An exception leaving the thread's function would end the process, so the failure is logged
      // and the next message is tried.
      log::warn("could not record run history", "error", e.what());
    }
  }

  std::shared_ptr<detail::RecorderCore> core_;
  Store store_;
  std::shared_ptr<SyncLink> sync_;
  bool marked_ = false;
};

}  // namespace

// Shared by the handles. The core is held separately by the writer too, so a detached writer can
// outlive this object.
struct HistoryHandle::Owner {
  std::shared_ptr<detail::RecorderCore> core;
  std::thread writer;
  std::atomic<std::int64_t> exit_bound_ms{HistoryHandle::kDefaultExitBound.count()};

  ~Owner() {
    std::unique_lock lock(core->mu);
    core->closed = true;
    core->cv.notify_all();
    // No thread exists when starting it failed in spawn.
    if (!writer.joinable()) return;
    // The last handle may be dropped by the writer itself (a flush callback).
    if (writer.get_id() == std::this_thread::get_id()) {
      lock.unlock();
      // A thread cannot join itself. Once the callback returns, the writer drains the queue and
      // ends in next.
      writer.detach();
      return;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(exit_bound_ms.load());
    auto ended = [&] { return core->ended; };
    std::deque<HistoryMessage> dropped;
    if (!core->cv.wait_until(lock, deadline - kStopGrace, ended)) {
      // What is still queued is lost; the write in progress stops and rolls back.
      core->abandoned = true;
      dropped.swap(core->queue);
      core->cv.wait_until(lock, deadline, ended);
    }
    // Read under the lock. When true the writer has left its loop, so the join is short.
    const bool stopped = core->ended;
    lock.unlock();
    if (!dropped.empty())
      log::warn("history still queued at exit was not written", "messages",
                std::to_string(dropped.size()));
    answer_flushes(dropped);
    // A writer stuck outside SQLite (a hung disk) is left to end with the process.
    if (stopped)
      writer.join();
    else
      writer.detach();
  }
};

void HistoryHandle::set_exit_bound(std::chrono::milliseconds bound) {
  if (owner_) owner_->exit_bound_ms = bound.count();
}

HistoryHandle HistoryHandle::spawn(Store store, std::shared_ptr<SyncLink> sync) {
  auto owner = std::make_shared<Owner>();
  owner->core = std::make_shared<detail::RecorderCore>();
  owner->writer = std::thread(Recorder(owner->core, std::move(store), std::move(sync)));
  return HistoryHandle(std::move(owner));
}

void HistoryHandle::push(HistoryMessage message) {
  if (owner_) {
    auto& core = *owner_->core;
    std::lock_guard lock(core.mu);
    // When the writer has ended, the message has not been moved from, so the flush check below
    // still finds its callback.
    if (!core.ended) {
      core.queue.push_back(std::move(message));
      core.cv.notify_one();
      return;
    }
  }
  // No recorder (a moved-from handle) or it has ended: the message is
  // dropped, and a flush answers at once.
  if (auto* flush = std::get_if<HistoryFlush>(&message); flush && flush->done) flush->done();
}

// The message holds its own copy of the run, so the caller may change or drop the original at
// once.
void HistoryHandle::run_started(const Run& run) { push(HistoryStarted{run}); }

void HistoryHandle::samples(std::string_view run_id, const std::vector<IntervalSample>& samples) {
  push(HistorySamples{std::string(run_id), samples});
}

void HistoryHandle::run_finished(const Run& run) { push(HistoryFinished{run}); }

void HistoryHandle::flush_then(std::function<void()> done) { push(HistoryFlush{std::move(done)}); }

// True means the flush was answered, not that every write succeeded. On the writer's own thread it
// would wait out the whole bound, since that thread gives the answer.
bool HistoryHandle::flush(std::chrono::milliseconds bound) {
  struct Reply {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
  };
  // Shared with the callback, which may run after this call has timed out and returned.
  auto reply = std::make_shared<Reply>();
  flush_then([reply] {
    {
      std::lock_guard lock(reply->mu);
      reply->answered = true;
    }
    reply->cv.notify_all();
  });
  // Locked only after the push: with no recorder the callback runs inside flush_then on this
  // thread and takes the same mutex.
  std::unique_lock lock(reply->mu);
  return reply->cv.wait_for(lock, bound, [&] { return reply->answered; });
}

}  // namespace vantrel::store
