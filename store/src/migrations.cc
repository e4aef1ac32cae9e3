/*
 * Brings a history database up to this build's schema. Each migration is an SQL script with a
 * version, and a ledger table in the same database records which ones ran, with a digest of their
 * text. apply first checks the whole ledger against kMigrations and only then runs the scripts
 * absent from it, in order.
 */
#include "migrations.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "store/error.h"

namespace vantrel::store {

namespace {

// Changing even a space in a script changes its digest, and databases that already ran it are then
// refused, so a schema change needs a new migration. run_samples is WITHOUT ROWID, which SQLite
// stores in index pages, so the page reader gives its rows as TreeKind::index.
constexpr std::string_view kInit = R"sql(CREATE TABLE runs (
  id TEXT PRIMARY KEY NOT NULL,
  started_at TEXT NOT NULL,
  started_ms INTEGER NOT NULL,
  finished_at TEXT,
  state TEXT NOT NULL,
  doc TEXT NOT NULL
);
CREATE INDEX runs_newest_first ON runs (started_ms DESC, id DESC);
CREATE TABLE run_samples (
  run_id TEXT NOT NULL REFERENCES runs (id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  doc TEXT NOT NULL,
  PRIMARY KEY (run_id, seq)
) WITHOUT ROWID;
CREATE TABLE sync_queue (
  run_id TEXT PRIMARY KEY NOT NULL REFERENCES runs (id) ON DELETE CASCADE,
  enqueued_at TEXT NOT NULL,
  synced_at TEXT
);
CREATE INDEX sync_queue_pending ON sync_queue (enqueued_at) WHERE synced_at IS NULL;
CREATE TABLE cached_servers (
  position INTEGER PRIMARY KEY NOT NULL,
  id TEXT NOT NULL,
  doc TEXT NOT NULL
);
CREATE TABLE saved_servers (
  id TEXT PRIMARY KEY NOT NULL,
  saved_at TEXT NOT NULL,
  doc TEXT NOT NULL
);
CREATE TABLE meta (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
);
)sql";

constexpr std::string_view kSyncRejected =
    R"sql(-- Rows the service refused for good, or that belong to another account,
-- leave the upload batch so they cannot hold up the rows behind them.
ALTER TABLE sync_queue ADD COLUMN rejected TEXT;
)sql";

// With sync_owner 'A' and sync_consent 'yes', the join writes the key 'sync_consent:A' with the
// value 'yes'. Without an owner it yields no row and the account columns stay null. The DELETE
// must follow both copies, since it removes their source.
constexpr std::string_view kSyncAccount = R"sql(ALTER TABLE sync_queue ADD COLUMN account TEXT;
ALTER TABLE sync_queue ADD COLUMN rejected_version TEXT;
ALTER TABLE runs ADD COLUMN account TEXT;
UPDATE sync_queue SET account = (SELECT value FROM meta WHERE key = 'sync_owner');
UPDATE runs SET account = (SELECT value FROM meta WHERE key = 'sync_owner')
  WHERE id IN (SELECT run_id FROM sync_queue);
INSERT OR IGNORE INTO meta (key, value)
  SELECT 'sync_consent:' || owner.value, old.value FROM meta AS owner, meta AS old
  WHERE owner.key = 'sync_owner' AND old.key = 'sync_consent';
INSERT OR IGNORE INTO meta (key, value)
  SELECT 'share_custom_hosts:' || owner.value, old.value FROM meta AS owner, meta AS old
  WHERE owner.key = 'sync_owner' AND old.key = 'share_custom_hosts';
DELETE FROM meta WHERE key IN ('sync_consent', 'share_custom_hosts');
CREATE INDEX sync_queue_account ON sync_queue (account, rejected) WHERE synced_at IS NULL;
)sql";

// Append new entries with a higher version: apply runs them in this order, and apply_migrations
// takes the last one's version as its limit.
constexpr std::array<Migration, 3> kMigrations{{
    {1, "init", kInit},
    {2, "sync rejected", kSyncRejected},
    {3, "sync account", kSyncAccount},
}};

