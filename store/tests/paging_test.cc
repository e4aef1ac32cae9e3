/*
 * Checks that listing runs page by page gives newest first, loses and repeats nothing, and ends
 * properly. Runs are written straight into the database through the store's connection, which lets
 * tests set equal times, delete rows or damage them. They are then read back with list_runs,
 * either one page at a time or by walk, which follows next_cursor to the end.
 */
#include <gtest/gtest.h>

#include <set>

#include "pool.h"
#include "seed.h"
#include "store/store.h"
#include "support/fixtures.h"
#include "test-support/temp_dir.h"

namespace vantrel::store {
namespace {

using test_support::TempDir;
using testing::make_run;

// GoogleTest builds a new fixture for each test, so each one starts with an empty history in its
// own folder.
struct StorePaging : ::testing::Test {
  // Declared before store because members are built in order and destroyed in reverse: the folder
  // exists before the store opens and outlives it.
  TempDir dir;
  Store store = testing::open_store(dir.path());

  // Runs one second apart, r0000 the oldest.
  void add_runs(int n, int first = 0) {
    auto conn = store.connection();
    sql::Transaction tx(*conn);
    for (int i = first; i < first + n; ++i) {
      auto run = make_run(fmt_id(i), time_of(i), RunState::completed);
      put(*conn, run);
    }
    tx.commit();
  }
  // Zero padding makes text order equal number order up to r9999.
  static std::string fmt_id(int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "r%04d", i);
    return buf;
  }
  // Takes seconds after midnight: 209 gives 00:03:29. Values from 86400 up would give an hour past
  // 23.
  static std::string time_of(int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "2024-05-01T%02d:%02d:%02dZ", i / 3600, i / 60 % 60, i % 60);
    return buf;
  }
  static void put(sql::Connection& conn, const vantrel::Run& run) { put_run_row(conn, run); }
  std::vector<std::string> walk(std::uint32_t limit) {
    std::vector<std::string> ids;
    std::optional<RunCursor> cursor;
    // The bound turns a cursor that never runs out into a test failure instead of a hang.
    for (int pages = 0; pages < 10'000; ++pages) {
      auto page = store.list_runs(cursor, limit);
      for (auto& r : page.runs) ids.push_back(r.id);
      if (!page.next_cursor) return ids;
      EXPECT_FALSE(page.runs.empty()) << "an empty page before the end";
      cursor = page.next_cursor;
    }
    ADD_FAILURE() << "paging did not end";
    return ids;
  }
};

TEST_F(StorePaging, EmptyHistory) {
  auto page = store.list_runs(std::nullopt, std::nullopt);
  EXPECT_TRUE(page.runs.empty());
  EXPECT_EQ(page.next_cursor, std::nullopt);
}

TEST_F(StorePaging, LimitIsClamped) {
  // More runs than the largest page of 200, so each case below leaves some over and must return a
  // cursor.
  add_runs(210);
  struct Case {
    std::optional<std::uint32_t> limit;
    std::size_t want;
  };
  // No limit means 50, 0 is raised to 1, and 1000 is cut to 200.
  for (auto c : {Case{std::nullopt, 50}, Case{0, 1}, Case{1, 1}, Case{200, 200}, Case{1000, 200}}) {
    auto page = store.list_runs(std::nullopt, c.limit);
    EXPECT_EQ(page.runs.size(), c.want);
    ASSERT_TRUE(page.next_cursor);
    EXPECT_EQ(page.next_cursor->id, page.runs.back().id);
    EXPECT_EQ(page.next_cursor->started_at, page.runs.back().started_at);
  }
  EXPECT_EQ(store.list_runs(std::nullopt, std::nullopt).runs.front().id, "r0209");
}

// The second page is full, yet it has no cursor: a caller must go by the cursor, not by the page
// size.
TEST_F(StorePaging, ExactlyLimitLeftEndsWithoutACursor) {
  add_runs(100);
  auto page = store.list_runs(std::nullopt, 50);
  ASSERT_TRUE(page.next_cursor);
  page = store.list_runs(page.next_cursor, 50);
  EXPECT_EQ(page.runs.size(), 50u);
  EXPECT_EQ(page.next_cursor, std::nullopt);
  EXPECT_EQ(page.runs.back().id, "r0000");
}

