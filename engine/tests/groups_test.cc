/*
 * Checks how servers are grouped by place, ranked by the options they list, picked for probing and
 * sorted by latency. A group key made from place, label or host decides which servers belong
 * together; grouping works with indexes into the server list, from which the named groups are
 * built. The later cases rely on the same places to take one server per location and to sort
 * inside a location without moving the location itself.
 */
#include "engine/groups.h"

#include <map>

#include <gtest/gtest.h>

#include "engine/command_line.h"

namespace vantrel::engine {
namespace {

Server at(std::string id, std::optional<std::string> city, std::optional<std::string> country,
          std::string label = "", std::string host = "h.example",
          std::optional<std::string> listed = std::nullopt) {
  Server s;
  s.id = std::move(id);
  s.host = std::move(host);
  s.city = std::move(city);
  s.country = std::move(country);
  s.label = std::move(label);
  s.listed_options = std::move(listed);
  return s;
}

TEST(GroupKey, PlaceLabelHost) {
  // The key uses the place if there is a city or a country, then the label, then the host. The bar
  // stays when one half is absent, so a city alone cannot equal a country of the same name.
  // Lower-casing covers letters such as Ö, and a city of nothing but blank characters counts as
  // absent.
  EXPECT_EQ(group_key(at("a", " Berlin", "DE")), "place:berlin|de");
  EXPECT_EQ(group_key(at("a", "Zürich", std::nullopt)), "place:zürich|");
  EXPECT_EQ(group_key(at("a", std::nullopt, "ÖSTERREICH")), "place:|österreich");
  EXPECT_EQ(group_key(at("a", "\xe3\x80\x80", "", "fleet a ")), "label:fleet a");
  EXPECT_EQ(group_key(at("a", std::nullopt, std::nullopt, "", " Host.Example ")),
            "host:host.example");
  EXPECT_EQ(group_label(at("a", " Berlin ", " DE")), "Berlin, DE");
  EXPECT_EQ(group_label(at("a", "Oslo", std::nullopt)), "Oslo");
  EXPECT_EQ(group_label(at("a", std::nullopt, std::nullopt, " Fleet A ")), "Fleet A");
  // The label falls back to the host exactly as given, while the key above trims and lower-cases
  // it.
  EXPECT_EQ(group_label(at("a", std::nullopt, std::nullopt, "", " Host.Example ")),
            " Host.Example ");
}

TEST(LocationGroups, FirstSeenOrderAndFirstServerNames) {
  const std::vector<Server> servers{at("a", " Berlin", "DE"), at("b", "Paris", "FR"),
                                    at("c", "berlin", "de")};
  // Servers 0 and 2 share a key once trimmed and lower-cased. Their group comes first because "a"
  // was seen before "b", and it takes its label from "a".
  EXPECT_EQ(group_by_location(servers), (Grouping{{0, 2}, {1}}));
  const auto groups = location_groups(servers);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].id, "loc:place:berlin|de");
  EXPECT_EQ(groups[0].label, "Berlin, DE");
  EXPECT_EQ(groups[0].server_ids, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(first_locations(servers_by_location(group_by_location(servers), servers), 1).size(),
            1u);
}

TEST(ListedSupportTiers, FromListedOptions) {
  EXPECT_EQ(listed_support(std::string("-R,-u")),
            (ListedSupport{Listing::listed, Listing::listed}));
  EXPECT_EQ(listed_support(std::string("--reverse")),
            (ListedSupport{Listing::listed, Listing::not_listed}));
  // A list of nothing but separators equals no list at all: support is unknown, not "not listed".
  EXPECT_EQ(listed_support(std::string(" ;/ ")), (ListedSupport{}));
  EXPECT_EQ(listed_support(std::nullopt), (ListedSupport{}));
  // A lower tier is better. A list without UDP ranks worst, one without reverse is next, and a
  // server with no list keeps the best tier.
  EXPECT_EQ(quick_test_tier(at("a", "x", "y", "", "h", "-R")), 2);
  EXPECT_EQ(quick_test_tier(at("a", "x", "y", "", "h", "-u")), 1);
  EXPECT_EQ(quick_test_tier(at("a", "x", "y")), 0);
}

TEST(ProbeCandidates, BestTierPerLocationThenByTier) {
  std::vector<Server> servers;
  // A location whose first server lacks UDP and whose third lists everything.
  servers.push_back(at("l0a", "L0", "X", "", "h", "-R"));
  servers.push_back(at("l0b", "L0", "X", "", "h", "-R"));
  servers.push_back(at("l0c", "L0", "X", "", "h", "-R -u"));
  // With the first location this makes eleven locations for eight places. The full list of l0c and
  // the five blank entries fill six, the two "-u" servers fill the rest, and the three "-R"
  // servers are left out. Ties keep list order.
  const char* tiers[] = {"-R", "", "-u", "", "-R", "-u", "", "", "-R", ""};
  for (int i = 0; i < 10; ++i) {
    servers.push_back(at("t" + std::to_string(i), "T" + std::to_string(i), "X", "", "h",
                         tiers[i][0] ? std::optional<std::string>(tiers[i]) : std::nullopt));
  }
  const auto picks = probe_candidates(servers, 8);
  std::vector<std::string> ids;
  for (auto i : picks) ids.push_back(servers[i].id);
  EXPECT_EQ(ids, (std::vector<std::string>{"l0c", "t1", "t3", "t6", "t7", "t9", "t2", "t5"}));
  EXPECT_TRUE(probe_candidates(servers, 0).empty());
}

// Fixed readings by server id; an id not in the map counts as not measured. The std::less<>
// comparator lets find take a string_view without building a string.
struct FakeReadings : LatencyReadings {
  std::map<std::string, float, std::less<>> ms;
  std::optional<float> rtt(std::string_view id) const override {
    auto it = ms.find(id);
    if (it == ms.end()) return std::nullopt;
    return it->second;
  }
};

TEST(SortTargets, WithinLocationOnly) {
  FakeReadings r;
  r.ms = {{"B", 40.0f}, {"C", 12.0f}, {"E", 1.0f}};
  // Location One comes first because A does, even though E in Two has the lowest reading. Inside
  // One the order is 12 ms, 40 ms, then A, which has no reading.
  const std::vector<Server> targets{at("A", "One", "X"), at("D", "Two", "X"), at("B", "One", "X"),
                                    at("E", "Two", "X"), at("C", "One", "X")};
  std::vector<std::string> ids;
  for (const auto& s : sort_targets_by_latency(r, targets)) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"C", "B", "A", "E", "D"}));
}

}  // namespace
}  // namespace vantrel::engine
