#pragma once
// The hosting errors: `HostError`, what every operation of a hosting backend can fail with, and
// `AlwaysOnError`, what handing a server to the background service can fail with. The command
// layer turns both into a `CommandError` (command_error.h).

#include <string>
#include <string_view>
#include <variant>

namespace vantrel::app {

// The first thing wrong with a hosting configuration.
enum class ConfigProblem { port, bind_address, minutes, one_test_always_on };

namespace host_error {
struct InvalidConfig {
  ConfigProblem problem;
};
struct AlreadyRunning {};
struct Unavailable {
  std::string text;
};
}  // namespace host_error
using HostError =
    std::variant<host_error::InvalidConfig, host_error::AlreadyRunning, host_error::Unavailable>;

namespace always_on_error {
struct Host {
  HostError error;
};
struct ElevationDeclined {};
struct InstallFailed {
  std::string text;
};
}  // namespace always_on_error
using AlwaysOnError = std::variant<always_on_error::Host, always_on_error::ElevationDeclined,
                                   always_on_error::InstallFailed>;

// The words shown for a configuration problem and for a hosting error (an unavailable host's
// own text as it stands).
std::string_view problem_text(ConfigProblem problem);
std::string host_error_text(const HostError& error);

}  // namespace vantrel::app
