/*
 * These tests pin down how Quick Test settings and custom options turn into planned legs, and how
 * those legs become an engine command line. A plan is built first, then fitted to what a server
 * lists, and its legs are finally turned into arguments. Most checks compare whole plans or option
 * maps, so an extra or missing option fails them too. The small builders at the top keep the
 * expected values short.
 */
#include "engine/plans.h"

#include <gtest/gtest.h>

namespace vantrel::engine {
namespace {

QuickSettings quick(std::uint32_t seconds, std::optional<QuickProtocol> protocol = std::nullopt,
                    std::optional<std::uint32_t> data = std::nullopt,
                    std::optional<std::uint32_t> speed = std::nullopt) {
  return QuickSettings{seconds, protocol, data, speed};
}

PlannedLeg leg(LegKind kind, OptionValueMap options, bool capped = false, std::uint32_t cap = 0) {
  return PlannedLeg{kind, std::move(options), capped, cap};
}

// The options are absent here, not an empty map. Such a leg has no engine arguments, and a run
// made only of it has an empty command line.
const PlannedLeg kLatency{LegKind::latency, std::nullopt, false, 0};

// An empty optional stands for a server that lists nothing about its options, which the plan
// treats differently from a listing that lacks one.
Server server_listing(std::optional<std::string> listed) {
  Server s;
  s.id = "s1";
  s.host = "test.example";
  s.port = 5201;
  s.listed_options = std::move(listed);
  return s;
}

TEST(QuickSettingsCheck, FirstFailingCheckAnswers) {
  EXPECT_FALSE(check_quick_settings(quick(30)).has_value());
  EXPECT_FALSE(check_quick_settings(quick(3600, QuickProtocol::tcp, 5000, 500)).has_value());
  EXPECT_EQ(check_quick_settings(quick(20)), "A Quick Test cannot run for 20 seconds.");
  // Both the 300 MB and the 7 Mbps values are refused, yet the message names the data limit: it is
  // checked before the speed. With an accepted 250 MB, the next call gets as far as the speed.
  EXPECT_EQ(check_quick_settings(quick(30, std::nullopt, 300, 7)),
            "A Quick Test cannot use a 300 MB data limit.");
  EXPECT_EQ(check_quick_settings(quick(30, std::nullopt, 250, 7)),
            "A Quick Test cannot use a 7 Mbps speed limit.");
}

TEST(QuickTestPlan, LegsByProtocolAndLimits) {
  // When TCP and UDP both run, the chosen 30 seconds go to each TCP leg and the UDP leg takes 5. A
  // UDP-only test gives its leg the full chosen time, and the data and speed limits do not appear
  // in its options.
  EXPECT_EQ(plan_quick_test(quick(30, QuickProtocol::both)),
            (RunPlan{{kLatency, leg(LegKind::tcp_download, {{"reverse", "true"}, {"time", "30"}}),
                      leg(LegKind::tcp_upload, {{"time", "30"}}),
                      leg(LegKind::udp_stability, {{"time", "5"}, {"udp", "true"}})},
                     {}}));
  EXPECT_EQ(plan_quick_test(quick(30)), plan_quick_test(quick(30, QuickProtocol::both)));
  EXPECT_EQ(plan_quick_test(quick(60, QuickProtocol::udp, 250, 50)),
            (RunPlan{{kLatency, leg(LegKind::udp_stability, {{"time", "60"}, {"udp", "true"}})},
                     {LegKind::tcp_download, LegKind::tcp_upload}}));
  // The 250 MB limit is split over the two TCP legs: 250,000,000 / 2 = 125,000,000 bytes each. A
  // leg limited by bytes has no "time" option, so the chosen 30 seconds are kept as its cap
  // instead.
  EXPECT_EQ(
      plan_quick_test(quick(30, QuickProtocol::tcp, 250, 50)),
      (RunPlan{{kLatency,
                leg(LegKind::tcp_download,
                    {{"bitrate", "50M"}, {"bytes", "125000000"}, {"reverse", "true"}}, true, 30),
                leg(LegKind::tcp_upload, {{"bitrate", "50M"}, {"bytes", "125000000"}}, true, 30)},
               {LegKind::udp_stability}}));
}

TEST(ServerPlanFit, ListingDropsLegsAndTurnsTheUdpLeg) {
  const RunPlan both = plan_quick_test(quick(30));
  // Only -u listed: no download, UDP leg keeps its direction.
  ServerPlan p = server_plan(both, server_listing("-u"));
  // Of the four planned legs the download is dropped, which moves the upload to index 1 and UDP to
  // index 2.
  ASSERT_EQ(p.legs.size(), 3u);
  EXPECT_EQ(p.legs[1].kind, LegKind::tcp_upload);
  EXPECT_EQ(p.legs[2].options->count("reverse"), 0u);
  EXPECT_EQ(p.skipped_legs,
            (std::vector<SkippedLeg>{{LegKind::tcp_download, SkipReason::not_listed_by_server}}));
  // Both listed, or no listing at all: nothing dropped, UDP runs reversed.
  for (auto listing : {std::optional<std::string>("-R, -u"), std::optional<std::string>()}) {
    p = server_plan(both, server_listing(listing));
    ASSERT_EQ(p.legs.size(), 4u);
    EXPECT_EQ(p.legs[3].options->at("reverse"), "true");
    EXPECT_TRUE(p.skipped_legs.empty());
  }
  // tcp Quick Test on a server without -R: latency and upload; notChosen first.
  p = server_plan(plan_quick_test(quick(30, QuickProtocol::tcp)), server_listing("-u"));
  ASSERT_EQ(p.legs.size(), 2u);
  EXPECT_EQ(p.skipped_legs,
            (std::vector<SkippedLeg>{{LegKind::udp_stability, SkipReason::not_chosen},
                                     {LegKind::tcp_download, SkipReason::not_listed_by_server}}));
}

TEST(LegSeconds, TimeThenCapThenNone) {
  // Spaces around the number are accepted. Without a "time" option the cap answers, and a leg with
  // neither has no known length.
  EXPECT_EQ(leg_seconds(leg(LegKind::tcp_download, {{"time", " 30 "}})), 30u);
  EXPECT_EQ(leg_seconds(leg(LegKind::tcp_upload, {{"bytes", "1"}}, true, 60)), 60u);
  EXPECT_EQ(leg_seconds(kLatency), std::nullopt);
  EXPECT_EQ(leg_seconds(leg(LegKind::custom, {})), std::nullopt);
  // A negative time gives no value rather than wrapping to a huge unsigned one, while a leading
  // plus sign is accepted.
  EXPECT_EQ(leg_seconds(leg(LegKind::custom, {{"time", "-5"}})), std::nullopt);
  EXPECT_EQ(leg_seconds(leg(LegKind::custom, {{"time", "+7"}})), 7u);
}

TEST(SpreadStreams, KeepsTheTotalRate) {
  auto spread = [](LegKind kind, std::string rate, std::uint32_t n) {
    return spread_streams(leg(kind, {{"bitrate", std::move(rate)}, {"time", "10"}}), n).options;
  };
  // The rate is divided among the streams: 50M / 4 is 12.5M, written as 12500K to stay a whole
  // number. 10M / 3 is rounded down to 3333K, so the total stays just under the requested rate.
  EXPECT_EQ(spread(LegKind::tcp_download, "50M", 4),
            (OptionValueMap{{"bitrate", "12500K"}, {"parallel", "4"}, {"time", "10"}}));
  EXPECT_EQ(spread(LegKind::tcp_download, "10M", 3)->at("bitrate"), "3333K");
  // A rate with a lowercase suffix is left as it is, although the stream count is still added.
  EXPECT_EQ(spread(LegKind::tcp_upload, "10m", 4),
            (OptionValueMap{{"bitrate", "10m"}, {"parallel", "4"}, {"time", "10"}}));
  // A single stream needs no "parallel" option, and the UDP leg does not get one even when four
  // streams are asked for.
  EXPECT_EQ(spread(LegKind::tcp_upload, "50M", 1)->count("parallel"), 0u);
  EXPECT_EQ(spread(LegKind::udp_stability, "50M", 4)->count("parallel"), 0u);
}

TEST(LegArgs, CommandLineAndRefusals) {
  Server s = server_listing(std::nullopt);
  EXPECT_EQ(std::get<std::vector<std::string>>(leg_args(kLatency, s)), std::vector<std::string>{});
  const auto plan = plan_for_mode(TestMode::custom, {{"time", "20"}, {"udp", "true"}});
  // The one-second interval "-i 1" is added although the options do not ask for it.
  EXPECT_EQ(run_command_line(plan.legs, s),
            (std::vector<std::string>{"traffic-engine", "-c", "test.example", "-p", "5201",
                                      "--json-stream", "-u", "-t", "20", "-i", "1"}));
  // A host that starts with a dash could be read by the engine as an option, so it is refused. The
  // command line is then empty instead of partly built.
  s.host = "-bad";
  EXPECT_EQ(std::get<OptionError>(leg_args(kLatency, s)), OptionError::invalid_host());
  EXPECT_TRUE(run_command_line(plan.legs, s).empty());
  EXPECT_TRUE(run_command_line({kLatency}, server_listing(std::nullopt)).empty());
}

}  // namespace
}  // namespace vantrel::engine
