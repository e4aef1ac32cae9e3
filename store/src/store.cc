/*
 * Reads and writes the run history and opens it at start, rebuilding a damaged file on the way. A
 * run is one row in `runs`, with a JSON document that leaves out the samples, plus a row per
 * sample in `run_samples`; on reading, the state and finish time come from their columns, not from
 * the document. Store methods lease a connection from the pool for their own use, while
 * insert_sample works on the one its caller holds. open_history is the entry point: it finishes a
 * pending swap, salvages a marked file, then opens the store and marks unfinished runs, and
 * answers nothing when the program must go on without history.
 */
#include "store/store.h"

#include <filesystem>
#include <system_error>

#include "json_rows.h"
#include "log.h"
#include "migrations.h"
#include "page_queries.h"
#include "pool.h"
#include "salvage.h"
#include "sqlite.h"
#include "vantrel-protocol/json.h"
#include "vantrel-protocol/time.h"

namespace vantrel::store {

Store Store::open(const std::string& path) { return open(path, PoolSettings{}); }

Store Store::open(const std::string& path, const PoolSettings& settings) {
  auto pool = Pool::create(path, settings);
  {
    // The inner scope gives the lease back before the pool is moved into the Store.
    auto conn = pool->acquire();
    apply_migrations(*conn);
  }
  return Store(std::move(pool));
}

Lease Store::connection(const std::atomic<bool>* stop) { return pool_->acquire(stop); }

const std::string& Store::path() const { return pool_->path(); }

std::int64_t Store::mark_interrupted(const MetricsFromSamples& metrics) {
  // The ids are gathered first so that this lease and its read end before get_run and the updates
  // take leases of their own.
  std::vector<std::string> ids;
  {
    auto conn = connection();
    // The unnumbered marks bind as 1 to 5 in the order of the states below; a state added to that
    // list needs a mark here too.
    auto s = conn->prepare("SELECT id FROM runs WHERE state IN (?, ?, ?, ?, ?)");
    int i = 1;
    for (auto state : {RunState::queued, RunState::connecting, RunState::running,
                       RunState::reversing, RunState::finalising})
      s.bind(i++, as_str(state));
    while (s.step()) ids.push_back(s.text(0));
  }
  for (const auto& id : ids) {
    std::optional<RunRow> row;
    try {
      auto run = get_run(id);
      // The run may have been deleted since its id was read.
      if (!run) continue;
      run->state = RunState::interrupted;
      // Metrics already stored are kept; missing ones are worked out from the samples, if the
      // caller gave a function for it.
      if (!run->metrics && metrics) run->metrics = metrics(run->samples);
      row = encode_run(*run);
    } catch (const StoreError& e) {
      // A failing database would fail for the other rows as well, so it ends the pass; other store
      // errors concern this row alone.
      if (e.kind() == StoreError::Kind::database) throw;
      // One damaged row must not cost the whole history: the state column
      // alone says the run did not finish.
      log::warn("could not read an unfinished run; marked it interrupted by its state alone",
                "error", e.text());
    }
    auto conn = connection();
    if (row) {
      conn->prepare("UPDATE runs SET state = ?2, doc = ?3 WHERE id = ?1")
          .bind(1, id)
          .bind(2, row->state)
          .bind(3, row->doc)
          .run();
    } else {
      // The document keeps its old state, which does no harm: decode_run_row takes the state from
      // the column.
      conn->prepare("UPDATE runs SET state = ?2 WHERE id = ?1")
          .bind(1, id)
          .bind(2, as_str(RunState::interrupted))
          .run();
    }
  }
  // Counts the runs found unfinished, including those marked by their state alone.
  return static_cast<std::int64_t>(ids.size());
}

std::optional<Run> Store::get_run(std::string_view id) {
  auto conn = connection();
  auto row = conn->prepare("SELECT doc, state, finished_at FROM runs WHERE id = ?1");
  row.bind(1, id);
  if (!row.step()) return std::nullopt;
  auto run = decode_run_row(row.text(0), row.text(1), row.optional_text(2));
  // Finalizes the run's statement, which still stands on its row, before the samples are read.
  row = sql::Statement();
  auto samples = conn->prepare("SELECT doc FROM run_samples WHERE run_id = ?1 ORDER BY seq");
  samples.bind(1, id);
  // The sample rows are what counts; samples that a document carries itself would otherwise appear
  // besides them.
  run.samples.clear();
  while (samples.step()) run.samples.push_back(decode_sample_row(samples.text(0)));
  return run;
}

// The columns override the document, so an update that touches only a column, as in
// mark_interrupted, takes effect without rewriting the JSON.
Run Store::decode_run_row(std::string_view doc, std::string_view state,
                          const std::optional<std::string>& finished_at) {
  return unreadable_on_json_error([&] {
    auto run = run_from_doc(doc);
    run.state = run_state_from_text(state);
    run.finished_at = finished_at;
    return run;
  });
}

IntervalSample Store::decode_sample_row(std::string_view doc) {
  return unreadable_on_json_error([&] { return from_json<IntervalSample>(doc); });
}

RunRow Store::encode_run(const Run& run) {
  RunRow row;
  // A start time that is not RFC 3339 throws here, so no row is made without its sort key.
  row.started_ms = rfc3339_to_ms(run.started_at);
  row.state = std::string(as_str(run.state));
  row.doc = unreadable_on_json_error([&] {
    // Works on a copy because the samples are stored as rows of their own and must not be in the
    // document too.
    Run copy = run;
    copy.samples.clear();
    return to_json(copy);
  });
  row.id = run.id;
  return row;
}

// Numbers the samples on from `first_seq`: three samples from 10 become 10, 11 and 12. It opens no
// transaction, so a caller that needs all or none must hold one on `conn`.
void Store::insert_sample(sql::Connection& conn, std::string_view run_id, std::int64_t first_seq,
                          const std::vector<IntervalSample>& samples) {
  if (samples.empty()) return;
  auto s = conn.prepare("INSERT INTO run_samples (run_id, seq, doc) VALUES (?1, ?2, ?3)");
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto doc = unreadable_on_json_error([&] { return to_json(samples[i]); });
    s.reset();
    s.bind(1, run_id).bind(2, first_seq + static_cast<std::int64_t>(i)).bind(3, doc).run();
  }
}

