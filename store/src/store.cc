#include "store/store.h"

#include <filesystem>
#include <system_error>

#include "log.h"
#include "salvage.h"
#include "store/migrations.h"
#include "store/page_queries.h"
#include "store/sqlite.h"
#include "vantrel-protocol/json.h"
#include "vantrel-protocol/time.h"

namespace vantrel::store {

namespace {

template <class F>
auto unreadable_on_json_error(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const JsonError& e) {
    throw StoreError::unreadable(e.what());
  }
}

std::int64_t count_of(sql::Statement& s) {
  s.step();
  return s.int64(0);
}

}  // namespace

Store Store::open(const std::string& path, PoolSettings settings) {
  auto pool = Pool::create(path, std::move(settings));
  {
    auto conn = pool->acquire();
    apply_migrations(*conn);
  }
  return Store(std::move(pool));
}

std::int64_t Store::mark_interrupted(const MetricsFromSamples& metrics) {
  std::vector<std::string> ids;
  {
    auto conn = connection();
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
      if (!run) continue;
      run->state = RunState::interrupted;
      if (!run->metrics && metrics) run->metrics = metrics(run->samples);
      row = encode_run(*run);
    } catch (const StoreError& e) {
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
      conn->prepare("UPDATE runs SET state = ?2 WHERE id = ?1")
          .bind(1, id)
          .bind(2, as_str(RunState::interrupted))
          .run();
    }
  }
  return static_cast<std::int64_t>(ids.size());
}

