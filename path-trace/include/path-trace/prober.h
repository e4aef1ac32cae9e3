// The tracer's edge to the system: one ICMP echo request at one TTL.
#pragma once

#include <asio/ip/address_v4.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace vantrel::path_trace {

// The tracer's one error form; the message is meant for people.
struct TraceError {
  std::string message;
  const std::string& text() const { return message; }
  bool operator==(const TraceError&) const = default;
};

inline constexpr std::string_view kIpv6Refused = "Tracing an IPv6 path is not available yet.";

struct ProbeOutcome {
  enum class Kind { hop, destination, no_reply };
  Kind kind = Kind::no_reply;
  asio::ip::address_v4 from;  // the responder (hop, destination)
  double rtt_ms = 0;
  bool operator==(const ProbeOutcome&) const = default;
};

class Prober {
 public:
  virtual ~Prober() = default;
  // Nothing when an ICMP socket can be opened here, else why not.
  virtual std::optional<TraceError> check() = 0;
  // One echo request; waits at most `timeout` for its answer. A time-out or an answer of
  // another kind is no_reply; only a socket that cannot be opened is an error.
  virtual std::variant<ProbeOutcome, TraceError> echo(const asio::ip::address_v4& target,
                                                      std::uint8_t ttl,
                                                      std::chrono::milliseconds timeout) = 0;
};

// ICMP datagram sockets where the system allows them (net.ipv4.ping_group_range), else raw
// ICMP sockets (root or CAP_NET_RAW). TTL per socket; answers read from the error queue
// (time exceeded) and the receive queue (echo reply).
std::shared_ptr<Prober> system_prober();

}  // namespace vantrel::path_trace
