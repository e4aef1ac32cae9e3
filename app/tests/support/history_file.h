// A real history file for the account tests, with a few statements below the store's interface:
// queued rows to see what an account change does to them, and statements made to fail.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pool.h"
#include "sqlite.h"
#include "store/store.h"

namespace vantrel::app::testing {

class HistoryFile {
 public:
  explicit HistoryFile(const std::string& folder)
      : store(std::make_shared<store::Store>(store::Store::open(folder + "/history.db"))) {}

  // A finished run of nobody's that was never queued.
  void finished_run(const std::string& run_id) {
    exec(
        "INSERT INTO runs (id, started_at, started_ms, finished_at, state, doc) VALUES "
        "(?1, '2024-05-01T10:00:00Z', 0, '2024-05-01T10:00:30Z', 'completed', '{}')",
        run_id);
  }
  // A finished run waiting in the queue of `account`.
  void queue_row(const std::string& run_id, const std::string& account) {
    finished_run(run_id);
    exec(
        "INSERT INTO sync_queue (run_id, enqueued_at, account) VALUES "
        "(?1, '2024-05-01T10:00:30Z', ?2)",
        run_id, account);
  }
  // The row's set-aside reason; "<null>" while it waits, "<no row>" once it is gone.
  std::string rejected(const std::string& run_id) {
    auto conn = store->connection();
    auto s = conn->prepare("SELECT rejected FROM sync_queue WHERE run_id = ?1");
    s.bind(1, run_id);
    if (!s.step()) return "<no row>";
    return s.is_null(0) ? "<null>" : s.text(0);
  }
  std::optional<std::string> meta(const std::string& key) { return store->meta_get(key); }
  void put_meta(const std::string& key, const std::string& value) { store->meta_put(key, value); }

  // Every statement on the table fails from now on.
  void lose_table(const std::string& table) {
    exec("ALTER TABLE " + table + " RENAME TO " + table + "_gone");
  }
  // Deleting the meta row `key` fails from now on, and the attempt is logged; other rows go as
  // usual. FAIL, not ABORT, so the log row stays.
  void refuse_meta_delete(const std::string& key) {
    exec(kChangeLog);
    exec("CREATE TRIGGER refuse_meta_delete BEFORE DELETE ON meta WHEN old.key = '" + key +
         "' BEGIN INSERT INTO test_changes (change) VALUES ('meta refused delete ' || old.key);"
         " SELECT RAISE(FAIL, 'refused by the test'); END");
  }

  // From now on each change to the upload queue and the settings is logged in order, as in
  // "queue run-1 rejected=other_account" or "meta put sync_owner=user-ada"; see changes().
  void log_changes() {
    exec(kChangeLog);
    const std::string log = " BEGIN INSERT INTO test_changes (change) VALUES (";
    exec("CREATE TRIGGER log_queue_update AFTER UPDATE ON sync_queue" + log +
         "'queue ' || new.run_id || ' rejected=' || ifnull(new.rejected, 'none')); END");
    exec("CREATE TRIGGER log_queue_delete AFTER DELETE ON sync_queue" + log +
         "'queue delete ' || old.run_id); END");
    exec("CREATE TRIGGER log_meta_insert AFTER INSERT ON meta" + log +
         "'meta put ' || new.key || '=' || new.value); END");
    exec("CREATE TRIGGER log_meta_update AFTER UPDATE ON meta" + log +
         "'meta put ' || new.key || '=' || new.value); END");
    exec("CREATE TRIGGER log_meta_delete AFTER DELETE ON meta" + log +
         "'meta delete ' || old.key); END");
  }
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    auto conn = store->connection();
    auto s = conn->prepare("SELECT change FROM test_changes ORDER BY seq");
    while (s.step()) out.push_back(s.text(0));
    return out;
  }

  // The columns the statements prepared while `f` runs read, as "table.column". The store
  // prepares each statement afresh, so SQLite's authorizer sees every one; it is set on each
  // connection of the pool.
  template <class F>
  std::set<std::string> columns_read(F f) {
    std::set<std::string> read;
    each_connection([&](sqlite3* db) { sqlite3_set_authorizer(db, note_read, &read); });
    f();
    each_connection([](sqlite3* db) { sqlite3_set_authorizer(db, nullptr, nullptr); });
    return read;
  }
  // Every deletion from the upload queue fails from now on.
  void refuse_queue_delete() {
    exec(
        "CREATE TRIGGER refuse_queue_delete BEFORE DELETE ON sync_queue "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  }

  void exec(const std::string& text, const std::string& a = {}, const std::string& b = {}) {
    auto conn = store->connection();
    auto s = conn->prepare(text);
    if (!a.empty()) s.bind(1, a);
    if (!b.empty()) s.bind(2, b);
    s.run();
  }

  std::shared_ptr<store::Store> store;

 private:
  static constexpr const char* kChangeLog =
      "CREATE TABLE IF NOT EXISTS test_changes (seq INTEGER PRIMARY KEY, change TEXT NOT NULL)";

  static int note_read(void* read, int action, const char* table, const char* column, const char*,
                       const char*) {
    if (action == SQLITE_READ && table && column) {
      static_cast<std::set<std::string>*>(read)->insert(std::string(table) + "." + column);
    }
    return SQLITE_OK;
  }
  // Holds every connection the pool may lend at once, so none is missed.
  template <class F>
  void each_connection(F f) {
    std::vector<store::Lease> leases;
    for (std::size_t i = 0; i < store::PoolSettings{}.max_connections; ++i) {
      leases.push_back(store->connection());
      f(leases.back()->handle());
    }
  }
};

}  // namespace vantrel::app::testing
