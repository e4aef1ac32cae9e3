// The rating of a finished run's figures against the legs it ran. Thresholds are fixed.
#pragma once

#include <span>

#include "engine/plans.h"
#include "vantrel-protocol/metrics.h"

namespace vantrel::engine {

Verdict compute_verdict(std::span<const PlannedLeg> legs, const RunMetrics& metrics);

}  // namespace vantrel::engine
