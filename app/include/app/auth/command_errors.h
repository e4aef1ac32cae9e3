// The one table that turns account failures into the kind and message of a command error.
#pragma once

#include <string>

#include "app/auth/auth.h"

namespace vantrel::app::auth {

// The kind and message of the command error an account failure becomes. The application wraps
// them in its CommandError; both are final (the message has passed scrub_engine_name).
struct ErrorText {
  std::string kind;
  std::string message;
  bool operator==(const ErrorText&) const = default;
};

// auth_command_error: the fixed table from AuthError to the command error.
ErrorText auth_command_error(const AuthError& e);
// code_send_error: as auth_command_error, except that Unreachable says a code cannot be sent.
ErrorText code_send_error(const AuthError& e);

}  // namespace vantrel::app::auth
