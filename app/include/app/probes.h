#pragma once
// Round-trip probing of the listed servers: the readings (fastest TCP connect per server, fresh
// for 15 minutes), the probe round that measures the locations without a fresh reading, and the
// abort handle of the round in flight that a run start stops.
//
// Where the Quick Test's order is decided: in two places, by design. The page picks the location
// and orders its servers (buildQuickTestRequest, quickTestTier); the core ranks by the same tiers
// to choose what to probe (engine::quick_test_tier) and, at the run start, orders each location's
// servers again by these readings (engine::sort_targets_by_latency), both in engine/groups.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/groups.h"
#include "engine/preflight.h"
#include "runtime/cancel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vantrel-protocol/server.h"

namespace vantrel::app {

using ProbeAnswer = std::vector<std::pair<std::string, float>>;

// The bounds of one round; a probe takes at most a lookup and two connect attempts.
struct ProbeLimits {
  rt::Duration resolve = std::chrono::seconds(3);
  rt::Duration connect = std::chrono::seconds(3);
  int attempts = 2;
  rt::Duration round = std::chrono::seconds(7);  // how long probe_servers waits for its round
  std::size_t max_locations = 8;
};

// REQUIRES: the two locks are never held together nor across a wait.
class ProbeCache : public engine::LatencyReadings {
 public:
  explicit ProbeCache(rt::Duration max_age = std::chrono::seconds(900)) : max_age_(max_age) {}

  // The reading while younger than max_age (one exactly max_age old is stale).
  std::optional<float> rtt(std::string_view server_id) const override;
  // Stores finite values only, stamped now.
  void record(std::string server_id, float rtt_ms);

  // Makes `round` the one in flight and aborts the one it replaces.
  void replace_in_flight(rt::CancelSignal round);
  // Aborts the round in flight, if any, and empties the slot.
  void cancel_probes();

 private:
  struct Reading {
    float rtt_ms;
    rt::Clock::time_point measured_at;
  };
  rt::Duration max_age_;
  mutable std::mutex readings_mu_;
  std::unordered_map<std::string, Reading> readings_;
  std::mutex in_flight_mu_;
  std::optional<rt::CancelSignal> in_flight_;
};

std::vector<Server> servers_needing_probe(const std::vector<Server>& candidates,
                                          const ProbeCache& cache);
ProbeAnswer fresh_readings(const std::vector<Server>& candidates, const ProbeCache& cache);

// The fastest of `limits.attempts` connects in milliseconds; none when the name does not resolve
// or no attempt connects in time.
rt::Task<std::optional<float>> probe_server(engine::preflight::Network& net, std::string host,
                                            std::uint16_t port, ProbeLimits limits = {});

// What a round needs besides the cache.
struct ProbeRound {
  rt::Runtime& runtime;
  std::shared_ptr<engine::preflight::Network> network;
  std::shared_ptr<ProbeCache> cache;
  // Asked before measuring and again once the round is registered, so a run start that slipped
  // in between still wins: nothing is measured while a test runs.
  std::function<bool()> run_in_flight;
  ProbeLimits limits;
};

// Probes one server per location (at most limits.max_locations) that lacks a fresh reading and
// answers the candidates' fresh readings in candidate order, within about limits.round.
rt::Task<ProbeAnswer> probe_servers(ProbeRound round, std::vector<Server> servers);

// [[id, ms], ...] with the shortest 32-bit form of each time.
std::string probe_answer_json(const ProbeAnswer& answer);

}  // namespace vantrel::app
