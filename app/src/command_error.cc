/*
 * Turns the different failures of the app into one pair of kind and message, and writes that pair
 * as JSON. The converters either end in make or from_message, where the message passes through
 * scrub, or take over a pair already built by the api functions. The always-on converter hands
 * host failures on to the host converter, so both report them with the same kinds and texts.
 */
#include "app/command_error.h"

#include <nlohmann/json.hpp>

#include "api-client/command_errors.h"
#include "app/linux_texts.h"
#include "app/scrub.h"

namespace vantrel::app {

CommandError CommandError::make(std::string_view kind, std::string_view message) {
  return CommandError{std::string(kind), scrub(message)};
}

CommandError CommandError::from_message(std::string_view kind, std::string message) {
  return CommandError{std::string(kind), scrub(message)};
}

std::string CommandError::to_json() const {
  nlohmann::ordered_json j;
  j["kind"] = kind;
  j["message"] = message;
  // Compact output, with kind before message because ordered_json keeps insertion order. The
  // replace handler writes U+FFFD for invalid UTF-8, where the default strict handler would throw
  // while an error is being reported.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CommandError auth_command_error(const api::AuthError& e) {
  auto t = api::auth_command_error(e);
  return CommandError{std::move(t.kind), std::move(t.message)};
}

CommandError code_send_error(const api::AuthError& e) {
  auto t = api::code_send_error(e);
  return CommandError{std::move(t.kind), std::move(t.message)};
}

CommandError host_command_error(const HostFailure& e) {
  using K = HostFailure::Kind;
  using P = HostFailure::ConfigProblem;
  switch (e.kind) {
    case K::invalid_config:
      // Each listed problem returns from here. A value outside the list leaves through the break
      // and is reported as hostUnavailable with e.text, like an unavailable host.
      switch (e.problem) {
        case P::port:
          return CommandError::make("invalidConfig", "Choose a port between 1 and 65535.");
        case P::bind_address:
          return CommandError::make(
              "invalidConfig", "Choose one of this computer's IPv4 addresses, or all networks.");
        case P::minutes:
          return CommandError::make("invalidConfig",
                                    "Choose a time between 1 minute and 24 hours.");
        case P::one_test_always_on:
          return CommandError::make(
              "invalidConfig",
              "A server that stops after one test cannot keep running after restarts.");
      }
      break;
    case K::already_running:
      return CommandError::make("alreadyRunning",
                                "A server is already running. Stop it before starting another.");
    case K::unavailable:
      break;
  }
  return CommandError::make("hostUnavailable", e.text);
}

CommandError always_on_command_error(const AlwaysOnFailure& e) {
  switch (e.kind) {
    case AlwaysOnFailure::Kind::host:
      return host_command_error(e.host);
    case AlwaysOnFailure::Kind::elevation_declined:
      return CommandError::make("elevationDeclined", linux_texts::kElevationDeclined);
    case AlwaysOnFailure::Kind::install_failed:
      break;
  }
  // install_failed arrives here through its break. The detail is spliced in first, so scrub sees
  // the whole message and not only the fixed part.
  return CommandError::from_message(
      "installFailed", "The background service could not be set up (" + e.detail +
                           "). To host without it, turn off Keep running after restarts: the "
                           "server then runs only while the app is open.");
}

CommandError store_unavailable() {
  return CommandError::make("storeUnavailable", "History is unavailable on this device.");
}

CommandError accounts_unavailable() {
  return CommandError::make("accountsUnavailable", "Accounts are not available in this version.");
}

}  // namespace vantrel::app
