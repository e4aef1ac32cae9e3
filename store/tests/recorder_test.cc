/*
 * Exercises the background writer behind HistoryHandle. Calls on the handle only queue messages;
 * the writer works through them in order, and flush() waits until those queued before it have been
 * dealt with. The tests therefore queue, flush, and only then read the rows back through the Store
 * or plain SQL, since an earlier read would race with the writer. Finishing a run also asks the
 * sync link for an account, which decides whether the run is queued for sync. The later tests hold
 * the write lock from a second connection or drop the last handle with work still queued.
 */
#include "store/recorder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "pool.h"
#include "sqlite.h"
#include "support/fixtures.h"
#include "test-support/temp_dir.h"
#include "vantrel-protocol/json.h"

namespace vantrel::store {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
using testing::column;
using testing::make_route;
using testing::make_run;
using testing::make_samples;
using testing::sample_bytes;
using testing::sample_seqs;

constexpr auto kBound = 20s;  // only reached when something hangs

// A sync link under the test's control. The test thread can set the account while the writer asks
// for it, hence the mutex around the string and the atomic counter.
class FakeSync : public SyncLink {
 public:
  std::optional<std::string> queue_account() override {
    std::lock_guard lock(mu);
    return account;
  }
  void wake() override { ++wakes; }
  void set(std::optional<std::string> a) {
    std::lock_guard lock(mu);
    account = std::move(a);
  }
  std::mutex mu;
  std::optional<std::string> account;
  std::atomic<int> wakes{0};
};

// The order of the members matters: the store needs the folder, and the handle needs the store and
// the link. Destruction runs backwards, so the handle goes first, while the store and folder it
// writes to still exist.
struct StoreRecorder : ::testing::Test {
  TempDir dir;
  Store store = testing::open_store(dir.path());
  std::shared_ptr<FakeSync> sync = std::make_shared<FakeSync>();
  HistoryHandle history = HistoryHandle::spawn(store, sync);

