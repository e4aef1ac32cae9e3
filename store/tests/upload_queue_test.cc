// The upload queue: which runs wait for which account, and what happens to them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store.h"
#include "support/fixtures.h"
#include "test-support/temp_dir.h"

namespace vantrel::store {
namespace {

using test_support::TempDir;
using testing::column;
using testing::exec;
using testing::insert_row;
using testing::make_run;
using testing::make_samples;

// Follows runs through the whole life of a queue, so the steps depend on one another. Only done1
// and done2 have both a finished state and no account; live is still running, and theirs is given
// to u2 by hand.
TEST(StoreUploadQueue, EarlierRunsQueueCountAndPark) {
  TempDir dir;
  auto store = testing::open_store(dir.path());
  insert_row(store, make_run("done1", "2024-05-01T10:00:00Z", RunState::completed));
  insert_row(store, make_run("done2", "2024-05-01T09:00:00Z", RunState::interrupted));
  insert_row(store, make_run("live", "2024-05-01T11:00:00Z", RunState::running));
  insert_row(store, make_run("theirs", "2024-05-01T08:00:00Z", RunState::failed));
  exec(store, "UPDATE runs SET account = 'u2' WHERE id = ?1", "theirs");

  EXPECT_EQ(store.earlier_run_count(std::nullopt), 2);
  // Runs that already belong to the asked account count too: done1, done2 and theirs.
  EXPECT_EQ(store.earlier_run_count("u2"), 3);
  store.queue_earlier_runs("u1", "2024-06-01T00:00:00Z");
  // Queued runs no longer count as earlier ones, and theirs stays out because it belongs to u2.
  EXPECT_EQ(store.earlier_run_count("u1"), 0);
  EXPECT_EQ(store.pending_upload_count("u1"), 2);
  // Oldest first in queue order.
  EXPECT_EQ(store.pending_uploads("u1", 10), (std::vector<std::string>{"done2", "done1"}));
  EXPECT_EQ(column(store, "SELECT account FROM runs WHERE id = ?1", "done1"), "u1");
  EXPECT_TRUE(store.is_upload_pending("done1", "u1"));

  store.mark_uploaded("done1", "2024-06-01T00:01:00Z");
  EXPECT_FALSE(store.is_upload_pending("done1", "u1"));
  store.set_upload_aside("done2", "rejected", "0.1.22");
  EXPECT_EQ(store.pending_upload_count("u1"), 0);
  // The refusal was stored with 0.1.22, so asking with the same version brings nothing back, while
  // 0.1.23 makes done2 pending again.
  EXPECT_EQ(store.retry_earlier_refusals("0.1.22"), 0);
  EXPECT_EQ(store.retry_earlier_refusals("0.1.23"), 1);
  EXPECT_EQ(store.pending_upload_count("u1"), 1);

  // Parking for another account marks the pending row of u1; parking for u1 clears that mark, so
  // done2 is pending again for the drop below.
  store.park_queue_for("u9");
  EXPECT_EQ(column(store, "SELECT rejected FROM sync_queue WHERE run_id = ?1", "done2"),
            "other_account");
  store.park_queue_for("u1");
  EXPECT_EQ(column(store, "SELECT rejected FROM sync_queue WHERE run_id = ?1", "done2"), "<null>");

  // Only done2 is still pending. The row of done1 outlives both its upload and this call, and goes
  // with forget_account_queue.
  EXPECT_EQ(store.drop_pending_uploads("u1"), 1);
  EXPECT_EQ(store.forget_account_queue("u1"), 1);  // the uploaded row
  EXPECT_EQ(store.pending_uploads("u1", 10), std::vector<std::string>{});
}

TEST(StoreUploadQueue, RekeyMovesSamplesAndQueueRow) {
  TempDir dir;
  auto store = testing::open_store(dir.path());
  auto run = make_run("old", "2024-05-01T10:00:00Z", RunState::completed);
  run.samples = make_samples(3);
  insert_row(store, run);
  insert_row(store, make_run("other", "2024-05-01T10:00:00Z", RunState::completed));
  store.queue_earlier_runs("u1", "2024-06-01T00:00:00Z");

  // A rekey is refused when the new id is taken or the old one does not exist. Both refusals come
  // first, so the successful call also shows that they left the run in place.
  EXPECT_FALSE(store.rekey_run("old", "other"));
  EXPECT_FALSE(store.rekey_run("missing", "new"));
  EXPECT_TRUE(store.rekey_run("old", "new"));
  EXPECT_EQ(store.get_run("old"), std::nullopt);
  auto got = store.get_run("new");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "new");
  EXPECT_EQ(got->samples, run.samples);
  // Both runs have the same start time, so this list shows that the queue row follows the new id,
  // not that older runs go first.
  EXPECT_EQ(store.pending_uploads("u1", 10), (std::vector<std::string>{"new", "other"}));
  EXPECT_EQ(column(store, "SELECT account FROM runs WHERE id = ?1", "new"), "u1");
}

TEST(StoreUploadQueue, EarlierRunsFilterText) {
  // The text is compared exactly, so even a change of spacing inside the filter fails here.
  EXPECT_EQ(earlier_runs_filter("?1"),
            "state IN ('completed', 'failed', 'cancelled', 'interrupted')          AND (account "
            "IS NULL OR account = ?1) AND id NOT IN (SELECT run_id FROM sync_queue)");
}

}  // namespace
}  // namespace vantrel::store
