#pragma once

// A thin RAII layer over the sqlite3 C API. Every failure throws a
// StoreError of kind Database carrying SQLite's own message.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace vantrel::store::sql {

class Connection;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as ?1, ?2, ... in the SQL text.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind_null(int index);
  // A pointer only an extension asking for the same `type` can read; it must outlive the run.
  Statement& bind_pointer(int index, void* pointer, const char* type);

  // One step: true when a row is ready, false when the statement is done.
  bool step();
  // Steps to the end, for statements that answer no rows.
  void run();
  void reset();

  bool is_null(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t int64(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, const void* hooks)
      : db_(db), stmt_(stmt), hooks_(hooks) {}
  [[noreturn]] void fail() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  const void* hooks_ = nullptr;  // the connection's, for a failure that shows damage
};

struct OpenSettings {
  bool create = true;
  std::chrono::milliseconds busy_timeout{5000};
};

class Connection {
 public:
  // Opens the file and applies the connection settings: WAL journal,
  // synchronous NORMAL, foreign keys on, the busy time-out.
  static Connection open(const std::string& path, const OpenSettings& settings = {});

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Statement prepare(std::string_view sql);
  // Runs fixed SQL text that binds nothing (schema, pragmas, BEGIN/COMMIT).
  void exec(const std::string& sql);
  std::int64_t changes() const;
  bool is_open() const { return db_ != nullptr; }
  // While `stop` is set (non-null), raising it ends a wait on a lock and a running
  // statement at once: the statement fails and its transaction rolls back.
  void set_stop(const std::atomic<bool>* stop) noexcept;
  // Called once a statement fails because the file is damaged (StoreError::damaged_file).
  void on_damage(std::function<void()> seen);
  // A cheap round trip that proves the connection still works.
  bool healthy() noexcept;
  // Rolls back a transaction a caller left open, before the connection is reused.
  void end_open_transaction() noexcept;
  sqlite3* handle() { return db_; }

 private:
  friend class Statement;
  struct Hooks;
  explicit Connection(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::unique_ptr<Hooks> hooks_;  // stable address for SQLite's callbacks
};

// BEGIN IMMEDIATE on construction; rolled back on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  void commit();
  Connection& connection() { return conn_; }

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace vantrel::store::sql