  // The answer is text whatever the column's type, and an SQL null reads as "<null>".
  std::string sql(const std::string& query, const std::string& id) {
    return column(store, query, id);
  }
  std::string count(const std::string& table) {
    auto conn = store.connection();
    // A table name cannot be a bound parameter, so it is joined into the text; callers pass fixed
    // names only.
    auto s = conn->prepare("SELECT COUNT(*) FROM " + table);
    s.step();
    return s.text(0);
  }
};

// Gives n consecutive numbers from first on: iota(7, 100) is 100 to 106.
std::vector<std::int64_t> iota(int n, int first = 0) {
  std::vector<std::int64_t> v;
  for (int i = 0; i < n; ++i) v.push_back(first + i);
  return v;
}

TEST_F(StoreRecorder, BatchesGetConsecutiveSeqsAndFinishedReplacesThem) {
  auto run = make_run("r1", "2024-05-01T10:00:00Z");
  history.run_started(run);
  history.samples("r1", make_samples(4, 0));
  // An empty batch uses up no number: 4 + 0 + 4 + 2 samples are stored as 0 to 9.
  history.samples("r1", {});
  history.samples("r1", make_samples(4, 4));
  history.samples("r1", make_samples(2, 8));
  ASSERT_TRUE(history.flush(kBound));
  EXPECT_EQ(sample_seqs(store, "r1"), iota(10));
  EXPECT_EQ(sample_bytes(store, "r1"), iota(10));
  EXPECT_EQ(sql("SELECT state FROM runs WHERE id = ?1", "r1"), "connecting");

  run.state = RunState::completed;
  run.finished_at = "2024-05-01T10:00:30Z";
  // Seven samples take the place of ten, so rows 7 to 9 must disappear. The byte values start at
  // 100 to tell new rows from old ones with the same seq.
  run.samples = make_samples(7, 100);
  history.run_finished(run);
  ASSERT_TRUE(history.flush(kBound));
  EXPECT_EQ(sample_seqs(store, "r1"), iota(7));
  EXPECT_EQ(sample_bytes(store, "r1"), iota(7, 100));
  EXPECT_EQ(store.get_run("r1"), run);

  // A second finish replaces again.
  run.samples = make_samples(2, 50);
  history.run_finished(run);
  ASSERT_TRUE(history.flush(kBound));
  EXPECT_EQ(sample_bytes(store, "r1"), iota(2, 50));
}

TEST_F(StoreRecorder, StartedLeavesAnExistingRowAlone) {
  auto run = make_run("r1", "2024-05-01T10:00:00Z", RunState::completed);
  history.run_finished(run);
  auto again = make_run("r1", "2024-05-01T11:00:00Z", RunState::connecting);
  // The id is the same but the state is live again. The stored row must win, or a repeated start
  // would turn a completed run back into a connecting one.
  history.run_started(again);
  ASSERT_TRUE(history.flush(kBound));
  EXPECT_EQ(store.get_run("r1")->state, RunState::completed);
}

TEST_F(StoreRecorder, SamplesBeforeTheRowAreRefusedAndFinishedWritesEverything) {
  history.samples("r1", make_samples(3));
  // True means the queue was worked through, not that each write succeeded; the refused batch
  // shows only in the count below.
  ASSERT_TRUE(history.flush(kBound));
  EXPECT_EQ(count("run_samples"), "0");
  auto run = make_run("r1", "2024-05-01T10:00:00Z", RunState::failed);
  run.samples = make_samples(3);
  // The final record carries its own samples, so the run is stored whole without a start or an
  // accepted batch before it.
  history.run_finished(run);
  ASSERT_TRUE(history.flush(kBound));
  EXPECT_EQ(sample_seqs(store, "r1"), iota(3));
}

TEST_F(StoreRecorder, AStartThatIsNoTimeWritesNothingAndTheQueueGoesOn) {
  // The row's started_ms is derived from this text, so a start that does not parse cannot be
  // stored. The failure costs this message alone.
  history.run_started(make_run("bad", "yesterday"));
  history.run_started(make_run("good", "2024-05-01T10:00:00Z"));
  ASSERT_TRUE(history.flush(kBound));
  EXPECT_EQ(store.get_run("bad"), std::nullopt);
  EXPECT_TRUE(store.get_run("good"));
}

TEST_F(StoreRecorder, FinishedWithoutAQueueAccountQueuesNothing) {
  auto run = make_run("r1", "2024-05-01T10:00:00Z", RunState::completed);
  history.run_finished(run);
  ASSERT_TRUE(history.flush(kBound));
  EXPECT_EQ(sql("SELECT account FROM runs WHERE id = ?1", "r1"), "<null>");
  EXPECT_EQ(count("sync_queue"), "0");
  EXPECT_EQ(sync->wakes, 0);
}

TEST_F(StoreRecorder, FinishedWithAQueueAccountStampsQueuesAndWakesOnce) {
  sync->set("u1");
  auto run = make_run("r1", "2024-05-01T10:00:00Z", RunState::completed);
  history.run_finished(run);
  ASSERT_TRUE(history.flush(kBound));
  EXPECT_EQ(sql("SELECT account FROM runs WHERE id = ?1", "r1"), "u1");
  EXPECT_EQ(sql("SELECT account FROM sync_queue WHERE run_id = ?1", "r1"), "u1");
  EXPECT_EQ(sql("SELECT synced_at FROM sync_queue WHERE run_id = ?1", "r1"), "<null>");
  // The time cannot be known beforehand, so it is only checked to parse. The text is kept to show
  // that the second finish leaves it alone.
  auto enqueued = sql("SELECT enqueued_at FROM sync_queue WHERE run_id = ?1", "r1");
  EXPECT_NO_THROW(rfc3339_to_ms(enqueued));
  EXPECT_EQ(sync->wakes, 1);

  // A run already owned keeps its owner; its queue row stays as it was.
  sync->set("u2");
  history.run_finished(run);
  ASSERT_TRUE(history.flush(kBound));
  EXPECT_EQ(sql("SELECT account FROM runs WHERE id = ?1", "r1"), "u1");
  EXPECT_EQ(sql("SELECT account FROM sync_queue WHERE run_id = ?1", "r1"), "u1");
  EXPECT_EQ(sql("SELECT enqueued_at FROM sync_queue WHERE run_id = ?1", "r1"), enqueued);
  EXPECT_EQ(count("sync_queue"), "1");
}

TEST_F(StoreRecorder, AStoredRouteSurvivesAFinalRecordWithoutOne) {
  auto run = make_run("r1", "2024-05-01T10:00:00Z", RunState::completed);
  run.finished_at = "2024-05-01T10:00:30Z";
  history.run_finished(run);
  ASSERT_TRUE(history.flush(kBound));
  auto route = make_route("192.0.2.1");
  // The route goes straight into the stored document; the local run still has none, so the next
  // finish arrives without one.
  ASSERT_TRUE(store.keep_route("r1", to_json(route)));

  run.log.push_back("Finished again");
  history.run_finished(run);
  ASSERT_TRUE(history.flush(kBound));
  auto got = store.get_run("r1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->route, route);
  // The new log line shows that the rest of the document was replaced and only the route was
  // carried over.
  EXPECT_EQ(got->log, run.log);

  // A final record with its own route replaces the stored one.
  run.route = make_route("198.51.100.7");
  history.run_finished(run);
  ASSERT_TRUE(history.flush(kBound));
  EXPECT_EQ(store.get_run("r1")->route, run.route);
}

TEST_F(StoreRecorder, FlushIsAnsweredAfterEveryEarlierMessage) {
  std::vector<std::string> seen;
  std::mutex mu;
  auto run = make_run("r1", "2024-05-01T10:00:00Z");
  history.run_started(run);
  history.samples("r1", make_samples(2));
  run.state = RunState::cancelled;
  history.run_finished(run);
  std::atomic<bool> done{false};
  history.flush_then([&] {
    // Runs on the writer: what it sees is what was written before the flush.
    std::lock_guard lock(mu);
    seen.push_back(column(store, "SELECT state FROM runs WHERE id = ?1", "r1"));
    done = true;
  });
  // This flush is queued behind the callback, so once it returns the callback has run and seen can
  // be read without the lock.
  ASSERT_TRUE(history.flush(kBound));
  EXPECT_TRUE(done);
  EXPECT_EQ(seen, std::vector<std::string>{"cancelled"});
}

TEST_F(StoreRecorder, SinkCallsDoNotWaitForALockedDatabase) {
  auto blocker = sql::Connection::open(store.path());
  // Takes the write lock at once, without writing anything, so the writer is held up from its
  // first message on.
  blocker.exec("BEGIN IMMEDIATE");
  // These return while the writer cannot write.
  history.run_started(make_run("r1", "2024-05-01T10:00:00Z"));
  history.samples("r1", make_samples(3));
  // With no time to wait, false only says that the queue is not finished. The messages stay in it
  // and are written after the commit.
  EXPECT_FALSE(history.flush(0ms));
  blocker.exec("COMMIT");
  ASSERT_TRUE(history.flush(kBound));
  EXPECT_EQ(sample_seqs(store, "r1"), iota(3));
}

TEST_F(StoreRecorder, WritesWhileOtherWritersAndReadersShareThePool) {
  std::atomic<int> failures{0};
  std::vector<std::thread> others;
  for (int t = 0; t < 3; ++t) {
    others.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        try {
          store.meta_put(fmt::format("k{}", t), std::to_string(i));
          store.list_runs(std::nullopt, 50);
        } catch (const StoreError&) {
          // An exception leaving a thread function would end the whole test program, so failures
          // are counted here and checked after the join.
          ++failures;
        }
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    auto run = make_run(fmt::format("r{}", i), "2024-05-01T10:00:00Z", RunState::completed);
    run.samples = make_samples(3);
    history.run_started(run);
    history.run_finished(run);
  }
  ASSERT_TRUE(history.flush(kBound));
  for (auto& t : others) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(count("runs"), "50");
  // Samples are sent only with the finish, three for each of the 50 runs: 50 * 3 = 150.
  EXPECT_EQ(count("run_samples"), "150");
}

TEST(StoreRecorderLocked, AMessageThatCannotBeWrittenIsDroppedAndTheNextIsWritten) {
  TempDir dir;
  PoolSettings settings;
  // The writer gives up on the locked file after about 50 ms, so the flush below is answered long
  // before kBound.
  settings.open.busy_timeout = 50ms;
  auto store = Store::open(dir.file("history.db"), settings);
  auto history = HistoryHandle::spawn(store);
  {
    auto blocker = sql::Connection::open(store.path());
    blocker.exec("BEGIN IMMEDIATE");
    history.run_started(make_run("r1", "2024-05-01T10:00:00Z"));
    ASSERT_TRUE(history.flush(kBound));  // answered although the write failed
    blocker.exec("COMMIT");
  }
  history.run_started(make_run("r2", "2024-05-01T10:00:00Z"));
  ASSERT_TRUE(history.flush(kBound));
  // The lock is free by now, yet r1 stays missing: a failed message is dropped, not tried again
  // later.
  EXPECT_EQ(store.get_run("r1"), std::nullopt);
  EXPECT_TRUE(store.get_run("r2"));
}

TEST(StoreRecorderLifetime, TheWriterEndsWhenTheLastHandleGoesAndFinishesWhatWasQueued) {
  TempDir dir;
  auto store = testing::open_store(dir.path());
  {
    auto history = HistoryHandle::spawn(store);
    // Both handles share one writer. At the end of the scope copy goes first and must not stop it;
    // history is the last. Nothing is flushed, so the read below finds the samples only if
    // dropping the last handle waits for the queue.
    auto copy = history;
    copy.run_started(make_run("r1", "2024-05-01T10:00:00Z"));
    copy.samples("r1", make_samples(5));
  }
  EXPECT_EQ(sample_seqs(store, "r1"), iota(5));
}

TEST(StoreRecorderLifetime, TheLastDropAgainstALockedFileEndsWithinItsBoundAndWritesNothing) {
  TempDir dir;
  auto store = testing::open_store(dir.path());  // the 5 s busy time-out of the program
  auto blocker = sql::Connection::open(store.path());
  blocker.exec("BEGIN IMMEDIATE");
  std::promise<void> dropped;
  auto done = dropped.get_future();
  // The drop happens on a thread of its own, so the test can time it and still release the lock if
  // it takes too long.
  std::thread quitting([&] {
    auto history = HistoryHandle::spawn(store);
    // Limits the whole drain, not one write: 4 runs with 3 messages each leave twelve writes
    // queued.
    history.set_exit_bound(200ms);
    for (int i = 0; i < 4; ++i) {
      auto run = make_run(fmt::format("r{}", i), "2024-05-01T10:00:00Z", RunState::completed);
      run.samples = make_samples(3);
      history.run_started(run);
      history.samples(run.id, run.samples);
      history.run_finished(run);
    }
    // Starts as true and is cleared by the callback, so false afterwards proves that the callback
    // ran before the drop returned.
    bool flushed = true;
    history.flush_then([&] { flushed = false; });  // a queued flush is answered, not lost
    history = HistoryHandle::spawn(store);         // drops the last handle of the first
    EXPECT_FALSE(flushed);
    // Signalled while the second handle is still alive, so the wait measures the drop of the first
    // one only.
    dropped.set_value();
  });
  // Twelve writes each waiting out the busy time-out would take a minute; one alone 5 s.
  const bool in_time = done.wait_for(4s) == std::future_status::ready;
  // The lock is released and the thread joined before the result is checked: leaving the test with
  // a joinable thread would terminate the program.
  blocker.exec("COMMIT");
  quitting.join();
  EXPECT_TRUE(in_time);
  // Lost, not half-written: no row, no sample.
  EXPECT_EQ(column(store, "SELECT COUNT(*) FROM runs WHERE id <> ?1", ""), "0");
  EXPECT_EQ(column(store, "SELECT COUNT(*) FROM run_samples WHERE run_id <> ?1", ""), "0");
}

}  // namespace
}  // namespace vantrel::store
