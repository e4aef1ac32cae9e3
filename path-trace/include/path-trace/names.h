// Reverse names of a trace's hops, each looked up on a thread of its own. The owner keeps the
// threads: a lookup that misses its deadline carries on without holding up the trace, and the
// owner's end waits for what is still running, so no lookup outlives it.
#pragma once

#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::path_trace {

// One reverse lookup (getnameinfo, name required): none for IPv6, a failure, an empty name or
// one that only repeats the address.
std::optional<std::string> reverse_name(const asio::ip::address& address);

class NameLookups {
 public:
  using Resolve = std::function<std::optional<std::string>(const asio::ip::address&)>;
  explicit NameLookups(Resolve resolve = reverse_name) : resolve_(std::move(resolve)) {}
  ~NameLookups();
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // Looks up every given address at once and answers, by position, the names that arrived
  // within `deadline` of the last start; returns as soon as every lookup has answered.
  // Throws std::system_error when a lookup thread cannot be started.
  std::vector<std::optional<std::string>> lookup(
      const std::vector<std::optional<asio::ip::address>>& addresses,
      std::chrono::nanoseconds deadline);

  // Lookup threads not yet joined (finished ones are joined at the next lookup).
  std::size_t threads() const;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_finished();

  Resolve resolve_;
  mutable std::mutex mu_;
  std::list<Worker> workers_;
};

}  // namespace vantrel::path_trace
