#include "store/error.h"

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

StoreError::StoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {
  text_.append(prefix(kind)).append(detail_);
}

}  // namespace vantrel::store
