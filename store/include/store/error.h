// The store's one error form, StoreError: every store operation fails with it and nothing else.
#pragma once

#include <stdexcept>
#include <string>

namespace vantrel::store {

// The one error of every store operation. The text is what log lines and
// command errors carry.
class StoreError : public std::exception {
 public:
  enum class Kind { Database, Migration, Unreadable, NotRfc3339 };

  // `code`: SQLite's primary result code when the failure came from SQLite, else 0.
  StoreError(Kind kind, std::string detail, int code = 0);

  static StoreError database(std::string detail, int code = 0) {
    return {Kind::Database, std::move(detail), code};
  }
  static StoreError migration(std::string detail, int code = 0) {
    return {Kind::Migration, std::move(detail), code};
  }
  static StoreError unreadable(std::string detail) { return {Kind::Unreadable, std::move(detail)}; }
  static StoreError not_rfc3339(std::string text) { return {Kind::NotRfc3339, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  int code() const noexcept { return code_; }
  // The file itself is damaged or is not a database (SQLite's corrupt and
  // not-a-database results); a locked, read-only or full database is not.
  bool damaged_file() const noexcept;
  // The inner text: the library's message, or the offending time text.
  const std::string& detail() const noexcept { return detail_; }
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  Kind kind_;
  int code_ = 0;
  std::string detail_;
  std::string text_;
};

}  // namespace vantrel::store
