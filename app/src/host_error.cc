#include "app/host_error.h"

namespace vantrel::app {

// ---- The hosting error words. ----
// They belong with hosting's settings check, which owns the configuration rules these sentences
// explain; when that check is built they move there and this file keeps only the types' use.

std::string_view problem_text(ConfigProblem problem) {
  switch (problem) {
    case ConfigProblem::port:
      return "Choose a port between 1 and 65535.";
    case ConfigProblem::bind_address:
      return "Choose one of this computer's IPv4 addresses, or all networks.";
    case ConfigProblem::minutes:
      return "Choose a time between 1 minute and 24 hours.";
    case ConfigProblem::one_test_always_on:
      return "A server that stops after one test cannot keep running after restarts.";
  }
  return {};
}

std::string host_error_text(const HostError& error) {
  if (const auto* invalid = std::get_if<host_error::InvalidConfig>(&error))
    return std::string(problem_text(invalid->problem));
  if (std::holds_alternative<host_error::AlreadyRunning>(error))
    return "A server is already running. Stop it before starting another.";
  return std::get<host_error::Unavailable>(error).text;
}

// ---- End of the hosting error words. ----

}  // namespace vantrel::app
