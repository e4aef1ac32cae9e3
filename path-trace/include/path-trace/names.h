// Reverse names of a trace's hops, each looked up on a detached thread of its own. A lookup that
// misses its deadline is dropped: it carries on without holding up the trace or the owner's end
// (a name server that never answers must not hold the program's exit), and touches only what it
// shares with its call, so it may outlive the owner.
#pragma once

#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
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
  // May still run after the owner is gone: it owns (or shares) whatever it uses.
  using Resolve = std::function<std::optional<std::string>(const asio::ip::address&)>;
  explicit NameLookups(Resolve resolve = reverse_name) : resolve_(std::move(resolve)) {}
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // Looks up every given address at once and answers, by position, the names that arrived
  // within `deadline` of the last start; returns as soon as every lookup has answered.
  // Throws std::system_error when a lookup thread cannot be started.
  std::vector<std::optional<std::string>> lookup(
      const std::vector<std::optional<asio::ip::address>>& addresses,
      std::chrono::nanoseconds deadline);

  // Lookups still running, the dropped ones included.
  std::size_t running() const { return running_->load(); }

 private:
  Resolve resolve_;
  std::shared_ptr<std::atomic<std::size_t>> running_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace vantrel::path_trace
