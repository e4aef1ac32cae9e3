/*
 * Lets SQL read an in-memory RowFeed as a table through a SQLite virtual table module. bind_feed
 * passes the feed's address as a typed pointer; feed_best_index turns the table's argument into a
 * filter value, and feed_filter recovers the pointer from it. SQLite then steps the cursor row by
 * row, and feed_column hands out values without copying their bytes. The feed and its texts must
 * therefore live until the statement has run.
 */
#include "row_feed.h"

#include <sqlite3.h>

#include <limits>
#include <new>

#include "store/error.h"

namespace vantrel::store {

namespace {

// Binding and reading must name the same type: SQLite gives a null pointer on a mismatch, and the
// scan then has no rows.
constexpr const char* kPointerType = "vantrel_row_feed";
constexpr int kColumns = 7;
// Columns count from 0, so the hidden one after c0 to c6 is number 7; the declaration in
// feed_connect must agree.
constexpr int kFeedColumn = kColumns;  // the hidden argument

struct FeedCursor {
  // Must stay the first member, as the callbacks cast between a pointer to it and the cursor.
  sqlite3_vtab_cursor base{};
  const RowFeed* feed = nullptr;
  std::size_t row = 0;

  std::size_t rows() const {
    // 21 values in 7 columns make 3 rows. No feed or zero columns gives 0, which also avoids
    // dividing by zero.
    return feed && feed->columns ? feed->values.size() / feed->columns : 0;
  }
};

int feed_connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  const int rc =
      sqlite3_declare_vtab(db, "CREATE TABLE x (c0, c1, c2, c3, c4, c5, c6, feed HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  *out = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (!*out) return SQLITE_NOMEM;
  **out = sqlite3_vtab{};
  return SQLITE_OK;
}

int feed_disconnect(sqlite3_vtab* vtab) {
  sqlite3_free(vtab);
  return SQLITE_OK;
}

// Only a scan with the feed given is possible.
int feed_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn == kFeedColumn && c.op == SQLITE_INDEX_CONSTRAINT_EQ && c.usable) {
      // Makes the feed argv[0] in feed_filter.
      info->aConstraintUsage[i].argvIndex = 1;
      // Asks SQLite not to compare the hidden column again: feed_column answers null for it, which
      // equals nothing.
      info->aConstraintUsage[i].omit = 1;
      info->estimatedCost = 1;
      return SQLITE_OK;
    }
  }
  info->estimatedCost = std::numeric_limits<double>::max();
  return SQLITE_CONSTRAINT;
}

int feed_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* cursor = new (std::nothrow) FeedCursor;
  if (!cursor) return SQLITE_NOMEM;
  *out = &cursor->base;
  return SQLITE_OK;
}

int feed_close(sqlite3_vtab_cursor* cursor) {
  delete reinterpret_cast<FeedCursor*>(cursor);
  return SQLITE_OK;
}

int feed_filter(sqlite3_vtab_cursor* base, int, const char*, int argc, sqlite3_value** argv) {
  auto* cursor = reinterpret_cast<FeedCursor*>(base);
  cursor->feed = argc > 0
                     ? static_cast<const RowFeed*>(sqlite3_value_pointer(argv[0], kPointerType))
                     : nullptr;
  // SQLite may filter one cursor more than once, so each scan starts over.
  cursor->row = 0;
  return SQLITE_OK;
}

int feed_next(sqlite3_vtab_cursor* base) {
  ++reinterpret_cast<FeedCursor*>(base)->row;
  return SQLITE_OK;
}

int feed_eof(sqlite3_vtab_cursor* base) {
  auto* cursor = reinterpret_cast<FeedCursor*>(base);
  return cursor->row >= cursor->rows();
}

int feed_column(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int column) {
  auto* cursor = reinterpret_cast<FeedCursor*>(base);
  const auto columns = cursor->feed->columns;
  // A feed may be narrower than the table: with 3 columns, c3 and beyond read as null, as does the
  // hidden column.
  if (column < 0 || static_cast<std::size_t>(column) >= columns) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  // Row 2, column 1 of a 3-column feed is value 2 * 3 + 1 = 7.
  const auto& v = cursor->feed->values[cursor->row * columns + static_cast<std::size_t>(column)];
  using Type = pages::Value::Type;
  switch (v.type) {
    case Type::integer:
      sqlite3_result_int64(ctx, v.integer);
      break;
    case Type::text:
      sqlite3_result_text64(ctx, v.text.data(), v.text.size(), SQLITE_STATIC, SQLITE_UTF8);
      break;
    case Type::blob:
      sqlite3_result_blob64(ctx, v.text.data(), v.text.size(), SQLITE_STATIC);
      break;
    default:
      sqlite3_result_null(ctx);  // reals are never copied: no table keeps one
  }
  return SQLITE_OK;
}

int feed_rowid(sqlite3_vtab_cursor* base, sqlite3_int64* rowid) {
  *rowid = static_cast<sqlite3_int64>(reinterpret_cast<FeedCursor*>(base)->row);
  return SQLITE_OK;
}

sqlite3_module feed_module() {
  // With xCreate left null, the table exists under the module's name and needs no CREATE VIRTUAL
  // TABLE.
  sqlite3_module m{};
  m.xConnect = feed_connect;
  m.xBestIndex = feed_best_index;
  m.xDisconnect = feed_disconnect;
  m.xOpen = feed_open;
  m.xClose = feed_close;
  m.xFilter = feed_filter;
  m.xNext = feed_next;
  m.xEof = feed_eof;
  m.xColumn = feed_column;
  m.xRowid = feed_rowid;
  return m;
}

// SQLite keeps the pointer it is given, so the module must outlive every connection.
const sqlite3_module kFeedModule = feed_module();

}  // namespace

void register_row_feed(sql::Connection& conn) {
  if (sqlite3_create_module(conn.handle(), "salvage_feed", &kFeedModule, nullptr) != SQLITE_OK)
    throw StoreError::database(sqlite3_errmsg(conn.handle()));
}

void bind_feed(sql::Statement& statement, int index, const RowFeed& feed) {
  // The cast only suits the pointer interface; feed_filter makes it const again.
  statement.bind_pointer(index, const_cast<RowFeed*>(&feed), kPointerType);
}

}  // namespace vantrel::store
