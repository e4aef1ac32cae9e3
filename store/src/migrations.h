#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sqlite.h"

namespace vantrel::store {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

// The fixed set of this build, in ascending version order.
std::span<const Migration> migrations();

// Lower-case hex SHA-384 of a migration's SQL text.
std::string migration_digest(std::string_view sql);

// The ledger table that records each applied migration.
inline constexpr std::string_view kLedgerTable = "schema_migrations";

// Applies every migration not yet recorded, each in its own transaction with
// its ledger row. Refuses, before writing anything, a database that records a
// version this build does not know or a digest that differs. Throws
// StoreError of kind Migration.
void apply_migrations(sql::Connection& conn);

// For building older files in tests: applies migrations up to `version` only.
void apply_migrations_up_to(sql::Connection& conn, std::int64_t version);

}  // namespace vantrel::store
