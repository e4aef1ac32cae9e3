/*
 * Checks the Store's own calls without the background writer: time parsing, the split of a run
 * into columns and a JSON document, settings, routes, and the marking of runs left live. Most
 * database tests put rows in through the fixtures, some damage a document with SQL, and then read
 * the result back. Two rules run through them: samples are kept apart from the run's document, and
 * on reading, the state and finish time in the columns win over those in the document.
 */
#include "store/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pool.h"
#include "seed.h"
#include "support/fixtures.h"
#include "test-support/temp_dir.h"
#include "vantrel-protocol/json.h"

namespace vantrel::store {
namespace {

using test_support::TempDir;
using testing::column;
using testing::exec;
using testing::insert_row;
using testing::make_route;
using testing::make_run;
using testing::make_samples;

TEST(StoreTime, Rfc3339ToMs) {
  EXPECT_EQ(rfc3339_to_ms("1970-01-01T00:00:01.5Z"), 1500);
  // The same instant with an offset: 01:00:01.5 at +01:00 is 00:00:01.5 UTC, which is 1500 ms.
  EXPECT_EQ(rfc3339_to_ms("1970-01-01T01:00:01.5+01:00"), 1500);
  try {
    rfc3339_to_ms("yesterday");
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::not_rfc3339);
    EXPECT_STREQ(e.what(), "not an RFC 3339 time: yesterday");
  }
  // Dividing by 1000 gives seconds, and 1.7 billion seconds falls in November 2023. A result in
  // seconds instead of milliseconds would be far too small.
  EXPECT_EQ(rfc3339_to_ms(now_rfc3339()) / 1000 > 1'700'000'000, true);
}

TEST(StoreRuns, EncodeLeavesSamplesOutAndDecodeTakesTheColumns) {
  auto run = make_run("r1", "2024-05-01T10:00:00Z", RunState::running);
  run.samples = make_samples(600);
  run.finished_at = "2024-05-01T10:01:00Z";
  auto row = Store::encode_run(run);
  EXPECT_EQ(row.id, "r1");
  EXPECT_EQ(row.state, "running");
  EXPECT_EQ(row.started_ms, 1714557600000);
  auto back = run_from_doc(row.doc);
  EXPECT_TRUE(back.samples.empty());
  // The samples are put back first, so that equality shows the document kept everything else.
  back.samples = run.samples;
  EXPECT_EQ(back, run);

  // The document still says running and has a finish time. Both give way to the column values,
  // even where the column is null.
  auto decoded = Store::decode_run_row(row.doc, "interrupted", std::nullopt);
  EXPECT_EQ(decoded.state, RunState::interrupted);
  EXPECT_EQ(decoded.finished_at, std::nullopt);

  // The first pair has a sound document and a state in the wrong letter case, the second a cut-off
  // document and a valid state. Either fault alone must make the row unreadable.
  for (auto [doc, state] : {std::pair{row.doc, std::string("Running")},
                            {std::string("{\"id\":"), std::string("running")}}) {
    try {
      Store::decode_run_row(doc, state, std::nullopt);
      FAIL() << state;
    } catch (const StoreError& e) {
      EXPECT_EQ(e.kind(), StoreError::Kind::unreadable);
      EXPECT_EQ(e.text().rfind("stored data is unreadable: ", 0), 0u);
    }
  }
}

TEST(StoreRuns, EncodeRefusesAStartThatIsNoTime) {
  try {
    Store::encode_run(make_run("r1", "yesterday"));
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_EQ(e.text(), "not an RFC 3339 time: yesterday");
  }
}

TEST(StoreRuns, GetRunAnswersSamplesInOrderNoneForUnknownAndFailsOnADamagedSample) {
  TempDir dir;
  auto store = testing::open_store(dir.path());
  EXPECT_EQ(store.get_run("nope"), std::nullopt);
  auto run = make_run("r1", "2024-05-01T10:00:00Z", RunState::completed);
  run.samples = make_samples(5);
  insert_row(store, run);
  auto got = store.get_run("r1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, run);

  // Cuts the JSON of one sample short. The read must fail as a whole, not return the other four as
  // if they were the complete run.
  exec(store, "UPDATE run_samples SET doc = '{\"bytes\":' WHERE run_id = ?1 AND seq = 3", "r1");
  try {
    store.get_run("r1");
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::unreadable);
  }
}

TEST(StoreMeta, PutReplacesAndDeleteOfAMissingKeySucceeds) {
  TempDir dir;
  auto store = testing::open_store(dir.path());
  EXPECT_EQ(store.meta_get("k"), std::nullopt);
  store.meta_put("k", "1");
  store.meta_put("k", "0");
  EXPECT_EQ(store.meta_get("k"), "0");
  store.meta_delete("k");
  store.meta_delete("k");
  EXPECT_EQ(store.meta_get("k"), std::nullopt);
  // Keys are data, never SQL.
  store.meta_put("x'); DROP TABLE meta; --", "v");
  EXPECT_EQ(store.meta_get("x'); DROP TABLE meta; --"), "v");
}

TEST(StoreRoute, KeepRouteSetsOnlyTheRouteOfTheStoredDocument) {
  TempDir dir;
  auto store = testing::open_store(dir.path());
  auto run = make_run("r1", "2024-05-01T10:00:00Z", RunState::completed);
  run.finished_at = "2024-05-01T10:01:00Z";
  insert_row(store, run);
  auto route = make_route("192.0.2.1");
  EXPECT_TRUE(store.keep_route("r1", to_json(route)));
  EXPECT_FALSE(store.keep_route("missing", to_json(route)));
  auto got = store.get_run("r1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->route, route);
  // With the route taken off again, the run must equal the one inserted, which shows that no other
  // field was touched.
  got->route.reset();
  EXPECT_EQ(*got, run);
}

// One stored run and what marking should make of it. want_metrics counts metrics kept as well as
// metrics worked out, so it is also true for a completed run that already had them.
struct MarkCase {
  const char* name;
  RunState state;
  int samples;
  bool has_metrics;
  bool want_marked;
  bool want_metrics;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MarkCase. Failures then show the case name and not the raw bytes of the struct.
void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class StoreMarkInterrupted : public ::testing::TestWithParam<MarkCase> {};

TEST_P(StoreMarkInterrupted, MarksOnlyLiveRuns) {
  const auto& p = GetParam();
  TempDir dir;
  auto store = testing::open_store(dir.path());
  auto run = make_run("r1", "2024-05-01T10:00:00Z", p.state);
  run.samples = make_samples(p.samples);
  if (p.has_metrics) {
    run.metrics = RunMetrics{};
    run.metrics->download_mbps = 42;
  }
  insert_row(store, run);
  std::vector<std::size_t> seen;
  // Notes how many samples it was given on each call. It answers nothing for an empty list, which
  // is why the connecting run ends up without metrics.
  auto metrics = [&](const std::vector<IntervalSample>& samples) -> std::optional<RunMetrics> {
    seen.push_back(samples.size());
    if (samples.empty()) return std::nullopt;
    RunMetrics m;
    m.bytes_transferred = samples.size();
    return m;
  };
  EXPECT_EQ(store.mark_interrupted(metrics), p.want_marked ? 1 : 0);
  auto got = store.get_run("r1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->state, p.want_marked ? RunState::interrupted : p.state);
  // The state is stored twice, and get_run() takes the column, so the copy in the document needs a
  // check of its own.
  EXPECT_EQ(column(store, "SELECT json_extract(doc, '$.state') FROM runs WHERE id = ?1", "r1"),
            as_str(got->state));
  EXPECT_EQ(got->finished_at, std::nullopt);
  EXPECT_EQ(got->samples, run.samples);
  EXPECT_EQ(got->metrics.has_value(), p.want_metrics);
  if (p.has_metrics) {
    // The callback never sets this field, so 42 shows that the stored metrics were kept and not
    // replaced by computed ones.
    EXPECT_EQ(got->metrics->download_mbps, 42);
  }
  // A marked run without metrics must reach the callback exactly once, with all its samples: {3}
  // for three samples, {0} for none.
  if (p.want_marked && !p.has_metrics) {
    EXPECT_EQ(seen, std::vector<std::size_t>{static_cast<std::size_t>(p.samples)});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Store, StoreMarkInterrupted,
    ::testing::Values(
        MarkCase{"running_with_samples", RunState::running, 3, false, true, true},
        MarkCase{"finalising_keeps_metrics", RunState::finalising, 2, true, true, true},
        MarkCase{"connecting_without_samples", RunState::connecting, 0, false, true, false},
        MarkCase{"completed", RunState::completed, 2, true, false, true},
        MarkCase{"failed", RunState::failed, 0, false, false, false},
        MarkCase{"cancelled", RunState::cancelled, 1, false, false, false},
        MarkCase{"interrupted", RunState::interrupted, 1, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StoreMarkDamaged, ADamagedRowIsMarkedByItsStateAndTheOthersStillAre) {
  TempDir dir;
  auto store = testing::open_store(dir.path());
  for (auto id : {"a", "b", "c"})
    insert_row(store, make_run(id, "2024-05-01T10:00:00Z", RunState::running));
  // The closing brace is missing, so this document cannot be parsed and b can be marked only
  // through its state column.
  exec(store, "UPDATE runs SET doc = '{\"id\":\"b\"' WHERE id = ?1", "b");
  // A start time that is no time: the run reads but cannot be written back.
  exec(store, "UPDATE runs SET doc = json_set(doc, '$.startedAt', 'soon') WHERE id = ?1", "c");
  auto doc_c = column(store, "SELECT doc FROM runs WHERE id = ?1", "c");
  // No callback is given, so no metrics are worked out. The count of 3 includes b and c, where
  // only the column changes.
  EXPECT_EQ(store.mark_interrupted(nullptr), 3);
  for (auto id : {"a", "b", "c"})
    EXPECT_EQ(column(store, "SELECT state FROM runs WHERE id = ?1", id), "interrupted") << id;
  EXPECT_EQ(store.get_run("a")->state, RunState::interrupted);
  EXPECT_EQ(column(store, "SELECT doc FROM runs WHERE id = ?1", "c"), doc_c);
}

TEST(StoreOpenHistory, CreatesTheFolderOrRunsWithout) {
  TempDir dir;
  // Neither a nor b exists, so the parent folder has to be created as well.
  auto folder = (dir.path() / "a" / "b").string();
  auto store = open_history(folder, nullptr);
  ASSERT_TRUE(store);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "history.db"));

  // A plain file stands where the folder should be. The answer is an empty optional, not an
  // exception, so the caller can go on without a history.
  auto blocked = (dir.path() / "file").string();
  std::ofstream(blocked) << "x";
  EXPECT_FALSE(open_history(blocked, nullptr));
}

}  // namespace
}  // namespace vantrel::store
