/*
 * Turns interval samples into one set of metrics, and folds the metrics of single legs into those
 * of a whole run. The first entry point skips omitted samples and derives rates, means, totals and
 * elapsed time from the rest. The second replaces the figures a leg kind measures and adds up the
 * counters, so folding the same leg twice would count its bytes and time twice. No state is kept
 * between calls.
 */
#include "engine/metrics.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vantrel::engine {
namespace {

// A reversed or NaN span weighs nothing, so it cannot pull the mean down or turn it into NaN.
double weight_of(const IntervalSample& s) {
  const double w = static_cast<double>(s.end_seconds) - static_cast<double>(s.start_seconds);
  return std::isnan(w) ? 0.0 : std::max(0.0, w);
}

// Time-weighted mean rate of one direction, in Mbps. UDP samples never count as throughput.
std::optional<double> weighted_mbps(std::span<const IntervalSample> samples, Leg leg) {
  // One second at 100 Mbps and half a second at 400 Mbps give 300 million bits over 1.5 s, so 200
  // Mbps, where a plain mean would say 250.
  double weights = 0;
  double weighted = 0;
  for (const auto& s : samples) {
    if (s.omitted || s.leg != leg || s.leg_kind == LegKind::udp_stability) continue;
    const double w = weight_of(s);
    weights += w;
    weighted += w * s.bits_per_second;
  }
  // With no measured time the rate is absent rather than zero, and the division below never sees a
  // zero divisor.
  if (!(weights > 0)) return std::nullopt;
  return weighted / weights / 1'000'000.0;
}

// Samples count equally whatever their length. One without the value is left out, not taken as
// zero: 2, absent and 4 give 3.
template <typename Field>
std::optional<double> plain_mean(std::span<const IntervalSample> samples, Field field) {
  double sum = 0;
  std::size_t n = 0;
  for (const auto& s : samples) {
    if (s.omitted || !(s.*field)) continue;
    sum += *(s.*field);
    ++n;
  }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

// A value that is not a number never replaces one that is.
void keep_min(float& current, float v) {
  if (std::isnan(current) || (!std::isnan(v) && v < current)) current = v;
}
void keep_max(float& current, float v) {
  if (std::isnan(current) || (!std::isnan(v) && v > current)) current = v;
}

// Adds the span of each leg kind, from its earliest start to its latest end. Samples of one kind
// that cover the same seconds count once: 0-1, 0-1 and 1-2 give 2 s, while two kinds that each run
// 0-10 give 20 s.
double elapsed_of(std::span<const IntervalSample> samples) {
  struct Span {
    std::optional<LegKind> kind;
    float first;
    float last;
  };
  std::vector<Span> groups;
  for (const auto& s : samples) {
    if (s.omitted) continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Span& g) { return g.kind == s.leg_kind; });
    if (it == groups.end()) {
      groups.push_back({s.leg_kind, s.start_seconds, s.end_seconds});
      continue;
    }
    keep_min(it->first, s.start_seconds);
    keep_max(it->last, s.end_seconds);
  }
  double total = 0;
  for (const auto& g : groups) {
    const double d = static_cast<double>(g.last) - static_cast<double>(g.first);
    // Also false for NaN, which would otherwise spoil the total.
    if (d > 0) total += d;
  }
  return total;
}

// Keeps the highest load seen in any leg, separately for each end.
void merge_cpu(EndSummary& run, const CpuUse& leg) {
  CpuUse merged = run.cpu.value_or(CpuUse{0.0, 0.0});
  if (!std::isnan(leg.host_percent))
    merged.host_percent = std::max(merged.host_percent, leg.host_percent);
  if (!std::isnan(leg.remote_percent))
    merged.remote_percent = std::max(merged.remote_percent, leg.remote_percent);
  run.cpu = merged;
}

// Direction totals come only from the leg that measured them. The latest TCP round-trip summary
// wins, UDP entries pile up, and the first version reported stays.
void merge_summary(std::optional<EndSummary>& run_summary, LegKind kind, const EndSummary& leg) {
  if (!run_summary) run_summary = EndSummary{};
  EndSummary& run = *run_summary;
  if (kind == LegKind::tcp_download) run.download = leg.download;
  if (kind == LegKind::tcp_upload) run.upload = leg.upload;
  if (kind == LegKind::tcp_download || kind == LegKind::tcp_upload) {
    if (leg.rtt) run.rtt = leg.rtt;
    // A single stream's totals repeat the direction's totals; only several streams say more.
    if (leg.streams.size() >= 2)
      run.streams.insert(run.streams.end(), leg.streams.begin(), leg.streams.end());
  }
  if (kind == LegKind::udp_stability) run.udp.insert(run.udp.end(), leg.udp.begin(), leg.udp.end());
  if (leg.cpu) merge_cpu(run, *leg.cpu);
  if (!run.iperf_version && leg.iperf_version) run.iperf_version = leg.iperf_version;
}

}  // namespace

std::optional<RunMetrics> metrics_from_samples(std::span<const IntervalSample> samples,
                                               std::optional<double> rtt_ms) {
  const bool any = std::any_of(samples.begin(), samples.end(),
                               [](const IntervalSample& s) { return !s.omitted; });
  if (!any) return std::nullopt;

  // Built in place: moving a finished RunMetrics into the optional trips a false
  // maybe-uninitialized warning of g++ 12 on the absent summary.
  std::optional<RunMetrics> out(std::in_place);
  RunMetrics& m = *out;
  m.download_mbps = weighted_mbps(samples, Leg::download);
  m.upload_mbps = weighted_mbps(samples, Leg::upload);
  m.rtt_ms = rtt_ms;
  m.jitter_ms = plain_mean(samples, &IntervalSample::jitter_ms);
  m.packet_loss_percent = plain_mean(samples, &IntervalSample::lost_percent);
  for (const auto& s : samples) {
    if (s.omitted) continue;
    // Stays absent until a sample reports a count, so "not reported" differs from zero.
    if (s.retransmits) m.retransmits = m.retransmits.value_or(0) + *s.retransmits;
    m.bytes_transferred += s.bytes;
  }
  m.elapsed_seconds = elapsed_of(samples);
  return out;
}

// The round-trip time in run is left as it is. A measured figure is overwritten even when the leg
// has none.
void fold_leg_metrics(RunMetrics& run, LegKind kind, const RunMetrics& leg) {
  switch (kind) {
    case LegKind::latency:
      return;
    case LegKind::tcp_download:
      run.download_mbps = leg.download_mbps;
      break;
    case LegKind::tcp_upload:
      run.upload_mbps = leg.upload_mbps;
      break;
    case LegKind::udp_stability:
      run.jitter_ms = leg.jitter_ms;
      run.packet_loss_percent = leg.packet_loss_percent;
      break;
    case LegKind::custom:
      run.download_mbps = leg.download_mbps;
      run.upload_mbps = leg.upload_mbps;
      run.jitter_ms = leg.jitter_ms;
      run.packet_loss_percent = leg.packet_loss_percent;
      run.summary = leg.summary;
      break;
  }
  // A custom leg has already handed over its summary whole.
  if (kind != LegKind::custom && leg.summary) merge_summary(run.summary, kind, *leg.summary);
  if (leg.retransmits) run.retransmits = run.retransmits.value_or(0) + *leg.retransmits;
  run.bytes_transferred += leg.bytes_transferred;
  run.elapsed_seconds += leg.elapsed_seconds;
}

}  // namespace vantrel::engine
