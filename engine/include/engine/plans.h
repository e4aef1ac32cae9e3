// Test plans: the ordered legs of a run, the check of Quick Test settings, a plan fitted to one
// server, and a leg's arguments and shown command line against a server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/command_line.h"
#include "vantrel-protocol/run_state.h"
#include "vantrel-protocol/server.h"
#include "vantrel-protocol/test_config.h"
#include "vantrel-protocol/test_request.h"

namespace vantrel::engine {

struct PlannedLeg {
  LegKind kind = LegKind::latency;
  std::optional<OptionValueMap> options;  // absent for the latency leg
  bool capped = false;
  std::uint32_t cap_seconds = 0;  // meaningful only when capped
  bool operator==(const PlannedLeg&) const = default;
};

struct RunPlan {
  std::vector<PlannedLeg> legs;
  std::vector<LegKind> not_chosen;
  bool operator==(const RunPlan&) const = default;
};

struct ServerPlan {
  std::vector<PlannedLeg> legs;
  std::vector<LegKind> not_chosen;
  std::vector<SkippedLeg> skipped_legs;
};

// The settings a simple request without Quick Test settings runs with.
QuickSettings default_quick_settings();

// Nothing when accepted, otherwise the first failing check's message.
std::optional<std::string> check_quick_settings(const QuickSettings& settings);

RunPlan plan_quick_test(const QuickSettings& settings);

// The latency leg, then one custom leg carrying all option values.
RunPlan plan_for_mode(TestMode mode, const OptionValueMap& values);

ServerPlan server_plan(const RunPlan& plan, const Server& server);

std::optional<std::uint32_t> leg_seconds(const PlannedLeg& leg);

PlannedLeg spread_streams(const PlannedLeg& leg, std::uint32_t streams);

OptionResult<std::vector<std::string>> leg_args(const PlannedLeg& leg, const Server& server);

// "traffic-engine" and the arguments of the first leg with options; empty when there is none or
// it is refused.
std::vector<std::string> run_command_line(const std::vector<PlannedLeg>& legs,
                                          const Server& server);

}  // namespace vantrel::engine
