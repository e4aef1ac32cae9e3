// A real history file for the account tests, with a few statements below the store's interface:
// queued rows to see what an account change does to them, and statements made to fail.
#pragma once

#include <memory>
#include <optional>
#include <string>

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
  // Deleting the meta row `key` fails from now on; other rows go as usual.
  void refuse_meta_delete(const std::string& key) {
    exec("CREATE TRIGGER refuse_meta_delete BEFORE DELETE ON meta WHEN old.key = '" + key +
         "' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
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
};

}  // namespace vantrel::app::testing