std::optional<Run> Store::get_run(std::string_view id) {
  auto conn = connection();
  auto row = conn->prepare("SELECT doc, state, finished_at FROM runs WHERE id = ?1");
  row.bind(1, id);
  if (!row.step()) return std::nullopt;
  auto run = decode_run_row(row.text(0), row.text(1), row.optional_text(2));
  row = sql::Statement();
  auto samples = conn->prepare("SELECT doc FROM run_samples WHERE run_id = ?1 ORDER BY seq");
  samples.bind(1, id);
  run.samples.clear();
  while (samples.step()) run.samples.push_back(decode_sample_row(samples.text(0)));
  return run;
}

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
  row.started_ms = rfc3339_to_ms(run.started_at);
  row.state = std::string(as_str(run.state));
  row.doc = unreadable_on_json_error([&] {
    Run copy = run;
    copy.samples.clear();
    return to_json(copy);
  });
  row.id = run.id;
  return row;
}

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
  conn->prepare(
          "UPDATE runs SET doc = json_set(doc, '$.route', json(?2)) WHERE id = ?1 AND "
          "json_type(doc) = 'object'")
      .bind(1, run_id)
      .bind(2, route_json)
      .run();
  return conn->changes() > 0;
}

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
    const auto asked = static_cast<std::int64_t>(want + 1 - page.runs.size());
    auto& s = after_ms ? next : *first;
    s.reset();
    if (after_ms) s.bind(1, *after_ms).bind(2, *after_id);
    s.bind(3, asked);
    std::int64_t scanned = 0;
    while (s.step()) {
      ++scanned;
      after_ms = s.int64(3);
      after_id = s.text(4);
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

CachedServers Store::cached_servers() {
  CachedServers out;
  auto conn = connection();
  {
    auto s = conn->prepare("SELECT doc FROM cached_servers ORDER BY position");
    while (s.step())
      out.servers.push_back(unreadable_on_json_error([&] { return from_json<Server>(s.text(0)); }));
  }
  auto tag = conn->prepare("SELECT value FROM meta WHERE key = 'servers_etag'");
  if (tag.step()) out.etag = tag.text(0);
  return out;
}

void Store::replace_cached_servers(const std::vector<Server>& servers,
                                   const std::optional<std::string>& etag) {
  auto conn = connection();
  sql::Transaction tx(*conn);
  conn->exec("DELETE FROM cached_servers");
  {
    auto s = conn->prepare("INSERT INTO cached_servers (position, id, doc) VALUES (?1, ?2, ?3)");
    for (std::size_t i = 0; i < servers.size(); ++i) {
      auto doc = unreadable_on_json_error([&] { return to_json(servers[i]); });
      s.reset();
      s.bind(1, static_cast<std::int64_t>(i)).bind(2, servers[i].id).bind(3, doc).run();
    }
  }
  if (etag)
    conn->prepare(
            "INSERT INTO meta (key, value) VALUES ('servers_etag', ?1) ON CONFLICT (key) DO "
            "UPDATE SET value = excluded.value")
        .bind(1, *etag)
        .run();
  else
    conn->exec("DELETE FROM meta WHERE key = 'servers_etag'");
  tx.commit();
}

std::int64_t Store::forget_account_queue(std::string_view account) {
  auto conn = connection();
  conn->prepare("DELETE FROM sync_queue WHERE account = ?1").bind(1, account).run();
  return conn->changes();
}

std::int64_t Store::drop_pending_uploads(std::string_view account) {
  auto conn = connection();
  conn->prepare("DELETE FROM sync_queue WHERE synced_at IS NULL AND account = ?1")
      .bind(1, account)
      .run();
  return conn->changes();
}

void Store::park_queue_for(std::string_view account) {
  constexpr std::string_view kOtherAccount = "other_account";
  auto conn = connection();
  sql::Transaction tx(*conn);
  conn->prepare(
          "UPDATE sync_queue SET rejected = ?2 WHERE synced_at IS NULL AND rejected IS NULL AND "
          "(account IS NULL OR account <> ?1)")
      .bind(1, account)
      .bind(2, kOtherAccount)
      .run();
  conn->prepare("UPDATE sync_queue SET rejected = NULL WHERE rejected = ?2 AND account = ?1")
      .bind(1, account)
      .bind(2, kOtherAccount)
      .run();
  tx.commit();
}

std::int64_t Store::pending_upload_count(std::string_view account) {
  auto conn = connection();
  auto s = conn->prepare(
      "SELECT COUNT(*) FROM sync_queue WHERE synced_at IS NULL AND rejected IS NULL AND account = "
      "?1");
  s.bind(1, account);
  return count_of(s);
}

std::string earlier_runs_filter(std::string_view placeholder) {
  std::string text =
      "state IN ('completed', 'failed', 'cancelled', 'interrupted')          AND (account IS NULL "
      "OR account = ";
  text += placeholder;
  text += ") AND id NOT IN (SELECT run_id FROM sync_queue)";
  return text;
}

std::int64_t Store::earlier_run_count(const std::optional<std::string>& account) {
  auto conn = connection();
  auto s = conn->prepare("SELECT COUNT(*) FROM runs WHERE " + earlier_runs_filter("?1"));
  s.bind(1, account);
  return count_of(s);
}

void Store::queue_earlier_runs(std::string_view account, std::string_view now) {
  auto conn = connection();
  sql::Transaction tx(*conn);
  conn->prepare(
          "INSERT INTO sync_queue (run_id, enqueued_at, account) SELECT id, ?1, ?2 FROM runs "
          "WHERE " +
          earlier_runs_filter("?2") + " ORDER BY started_ms, id")
      .bind(1, now)
      .bind(2, account)
      .run();
  conn->prepare(
          "UPDATE runs SET account = ?1 WHERE account IS NULL AND id IN (SELECT run_id FROM "
          "sync_queue WHERE account = ?1)")
      .bind(1, account)
      .run();
  tx.commit();
}

std::vector<std::string> Store::pending_uploads(std::string_view account, std::int64_t limit) {
  auto conn = connection();
  auto s = conn->prepare(
      "SELECT run_id FROM sync_queue WHERE synced_at IS NULL AND rejected IS NULL AND account = "
      "?1 ORDER BY rowid LIMIT ?2");
  s.bind(1, account).bind(2, limit);
  std::vector<std::string> ids;
  while (s.step()) ids.push_back(s.text(0));
  return ids;
}

std::int64_t Store::retry_earlier_refusals(std::string_view app_version) {
  auto conn = connection();
  conn->prepare(
          "UPDATE sync_queue SET rejected = NULL, rejected_version = NULL WHERE synced_at IS NULL "
          "AND rejected IS NOT NULL AND rejected <> ?2 AND (rejected_version IS NULL OR "
          "rejected_version <> ?1)")
      .bind(1, app_version)
      .bind(2, "other_account")
      .run();
  return conn->changes();
}

bool Store::is_upload_pending(std::string_view run_id, std::string_view account) {
  auto conn = connection();
  auto s = conn->prepare(
      "SELECT 1 FROM sync_queue WHERE run_id = ?1 AND account = ?2 AND synced_at IS NULL AND "
      "rejected IS NULL");
  s.bind(1, run_id).bind(2, account);
  return s.step();
}

void Store::mark_uploaded(std::string_view run_id, std::string_view time) {
  auto conn = connection();
  conn->prepare("UPDATE sync_queue SET synced_at = ?2 WHERE run_id = ?1")
      .bind(1, run_id)
      .bind(2, time)
      .run();
}

void Store::set_upload_aside(std::string_view run_id, std::string_view reason,
                             std::string_view app_version) {
  auto conn = connection();
  conn->prepare(
          "UPDATE sync_queue SET rejected = ?2, rejected_version = ?3 WHERE run_id = ?1 AND "
          "synced_at IS NULL")
      .bind(1, run_id)
      .bind(2, reason)
      .bind(3, app_version)
      .run();
}

bool Store::rekey_run(std::string_view old_id, std::string_view new_id) {
  auto conn = connection();
  sql::Transaction tx(*conn);
  {
    auto taken = conn->prepare("SELECT 1 FROM runs WHERE id = ?1");
    taken.bind(1, new_id);
    if (taken.step()) return false;
  }
  std::string doc;
  {
    auto old = conn->prepare("SELECT doc FROM runs WHERE id = ?1");
    old.bind(1, old_id);
    if (!old.step()) return false;
    doc = old.text(0);
  }
  {
    // json() refuses a document that is not JSON and answers the compact text.
    auto renamed = conn->prepare(
        "SELECT CASE WHEN json_type(?1) = 'object' THEN json_set(?1, '$.id', ?2) ELSE json(?1) "
        "END");
    renamed.bind(1, doc).bind(2, new_id);
    renamed.step();
    doc = renamed.text(0);
  }
  conn->prepare(
          "INSERT INTO runs (id, started_at, started_ms, finished_at, state, doc, account) SELECT "
          "?2, started_at, started_ms, finished_at, state, ?3, account FROM runs WHERE id = ?1")
      .bind(1, old_id)
      .bind(2, new_id)
      .bind(3, doc)
      .run();
  conn->prepare("UPDATE run_samples SET run_id = ?2 WHERE run_id = ?1")
      .bind(1, old_id)
      .bind(2, new_id)
      .run();
  conn->prepare("UPDATE sync_queue SET run_id = ?2 WHERE run_id = ?1")
      .bind(1, old_id)
      .bind(2, new_id)
      .run();
  conn->prepare("DELETE FROM runs WHERE id = ?1").bind(1, old_id).run();
  tx.commit();
  return true;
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

void Store::mark_for_salvage() { store::mark_for_salvage(path()); }

std::optional<Store> open_history(const std::string& folder, const MetricsFromSamples& metrics) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    log::error(kNoHistory, "error", ec.message());
    return std::nullopt;
  }
  const auto path = (std::filesystem::path(folder) / "history.db").string();
  if (!finish_swap_and_log(path)) return std::nullopt;
  bool salvaged = false;
  if (std::filesystem::exists(salvage_marker(path), ec)) {
    if (!salvage_and_log(path)) return std::nullopt;
    salvaged = true;
  }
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
