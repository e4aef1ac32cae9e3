/*
 * Builds runs, samples and routes with fixed values, and puts rows into a store or reads them back
 * with plain SQL. The database helpers take a connection from the Store they are given and keep it
 * only for the one call. Row values are read as integers through ints, or as text through column.
 */
#include "support/fixtures.h"

#include <filesystem>

#include "pool.h"
#include "seed.h"

namespace vantrel::store::testing {

Run make_run(std::string id, std::string started_at, RunState state) {
  Run run;
  run.id = std::move(id);
  run.started_at = std::move(started_at);
  run.state = state;
  run.server.id = "srv-1";
  run.server.host = "127.0.0.1";
  run.server.port = 5201;
  run.server.label = "Loopback";
  run.command_line = {"traffic-engine", "-c", "127.0.0.1"};
  run.log = {"Connecting to Loopback"};
  return run;
}

// Sample i covers the second from first + i to first + i + 1. make_samples(2, 5) gives bytes 5 and
// 6 and rates of 6e6 and 7e6; a count of zero or less gives an empty list.
std::vector<IntervalSample> make_samples(int count, int first) {
  std::vector<IntervalSample> out;
  for (int i = 0; i < count; ++i) {
    IntervalSample s;
    s.start_seconds = static_cast<float>(first + i);
    s.end_seconds = static_cast<float>(first + i + 1);
    s.bits_per_second = 1e6 * (first + i + 1);
    s.bytes = static_cast<std::uint64_t>(first + i);
    out.push_back(s);
  }
  return out;
}

Route make_route(std::string target) {
  Route r;
  r.target = std::move(target);
  r.traced_at = "2024-05-01T10:00:00Z";
  r.reached = true;
  return r;
}

Store open_store(const std::string& folder) {
  return Store::open((std::filesystem::path(folder) / "history.db").string());
}

void insert_row(Store& store, const Run& run) {
  auto conn = store.connection();
  put_run_row(*conn, run);
  Store::insert_sample(*conn, run.id, 0, run.samples);
}

// The statement must have a parameter at index 1, since param is always bound there.
void exec(Store& store, const std::string& sql, const std::string& param) {
  auto conn = store.connection();
  conn->prepare(sql).bind(1, param).run();
}

namespace {
std::vector<std::int64_t> ints(Store& store, const std::string& sql, const std::string& id) {
  auto conn = store.connection();
  auto s = conn->prepare(sql);
  s.bind(1, id);
  std::vector<std::int64_t> out;
  while (s.step()) out.push_back(s.int64(0));
  return out;
}
}  // namespace

std::vector<std::int64_t> sample_bytes(Store& store, const std::string& run_id) {
  return ints(store,
              "SELECT json_extract(doc, '$.bytes') FROM run_samples WHERE run_id = ?1 ORDER BY seq",
              run_id);
}

std::vector<std::int64_t> sample_seqs(Store& store, const std::string& run_id) {
  return ints(store, "SELECT seq FROM run_samples WHERE run_id = ?1 ORDER BY seq", run_id);
}

// Reads only the first column of the first row. The two markers keep a missing row apart from a
// NULL value, so a test can expect either one.
std::string column(Store& store, const std::string& sql, const std::string& param) {
  auto conn = store.connection();
  auto s = conn->prepare(sql);
  s.bind(1, param);
  if (!s.step()) return "<no row>";
  return s.is_null(0) ? "<null>" : s.text(0);
}

}  // namespace vantrel::store::testing
