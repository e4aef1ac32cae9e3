#pragma once
// The one error form of every command, {kind, message}, and the fixed tables that turn the
// other modules' errors into it. Every message passes scrub_engine_name when the error is built.

#include <string>
#include <string_view>

#include "api-client/auth.h"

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

// The account error tables live with the service client; these wrap its answer.
CommandError auth_command_error(const api::AuthError& error);
CommandError code_send_error(const api::AuthError& error);

// The hosting error (three variants) and the background-service set-up error.
struct HostFailure {
  enum class Kind { invalid_config, already_running, unavailable };
  enum class ConfigProblem { port, bind_address, minutes, one_test_always_on };
  Kind kind;
  ConfigProblem problem = ConfigProblem::port;
  std::string text;  // for unavailable
};

struct AlwaysOnFailure {
  enum class Kind { host, elevation_declined, install_failed };
  Kind kind;
  HostFailure host{HostFailure::Kind::unavailable, HostFailure::ConfigProblem::port, ""};
  std::string detail;  // for install_failed
};

CommandError host_command_error(const HostFailure& error);
CommandError always_on_command_error(const AlwaysOnFailure& error);

// The application-state accessors' errors.
CommandError store_unavailable();
CommandError accounts_unavailable();

}  // namespace vantrel::app
