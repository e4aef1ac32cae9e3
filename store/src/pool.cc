/*
 * Lends connections to one database file, keeping count of open ones and serving callers by
 * ticket. acquire takes an idle connection or reserves a slot and opens a new one; the Lease it
 * returns hands the connection back through give_back when it ends. The mutex guards the idle
 * list, tickets and count, while files are opened outside it. A Pool must be owned by a
 * shared_ptr, since each lease keeps it alive.
 */
#include "pool.h"

#include <algorithm>

#include "salvage.h"
#include "store/error.h"

namespace vantrel::store {

// Moving the pointer out leaves other.pool_ null, so only the new lease gives the connection back.
Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)), born_(other.born_) {}

Lease::~Lease() {
  if (pool_) pool_->give_back(std::move(conn_), born_);
}

std::shared_ptr<Pool> Pool::create(std::string path, PoolSettings settings) {
  return std::make_shared<Pool>(std::move(path), std::move(settings));
}

Pool::Pool(std::string path, PoolSettings settings)
    : path_(std::move(path)), settings_(std::move(settings)) {}

// The caller holds the mutex. Stale connections are only moved into closing, which the caller
// empties after unlocking.
void Pool::prune_locked(Clock::time_point now, std::vector<sql::Connection>& closing) {
  auto stale = [&](const Idle& i) {
    return now - i.idle_since >= settings_.idle_timeout || now - i.born >= settings_.max_lifetime;
  };
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (stale(*it)) {
      closing.push_back(std::move(it->conn));
      it = idle_.erase(it);
      --open_;
    } else {
      ++it;
    }
  }
}

Lease Pool::acquire(const std::atomic<bool>* stop) {
  // Fixed before the loop, so a retry after a broken connection gets no fresh waiting time.
  const auto deadline = Clock::now() + settings_.acquire_timeout;
  std::vector<sql::Connection> closing;  // closed after the lock is released
  for (;;) {
    std::optional<Idle> reused;
    {
      std::unique_lock lock(mutex_);
      const auto ticket = next_ticket_++;
      waiting_.push_back(ticket);
      auto ready = [&] {
        // Pruning first frees slots held by stale connections: with 4 of 4 open and one idle too
        // long, open_ drops to 3 and a new one may be opened.
        prune_locked(Clock::now(), closing);
        return waiting_.front() == ticket && (!idle_.empty() || open_ < settings_.max_connections);
      };
      // A stop does not notify this pool, so a stoppable wait looks at it often.
      const auto step = stop ? std::chrono::milliseconds(20) : settings_.acquire_timeout;
      for (;;) {
        const bool stopped = stop && stop->load();
        const auto until = std::min(deadline, Clock::now() + step);
        if (!stopped && cv_.wait_until(lock, until, ready)) break;
        if (stopped || Clock::now() >= deadline) {
          // A ticket left behind would reach the front and block every later caller.
          waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
          cv_.notify_all();
          throw StoreError::database(stopped ? "stopped while waiting for a database connection"
                                             : "no database connection became free within 30 s");
        }
      }
      waiting_.pop_front();
      if (!idle_.empty()) {
        // Most recently returned first, so the others can age out.
        reused.emplace(std::move(idle_.back()));
        idle_.pop_back();
      } else {
        ++open_;  // slot reserved; the file is opened outside the lock
      }
      cv_.notify_all();
    }
    closing.clear();

    if (reused) {
      if (reused->conn.healthy()) {
        reused->conn.set_stop(stop);
        return Lease(shared_from_this(), std::move(reused->conn), reused->born);
      }
      // A broken connection is dropped; try again with what is left.
      std::lock_guard lock(mutex_);
      --open_;
      cv_.notify_all();
      continue;
    }
    try {
      auto conn = sql::Connection::open(path_, settings_.open);
      conn.set_stop(stop);
      // Damage met by any user of the file asks the next start to rebuild it.
      conn.on_damage([path = path_] { mark_for_salvage(path); });
      return Lease(shared_from_this(), std::move(conn), Clock::now());
    } catch (...) {
      // Returns the slot reserved before the open; otherwise each failed open would shrink the
      // pool for good.
      std::lock_guard lock(mutex_);
      --open_;
      cv_.notify_all();
      throw;
    }
  }
}

void Pool::give_back(sql::Connection conn, Clock::time_point born) {
  // Detached first, so a raised flag does not cut the rollback short and no idle connection points
  // at a past borrower's flag.
  conn.set_stop(nullptr);
  conn.end_open_transaction();
  const auto now = Clock::now();
  std::vector<sql::Connection> closing;
  {
    std::lock_guard lock(mutex_);
    if (!conn.is_open() || now - born >= settings_.max_lifetime) {
      closing.push_back(std::move(conn));
      --open_;
    } else {
      idle_.push_back(Idle{std::move(conn), born, now});
    }
    prune_locked(now, closing);
    cv_.notify_all();
  }
}

std::size_t Pool::open_count() {
  std::lock_guard lock(mutex_);
  return open_;
}

}  // namespace vantrel::store

namespace vantrel::store {
std::size_t Pool::waiting_count() {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}
}  // namespace vantrel::store
