/*
 * Drives the connection pool through real SQLite files in temporary folders. The tests take leases
 * with acquire(), let them go out of scope, and read open_count() and waiting_count() to see
 * whether a connection was opened, reused, queued for or closed. A PoolSettings field is tightened
 * where a limit is under test, so that this limit is the one that decides.
 */
#include "pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "store/error.h"
#include "test-support/temp_dir.h"

namespace vantrel::store {
namespace {

using namespace std::chrono_literals;

TEST(StorePool, ConnectionsCarryTheSettings) {
  test_support::TempDir dir;
  auto pool = Pool::create(dir.file("history.db"));
  auto lease = pool->acquire();
  // The journal mode is stored in the file, but foreign_keys and synchronous belong to a
  // connection and have to be set on each one opened.
  auto mode = lease->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.text(0), "wal");
  auto fk = lease->prepare("PRAGMA foreign_keys");
  ASSERT_TRUE(fk.step());
  EXPECT_EQ(fk.int64(0), 1);
  auto sync = lease->prepare("PRAGMA synchronous");
  ASSERT_TRUE(sync.step());
  EXPECT_EQ(sync.int64(0), 1);  // NORMAL
}

TEST(StorePool, AFifthCallerWaitsAndTimesOut) {
  test_support::TempDir dir;
  PoolSettings settings;
  settings.acquire_timeout = 200ms;
  auto pool = Pool::create(dir.file("history.db"), settings);
  std::vector<Lease> held;
  // max_connections is left at its default, so these four leases use up the pool.
  for (int i = 0; i < 4; ++i) held.push_back(pool->acquire());
  EXPECT_EQ(pool->open_count(), 4u);
  try {
    pool->acquire();
    FAIL() << "a fifth connection was handed out";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::database);
  }
  held.pop_back();  // one comes back and is reused, not reopened
  auto again = pool->acquire();
  EXPECT_EQ(pool->open_count(), 4u);
}

TEST(StorePool, WaitersAreServedInArrivalOrder) {
  test_support::TempDir dir;
  PoolSettings settings;
  settings.max_connections = 1;
  auto pool = Pool::create(dir.file("history.db"), settings);
  std::optional<Lease> held(pool->acquire());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto lease = pool->acquire();
      // The lease outlives this lock, so the next waiter cannot get the connection, let alone
      // push, before this number is in.
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    // Each waiter is queued before the next one starts.
    while (pool->waiting_count() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  held.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(StorePool, AConnectionLeftInATransactionIsRolledBackOnReturn) {
  test_support::TempDir dir;
  PoolSettings settings;
  // With a single connection, an insert that was not rolled back would still be visible to the
  // second lease and count as 1.
  settings.max_connections = 1;
  auto pool = Pool::create(dir.file("history.db"), settings);
  {
    auto lease = pool->acquire();
    lease->exec("CREATE TABLE t (x INTEGER)");
    lease->exec("BEGIN");
    lease->exec("INSERT INTO t VALUES (1)");
  }
  auto lease = pool->acquire();
  auto s = lease->prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.int64(0), 0);
}

TEST(StorePool, AgedAndIdleConnectionsAreClosedInsteadOfReused) {
  test_support::TempDir dir;
  PoolSettings aged;
  // With no lifetime at all, a connection is too old when it comes back, so the return itself
  // closes it.
  aged.max_lifetime = 0s;
  auto pool = Pool::create(dir.file("a.db"), aged);
  { auto lease = pool->acquire(); }
  EXPECT_EQ(pool->open_count(), 0u);

  PoolSettings idle;
  idle.idle_timeout = 0s;
  pool = Pool::create(dir.file("b.db"), idle);
  {
    auto first = pool->acquire();
    auto second = pool->acquire();
  }
  // Idle ones are closed at the next use of the pool.
  auto lease = pool->acquire();
  // Both returned connections were past their idle limit: two are closed and one is opened, which
  // leaves 1.
  EXPECT_EQ(pool->open_count(), 1u);
}

TEST(StorePool, AFileThatCannotBeOpenedIsADatabaseError) {
  test_support::TempDir dir;
  // This stands outside the try block: the missing folder must show up in acquire(), not here.
  auto pool = Pool::create(dir.file("missing/dir/history.db"));
  try {
    pool->acquire();
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::database);
    EXPECT_EQ(e.text().rfind("database error: ", 0), 0u);
  }
  // A failed open must not keep a slot, or repeated failures would use up the pool.
  EXPECT_EQ(pool->open_count(), 0u);
}

}  // namespace
}  // namespace vantrel::store
