// Location groups: which servers share a location, how a location is named, which server of each
// location is probed, and in which order a location's servers are tried.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel-protocol/server.h"

namespace vantrel::engine {

// Groups in the order of their first server; each a list of server indices in list order.
using Grouping = std::vector<std::vector<std::size_t>>;

std::string group_key(const Server& server);
std::string group_label(const Server& server);

Grouping group_by_location(const std::vector<Server>& servers);

void make_server_groups(const Grouping& groups, const std::vector<Server>& servers,
                        std::vector<ServerGroup>& out);
std::vector<ServerGroup> location_groups(const std::vector<Server>& servers);

std::vector<Server> location_servers(const std::vector<std::size_t>& group,
                                     const std::vector<Server>& servers);
std::vector<std::vector<Server>> servers_by_location(const Grouping& groups,
                                                     const std::vector<Server>& servers);
// The first n location lists; a run searches at most kMaxRunLocations.
std::vector<std::vector<Server>> first_locations(std::vector<std::vector<Server>> locations,
                                                 std::size_t n);
inline constexpr std::size_t kMaxRunLocations = 3;

// 0 runs every Quick Test leg, 1 lacks the download leg, 2 lacks the UDP leg. The page ranks by
// the same tiers (quickTestTier in ui/shared/servers) when it builds a Quick Test; here they pick
// the servers to probe.
std::uint8_t quick_test_tier(const Server& server);

// (tier, server index) of each location's best server for a Quick Test, in group order.
std::vector<std::pair<std::uint8_t, std::size_t>> best_per_location(
    const Grouping& groups, const std::vector<Server>& servers);

// At most `limit` server indices to probe, one per location, best tiers first.
std::vector<std::size_t> probe_candidates(const std::vector<Server>& servers, std::size_t limit);

// The fresh round-trip readings of servers, in milliseconds (the probe cache).
class LatencyReadings {
 public:
  virtual ~LatencyReadings() = default;
  virtual std::optional<float> rtt(std::string_view server_id) const = 0;
};

// The page has put the request's servers in its order (buildQuickTestRequest in
// ui/features/quick-test); the run start orders each location's servers once more here, by the
// readings the core holds. The same servers, each location's servers ordered by reading (unmeasured
// last); locations keep their first-seen order and are never interleaved.
std::vector<Server> sort_targets_by_latency(const LatencyReadings& readings,
                                            std::vector<Server> targets);

}  // namespace vantrel::engine
