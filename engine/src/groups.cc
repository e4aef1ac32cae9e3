/*
 * Groups servers by place and picks or orders them within those groups. A Grouping holds indexes
 * into the server list it was built from, so it must be used with that same list, unchanged in
 * order. Groups appear in the order their first server appears, and the later steps use stable
 * sorts or strict comparisons, so ties keep the list order. The probe selection takes one server
 * per place, while the latency sort reorders servers inside each place.
 */
#include "engine/groups.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "engine/command_line.h"

namespace vantrel::engine {
namespace {

// Full Unicode lower case, independent of the process locale.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string_view opt(const std::optional<std::string>& s) {
  return s ? std::string_view(*s) : std::string_view{};
}

// The total order of 32-bit floats: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int32_t total_order_key(float f) {
  auto bits = std::bit_cast<std::int32_t>(f);
  bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return bits;
}

}  // namespace

// Uses city and country if either is present, then the label, then the host. Case and outer spaces
// are ignored, so " Berlin" and "berlin" in the same country share "place:berlin|germany". The
// prefix keeps the kinds apart: a label and a host with the same text don't merge.
std::string group_key(const Server& server) {
  const std::string city = lower(trim_white_space(opt(server.city)));
  const std::string country = lower(trim_white_space(opt(server.country)));
  if (!city.empty() || !country.empty()) return fmt::format("place:{}|{}", city, country);
  const std::string label = lower(trim_white_space(server.label));
  if (!label.empty()) return fmt::format("label:{}", label);
  return fmt::format("host:{}", lower(trim_white_space(server.host)));
}

// Falls back in the same order as group_key but keeps the original spelling, because this text is
// for display.
std::string group_label(const Server& server) {
  const std::string_view city = trim_white_space(opt(server.city));
  const std::string_view country = trim_white_space(opt(server.country));
  if (!city.empty() && !country.empty()) return fmt::format("{}, {}", city, country);
  if (!city.empty()) return std::string(city);
  if (!country.empty()) return std::string(country);
  const std::string_view label = trim_white_space(server.label);
  if (!label.empty()) return std::string(label);
  return server.host;
}

Grouping group_by_location(const std::vector<Server>& servers) {
  Grouping groups;
  // Runs parallel to groups: keys[k] is the key of groups[k]. Both must grow together, because a
  // position found in one is used as an index into the other. The search is linear, so the cost
  // rises with servers times places.
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::string key = group_key(servers[i]);
    const auto it = std::find(keys.begin(), keys.end(), key);
    if (it != keys.end()) {
      groups[static_cast<std::size_t>(it - keys.begin())].push_back(i);
    } else {
      keys.push_back(std::move(key));
      groups.push_back({i});
    }
  }
  return groups;
}

void make_server_groups(const Grouping& groups, const std::vector<Server>& servers,
                        std::vector<ServerGroup>& out) {
  for (const auto& group : groups) {
    // Needs every group to be non-empty, which group_by_location ensures by creating each group
    // with its first index. That first server provides the id and label for the whole group, so
    // the spelling shown depends on list order.
    const Server& first = servers[group.front()];
    ServerGroup g;
    g.id = "loc:" + group_key(first);
    g.label = group_label(first);
    for (std::size_t i : group) g.server_ids.push_back(servers[i].id);
    out.push_back(std::move(g));
  }
}

std::vector<ServerGroup> location_groups(const std::vector<Server>& servers) {
  std::vector<ServerGroup> out;
  make_server_groups(group_by_location(servers), servers, out);
  return out;
}

std::vector<Server> location_servers(const std::vector<std::size_t>& group,
                                     const std::vector<Server>& servers) {
  std::vector<Server> out;
  out.reserve(group.size());
  for (std::size_t i : group) out.push_back(servers[i]);
  return out;
}

std::vector<std::vector<Server>> servers_by_location(const Grouping& groups,
                                                     const std::vector<Server>& servers) {
  std::vector<std::vector<Server>> out;
  out.reserve(groups.size());
  for (const auto& group : groups) out.push_back(location_servers(group, servers));
  return out;
}

// Keeps the leading n places; a shorter list is returned as it is, never padded with empty ones.
std::vector<std::vector<Server>> first_locations(std::vector<std::vector<Server>> locations,
                                                 std::size_t n) {
  if (locations.size() > n) locations.resize(n);
  return locations;
}

// Lower is better. Only an explicit not_listed counts against a server, so one whose support is
// unknown ranks with the best. Missing UDP gives 2 whether or not reverse is listed, because it is
// checked first.
std::uint8_t quick_test_tier(const Server& server) {
  const ListedSupport support = listed_support(server.listed_options);
  if (support.udp == Listing::not_listed) return 2;
  if (support.reverse == Listing::not_listed) return 1;
  return 0;
}

std::vector<std::pair<std::uint8_t, std::size_t>> best_per_location(
    const Grouping& groups, const std::vector<Server>& servers) {
  std::vector<std::pair<std::uint8_t, std::size_t>> out;
  out.reserve(groups.size());
  for (const auto& group : groups) {
    std::pair<std::uint8_t, std::size_t> best{quick_test_tier(servers[group.front()]),
                                              group.front()};
    for (std::size_t i : group) {
      const std::uint8_t tier = quick_test_tier(servers[i]);
      // Strictly less, so among equal tiers the server listed first wins.
      if (tier < best.first) best = {tier, i};
    }
    out.push_back(best);
  }
  return out;
}

std::vector<std::size_t> probe_candidates(const std::vector<Server>& servers, std::size_t limit) {
  auto picks = best_per_location(group_by_location(servers), servers);
  // Sorted before the cut, so the limit removes the worst tiers. With places of tiers 1, 0, 2, 0
  // and a limit of 3, the picks come from the second, fourth and first place; the stable sort
  // keeps the second ahead of the fourth.
  std::stable_sort(picks.begin(), picks.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (picks.size() > limit) picks.resize(limit);
  std::vector<std::size_t> out;
  out.reserve(picks.size());
  for (const auto& p : picks) out.push_back(p.second);
  return out;
}

// Places keep their order of first appearance and servers of one place end up next to each other,
// so the result is not sorted by latency across places.
std::vector<Server> sort_targets_by_latency(const LatencyReadings& readings,
                                            std::vector<Server> targets) {
  const Grouping groups = group_by_location(targets);
  // One reading per target, taken before sorting so the comparisons agree with each other.
  std::vector<std::optional<float>> rtt;
  // Indexed like targets, so the group indexes work for both.
  rtt.reserve(targets.size());
  for (const Server& s : targets) rtt.push_back(readings.rtt(s.id));

  std::vector<Server> out;
  out.reserve(targets.size());
  for (auto group : groups) {
    std::stable_sort(group.begin(), group.end(), [&](std::size_t a, std::size_t b) {
      if (rtt[a] && rtt[b]) return total_order_key(*rtt[a]) < total_order_key(*rtt[b]);
      // Servers without a reading go after those with one. Two without readings compare equal and
      // keep their order.
      return rtt[a].has_value() && !rtt[b].has_value();
    });
    // Moving out of targets is sound because each index belongs to exactly one group and the
    // comparisons use only rtt.
    for (std::size_t i : group) out.push_back(std::move(targets[i]));
  }
  return out;
}

}  // namespace vantrel::engine
