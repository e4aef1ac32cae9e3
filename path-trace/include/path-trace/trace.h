// The ICMP path tracer: echo requests with rising TTLs, all distances at once, folded into one
// hop per distance, trimmed, and named by reverse lookups within a deadline. A blocking call.
#pragma once

#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "path-trace/names.h"
#include "path-trace/prober.h"
#include "vantrel-protocol/route.h"

namespace vantrel::path_trace {

struct TraceOptions {
  std::chrono::nanoseconds probe_timeout = std::chrono::milliseconds(1500);
  std::chrono::nanoseconds name_deadline = std::chrono::seconds(2);
  std::uint8_t max_ttl = 30;        // distances 1 to max_ttl; 0 probes nothing
  std::uint8_t probes_per_hop = 3;  // sent one after another per distance
};

struct Trace {
  std::vector<Hop> hops;  // nearest first
  bool reached = false;   // the target itself answered
  bool operator==(const Trace&) const = default;
};

// How long one echo waits: whole milliseconds, fractions dropped, at most 4294967295.
std::chrono::milliseconds probe_timeout_ms(std::chrono::nanoseconds timeout);

// The echoes of one distance, one after another.
std::variant<std::vector<ProbeOutcome>, TraceError> probe_ttl(Prober& prober,
                                                              const asio::ip::address_v4& target,
                                                              std::uint8_t ttl,
                                                              const TraceOptions& options);

// Folds the outcome lists (distance 1 first) into hops: stops at the first distance the target
// answered; otherwise keeps one silent hop after the last that answered.
Trace aggregate_hops(const std::vector<std::vector<ProbeOutcome>>& per_ttl);

// Probes every distance on a thread of its own, folds, then names the hops through `names`
// (whose lookups may outlive this call; `names` owns them).
std::variant<Trace, TraceError> trace(const asio::ip::address& target, const TraceOptions& options,
                                      Prober& prober, NameLookups& names);

}  // namespace vantrel::path_trace
