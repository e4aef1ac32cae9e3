#pragma once
// Finding the measurement engine: "traffic-engine" beside the program, else iperf3 on the search
// path; its version is read from its --version output within a bound.

#include <filesystem>
#include <optional>
#include <string>

#include "app/state.h"
#include "vantrel-protocol/status.h"

namespace vantrel::app {

// "iperf 3.18 (cJSON 1.7.15)" -> {3, 18}; nothing for other text.
std::optional<std::pair<int, int>> engine_version(std::string_view version_output);

// The status of one candidate program (blocking; bounded by a few seconds).
EngineStatus probe_engine(const std::filesystem::path& program, EngineSource source);

EngineLocator engine_locator(rt::Runtime& runtime);

}  // namespace vantrel::app