bool Store::keep_route(std::string_view run_id, std::string_view route_json) {
  auto conn = connection();
  // json() makes the route a nested value; bound as plain text it would be stored as a quoted
  // string. The type test skips a document that is not an object.
  conn->prepare(
          "UPDATE runs SET doc = json_set(doc, '$.route', json(?2)) WHERE id = ?1 AND "
          "json_type(doc) = 'object'")
      .bind(1, run_id)
      .bind(2, route_json)
      .run();
  // Must be asked on the same lease, right after the update. False means no such run, or a
  // document that is not an object.
  return conn->changes() > 0;
}

// No limit gives 50, 0 gives 1 and 500 gives 200.
std::uint32_t effective_page_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return 50;
  if (*limit == 0) return 1;
  return *limit > 200 ? 200 : *limit;
}

RunPage Store::list_runs(const std::optional<RunCursor>& cursor,
                         std::optional<std::uint32_t> limit) {
  const std::size_t want = effective_page_limit(limit);
  std::optional<std::int64_t> after_ms;
  std::optional<std::string> after_id;
  if (cursor) {
    after_ms = rfc3339_to_ms(cursor->started_at);
    after_id = cursor->id;
  }
  RunPage page;
  auto conn = connection();
  std::optional<sql::Statement> first;
  if (!after_ms) first.emplace(conn->prepare(kFirstPageQuery));
  auto next = conn->prepare(kNextPageQuery);
  for (;;) {
    // Asks for one row more than still needed, to learn whether another page follows. With 50
    // wanted it asks for 51; if 2 of those are unreadable, 49 are held and the next round asks for
    // 2.
    const auto asked = static_cast<std::int64_t>(want + 1 - page.runs.size());
    // Without a cursor the first round uses the first-page query; once a row was seen, `after_ms`
    // is set and later rounds continue behind it.
    auto& s = after_ms ? next : *first;
    s.reset();
    if (after_ms) s.bind(1, *after_ms).bind(2, *after_id);
    s.bind(3, asked);
    std::int64_t scanned = 0;
    while (s.step()) {
      ++scanned;
      // The position moves before decoding, so an unreadable row is passed over and not fetched
      // again.
      after_ms = s.int64(3);
      after_id = s.text(4);
      // Covers decoding only: a failure of the step itself leaves the method.
      try {
        page.runs.push_back(decode_run_row(s.text(0), s.text(1), s.optional_text(2)));
      } catch (const StoreError& e) {
        log::warn("skipped a stored run that cannot be read", "error", e.text());
      }
    }
    // Rows were skipped and the history goes on: fetch the shortfall after them.
    if (scanned < asked || page.runs.size() > want) break;
  }
  if (page.runs.size() > want) {
    // Drops the extra run. The cursor names the last run returned, so the dropped one opens the
    // next page.
    page.runs.resize(want);
    page.next_cursor = RunCursor{page.runs.back().started_at, page.runs.back().id};
  }
  return page;
}

