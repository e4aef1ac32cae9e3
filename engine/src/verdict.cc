/*
 * Rates a run by comparing a single throughput figure, the round-trip time and the packet loss
 * with fixed limits, the poor ones before the fair ones. Throughput counts only when no leg was
 * held to a rate, and loss only when a UDP stability or custom leg was planned; round-trip time
 * counts whenever it is present. A missing figure does not lower the rating, so a run with nothing
 * to judge comes out good.
 */
#include "verdict.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "vantrel-protocol/text.h"

namespace vantrel::engine {
namespace {

constexpr double kPoorMbps = 25;
constexpr double kFairMbps = 100;
constexpr double kPoorRttMs = 150;
constexpr double kFairRttMs = 60;
constexpr double kPoorLossPercent = 2;
constexpr double kFairLossPercent = 0.5;

// A leg without options, a missing option and a blank value all come back empty, so callers need
// one test for the three.
std::string_view option(const PlannedLeg& leg, std::string_view id) {
  if (!leg.options) return {};
  const auto it = leg.options->find(std::string(id));
  return it == leg.options->end() ? std::string_view{} : trim_white_space(it->second);
}

// A leg held to a rate (or a UDP custom leg, which always sends at a set rate) says nothing
// about what the line can carry.
bool rate_limited(const PlannedLeg& leg) {
  if (!leg.options) return false;
  switch (leg.kind) {
    case LegKind::tcp_download:
    case LegKind::tcp_upload:
      return !option(leg, "bitrate").empty();
    case LegKind::custom:
      return option(leg, "udp") == "true" || !option(leg, "bitrate").empty() ||
             !option(leg, "fq-rate").empty();
    default:
      return false;
  }
}

bool has_kind(std::span<const PlannedLeg> legs, LegKind a, LegKind b) {
  return std::any_of(legs.begin(), legs.end(),
                     [&](const PlannedLeg& l) { return l.kind == a || l.kind == b; });
}

// Comparisons with a value that is not a number are false, as wanted.
bool below(const std::optional<double>& v, double limit) { return v && *v < limit; }
bool above(const std::optional<double>& v, double limit) { return v && *v > limit; }

}  // namespace

Verdict compute_verdict(std::span<const PlannedLeg> legs, const RunMetrics& m) {
  const bool limited = std::any_of(legs.begin(), legs.end(), rate_limited);
  const bool down =
      !limited && m.download_mbps && has_kind(legs, LegKind::tcp_download, LegKind::custom);
  const bool up = !limited && m.upload_mbps && has_kind(legs, LegKind::tcp_upload, LegKind::custom);

  std::optional<double> throughput;
  if (down && up) {
    const double d = *m.download_mbps;
    const double u = *m.upload_mbps;
    // The faster direction is judged: 20 down and 120 up gives 120, which passes the fair limit.
    // NaN is handled first because std::max(d, u) would return a NaN d and hide a usable u.
    throughput = std::isnan(d) ? u : std::isnan(u) ? d : std::max(d, u);
  } else if (down) {
    throughput = m.download_mbps;
  } else if (up) {
    throughput = m.upload_mbps;
  }

  std::optional<double> loss;
  if (has_kind(legs, LegKind::udp_stability, LegKind::custom)) loss = m.packet_loss_percent;

  // The poor limits must come first: a loss of 3 exceeds both limits and would otherwise stop at
  // fair. Limits are strict, so exactly 25 Mbps is fair and exactly 100 is good.
  if (below(throughput, kPoorMbps) || above(m.rtt_ms, kPoorRttMs) || above(loss, kPoorLossPercent))
    return Verdict::needs_attention;
  if (below(throughput, kFairMbps) || above(m.rtt_ms, kFairRttMs) || above(loss, kFairLossPercent))
    return Verdict::fair;
  return Verdict::good;
}

}  // namespace vantrel::engine
