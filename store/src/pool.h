#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sqlite.h"

namespace vantrel::store {

struct PoolSettings {
  std::size_t max_connections = 4;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
  sql::OpenSettings open;
};

class Pool;

// A connection lent by the pool; given back when the lease ends.
class Lease {
 public:
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();

  sql::Connection& operator*() { return conn_; }
  sql::Connection* operator->() { return &conn_; }

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, sql::Connection conn,
        std::chrono::steady_clock::time_point born)
      : pool_(std::move(pool)), conn_(std::move(conn)), born_(born) {}

  std::shared_ptr<Pool> pool_;
  sql::Connection conn_;
  std::chrono::steady_clock::time_point born_;
};

// At most max_connections open at once; callers wait in arrival order.
// Idle and aged connections are closed when the pool is next used.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> create(std::string path, PoolSettings settings = {});

  // Waits up to acquire_timeout, or until `stop` is raised; a connection is
  // checked before it is handed out, and carries `stop` (Connection::set_stop)
  // until it is given back.
  Lease acquire(const std::atomic<bool>* stop = nullptr);

  std::size_t open_count();
  std::size_t waiting_count();
  const std::string& path() const { return path_; }

  Pool(std::string path, PoolSettings settings);

 private:
  friend class Lease;
  using Clock = std::chrono::steady_clock;
  struct Idle {
    sql::Connection conn;
    Clock::time_point born;
    Clock::time_point idle_since;
  };

  void give_back(sql::Connection conn, Clock::time_point born);
  void prune_locked(Clock::time_point now, std::vector<sql::Connection>& closing);

  std::string path_;
  PoolSettings settings_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ticket_ = 0;
  std::vector<Idle> idle_;
  std::size_t open_ = 0;
};

}  // namespace vantrel::store