std::optional<std::string> Store::meta_get(std::string_view key) {
  auto conn = connection();
  auto s = conn->prepare("SELECT value FROM meta WHERE key = ?1");
  s.bind(1, key);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

void Store::meta_put(std::string_view key, std::string_view value) {
  auto conn = connection();
  conn->prepare(
          "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = "
          "excluded.value")
      .bind(1, key)
      .bind(2, value)
      .run();
}

void Store::meta_delete(std::string_view key) {
  auto conn = connection();
  conn->prepare("DELETE FROM meta WHERE key = ?1").bind(1, key).run();
}

std::string now_rfc3339() { return vantrel::now_rfc3339(); }

std::int64_t rfc3339_to_ms(std::string_view text) {
  auto ms = vantrel::rfc3339_to_ms(text);
  if (!ms) throw StoreError::not_rfc3339(std::string(text));
  return *ms;
}

namespace {

constexpr std::string_view kNoHistory =
    "could not open the history database; running without history";

// Reads both ends of every index the recorder writes through: a few pages, yet a
// damaged root or inner page shows up now instead of on every later write.
void read_index_ends(Store& store) {
  auto conn = store.connection();
  for (auto sql : {"SELECT min(id) FROM runs", "SELECT max(id) FROM runs",
                   "SELECT min(started_ms) FROM runs", "SELECT max(started_ms) FROM runs",
                   "SELECT min(run_id) FROM run_samples", "SELECT max(run_id) FROM run_samples",
                   "SELECT min(run_id) FROM sync_queue", "SELECT max(run_id) FROM sync_queue"})
    conn->prepare(sql).run();
}

Store open_and_mark(const std::string& path, const MetricsFromSamples& metrics) {
  // When a later step throws, unwinding destroys this store before open_history's handler runs, so
  // it is gone by the time the file is moved.
  auto store = Store::open(path);
  read_index_ends(store);
  auto marked = store.mark_interrupted(metrics);
  if (marked > 0)
    log::info("marked unfinished runs from a previous session as interrupted", "interrupted",
              std::to_string(marked));
  if (auto restored = restore_kept(store); restored > 0)
    log::info("wrote the finished runs that a damaged history file had refused", "runs",
              std::to_string(restored));
  return store;
}

// False after logging why the damaged file could not be rebuilt.
bool salvage_and_log(const std::string& path) {
  try {
    auto outcome = salvage_history(path);
    log::event(
        spdlog::level::warn,
        "the history database was damaged; kept what could be read in a new file",
        {{"runs_kept", std::to_string(outcome.runs_kept)}, {"damaged_copy", outcome.damaged_copy}});
    return true;
  } catch (const StoreError& e) {
    log::error(kNoHistory, "error", e.text());
  } catch (const std::exception& e) {
    log::error(kNoHistory, "error", e.what());
  }
  return false;
}

// A rebuild stopped in the middle of its swap is finished before anything opens
// the file; false after logging why it could not be.
bool finish_swap_and_log(const std::string& path) {
  try {
    // An empty name means no swap was pending, and nothing is logged.
    if (auto copy = finish_salvage_swap(path); !copy.empty())
      log::event(spdlog::level::warn, "finished putting a rebuilt history file in place",
                 {{"damaged_copy", copy}});
    return true;
  } catch (const StoreError& e) {
    log::error(kNoHistory, "error", e.text());
  } catch (const std::exception& e) {
    log::error(kNoHistory, "error", e.what());
  }
  return false;
}

}  // namespace

// The qualifier picks the free function; the bare name would find this member.
void Store::mark_for_salvage() { store::mark_for_salvage(path()); }

std::optional<Store> open_history(const std::string& folder, const MetricsFromSamples& metrics) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    log::error(kNoHistory, "error", ec.message());
    return std::nullopt;
  }
  const auto path = (std::filesystem::path(folder) / "history.db").string();
  // A stop in mid-swap can leave no history file under this name, so the swap is completed before
  // anything looks at or opens the path.
  if (!finish_swap_and_log(path)) return std::nullopt;
  bool salvaged = false;
  // With `ec` a failed check answers false instead of throwing, and the start goes on to a normal
  // open.
  if (std::filesystem::exists(salvage_marker(path), ec)) {
    if (!salvage_and_log(path)) return std::nullopt;
    salvaged = true;
  }
  // Runs at most twice: damage in the first round leads to a salvage and a second try, and damage
  // after any salvage, a marked one included, ends without history.
  for (;;) {
    try {
      return open_and_mark(path, metrics);
    } catch (const StoreError& e) {
      // Only a damaged file is rebuilt, and only once; a locked, read-only or full one is not.
      if (!e.damaged_file() || salvaged) {
        log::error(kNoHistory, "error", e.text());
        return std::nullopt;
      }
    } catch (const std::exception& e) {
      log::error(kNoHistory, "error", e.what());
      return std::nullopt;
    }
    if (!salvage_and_log(path)) return std::nullopt;
    salvaged = true;
  }
}

}  // namespace vantrel::store
