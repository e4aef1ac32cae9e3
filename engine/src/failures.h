// How an engine child's end becomes a run failure, and the plain-language lines of the run log
// that say why a server was passed over or a leg was cut short.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/plans.h"
#include "vantrel-protocol/failure.h"
#include "vantrel-protocol/metrics.h"
#include "vantrel-protocol/run.h"
#include "vantrel-protocol/server.h"

namespace vantrel::engine {

// What the driver remembers of the server it is trying: busy ports in the order met, and the
// last other failure with the port it happened on.
struct ServerAttempt {
  struct Failed {
    std::uint16_t port = 0;
    RunFailure failure;
  };
  std::vector<std::uint16_t> busy_ports;
  std::optional<Failed> last_failure;
};

// The failure a child's end amounts to, with the detail line for the run log.
struct ExitVerdict {
  std::optional<std::string> detail;
  RunFailure failure;
};

// What the stream fold knew when the child's output ended.
struct StreamFacts {
  std::optional<std::string> error_text;
  bool started = false;
  bool end_seen = false;
  std::uint64_t samples = 0;
};

// Nothing when the leg ended well (an end record was passed on), else the failure.
// exit_code is absent when the child was killed or ended without one.
std::optional<ExitVerdict> classify_exit(const StreamFacts& stream,
                                         std::optional<std::int32_t> exit_code,
                                         std::string_view stderr_text);

// The failure kinds the engine's own error texts stand for; none for any other text.
std::optional<RunFailure> classify_error_text(std::string_view text, bool started);

// One line per server passed over: "<host>: busy on ..., then did not answer ...".
std::string server_attempt_text(
    std::string_view host, const ServerAttempt& attempt, std::size_t candidate_count,
    std::optional<std::pair<std::uint16_t, std::uint16_t>> listed_range);

// Why a leg of the plan is not run on this server.
std::string skipped_leg_text(const SkippedLeg& skipped, const Server& server);

// How a data-limited leg ended; none for a leg without a data limit.
std::optional<std::string> data_limit_note(const PlannedLeg& leg, const RunMetrics& metrics,
                                           bool cap_reached);

}  // namespace vantrel::engine
