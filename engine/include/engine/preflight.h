// The latency leg: resolve the server's name and open plain TCP connections to the port, to
// measure the connection delay and to learn that something listens there. Sends no data.
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vantrel-protocol/failure.h"

namespace vantrel::engine::preflight {

using Addresses = std::vector<asio::ip::tcp::endpoint>;

struct TimedOut {};
// One connect attempt: connected (and closed at once), an operating-system error, or time-out.
using ConnectResult = std::variant<std::monostate, std::error_code, TimedOut>;

// The operating system's resolver, sockets and clock, behind one seam so tests can stand in.
class Network {
 public:
  virtual ~Network() = default;
  // The addresses in the resolver's order; an error or time-out gives none.
  virtual rt::Task<std::optional<Addresses>> resolve(std::string host, std::uint16_t port,
                                                     rt::Duration limit) = 0;
  // Tries the addresses in order until one connects; the whole step is bounded by `limit`.
  // A connection that opened is closed before this returns.
  virtual rt::Task<ConnectResult> connect(Addresses addresses, rt::Duration limit) = 0;
  virtual rt::Clock::time_point now() { return rt::Clock::now(); }
};

// A blocking name lookup: the addresses in the resolver's order, none on an error.
using Lookup = std::function<Addresses(const std::string& host, std::uint16_t port)>;
Addresses system_lookup(const std::string& host, std::uint16_t port);  // getaddrinfo

// The real resolver and non-blocking sockets of the calling task's executor. Each lookup runs
// on `runtime`'s blocking pool, so the runtime owns it and none outlives the runtime; a wait
// that passes its bound leaves the lookup to finish there.
std::shared_ptr<Network> system_network(rt::Runtime& runtime, Lookup lookup = system_lookup);

struct Timings {
  rt::Duration resolve_limit = std::chrono::seconds(5);
  rt::Duration connect_limit = std::chrono::seconds(5);
  rt::Duration pause = std::chrono::milliseconds(100);
  int connections = 3;
};

struct Measured {
  double latency_ms = 0;
  bool measured_now = false;
  bool operator==(const Measured&) const = default;
};

// A struct rather than a bare variant: the select operators flatten variant results.
struct ProbeResult {
  std::variant<Measured, RunFailure> value;
  bool operator==(const ProbeResult&) const = default;
};

// addresses or dnsFailed {host}
rt::Task<std::variant<Addresses, RunFailure>> resolve(Network& net, const std::string& host,
                                                      std::uint16_t port, const Timings& t = {});

// The failure a connect result stands for: timeout, connectionRefused or unreachable.
RunFailure connect_failure(const ConnectResult& result, const std::string& host, std::uint16_t port,
                           const Timings& t = {});

// With a known latency: one resolution and one connection, answering the known latency again.
// Without: up to three connections 100 ms apart; the smallest connect time wins.
// The caller selects it against the run's cancel signal.
rt::Task<ProbeResult> probe(Network& net, std::optional<double> known_latency_ms, std::string host,
                            std::uint16_t port, Timings t = {});

}  // namespace vantrel::engine::preflight
