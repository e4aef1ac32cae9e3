/*
 * Checks the figures of a run from two sides: metrics_from_samples works them out from interval
 * samples, and fold_leg_metrics merges one finished leg into the run. Most cases build samples or
 * leg results by hand. The last part reads recorded engine output line by line through the parser
 * and stream_fold, then compares the figures from samples with the engine's own end totals. Those
 * recordings are found through VANTREL_TEST_DATA.
 */
#include "engine/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

#include "output.h"
#include "process.h"
#include "stream.h"

namespace vantrel::engine {
namespace {

// The leg is the direction and the kind is the step of the run. They are set apart because a UDP
// sample also has a direction but must not count as download speed.
IntervalSample sample(float start, float end, double bps, Leg leg,
                      std::optional<LegKind> kind = LegKind::tcp_download) {
  IntervalSample s{};
  s.start_seconds = start;
  s.end_seconds = end;
  s.bits_per_second = bps;
  s.leg = leg;
  s.leg_kind = kind;
  return s;
}

TEST(MetricsFromSamples, NothingCountsWithoutNonOmittedSamples) {
  // A known latency of 12.0 is not enough to produce metrics when there are no usable samples.
  EXPECT_FALSE(metrics_from_samples({}, 12.0));
  auto s = sample(0, 1, 1e6, Leg::download);
  s.omitted = true;
  std::vector<IntervalSample> all_omitted{s, s};
  EXPECT_FALSE(metrics_from_samples(all_omitted, 12.0));
}

TEST(MetricsFromSamples, ThroughputIsTimeWeightedPerDirection) {
  // Download is (80 x 1 s + 40 x 3 s) / 4 s = 50, where a plain mean of the two would give 60.
  // Upload has its own sum, and the omitted sample is so large that counting it would be obvious.
  std::vector<IntervalSample> samples{
      sample(0, 1, 80'000'000, Leg::download),
      sample(1, 4, 40'000'000, Leg::download),
      sample(0, 2, 10'000'000, Leg::upload, LegKind::tcp_upload),
  };
  auto omitted = sample(4, 5, 1e12, Leg::download);
  omitted.omitted = true;
  samples.push_back(omitted);
  const auto m = metrics_from_samples(samples, 30.5);
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(*m->download_mbps, 50.0);
  EXPECT_DOUBLE_EQ(*m->upload_mbps, 10.0);
  EXPECT_EQ(m->rtt_ms, 30.5);
  EXPECT_FALSE(m->summary);
}

TEST(MetricsFromSamples, ZeroLengthSampleGivesNoRateButCountsBytes) {
  // Start and end are equal, so the sample has no weight. A rate would need a division by zero
  // seconds and is left absent.
  auto s = sample(3, 3, 80'000'000, Leg::download);
  s.bytes = 1234;
  const auto m = metrics_from_samples(std::vector{s}, std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->download_mbps);
  EXPECT_EQ(m->bytes_transferred, 1234u);
  EXPECT_FALSE(m->rtt_ms);
}

TEST(MetricsFromSamples, UdpSamplesFeedJitterAndLossButNotThroughput) {
  // The UDP samples share direction and times with the TCP one; mixed in, they would pull the 100
  // down to 34. Jitter is (1 + 3) / 2 and loss (0 + 1) / 2, while the bytes of all three add up to
  // 120.
  auto tcp = sample(0, 1, 100'000'000, Leg::download);
  tcp.bytes = 100;
  tcp.retransmits = 2;
  auto udp1 = sample(0, 1, 1'000'000, Leg::download, LegKind::udp_stability);
  udp1.jitter_ms = 1.0;
  udp1.lost_percent = 0.0;
  udp1.bytes = 10;
  auto udp2 = sample(1, 2, 1'000'000, Leg::download, LegKind::udp_stability);
  udp2.jitter_ms = 3.0;
  udp2.lost_percent = 1.0;
  udp2.bytes = 10;
  const auto m = metrics_from_samples(std::vector{tcp, udp1, udp2}, std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(*m->download_mbps, 100.0);
  EXPECT_DOUBLE_EQ(*m->jitter_ms, 2.0);
  EXPECT_DOUBLE_EQ(*m->packet_loss_percent, 0.5);
  EXPECT_EQ(m->retransmits, 2u);
  EXPECT_EQ(m->bytes_transferred, 120u);
}

TEST(MetricsFromSamples, RetransmitsAbsentWhenNoSampleCarriesThem) {
  const auto m = metrics_from_samples(std::vector{sample(0, 1, 1, Leg::upload)}, std::nullopt);
  ASSERT_TRUE(m);
  // Absent means that no sample reported a count, which is different from a count of zero.
  EXPECT_FALSE(m->retransmits);
  EXPECT_FALSE(m->jitter_ms);
}

TEST(MetricsFromSamples, ElapsedAddsEachLegsOwnClockWithoutPauses) {
  // Each kind's clock starts again at 0, so spans are taken per kind and added: 10 s of download,
  // 10 s of upload, and 1 to 2.5 for the samples without a kind, 21.5 in total. One span over
  // everything would give just 10.
  std::vector<IntervalSample> samples;
  for (int i = 0; i < 10; ++i) samples.push_back(sample(i, i + 1, 1, Leg::download));
  for (int i = 0; i < 10; ++i)
    samples.push_back(sample(i, i + 1, 1, Leg::upload, LegKind::tcp_upload));
  // Samples without a kind form their own group; a NaN never displaces a real bound.
  samples.push_back(
      sample(std::numeric_limits<float>::quiet_NaN(), 2, 1, Leg::upload, std::nullopt));
  samples.push_back(sample(1, 2.5f, 1, Leg::upload, std::nullopt));
  const auto m = metrics_from_samples(samples, std::nullopt);
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(m->elapsed_seconds, 21.5);
}

// Both directions and the UDP figures are filled in, so a fold that copies too much shows up. The
// 999 latency differs from the run's own 12 for the same reason.
RunMetrics leg_metrics() {
  RunMetrics m{};
  m.download_mbps = 90;
  m.upload_mbps = 40;
  m.jitter_ms = 0.3;
  m.packet_loss_percent = 0.1;
  m.rtt_ms = 999;
  m.bytes_transferred = 1000;
  m.elapsed_seconds = 10;
  return m;
}

TEST(FoldLegMetrics, EachKindTakesOnlyItsFigures) {
  struct Case {
    LegKind kind;
    std::optional<double> down, up, jitter, loss;
    std::uint64_t bytes;
  };
  // A latency leg adds nothing, not even its bytes. A custom leg may measure anything, so it hands
  // over speeds, jitter and loss together.
  const Case cases[] = {
      {LegKind::latency, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0},
      {LegKind::tcp_download, 90, std::nullopt, std::nullopt, std::nullopt, 1000},
      {LegKind::tcp_upload, std::nullopt, 40, std::nullopt, std::nullopt, 1000},
      {LegKind::udp_stability, std::nullopt, std::nullopt, 0.3, 0.1, 1000},
      {LegKind::custom, 90, 40, 0.3, 0.1, 1000},
  };
  for (const auto& c : cases) {
    RunMetrics run{};
    run.rtt_ms = 12;
    fold_leg_metrics(run, c.kind, leg_metrics());
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(run.download_mbps, c.down);
    EXPECT_EQ(run.upload_mbps, c.up);
    EXPECT_EQ(run.jitter_ms, c.jitter);
    EXPECT_EQ(run.packet_loss_percent, c.loss);
    EXPECT_EQ(run.bytes_transferred, c.bytes);
    EXPECT_EQ(run.rtt_ms, 12);  // never taken from an engine leg
  }
}

TEST(FoldLegMetrics, RetransmitsAddUpAndAbsentValuesReplace) {
  // Counts are summed, 3 + 5 = 8, but a speed is replaced by the leg's value even when that is
  // absent.
  RunMetrics run{};
  run.retransmits = 3;
  run.download_mbps = 5;
  RunMetrics leg{};
  leg.retransmits = 5;
  leg.elapsed_seconds = 2.5;
  fold_leg_metrics(run, LegKind::tcp_download, leg);
  EXPECT_EQ(run.retransmits, 8u);
  EXPECT_FALSE(run.download_mbps);  // the leg's absent figure replaces the run's
  EXPECT_DOUBLE_EQ(run.elapsed_seconds, 2.5);

  // A run without a count yet takes the leg's 5 as it is.
  RunMetrics fresh{};
  fold_leg_metrics(fresh, LegKind::tcp_upload, leg);
  EXPECT_EQ(fresh.retransmits, 5u);
}

StreamTotals stream(std::uint32_t id, Leg leg) {
  StreamTotals s{};
  s.id = id;
  s.leg = leg;
  return s;
}

TEST(FoldLegMetrics, SummariesMergeAcrossQuickTestLegs) {
  RunMetrics run{};

  RunMetrics down{};
  down.summary = EndSummary{};
  down.summary->download = DirectionTotals{95.0, 94.0};
  down.summary->rtt = RttTotals{1.0, 0.5, 2.0};
  down.summary->cpu = CpuUse{10.0, 50.0};
  down.summary->streams = {stream(5, Leg::download)};  // one stream: not listed apart
  down.summary->iperf_version = "iperf 3.18";
  down.summary->omitted_seconds = 2;
  fold_leg_metrics(run, LegKind::tcp_download, down);

  RunMetrics up{};
  up.summary = EndSummary{};
  up.summary->upload = DirectionTotals{45.0, 44.0};
  // The 30 takes the place of the first leg's 10, while the NaN must not displace the 50 already
  // there.
  up.summary->cpu = CpuUse{30.0, std::numeric_limits<double>::quiet_NaN()};
  // Two streams are worth listing apart, so both are kept. The download leg's single stream was
  // left out, which is why the run ends with two and not three.
  up.summary->streams = {stream(5, Leg::upload), stream(7, Leg::upload)};
  up.summary->iperf_version = "iperf 9";
  fold_leg_metrics(run, LegKind::tcp_upload, up);

  RunMetrics udp{};
  udp.summary = EndSummary{};
  UdpTotals u{};
  u.leg = Leg::download;
  u.lost_packets = 1;
  u.packets = 100;
  udp.summary->udp = {u};
  udp.summary->download = DirectionTotals{1.0, 1.0};  // not taken from a UDP leg
  fold_leg_metrics(run, LegKind::udp_stability, udp);

  ASSERT_TRUE(run.summary);
  // The download totals and the rtt still come from the first leg, since the later ones brought
  // none that count. The first version text stays, so "iperf 9" is ignored, and the first leg's 2
  // omitted seconds do not survive into the merged summary.
  const EndSummary& s = *run.summary;
  ASSERT_TRUE(s.download);
  EXPECT_EQ(s.download->sender_mbps, 95.0);
  ASSERT_TRUE(s.upload);
  EXPECT_EQ(s.upload->receiver_mbps, 44.0);
  ASSERT_TRUE(s.rtt);
  EXPECT_EQ(s.rtt->mean_ms, 1.0);
  ASSERT_TRUE(s.cpu);
  EXPECT_EQ(s.cpu->host_percent, 30.0);
  EXPECT_EQ(s.cpu->remote_percent, 50.0);
  ASSERT_EQ(s.streams.size(), 2u);
  EXPECT_EQ(s.streams[1].id, 7u);
  ASSERT_EQ(s.udp.size(), 1u);
  EXPECT_EQ(s.iperf_version, "iperf 3.18");
  EXPECT_EQ(s.omitted_seconds, 0u);
}

TEST(FoldLegMetrics, CustomLegReplacesTheSummary) {
  RunMetrics run{};
  run.summary = EndSummary{};
  run.summary->iperf_version = "old";
  // Unlike the other kinds, a custom leg does not merge: its absent summary wipes out the old one.
  fold_leg_metrics(run, LegKind::custom, RunMetrics{});
  EXPECT_FALSE(run.summary);
}

}  // namespace
}  // namespace vantrel::engine

// Real engine output, read and folded as the process layer does, into the run's figures.
namespace vantrel::engine {
namespace {

// What one recording gives: its samples in order, and the end figures, which stay absent if no end
// event was seen.
struct Folded {
  std::vector<IntervalSample> samples;
  std::optional<RunMetrics> end;
};

// One tally lives through the whole file, because stream_fold carries state from line to line.
// Lines that do not parse are skipped, and one line may give several events. The kind is stamped
// on here so that metrics_from_samples can group by it. A file that cannot be opened gives an
// empty result, which the caller's assertions catch.
Folded fold_fixture(const std::string& name, LegKind kind) {
  std::ifstream in(std::string(VANTREL_TEST_DATA) + "/metrics/" + name);
  OutputTally tally;
  Folded out;
  for (std::string line; std::getline(in, line);) {
    auto parsed = parse_stream_line(line);
    if (!parsed) continue;
    for (auto& e : stream_fold(tally, std::move(*parsed))) {
      if (auto* s = std::get_if<ProcessEvent::Sample>(&e.value)) {
        s->sample.leg_kind = kind;
        out.samples.push_back(s->sample);
      } else if (auto* end = std::get_if<ProcessEvent::End>(&e.value)) {
        out.end = end->metrics;
      }
    }
  }
  return out;
}

TEST(MetricsFromEngineOutput, SamplesAgreeWithTheEnginesOwnTotals) {
  const auto down = fold_fixture("download-3s.jsonl", LegKind::tcp_download);
  ASSERT_EQ(down.samples.size(), 3u);
  ASSERT_TRUE(down.end && down.end->download_mbps);
  const auto from_samples = metrics_from_samples(down.samples, 0.2);
  ASSERT_TRUE(from_samples && from_samples->download_mbps);
  // The time-weighted mean of the intervals is the engine's own mean, within rounding.
  EXPECT_NEAR(*from_samples->download_mbps, *down.end->download_mbps,
              *down.end->download_mbps * 0.01);
  EXPECT_NEAR(from_samples->elapsed_seconds, 3.0, 0.05);
  EXPECT_FALSE(from_samples->upload_mbps);

  const auto udp = fold_fixture("udp-2s.jsonl", LegKind::udp_stability);
  ASSERT_TRUE(udp.end);
  RunMetrics run{};
  run.rtt_ms = 0.2;
  fold_leg_metrics(run, LegKind::tcp_download, *down.end);
  fold_leg_metrics(run, LegKind::udp_stability, *udp.end);
  // The UDP leg was folded last, yet the download speed is still the TCP one; jitter comes from
  // UDP and the bytes of both are added.
  EXPECT_EQ(run.download_mbps, down.end->download_mbps);
  EXPECT_EQ(run.jitter_ms, udp.end->jitter_ms);
  EXPECT_EQ(run.packet_loss_percent, 0.0);
  EXPECT_EQ(run.bytes_transferred, down.end->bytes_transferred + udp.end->bytes_transferred);
  ASSERT_TRUE(run.summary);
  EXPECT_EQ(run.summary->iperf_version, "iperf 3.18");
  EXPECT_TRUE(run.summary->download);
  EXPECT_EQ(run.summary->udp.size(), 1u);
  EXPECT_FALSE(run.summary->upload);
}

}  // namespace
}  // namespace vantrel::engine