const std::string kCreateLedger = fmt::format(
    "CREATE TABLE IF NOT EXISTS {} (version INTEGER PRIMARY KEY NOT NULL, description TEXT NOT "
    "NULL, digest TEXT NOT NULL, applied_at TEXT NOT NULL DEFAULT "
    "(strftime('%Y-%m-%dT%H:%M:%SZ', 'now')))",
    kLedgerTable);

// version -> digest, as recorded; empty when the ledger does not exist yet.
std::map<std::int64_t, std::string> read_ledger(sql::Connection& conn) {
  std::map<std::int64_t, std::string> ledger;
  auto exists = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  exists.bind(1, kLedgerTable);
  // A new file has no ledger until its first migration creates one, and selecting from an absent
  // table is an error, not an empty result.
  if (!exists.step()) return ledger;
  auto rows = conn.prepare(fmt::format("SELECT version, digest FROM {}", kLedgerTable));
  while (rows.step()) ledger.emplace(rows.int64(0), rows.text(1));
  return ledger;
}

void apply(sql::Connection& conn, std::int64_t up_to) {
  try {
    auto ledger = read_ledger(conn);
    // A ledger that holds versions 1 to 4 is refused at 4, since kMigrations ends at 3.
    for (const auto& [version, digest] : ledger) {
      auto known = std::find_if(kMigrations.begin(), kMigrations.end(),
                                [&](const Migration& m) { return m.version == version; });
      if (known == kMigrations.end())
        throw StoreError::migration(fmt::format(
            "the database was migrated to version {}, which this build does not know", version));
      if (migration_digest(known->sql) != digest)
        throw StoreError::migration(fmt::format(
            "migration {} was applied with different contents than this build holds", version));
    }
    for (const auto& m : kMigrations) {
      // With up_to 2 and version 1 recorded, 1 and 3 are skipped and only 2 runs.
      if (m.version > up_to || ledger.count(m.version)) continue;
      try {
        // The script and its ledger row commit together, so the ledger matches the schema after a
        // failure.
        sql::Transaction tx(conn);
        conn.exec(kCreateLedger);
        conn.exec(std::string(m.sql));
        auto record = conn.prepare(fmt::format(
            "INSERT INTO {} (version, description, digest) VALUES (?1, ?2, ?3)", kLedgerTable));
        record.bind(1, m.version).bind(2, m.description).bind(3, migration_digest(m.sql)).run();
        tx.commit();
      } catch (const StoreError& e) {
        // detail() comes without the kind's prefix, which the new error adds itself. The code is
        // passed on so that damaged_file() still answers for the SQLite failure.
        throw StoreError::migration(
            fmt::format("migration {} ({}) failed: {}", m.version, m.description, e.detail()),
            e.code());
      }
    }
  } catch (const StoreError& e) {
    if (e.kind() == StoreError::Kind::migration) throw;
    throw StoreError::migration(e.detail(), e.code());
  }
}

}  // namespace

std::span<const Migration> migrations() { return kMigrations; }

// GLib's, which the program has loaded anyway: a crypto library opened for this one digest added
// about 3 MiB and its relocations to every start.
std::string migration_digest(std::string_view sql) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA384);
  if (!sum) throw StoreError::migration("the SHA-384 digest could not be computed");
  g_checksum_update(sum, reinterpret_cast<const guchar*>(sql.data()),
                    static_cast<gssize>(sql.size()));
  // The string belongs to the checksum, so it is copied before the free.
  std::string hex = g_checksum_get_string(sum);
  g_checksum_free(sum);
  return hex;
}

void apply_migrations(sql::Connection& conn) { apply(conn, kMigrations.back().version); }

void apply_migrations_up_to(sql::Connection& conn, std::int64_t version) { apply(conn, version); }

}  // namespace vantrel::store
