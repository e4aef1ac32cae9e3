// The upload queue (sync_queue): which finished runs wait to be sent for which account, which
// were sent, and which were set aside and why.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pool.h"
#include "sqlite.h"
#include "store/store.h"

namespace vantrel::store {

namespace {

// The result of step() needs no check, because SELECT COUNT(*) yields one row even when nothing
// matches.
std::int64_t count_of(sql::Statement& s) {
  s.step();
  return s.int64(0);
}

}  // namespace

// Sent rows go as well as waiting ones, so the account's finished runs match earlier_runs_filter
// again and queue_earlier_runs can queue them anew.
std::int64_t Store::forget_account_queue(std::string_view account) {
  auto conn = connection();
  conn->prepare("DELETE FROM sync_queue WHERE account = ?1").bind(1, account).run();
  return conn->changes();
}

// Deletes unsent rows, including those set aside. Sent rows stay and keep their runs out of
// earlier_runs_filter.
std::int64_t Store::drop_pending_uploads(std::string_view account) {
  auto conn = connection();
  conn->prepare("DELETE FROM sync_queue WHERE synced_at IS NULL AND account = ?1")
      .bind(1, account)
      .run();
  return conn->changes();
}

// Makes the queue follow a change of account. With unsent rows of u1 and u2, a call for u2 parks
// the u1 rows; a later call for u1 releases them and parks the u2 rows. Both updates share a
// transaction, so no half-switched queue is committed.
void Store::park_queue_for(std::string_view account) {
  constexpr std::string_view kOtherAccount = "other_account";
  auto conn = connection();
  sql::Transaction tx(*conn);
  // NULL <> ?1 is not true in SQL, so rows without an account need their own test. Rows that
  // already have a reason keep it.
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

// The conditions must match those of pending_uploads, or the count and the list disagree.
std::int64_t Store::pending_upload_count(std::string_view account) {
  auto conn = connection();
  auto s = conn->prepare(
      "SELECT COUNT(*) FROM sync_queue WHERE synced_at IS NULL AND rejected IS NULL AND account = "
      "?1");
  s.bind(1, account);
  return count_of(s);
}

// The placeholder goes into the SQL text as it is, so pass a parameter such as "?1", never a
// value. Having a queue row in any condition, sent or set aside, rules a run out.
std::string earlier_runs_filter(std::string_view placeholder) {
  std::string text =
      "state IN ('completed', 'failed', 'cancelled', 'interrupted')          AND (account IS NULL "
      "OR account = ";
  text += placeholder;
  text += ") AND id NOT IN (SELECT run_id FROM sync_queue)";
  return text;
}

// When ?1 is NULL the comparison with account is never true, so just the runs that belong to no
// account are counted.
std::int64_t Store::earlier_run_count(const std::optional<std::string>& account) {
  auto conn = connection();
  auto s = conn->prepare("SELECT COUNT(*) FROM runs WHERE " + earlier_runs_filter("?1"));
  s.bind(1, account);
  return count_of(s);
}

void Store::queue_earlier_runs(std::string_view account, std::string_view now) {
  auto conn = connection();
  sql::Transaction tx(*conn);
  // Inserting by start time makes rowid order oldest first, which is the order pending_uploads
  // reads.
  conn->prepare(
          "INSERT INTO sync_queue (run_id, enqueued_at, account) SELECT id, ?1, ?2 FROM runs "
          "WHERE " +
          earlier_runs_filter("?2") + " ORDER BY started_ms, id")
      .bind(1, now)
      .bind(2, account)
      .run();
  // Must follow the insert: it finds the unowned runs to claim through their new queue rows.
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

// A refusal stands while the same version runs: one recorded under 1.2 is cleared when called with
// 1.3, not with 1.2. Rows with no recorded version are cleared too. Rows parked as other_account
// are left for park_queue_for, so the two literals must stay equal.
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

// A run already sent is left alone. The version stored here is what retry_earlier_refusals
// compares later.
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

// Returns false, with nothing written, when new_id is taken (also when it equals old_id) or old_id
// does not exist.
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
  // The new row comes first and the old one goes last, so samples and queue row name an existing
  // run at each step. A column added to runs must be added to this list too, or renaming loses its
  // value.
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

}  // namespace vantrel::store
