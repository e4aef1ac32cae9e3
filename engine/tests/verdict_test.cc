/*
 * Pins down how compute_verdict() grades a run from its planned legs and its metrics. The plans
 * matter as much as the figures: the same loss or throughput counts or is ignored depending on
 * which legs were planned and with what options. A table covers the thresholds and their exact
 * edges, and a second test covers rate options on custom legs.
 */
#include "verdict.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vantrel::engine {
namespace {

PlannedLeg leg(LegKind kind, OptionValueMap options = {}) {
  PlannedLeg l{};
  l.kind = kind;
  // Options handed in for a latency leg are dropped.
  if (kind != LegKind::latency) l.options = std::move(options);
  return l;
}

const std::vector<PlannedLeg> kQuick{leg(LegKind::latency), leg(LegKind::tcp_download),
                                     leg(LegKind::tcp_upload), leg(LegKind::udp_stability)};
const std::vector<PlannedLeg> kDownloadOnly{leg(LegKind::latency), leg(LegKind::tcp_download)};
const std::vector<PlannedLeg> kLimited{
    leg(LegKind::latency), leg(LegKind::tcp_download, {{"bitrate", "5M"}}),
    leg(LegKind::tcp_upload, {{"bitrate", "5M"}}), leg(LegKind::udp_stability)};
const std::vector<PlannedLeg> kTcpOnly{leg(LegKind::latency), leg(LegKind::tcp_download),
                                       leg(LegKind::tcp_upload)};
// The spaces around "true" are deliberate: the cases using this plan expect it still to be taken
// as UDP.
const std::vector<PlannedLeg> kCustomUdp{leg(LegKind::latency),
                                         leg(LegKind::custom, {{"udp", " true "}})};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An empty optional is a figure that was not measured, which differs from a measured zero or NaN.
// The plan is held by pointer, so it must outlive the table, as the constants above do.
struct Case {
  const char* name;
  const std::vector<PlannedLeg>* legs;
  std::optional<double> down, up, rtt, loss;
  Verdict want;
};

// Limits are probed from both sides: a round trip of 150 ms stays fair and 151 needs attention, 25
// Mbps is fair and 24.9 is not. In the first row 120 down outweighs 20 up, so the verdict is good.
// With NaN down, the 20 up is what counts, and it falls below 25.
TEST(ComputeVerdict, ThresholdTable) {
  const Case cases[] = {
      {"larger direction counts", &kQuick, 120, 20, 30, 0.1, Verdict::good},
      {"80 down alone is fair", &kDownloadOnly, 80, {}, {}, {}, Verdict::fair},
      {"rtt 151 needs attention", &kDownloadOnly, 80, {}, 151, {}, Verdict::needs_attention},
      {"rtt exactly 150 stays fair", &kDownloadOnly, 80, {}, 150, {}, Verdict::fair},
      {"exact 100 and 60 are good", &kDownloadOnly, 100, {}, 60, {}, Verdict::good},
      {"below 25 needs attention", &kDownloadOnly, 24.9, {}, {}, {}, Verdict::needs_attention},
      {"exactly 25 is fair", &kDownloadOnly, 25, {}, {}, {}, Verdict::fair},
      {"rate limit hides throughput", &kLimited, 5, 5, 10, 0.0, Verdict::good},
      {"loss above 0.5 is fair", &kLimited, 5, 5, 10, 0.6, Verdict::fair},
      {"loss above 2 needs attention", &kQuick, 500, 500, 10, 2.5, Verdict::needs_attention},
      {"loss ignored without a UDP leg", &kTcpOnly, 500, 500, 10, 2.5, Verdict::good},
      {"custom UDP: loss and rtt only", &kCustomUdp, 1, {}, 70, 0.0, Verdict::fair},
      {"custom UDP with heavy loss", &kCustomUdp, 1, {}, 10, 3.0, Verdict::needs_attention},
      {"NaN direction falls back to the other", &kQuick, kNaN, 20, 10, 0.0,
       Verdict::needs_attention},
      {"NaN meets no condition", &kQuick, kNaN, kNaN, kNaN, kNaN, Verdict::good},
      {"upload figure without an upload leg", &kDownloadOnly, {}, 5, {}, {}, Verdict::good},
  };
  for (const auto& c : cases) {
    RunMetrics m{};
    m.download_mbps = c.down;
    m.upload_mbps = c.up;
    m.rtt_ms = c.rtt;
    m.packet_loss_percent = c.loss;
    // The case name is printed on failure, since all rows share this one line.
    EXPECT_EQ(compute_verdict(*c.legs, m), c.want) << c.name;
  }
}

// At 1 Mbps only a real rate limit can make the verdict good, so the blank bitrate, which must
// count as unset, gives the opposite result.
TEST(ComputeVerdict, FqRateOrBitrateOnCustomLegHidesThroughput) {
  RunMetrics m{};
  m.download_mbps = 1;
  const std::vector<PlannedLeg> fq{leg(LegKind::custom, {{"fq-rate", "10M"}})};
  const std::vector<PlannedLeg> blank{leg(LegKind::custom, {{"bitrate", "  "}})};
  EXPECT_EQ(compute_verdict(fq, m), Verdict::good);
  EXPECT_EQ(compute_verdict(blank, m), Verdict::needs_attention);
}

}  // namespace
}  // namespace vantrel::engine
