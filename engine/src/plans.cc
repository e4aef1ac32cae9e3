/*
 * Decides which legs a test has and turns them into engine arguments. Quick settings pass
 * check_quick_settings and then become a plan in plan_quick_test; other modes get a latency leg
 * and one custom leg. server_plan fits a plan to what one server lists, and spread_streams
 * rewrites a TCP leg for several streams. leg_args and run_command_line produce the final
 * arguments. A leg without options runs no engine, and the functions here work on copies, so one
 * plan can serve several servers.
 */
#include "engine/plans.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "vantrel-protocol/scrub.h"

namespace vantrel::engine {
namespace {

// The only values check_quick_settings lets through: 60 seconds passes, 45 is refused.
constexpr std::array<std::uint32_t, 8> kDurations{10, 30, 60, 300, 600, 900, 1800, 3600};
constexpr std::array<std::uint32_t, 6> kDataLimits{100, 250, 500, 1000, 2000, 5000};
constexpr std::array<std::uint32_t, 7> kSpeedLimits{5, 10, 25, 50, 100, 250, 500};

template <std::size_t N>
bool one_of(const std::array<std::uint32_t, N>& list, std::uint32_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

PlannedLeg tcp_leg(LegKind kind, bool reverse, const std::string& duration,
                   std::uint32_t duration_seconds, const std::optional<std::string>& bytes,
                   const std::optional<std::string>& rate) {
  PlannedLeg leg{kind, OptionValueMap{}, false, 0};
  auto& options = *leg.options;
  // A byte cap replaces the time option instead of joining it. The duration is kept in
  // cap_seconds, where leg_seconds finds it when there is no "time" to read.
  if (bytes) {
    set_option(options, "bytes", *bytes);
    leg.capped = true;
    leg.cap_seconds = duration_seconds;
  } else {
    set_option(options, "time", duration);
  }
  if (rate) set_option(options, "bitrate", *rate);
  if (reverse) set_option(options, "reverse", "true");
  return leg;
}

}  // namespace

QuickSettings default_quick_settings() {
  return QuickSettings{30, std::nullopt, std::nullopt, std::nullopt};
}

std::optional<std::string> check_quick_settings(const QuickSettings& s) {
  if (!one_of(kDurations, s.duration_seconds)) {
    return fmt::format("A Quick Test cannot run for {} seconds.", s.duration_seconds);
  }
  if (s.data_limit_mb && !one_of(kDataLimits, *s.data_limit_mb)) {
    return fmt::format("A Quick Test cannot use a {} MB data limit.", *s.data_limit_mb);
  }
  if (s.speed_limit_mbps && !one_of(kSpeedLimits, *s.speed_limit_mbps)) {
    return fmt::format("A Quick Test cannot use a {} Mbps speed limit.", *s.speed_limit_mbps);
  }
  return std::nullopt;
}

// Expects settings that passed check_quick_settings, as nothing is checked again here. An unset
// protocol equals neither tcp nor udp, so both kinds of leg are planned: 30 seconds gives latency,
// a 30 second download, a 30 second upload and 5 seconds of UDP.
RunPlan plan_quick_test(const QuickSettings& s) {
  const bool udp_only = s.protocol == QuickProtocol::udp;
  const std::string duration = fmt::format("{}", s.duration_seconds);
  const std::uint32_t udp_seconds = udp_only ? s.duration_seconds : 5;

  RunPlan plan;
  plan.legs.push_back(PlannedLeg{LegKind::latency, std::nullopt, false, 0});
  if (udp_only) {
    plan.not_chosen = {LegKind::tcp_download, LegKind::tcp_upload};
  } else {
    std::optional<std::string> bytes;
    if (s.data_limit_mb) {
      // The limit is shared by the two TCP legs, so each gets 500000 bytes per MB: a 250 MB limit
      // becomes 125000000 bytes down and the same up.
      bytes = fmt::format("{}", static_cast<std::uint64_t>(*s.data_limit_mb) * 500000u);
    }
    std::optional<std::string> rate;
    if (s.speed_limit_mbps) rate = fmt::format("{}M", *s.speed_limit_mbps);
    plan.legs.push_back(
        tcp_leg(LegKind::tcp_download, true, duration, s.duration_seconds, bytes, rate));
    plan.legs.push_back(
        tcp_leg(LegKind::tcp_upload, false, duration, s.duration_seconds, bytes, rate));
    if (s.protocol == QuickProtocol::tcp) plan.not_chosen = {LegKind::udp_stability};
  }
  if (s.protocol != QuickProtocol::tcp) {
    PlannedLeg udp{LegKind::udp_stability, OptionValueMap{}, false, 0};
    set_option(*udp.options, "time", fmt::format("{}", udp_seconds));
    set_option(*udp.options, "udp", "true");
    plan.legs.push_back(std::move(udp));
  }
  return plan;
}

RunPlan plan_for_mode(TestMode /*mode*/, const OptionValueMap& values) {
  RunPlan plan;
  plan.legs.push_back(PlannedLeg{LegKind::latency, std::nullopt, false, 0});
  plan.legs.push_back(PlannedLeg{LegKind::custom, values, false, 0});
  return plan;
}

ServerPlan server_plan(const RunPlan& plan, const Server& server) {
  const ListedSupport support = listed_support(server.listed_options);
  ServerPlan out;
  out.not_chosen = plan.not_chosen;
  for (LegKind kind : plan.not_chosen) {
    out.skipped_legs.push_back(SkippedLeg{kind, SkipReason::not_chosen});
  }
  std::vector<SkippedLeg> dropped;
  for (const PlannedLeg& leg : plan.legs) {
    // Only an explicit not_listed drops a leg. Any other listing result keeps it, so a server that
    // says nothing about its options is still tried.
    const bool drop =
        (leg.kind == LegKind::tcp_download && support.reverse == Listing::not_listed) ||
        (leg.kind == LegKind::udp_stability && support.udp == Listing::not_listed);
    if (drop) {
      dropped.push_back(SkippedLeg{leg.kind, SkipReason::not_listed_by_server});
      continue;
    }
    PlannedLeg kept = leg;
    // The UDP leg is planned without a direction and turned into a download here, on the copy,
    // unless the server does not list reverse. Without it the leg is kept and sends upwards.
    if (kept.kind == LegKind::udp_stability && kept.options &&
        support.reverse != Listing::not_listed) {
      set_option(*kept.options, "reverse", "true");
    }
    out.legs.push_back(std::move(kept));
  }
  // Legs the user did not choose come first, then those the server ruled out.
  out.skipped_legs.insert(out.skipped_legs.end(), dropped.begin(), dropped.end());
  return out;
}

// A readable "time" wins; a capped leg falls back to the duration it was planned with. Nothing is
// returned for a leg without options or with neither value.
std::optional<std::uint32_t> leg_seconds(const PlannedLeg& leg) {
  if (!leg.options) return std::nullopt;
  if (const auto it = leg.options->find("time"); it != leg.options->end()) {
    if (auto n = read_unsigned<std::uint32_t>(trim_white_space(it->second))) return n;
  }
  if (leg.capped) return leg.cap_seconds;
  return std::nullopt;
}

PlannedLeg spread_streams(const PlannedLeg& leg, std::uint32_t streams) {
  if (streams <= 1 || !leg.options ||
      (leg.kind != LegKind::tcp_download && leg.kind != LegKind::tcp_upload)) {
    return leg;
  }
  PlannedLeg out = leg;
  auto& options = *out.options;
  set_option(options, "parallel", fmt::format("{}", streams));
  if (const auto it = options.find("bitrate"); it != options.end()) {
    std::string_view v = trim_white_space(it->second);
    if (!v.empty() && v.back() == 'M') {
      if (auto mbps = read_unsigned<std::uint64_t>(v.substr(0, v.size() - 1));
          mbps && *mbps <= UINT64_MAX / 1000) {
        // The bitrate applies per stream, so the total is divided, in K to keep the fraction: 25M
        // over 4 streams becomes 6250K. Division rounds down, so 5M over 3 gives 1666K. The bound
        // above keeps the multiplication from overflowing.
        it->second = fmt::format("{}K", *mbps * 1000 / streams);
      }
    }
  }
  return out;
}

OptionResult<std::vector<std::string>> leg_args(const PlannedLeg& leg, const Server& server) {
  if (leg.options) {
    return engine_args(engine::Target{server.host, server.port}, *leg.options, kPlatform);
  }
  // The latency leg runs no engine, but its host still goes to the network.
  if (!is_safe_argument(server.host)) return OptionError::invalid_host();
  return std::vector<std::string>{};
}

// Shows the first leg that runs an engine, with the program name in front. The result is empty if
// no leg has options or if that leg's arguments are refused.
std::vector<std::string> run_command_line(const std::vector<PlannedLeg>& legs,
                                          const Server& server) {
  for (const PlannedLeg& leg : legs) {
    if (!leg.options) continue;
    auto args = leg_args(leg, server);
    auto* list = std::get_if<std::vector<std::string>>(&args);
    if (list == nullptr) return {};
    std::vector<std::string> out;
    out.reserve(list->size() + 1);
    out.emplace_back(kEngineProgramName);
    for (auto& a : *list) out.push_back(std::move(a));
    return out;
  }
  return {};
}

}  // namespace vantrel::engine
