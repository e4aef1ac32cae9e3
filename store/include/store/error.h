#pragma once

#include <stdexcept>
#include <string>

namespace vantrel::store {

// The one error of every store operation. The text is what log lines and
// command errors carry.
class StoreError : public std::exception {
 public:
  enum class Kind { Database, Migration, Unreadable, NotRfc3339 };

  StoreError(Kind kind, std::string detail);

  static StoreError database(std::string detail) { return {Kind::Database, std::move(detail)}; }
  static StoreError migration(std::string detail) { return {Kind::Migration, std::move(detail)}; }
  static StoreError unreadable(std::string detail) { return {Kind::Unreadable, std::move(detail)}; }
  static StoreError not_rfc3339(std::string text) { return {Kind::NotRfc3339, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  // The inner text: the library's message, or the offending time text.
  const std::string& detail() const noexcept { return detail_; }
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  Kind kind_;
  std::string detail_;
  std::string text_;
};

}  // namespace vantrel::store
