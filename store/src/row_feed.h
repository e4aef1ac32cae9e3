// Rows read from a damaged file handed to one INSERT ... SELECT as a table, so
// SQLite writes a whole stretch of them in one statement rather than a statement a row.
#pragma once

#include <cstddef>
#include <span>

#include "page_reader.h"
#include "sqlite.h"

namespace vantrel::store {

// `columns` values a row, row after row; texts must outlive the statement's run.
struct RowFeed {
  std::span<const pages::Value> values;
  std::size_t columns = 0;
};

// The table is read as `salvage_feed(?N)` with columns c0 to c6, the feed bound to ?N
// by bind_feed. Registered once per connection.
void register_row_feed(sql::Connection& conn);
void bind_feed(sql::Statement& statement, int index, const RowFeed& feed);

}  // namespace vantrel::store
