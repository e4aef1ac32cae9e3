// Figures of a run: from interval samples alone, and leg by leg from the engine's end records.
#pragma once

#include <optional>
#include <span>

#include "vantrel-protocol/metrics.h"
#include "vantrel-protocol/sample.h"

namespace vantrel::engine {

// Time-weighted figures of the non-omitted samples; none when no sample counts.
// The summary is always none: samples carry no end-of-test report.
std::optional<RunMetrics> metrics_from_samples(std::span<const IntervalSample> samples,
                                               std::optional<double> rtt_ms);

// Adds one finished leg's figures to the run's figures, by the leg's kind.
void fold_leg_metrics(RunMetrics& run, LegKind kind, const RunMetrics& leg);

}  // namespace vantrel::engine
