/*
 * Checks that migrations bring fresh and older history files up to the current schema, and that a
 * refused or failed upgrade leaves nothing half done. The tests build a file at a chosen version
 * with apply_migrations_up_to, fill it with plain SQL, and then either apply the remaining
 * migrations or open the file through Store. Results are read back from the schema, the meta table
 * and the schema_migrations ledger. Where a file must stay untouched, its bytes are compared
 * before and after, with the test's own connections closed first by their scopes.
 */
#include "migrations.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "sqlite.h"
#include "store/error.h"
#include "store/store.h"
#include "test-support/temp_dir.h"

namespace vantrel::store {
namespace {

using test_support::TempDir;

// A file that cannot be opened reads as an empty string.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Reads the first column of the first row, so it serves for MAX(version) as well as COUNT(*). The
// query must yield a row.
std::int64_t count(sql::Connection& c, const std::string& query) {
  auto s = c.prepare(query);
  s.step();
  return s.int64(0);
}

// A missing key gives nullopt, which lets the tests tell a removed setting from one with a value.
std::optional<std::string> meta(sql::Connection& c, const std::string& key) {
  auto s = c.prepare("SELECT value FROM meta WHERE key = ?1");
  s.bind(1, key);
  return s.step() ? std::optional(s.text(0)) : std::nullopt;
}

bool has_column(sql::Connection& c, const std::string& table, const std::string& column) {
  auto s = c.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  s.bind(1, table).bind(2, column);
  return s.step();
}

void put_meta(sql::Connection& c, const std::string& key, const std::string& value) {
  c.prepare("INSERT INTO meta (key, value) VALUES (?1, ?2)").bind(1, key).bind(2, value).run();
}

// A version-1 file as an older build left it: two runs, one of them queued.
void seed_v1(sql::Connection& c) {
  // Stopping at version 1 leaves the later migrations outstanding for the test to apply or refuse.
  apply_migrations_up_to(c, 1);
  c.exec(
      "INSERT INTO runs (id, started_at, started_ms, finished_at, state, doc) VALUES "
      "('r1', '2024-01-01T00:00:00Z', 1704067200000, NULL, 'completed', '{}'), "
      "('r2', '2024-01-02T00:00:00Z', 1704153600000, NULL, 'completed', '{}');"
      "INSERT INTO sync_queue (run_id, enqueued_at) VALUES ('r1', '2024-01-01T00:01:00Z');");
}

// The ledgers already written hold these: the standard SHA-384, in lower-case hex.
TEST(StoreMigrations, TheDigestIsTheStandardSha384InLowerCaseHex) {
  EXPECT_EQ(migration_digest("abc"),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baec"
            "a134c825a7");
}

// Walks the ledger and the built-in list side by side, so a missing, extra or misordered entry
// fails.
TEST(StoreMigrations, FreshFileGetsAllThreeInOrder) {
  TempDir dir;
  auto c = sql::Connection::open(dir.file("history.db"));
  apply_migrations(c);
  auto s = c.prepare("SELECT version, description, digest FROM schema_migrations ORDER BY version");
  for (const auto& m : migrations()) {
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.int64(0), m.version);
    EXPECT_EQ(s.text(1), m.description);
    EXPECT_EQ(s.text(2), migration_digest(m.sql));
    EXPECT_EQ(s.text(2).size(), 96u);  // SHA-384 in hex
  }
  // The ledger must end where the list does; a further row would be a migration the list does not
  // have.
  EXPECT_FALSE(s.step());
  for (auto [table, column] : {std::pair{"sync_queue", "rejected"},
                               {"sync_queue", "account"},
                               {"sync_queue", "rejected_version"},
                               {"runs", "account"}})
    EXPECT_TRUE(has_column(c, table, column)) << table << "." << column;
  // sqlite_master lists tables and indexes alike, so one count covers all four names.
  EXPECT_EQ(count(c,
                  "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('runs_newest_first', "
                  "'sync_queue_pending', 'sync_queue_account', 'saved_servers')"),
            4);
}

TEST(StoreMigrations, VersionOneFileGetsTwoAndThreeAndVersionThreeGetsNone) {
  TempDir dir;
  const auto path = dir.file("history.db");
  {
    auto c = sql::Connection::open(path);
    seed_v1(c);
    // Proves the starting point: without this, the later check for the column could pass on a file
    // that had it all along.
    EXPECT_FALSE(has_column(c, "sync_queue", "rejected"));
  }
  {
    auto c = sql::Connection::open(path);
    apply_migrations(c);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM schema_migrations"), 3);
    EXPECT_TRUE(has_column(c, "sync_queue", "rejected"));
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM runs"), 2);
  }
  // Taken after the migrating connection has closed, so the bytes are those of a finished upgrade.
  const auto before = read_bytes(path);
  {
    auto c = sql::Connection::open(path);
    apply_migrations(c);
  }
  // Equal bytes show more than equal rows: a second run must not even rewrite the ledger.
  EXPECT_EQ(read_bytes(path), before);
}

// In owner, consent, share and existing_consent, nullopt means the key is not written before
// migrating. In the want fields it means the key must be absent afterwards.
struct Mig3Case {
  const char* name;
  std::optional<std::string> owner;
  std::optional<std::string> consent;
  std::optional<std::string> share;
  std::optional<std::string> existing_consent;  // "sync_consent:u1" before migrating
  std::optional<std::string> want_consent;
  std::optional<std::string> want_share;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of raw
// bytes, so it must stay in the namespace of the type.
void PrintTo(const Mig3Case& c, std::ostream* os) { *os << c.name; }

class StoreMigration3 : public ::testing::TestWithParam<Mig3Case> {};

TEST_P(StoreMigration3, CarriesOwnerAndSettingsOver) {
  const auto& p = GetParam();
  TempDir dir;
  auto c = sql::Connection::open(dir.file("history.db"));
  // Version 2 is the last one before the step under test, so settings are seeded under their old
  // keys, without an account suffix.
  apply_migrations_up_to(c, 2);
  c.exec(
      "INSERT INTO runs (id, started_at, started_ms, finished_at, state, doc) VALUES "
      "('r1', '2024-01-01T00:00:00Z', 1, NULL, 'completed', '{}'), "
      "('r2', '2024-01-01T00:00:00Z', 2, NULL, 'completed', '{}');"
      "INSERT INTO sync_queue (run_id, enqueued_at) VALUES ('r1', 't');");
  if (p.owner) put_meta(c, "sync_owner", *p.owner);
  if (p.consent) put_meta(c, "sync_consent", *p.consent);
  if (p.share) put_meta(c, "share_custom_hosts", *p.share);
  if (p.existing_consent) put_meta(c, "sync_consent:u1", *p.existing_consent);

  apply_migrations(c);

  auto q = c.prepare("SELECT account FROM sync_queue WHERE run_id = 'r1'");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.optional_text(0), p.owner);
  auto r = c.prepare("SELECT id, account FROM runs ORDER BY id");
  ASSERT_TRUE(r.step());
  EXPECT_EQ(r.optional_text(1), p.owner);  // r1 was queued
  ASSERT_TRUE(r.step());
  EXPECT_EQ(r.optional_text(1), std::nullopt);  // r2 never was
  EXPECT_EQ(meta(c, "sync_consent:u1"), p.want_consent);
  EXPECT_EQ(meta(c, "share_custom_hosts:u1"), p.want_share);
  // The old keys must go in each case, also where there was no owner to carry them to.
  EXPECT_EQ(meta(c, "sync_consent"), std::nullopt);
  EXPECT_EQ(meta(c, "share_custom_hosts"), std::nullopt);
  // The owner entry itself survives the move.
  EXPECT_EQ(meta(c, "sync_owner"), p.owner);
}

// With no owner, consent "1" and share "0" are dropped rather than given to anyone. In
// per_account_key_kept the old key says "1" and the u1 key already says "0"; the result stays "0",
// so the account's own answer wins.
INSTANTIATE_TEST_SUITE_P(
    Store, StoreMigration3,
    ::testing::Values(
        Mig3Case{"owner_with_both", "u1", "1", "0", std::nullopt, "1", "0"},
        Mig3Case{"no_owner", std::nullopt, "1", "0", std::nullopt, std::nullopt, std::nullopt},
        Mig3Case{"per_account_key_kept", "u1", "1", std::nullopt, "0", "0", std::nullopt},
        Mig3Case{"owner_without_settings", "u1", std::nullopt, std::nullopt, std::nullopt,
                 std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A ledger this build cannot vouch for is refused before anything is written.
struct RefusalCase {
  const char* name;
  // SQL run on a version-1 file before it is opened through Store.
  const char* tamper;
  // Text the error must contain, so that a refusal for another reason does not pass.
  const char* message_part;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class StoreRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(StoreRefusal, LeavesTheFileAsItWas) {
  TempDir dir;
  const auto path = dir.file("history.db");
  {
    auto c = sql::Connection::open(path);
    seed_v1(c);
    c.exec(GetParam().tamper);
  }
  const auto before = read_bytes(path);
  try {
    Store::open(path);
    FAIL() << "expected a refusal";
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::migration);
    EXPECT_NE(e.text().find(GetParam().message_part), std::string::npos) << e.text();
    // rfind with position 0 can match at the start only, which makes this a test of the prefix.
    EXPECT_EQ(e.text().rfind("migration error: ", 0), 0u);
  }
  EXPECT_EQ(read_bytes(path), before);
  // open_history reports the same refusal by an empty result instead of an exception, and must
  // leave the bytes alone too.
  EXPECT_FALSE(open_history(dir.path().string(), nullptr));
  EXPECT_EQ(read_bytes(path), before);
}

// The error kind separates an unreadable file from a ledger that was refused.
TEST(StoreMigrations, AFileThatIsNoDatabaseIsADatabaseError) {
  TempDir dir;
  const auto path = dir.file("history.db");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // open.
  std::ofstream(path) << "this is not a database, just some text long enough to look at";
  try {
    Store::open(path);
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::database);
  }
}

// The digest case swaps the first two characters and keeps the rest, since substr counts from 1,
// so the length stays right and just the value differs.
INSTANTIATE_TEST_SUITE_P(
    Store, StoreRefusal,
    ::testing::Values(
        RefusalCase{"unknown_version",
                    "INSERT INTO schema_migrations (version, description, digest) VALUES (9, "
                    "'future', 'x')",
                    "version 9"},
        RefusalCase{"changed_digest",
                    "UPDATE schema_migrations SET digest = 'ab' || substr(digest, 3) WHERE "
                    "version = 1",
                    "migration 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StoreMigrations, AFailingMigrationLeavesNoPartBehind) {
  TempDir dir;
  auto c = sql::Connection::open(dir.file("history.db"));
  apply_migrations_up_to(c, 1);
  // Migration 2 adds this column; having it already makes migration 2 fail.
  c.exec("ALTER TABLE sync_queue ADD COLUMN rejected TEXT");
  EXPECT_THROW(apply_migrations(c), StoreError);
  // The ledger still ends at version 1, so the failed step was not recorded as done.
  EXPECT_EQ(count(c, "SELECT MAX(version) FROM schema_migrations"), 1);
  EXPECT_FALSE(has_column(c, "sync_queue", "account"));
}

}  // namespace
}  // namespace vantrel::store
