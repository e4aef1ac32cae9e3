#pragma once
// The one error form of every command, {kind, message}, and the fixed tables that turn the
// other modules' errors into it. Every message passes scrub_engine_name when the error is built.

#include <string>
#include <string_view>
#include <variant>

#include "app/auth/auth.h"
#include "app/host/service.h"
#include "host-core/backend.h"
#include "host-core/error.h"

namespace vantrel::app {

struct CommandError {
  std::string kind;
  std::string message;

  // Named "make" because "new" is taken; both constructors scrub the message.
  static CommandError make(std::string_view kind, std::string_view message);
  static CommandError from_message(std::string_view kind, std::string message);

  // {"kind":...,"message":...}, exactly those two keys in that order.
  std::string to_json() const;
  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// The account error tables live with the accounts state; these wrap its answer.
CommandError auth_command_error(const auth::AuthError& error);
CommandError code_send_error(const auth::AuthError& error);

// What handing a server to the background service can fail with: a hosting error, or the
// installer's refusal or failure (a worker that ended abnormally counts as a failed install).
using AlwaysOnError = std::variant<host::HostError, host::InstallError>;

// The host error table, and the background service's own errors beside it.
CommandError host_command_error(const host::HostError& error);
CommandError always_on_command_error(const AlwaysOnError& error);

// The engine lookup's refusal of a start (app/engine/require_engine.h).
struct EngineProblem;
CommandError engine_command_error(const EngineProblem& problem);

// The route module's failures (app/route/route_trace.h).
struct RouteFailure;
CommandError route_command_error(const RouteFailure& failure);

// The application-state accessors' errors.
CommandError store_unavailable();
CommandError accounts_unavailable();

}  // namespace vantrel::app
