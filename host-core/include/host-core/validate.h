// Whether a hosted server's settings may be started, and the engine's argument words for them.
// Pure functions over a HostConfig: the command layer, the in-app supervisor (on every start)
// and the command preview all apply the same rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host-core/error.h"
#include "vantrel-protocol/hosting.h"

namespace vantrel::host::validate {

using Words = std::vector<std::string>;
using WordsOrProblem = std::variant<Words, ConfigProblem>;

// The program name the previews put first, whichever engine file is actually started.
inline constexpr const char* kPreviewProgram = "traffic-engine";

// The background service's fixed limits, in seconds.
inline constexpr unsigned kServiceIdleTimeout = 600;
inline constexpr unsigned kServiceMaxTestSeconds = 3600;

// Before an in-app start: port, bind address, minutes; one test passes.
std::optional<ConfigProblem> check(const HostConfig& config);
// Before handing the server to the background service: port, bind address, then the stop
// rule (minutes out of range, or one test).
std::optional<ConfigProblem> check_always_on(const HostConfig& config);

// "-s -p PORT --json-stream [-B ADDRESS] [-1]". The minutes are never an engine option: the
// supervisor keeps the time.
WordsOrProblem server_args(const HostConfig& config);
// server_args followed by "--idle-timeout 600 --server-max-duration 3600": what the preview
// shows for a server the background service keeps.
WordsOrProblem service_args(const HostConfig& config);
// The words the background service actually starts: service_args without
// "--server-max-duration 3600" when its engine lacks that option (before 3.19); the service then
// ends a test that runs past the limit itself (SupervisorConfig::test_limit).
WordsOrProblem service_launch_args(const HostConfig& config, bool engine_limits_test_duration);

// kPreviewProgram followed by server_args / service_args.
WordsOrProblem app_command(const HostConfig& config);
WordsOrProblem service_command(const HostConfig& config);

// Four dot-separated decimal parts of 0 to 255 without leading zeros, at most 15 characters,
// written back canonically; none for anything else, multicast and broadcast included.
std::optional<std::string> parse_bind_address(std::string_view text);

}  // namespace vantrel::host::validate
