/*
 * Turns failures from the auth, host, install, engine and route layers into one CommandError: a
 * kind the page can branch on and a message for the person. The converters pick the kind from the
 * source error's own kind. Fixed sentences and the layers' own texts go through make and
 * from_message, which scrub the message before storing it. The Dispatcher then writes the error
 * with to_json when it rejects a call.
 */
#include "app/commands/command_error.h"

#include <nlohmann/json.hpp>

#include "app/auth/command_errors.h"
#include "app/commands/scrub.h"
#include "app/engine/require_engine.h"
#include "app/linux_texts.h"
#include "app/route/route_trace.h"

namespace vantrel::app {

CommandError CommandError::make(std::string_view kind, std::string_view message) {
  return CommandError{std::string(kind), scrub(message)};
}

CommandError CommandError::from_message(std::string_view kind, std::string message) {
  return CommandError{std::string(kind), scrub(message)};
}

// The replace handler swaps invalid UTF-8 for the replacement character; with the default handler
// dump would throw and the rejection itself would be lost.
std::string CommandError::to_json() const {
  nlohmann::ordered_json j;
  j["kind"] = kind;
  j["message"] = message;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The auth:: qualifier is needed because this function has the same name as the one it calls.
CommandError auth_command_error(const auth::AuthError& e) {
  auto t = auth::auth_command_error(e);
  return CommandError{std::move(t.kind), std::move(t.message)};
}

CommandError code_send_error(const auth::AuthError& e) {
  auto t = auth::code_send_error(e);
  return CommandError{std::move(t.kind), std::move(t.message)};
}

CommandError host_command_error(const host::HostError& e) {
  using K = host::HostError::Kind;
  const std::string_view kind = e.kind == K::invalid_config    ? "invalidConfig"
                                : e.kind == K::already_running ? "alreadyRunning"
                                                               : "hostUnavailable";
  // Host error kinds other than the two tested above share hostUnavailable, so the text has to
  // tell them apart.
  return CommandError::from_message(kind, e.display_text());
}

CommandError always_on_command_error(const AlwaysOnError& e) {
  if (const auto* host = std::get_if<host::HostError>(&e)) return host_command_error(*host);
  // The variant holds no HostError here, so this std::get cannot throw.
  const auto& install = std::get<host::InstallError>(e);
  if (install.kind == host::InstallError::Kind::declined)
    return CommandError::make("elevationDeclined", linux_texts::kElevationDeclined);
  return CommandError::from_message(
      "installFailed", "The background service could not be set up (" + install.text +
                           "). To host without it, turn off Keep running after restarts: the "
                           "server then runs only while the app is open.");
}

CommandError engine_command_error(const EngineProblem& problem) {
  const std::string_view kind =
      problem.kind == EngineProblem::Kind::too_old ? "engineTooOld" : "engineUnavailable";
  return CommandError::from_message(kind, problem.message);
}

CommandError route_command_error(const RouteFailure& failure) {
  using Kind = RouteFailure::Kind;
  // There is no default label, so a compiler can warn about a kind without a case. trace_failed
  // leaves the switch and carries the failure's own text.
  switch (failure.kind) {
    case Kind::not_found:
      return CommandError::make("notFound", "That result is no longer available.");
    case Kind::test_running:
      return CommandError::make("testRunning", "The route is traced when the test has finished.");
    case Kind::address_not_found:
      return CommandError::make("routeUnavailable", "The server's address could not be found.");
    case Kind::no_answer:
      return CommandError::make("routeUnavailable",
                                "This network does not let the route be traced.");
    case Kind::trace_failed:
      break;
  }
  return CommandError::from_message("routeUnavailable", failure.text);
}

CommandError store_unavailable() {
  return CommandError::make("storeUnavailable", "History is unavailable on this device.");
}

CommandError accounts_unavailable() {
  return CommandError::make("accountsUnavailable", "Accounts are not available in this version.");
}

}  // namespace vantrel::app