TEST_F(StorePaging, EqualStartTimesOrderByIdAndNoneIsLostOrRepeated) {
  {
    auto conn = store.connection();
    // Same millisecond, written in different forms and offsets.
    for (auto [id, t] : {std::pair{"b", "2024-05-01T10:00:00.5Z"},
                         {"d", "2024-05-01T10:00:00.500Z"},
                         {"a", "2024-05-01T11:00:00.5+01:00"},
                         {"c", "2024-05-01T10:00:00.5004Z"},
                         {"z", "2024-05-01T09:00:00Z"},
                         {"0", "2024-05-01T12:00:00Z"}})
      put(*conn, make_run(id, t, RunState::completed));
  }
  // Ties sort by id downwards, hence d, c, b, a. The ids "0" and "z" would sort the other way
  // round, which shows that time comes first. Limits 1 to 3 make pages break inside the tie.
  for (std::uint32_t limit : {1u, 2u, 3u, 50u})
    EXPECT_EQ(walk(limit), (std::vector<std::string>{"0", "d", "c", "b", "a", "z"})) << limit;
}

TEST_F(StorePaging, ACursorWhoseRunIsGoneStillAnswersOlderRuns) {
  add_runs(5);
  // A cursor holds a time and an id, so it marks a place in the order without needing its row.
  RunCursor cursor{time_of(3), "r0003"};
  {
    auto conn = store.connection();
    conn->prepare("DELETE FROM runs WHERE id = ?1").bind(1, "r0003").run();
  }
  auto page = store.list_runs(cursor, 50);
  ASSERT_EQ(page.runs.size(), 3u);
  EXPECT_EQ(page.runs[0].id, "r0002");
}

TEST_F(StorePaging, ACursorThatIsNoTimeFails) {
  try {
    store.list_runs(RunCursor{"yesterday", "r1"}, 50);
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_STREQ(e.what(), "not an RFC 3339 time: yesterday");
  }
}

TEST_F(StorePaging, PagesCarryColumnsAndNoSamples) {
  auto run = make_run("r1", "2024-05-01T10:00:00Z", RunState::running);
  run.finished_at = "2024-05-01T10:00:30Z";
  {
    auto conn = store.connection();
    put(*conn, run);
    Store::insert_sample(*conn, "r1", 0, testing::make_samples(3));
    // Changes the columns and leaves doc as put wrote it, so the checks below show that the
    // columns decide.
    conn->prepare("UPDATE runs SET state = 'interrupted', finished_at = NULL WHERE id = ?1")
        .bind(1, "r1")
        .run();
  }
  auto page = store.list_runs(std::nullopt, 50);
  ASSERT_EQ(page.runs.size(), 1u);
  EXPECT_TRUE(page.runs[0].samples.empty());
  EXPECT_EQ(page.runs[0].state, RunState::interrupted);
  EXPECT_EQ(page.runs[0].finished_at, std::nullopt);
}

TEST_F(StorePaging, DamagedRowsAreSkippedAndPagesStayWhole) {
  add_runs(30);
  {
    auto conn = store.connection();
    for (auto id : {"r0029", "r0025", "r0024", "r0020", "r0010"})
      conn->prepare("UPDATE runs SET doc = '{\"broken' WHERE id = ?1").bind(1, id).run();
    // A state that is not a known name damages the row although its doc is intact.
    conn->prepare("UPDATE runs SET state = 'Finished' WHERE id = ?1").bind(1, "r0005").run();
  }
  // Of the newest rows, 29, 25 and 24 are skipped, so the page holds 28, 27, 26, 23 and 22:
  // reading goes on until five good rows are found.
  auto first = store.list_runs(std::nullopt, 5);
  ASSERT_EQ(first.runs.size(), 5u);
  EXPECT_EQ(first.runs.front().id, "r0028");
  EXPECT_EQ(first.runs.back().id, "r0022");
  auto ids = walk(5);
  // Six of the 30 rows are damaged, which leaves 24.
  EXPECT_EQ(ids.size(), 24u);
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  for (auto bad : {"r0029", "r0025", "r0024", "r0020", "r0010", "r0005"})
    EXPECT_EQ(unique.count(bad), 0u);
  // get_run of a damaged run still reports the damage.
  EXPECT_THROW(store.get_run("r0025"), StoreError);
}

}  // namespace
}  // namespace vantrel::store
