// The history database handle. Every operation blocks its calling thread on
// SQLite (each statement waits at most the 5 s busy time-out, a connection at
// most 30 s): call them from the runtime's blocking pool, never on a worker.
// Every failure of the store is one StoreError (store/error.h); nothing else is thrown.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.h"
#include "vantrel-protocol/live.h"
#include "vantrel-protocol/metrics.h"
#include "vantrel-protocol/run.h"
#include "vantrel-protocol/sample.h"
#include "vantrel-protocol/server.h"

namespace vantrel::store {

namespace sql {
class Connection;
}
// The connection pool stays inside the library; a lease is complete only there and in its tests.
class Pool;
class Lease;
struct PoolSettings;

// The values of a run's row that come from encoding the record.
struct RunRow {
  std::string id;
  std::string state;
  std::string doc;  // the run's JSON form with an empty samples list
  std::int64_t started_ms = 0;
};

struct CachedServers {
  std::vector<Server> servers;
  std::optional<std::string> etag;
};

// Figures from the samples alone, for runs marked interrupted; the engine's
// metrics_from_samples with no round-trip time. Answers none when no sample counts.
using MetricsFromSamples =
    std::function<std::optional<RunMetrics>(const std::vector<IntervalSample>&)>;

class Store {
 public:
  // Opens the pool (creating the file when missing) and applies the migrations.
  static Store open(const std::string& path);
  static Store open(const std::string& path, const PoolSettings& settings);

  // Marks runs an earlier process left in a live state as interrupted and
  // answers how many there were. A run that cannot be read is marked by its
  // state column alone and logged; it does not stop the others.
  std::int64_t mark_interrupted(const MetricsFromSamples& metrics);

  // ---- runs ----
  std::optional<Run> get_run(std::string_view id);
  static Run decode_run_row(std::string_view doc, std::string_view state,
                            const std::optional<std::string>& finished_at);
  static IntervalSample decode_sample_row(std::string_view doc);
  static RunRow encode_run(const Run& run);
  static void insert_sample(sql::Connection& conn, std::string_view run_id, std::int64_t first_seq,
                            const std::vector<IntervalSample>& samples);

  // Puts a traced route into the stored document in one statement, so a
  // record written meanwhile is never overwritten. False when no row (or a
  // document that is not an object) has that id.
  bool keep_route(std::string_view run_id, std::string_view route_json);

  // One page of the history, newest first (keyset on started_ms, id).
  RunPage list_runs(const std::optional<RunCursor>& cursor, std::optional<std::uint32_t> limit);

  // ---- settings ----
  std::optional<std::string> meta_get(std::string_view key);
  void meta_put(std::string_view key, std::string_view value);
  void meta_delete(std::string_view key);

  // ---- cached server list (server_cache.cc) ----
  CachedServers cached_servers();
  void replace_cached_servers(const std::vector<Server>& servers,
                              const std::optional<std::string>& etag);

  // ---- upload queue (upload_queue.cc) ----
  std::int64_t forget_account_queue(std::string_view account);
  std::int64_t drop_pending_uploads(std::string_view account);
  // Sets aside unsent rows of other accounts (and of none), and brings back
  // this account's rows set aside for that reason; one transaction.
  void park_queue_for(std::string_view account);
  std::int64_t pending_upload_count(std::string_view account);
  std::int64_t earlier_run_count(const std::optional<std::string>& account);
  void queue_earlier_runs(std::string_view account, std::string_view now);
  std::vector<std::string> pending_uploads(std::string_view account, std::int64_t limit);
  std::int64_t retry_earlier_refusals(std::string_view app_version);
  bool is_upload_pending(std::string_view run_id, std::string_view account);
  void mark_uploaded(std::string_view run_id, std::string_view time);
  void set_upload_aside(std::string_view run_id, std::string_view reason,
                        std::string_view app_version);
  // True when re-keyed; false (nothing changed) when the new id is taken or the old one is gone.
  bool rekey_run(std::string_view old_id, std::string_view new_id);

  // Asks the next open_history to rebuild the file (after a write found it damaged).
  void mark_for_salvage();

  Lease connection(const std::atomic<bool>* stop = nullptr);
  const std::string& path() const;

 private:
  explicit Store(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

// The condition of runs that may be offered for upload, around the caller's placeholder.
std::string earlier_runs_filter(std::string_view placeholder);

// The current UTC time as RFC 3339 text (empty when it cannot be written).
std::string now_rfc3339();
// Unix milliseconds, rounded toward zero; StoreError NotRfc3339 with the text.
std::int64_t rfc3339_to_ms(std::string_view text);

// Effective page size: none gives 50, 0 gives 1, above 200 gives 200.
std::uint32_t effective_page_limit(std::optional<std::uint32_t> limit);

// Creates the folder, opens history.db there and marks unfinished runs,
// logging the outcome. A file found damaged (or marked so by an earlier
// session) is moved aside and what can be read is kept in a fresh one. Never
// fails: none after logging why.
std::optional<Store> open_history(const std::string& folder, const MetricsFromSamples& metrics);

}  // namespace vantrel::store
