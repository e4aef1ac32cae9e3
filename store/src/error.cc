/*
 * Builds a StoreError's full text once, from its kind's prefix and the detail, and tells a damaged
 * file from other SQLite failures.
 */
#include "store/error.h"

#include <sqlite3.h>

namespace vantrel::store {

namespace {
const char* prefix(StoreError::Kind kind) {
  switch (kind) {
    case StoreError::Kind::Database:
      return "database error: ";
    case StoreError::Kind::Migration:
      return "migration error: ";
    case StoreError::Kind::Unreadable:
      return "stored data is unreadable: ";
    case StoreError::Kind::NotRfc3339:
      return "not an RFC 3339 time: ";
  }
  return "";
}
}  // namespace

StoreError::StoreError(Kind kind, std::string detail, int code)
    : kind_(kind), code_(code), detail_(std::move(detail)) {
  text_.append(prefix(kind)).append(detail_);
}

bool StoreError::damaged_file() const noexcept {
  // Needs the primary result code: an extended one such as 267 (SQLITE_CORRUPT_VTAB) matches
  // neither.
  return code_ == SQLITE_CORRUPT || code_ == SQLITE_NOTADB;
}

}  // namespace vantrel::store
