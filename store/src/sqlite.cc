/*
 * Runs SQL through the sqlite3 C API and turns a failed bind, step, prepare or exec into a
 * StoreError. Connection::open sets up the handle and gives SQLite's busy and progress callbacks a
 * heap-held Hooks, whose address stays put when the Connection moves. Statements borrow a raw
 * pointer to the same Hooks, so they must not outlive the connection that prepared them. A failure
 * that shows damage calls the on_damage callback before it throws. Transaction rolls back on
 * destruction unless its commit succeeded.
 */
#include "sqlite.h"

#include <sqlite3.h>

#include <thread>
#include <utility>

#include "store/error.h"

namespace vantrel::store::sql {

// The busy time-out, waited in short steps so that a raised stop ends it.
struct Connection::Hooks {
  std::chrono::milliseconds busy_timeout{5000};
  std::chrono::steady_clock::time_point busy_since;
  std::atomic<const std::atomic<bool>*> stop{nullptr};
  std::function<void()> on_damage;

  bool stopped() const {
    const auto* s = stop.load(std::memory_order_acquire);
    return s && s->load(std::memory_order_acquire);
  }
  // SQLite passes how often it has already asked for this lock, so 0 starts the clock. Answering 0
  // gives up with a busy error, 1 tries again. The first five waits last 1 ms, later ones 10 ms,
  // which bounds how late a raised stop is seen.
  static int on_busy(void* self, int count) {
    auto& h = *static_cast<Hooks*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) h.busy_since = now;
    if (h.stopped() || now - h.busy_since >= h.busy_timeout) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(count < 5 ? 1 : 10));
    return 1;
  }
  // A non-zero answer makes SQLite interrupt the running statement.
  static int on_progress(void* self) { return static_cast<Hooks*>(self)->stopped() ? 1 : 0; }
};

namespace {
[[noreturn]] void throw_db(sqlite3* db, int rc, const std::function<void()>* on_damage = nullptr) {
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The low byte is the primary code: the extended 779 (a corrupt index) becomes 11,
  // SQLITE_CORRUPT. Message and code are taken before on_damage runs, since another call on this
  // handle could overwrite them.
  const int code = (db ? sqlite3_extended_errcode(db) : rc) & 0xff;
  StoreError error = StoreError::database(std::move(message), code);
  if (error.damaged_file() && on_damage && *on_damage) (*on_damage)();
  throw error;
}
}  // namespace

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      hooks_(std::exchange(other.hooks_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    hooks_ = std::exchange(other.hooks_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::fail() const {
  // SQLITE_ERROR counts only when there is no handle; otherwise throw_db asks the handle for the
  // real code.
  throw_db(db_, SQLITE_ERROR,
           hooks_ ? &static_cast<const Connection::Hooks*>(hooks_)->on_damage : nullptr);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go before the step. A
  // view whose data pointer is null binds NULL, not an empty text.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    fail();
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail();
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail();
  return *this;
}

Statement& Statement::bind_pointer(int index, void* pointer, const char* type) {
  if (sqlite3_bind_pointer(stmt_, index, pointer, type, nullptr) != SQLITE_OK) fail();
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail();
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // A reset alone keeps the old values; clearing them makes a forgotten parameter NULL instead of
  // the previous row's value.
  sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string Statement::text(int column) const {
  // The text is fetched before its length because fetching may convert the value, and the length
  // must be that of the converted form. NULL reads as an empty string; optional_text tells the two
  // apart.
  const auto* p = sqlite3_column_text(stmt_, column);
  int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

Connection::Connection(sqlite3* db) : db_(db), hooks_(std::make_unique<Hooks>()) {}

void Connection::set_stop(const std::atomic<bool>* stop) noexcept {
  if (hooks_) hooks_->stop.store(stop, std::memory_order_release);
}

void Connection::on_damage(std::function<void()> seen) {
  if (hooks_) hooks_->on_damage = std::move(seen);
}

Connection Connection::open(const std::string& path, const OpenSettings& settings) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (settings.create) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // Takes ownership before the check: a failed open can still hand back a handle, which must be
  // closed after its message is read.
  Connection conn(db);
  if (rc != SQLITE_OK) throw_db(db, rc);
  sqlite3_extended_result_codes(db, 1);
  conn.hooks_->busy_timeout = settings.busy_timeout;
  sqlite3_busy_handler(db, &Hooks::on_busy, conn.hooks_.get());
  // Asks about the stop flag roughly every 1000 virtual machine instructions.
  sqlite3_progress_handler(db, 1000, &Hooks::on_progress, conn.hooks_.get());
  // journal_mode answers a row, so it goes through a statement.
  auto wal = conn.prepare("PRAGMA journal_mode = WAL");
  // SQLite reports a refused switch by answering the mode still in force, not by an error.
  if (wal.step() && wal.text(0) != "wal")
    throw StoreError::database("the database could not switch to WAL journaling");
  wal = Statement();
  conn.exec("PRAGMA synchronous = NORMAL");
  conn.exec("PRAGMA foreign_keys = ON");
  return conn;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), hooks_(std::move(other.hooks_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Closes the handle before the next lines free the Hooks its callbacks point to.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    hooks_ = std::move(other.hooks_);
  }
  return *this;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    throw_db(db_, rc, hooks_ ? &hooks_->on_damage : nullptr);
  }
  return Statement(db_, stmt, hooks_.get());
}

void Connection::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    StoreError error = StoreError::database(std::move(message), rc & 0xff);
    if (error.damaged_file() && hooks_ && hooks_->on_damage) hooks_->on_damage();
    throw error;
  }
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::healthy() noexcept {
  if (!db_) return false;
  return sqlite3_exec(db_, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
}

void Connection::end_open_transaction() noexcept {
  // Autocommit is off exactly while a transaction is open.
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// IMMEDIATE takes the write lock here, so waiting for another writer happens before any work is
// done.
Transaction::Transaction(Connection& conn) : conn_(conn) { conn_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  // Calls SQLite directly because exec could throw from a destructor. The result is ignored:
  // SQLite may already have rolled back by itself.
  if (!done_) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  conn_.exec("COMMIT");
  // Reached only when COMMIT succeeded; a failed one throws and leaves the rollback to the
  // destructor.
  done_ = true;
}

}  // namespace vantrel::store::sql
