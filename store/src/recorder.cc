#include "store/recorder.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "log.h"
#include "store/sqlite.h"

namespace vantrel::store {

namespace detail {
struct RecorderCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<HistoryMessage> queue;
  bool closed = false;  // no handle is left
  bool ended = false;   // the writer has stopped taking messages
};
}  // namespace detail

namespace {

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

void bind_row(sql::Statement& s, const Run& run, const RunRow& row) {
  s.bind(1, row.id)
      .bind(2, run.started_at)
      .bind(3, row.started_ms)
      .bind(4, run.finished_at)
      .bind(5, row.state)
      .bind(6, row.doc);
}

void write_started(Store& store, const Run& run) {
  auto conn = store.connection();
  auto row = Store::encode_run(run);
  auto s = conn->prepare(kInsertStarted);
  bind_row(s, run, row);
  s.run();
}

void write_samples(Store& store, const HistorySamples& m) {
  if (m.samples.empty()) return;
  auto conn = store.connection();
  sql::Transaction tx(*conn);
  auto next = conn->prepare("SELECT COALESCE(MAX(seq) + 1, 0) FROM run_samples WHERE run_id = ?1");
  next.bind(1, m.run_id);
  next.step();
  const auto seq = next.int64(0);
  next = sql::Statement();
  Store::insert_sample(*conn, m.run_id, seq, m.samples);
  tx.commit();
}

void write_finished(Store& store, SyncLink* sync, const Run& run) {
  const auto account = sync ? sync->queue_account() : std::nullopt;
  auto row = Store::encode_run(run);
  auto conn = store.connection();
  {
    sql::Transaction tx(*conn);
    auto up = conn->prepare(kUpsertFinished);
    bind_row(up, run, row);
    up.run();
    conn->prepare("DELETE FROM run_samples WHERE run_id = ?1").bind(1, run.id).run();
    Store::insert_sample(*conn, run.id, 0, run.samples);
    if (account) {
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
  if (account) sync->wake();
}

}  // namespace

void record_message(Store& store, SyncLink* sync, HistoryMessage& message) {
  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, HistoryStarted>) {
          write_started(store, m.run);
        } else if constexpr (std::is_same_v<M, HistorySamples>) {
          write_samples(store, m);
        } else if constexpr (std::is_same_v<M, HistoryFinished>) {
          write_finished(store, sync, m.run);
        }
      },
      message);
}

struct HistoryHandle::Owner {
  std::shared_ptr<detail::RecorderCore> core;
  std::thread writer;

  ~Owner() {
    {
      std::lock_guard lock(core->mu);
      core->closed = true;
    }
    core->cv.notify_all();
    if (writer.joinable()) {
      // The last handle may be dropped by the writer itself (a flush callback).
      if (writer.get_id() == std::this_thread::get_id())
        writer.detach();
      else
        writer.join();
    }
  }
};

namespace {

void run_history_recorder(std::shared_ptr<detail::RecorderCore> core, Store store,
                          std::shared_ptr<SyncLink> sync) {
  for (;;) {
    HistoryMessage message;
    {
      std::unique_lock lock(core->mu);
      core->cv.wait(lock, [&] { return !core->queue.empty() || core->closed; });
      if (core->queue.empty()) {
        core->ended = true;
        return;
      }
      message = std::move(core->queue.front());
      core->queue.pop_front();
    }
    try {
      record_message(store, sync.get(), message);
    } catch (const StoreError& e) {
      log::warn("could not record run history", "error", e.text());
    } catch (const std::exception& e) {
      log::warn("could not record run history", "error", e.what());
    }
    if (auto* flush = std::get_if<HistoryFlush>(&message); flush && flush->done) flush->done();
  }
}

}  // namespace

HistoryHandle HistoryHandle::spawn(Store store, std::shared_ptr<SyncLink> sync) {
  auto owner = std::make_shared<Owner>();
  owner->core = std::make_shared<detail::RecorderCore>();
  owner->writer = std::thread(run_history_recorder, owner->core, std::move(store), std::move(sync));
  return HistoryHandle(std::move(owner));
}

void HistoryHandle::push(HistoryMessage message) {
  if (owner_) {
    auto& core = *owner_->core;
    std::lock_guard lock(core.mu);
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

void HistoryHandle::run_started(const Run& run) { push(HistoryStarted{run}); }

void HistoryHandle::samples(std::string_view run_id, const std::vector<IntervalSample>& samples) {
  push(HistorySamples{std::string(run_id), samples});
}

void HistoryHandle::run_finished(const Run& run) { push(HistoryFinished{run}); }

void HistoryHandle::flush_then(std::function<void()> done) { push(HistoryFlush{std::move(done)}); }

bool HistoryHandle::flush(std::chrono::milliseconds bound) {
  struct Reply {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
  };
  auto reply = std::make_shared<Reply>();
  flush_then([reply] {
    {
      std::lock_guard lock(reply->mu);
      reply->answered = true;
    }
    reply->cv.notify_all();
  });
  std::unique_lock lock(reply->mu);
  return reply->cv.wait_for(lock, bound, [&] { return reply->answered; });
}

}  // namespace vantrel::store
