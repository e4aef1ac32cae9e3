#include "app/command_error.h"

#include <nlohmann/json.hpp>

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
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CommandError auth_command_error(const AuthFailure& e) {
  using K = AuthFailure::Kind;
  switch (e.kind) {
    case K::not_signed_in:
      return CommandError::make("notSignedIn", "You are not signed in.");
    case K::expired:
      return CommandError::make("signInExpired", "Your sign-in has expired. Sign in again.");
    case K::invalid_credentials:
      return CommandError::make("invalidCredentials", "Email or password is incorrect.");
    case K::account_deleted:
      return CommandError::make(
          "accountDeleted",
          "This account's test results were deleted. Sign in again to start fresh.");
    case K::unreachable:
      return CommandError::make(
          "unreachable", "We could not reach the service. Check your connection and try again.");
    case K::busy:
      return CommandError::make("busy",
                                "Too many attempts right now. Wait a minute, then try again.");
    case K::keychain:
      return CommandError::make(
          "keychainUnavailable",
          "Your sign-in could not be stored securely on this computer, so you "
          "were not signed in.");
    case K::storage:
      return CommandError::make("storeError", "Local storage failed.");
    case K::refused:
      break;
  }
  struct Row {
    std::string_view code, kind, message;
  };
  static constexpr Row kRefused[] = {
      {"account_exists", "accountExists",
       "There is already an account with this email. Sign in with its password instead, or use a "
       "different email."},
      {"update_required", "updateRequired",
       "This version of the app is no longer supported. Update it to keep testing."},
      {"mfa_busy", "refused",
       "Too many sign-ins right now. Wait a minute, then enter a fresh code from your "
       "authenticator "
       "app."},
      {"mfa_expired", "refused", "That took too long. Sign in again with your password."},
      {"mfa_already_enabled", "refused",
       "An authenticator app is already set up for this account."},
      {"invalid_mfa_code", "refused",
       "That code is not right. Check your authenticator app and try again."},
      {"invalid_code", "refused",
       "That code is wrong or has expired. Check the email, or ask for a new code."},
      {"signup_disabled", "refused", "New accounts cannot be created right now."},
      {"name_update_failed", "refused", "The name could not be saved. Try again."},
      {"invalid_name", "refused", "Enter a name of at most 100 characters."},
      {"invalid_password", "refused", "Use a password of 8 to 72 characters."},
      {"weak_password", "refused", "Choose a stronger password, at least 8 characters long."},
      {"invalid_email", "refused", "Enter a valid email address."},
  };
  for (const auto& row : kRefused)
    if (row.code == e.code) return CommandError::make(row.kind, row.message);
  return CommandError::make("refused", "The service refused the request.");
}

CommandError code_send_error(const AuthFailure& e) {
  if (e.kind == AuthFailure::Kind::unreachable)
    return CommandError::make(
        "unreachable",
        "Can't send a code right now. Check your connection, then try again in a few minutes.");
  return auth_command_error(e);
}

CommandError host_command_error(const HostFailure& e) {
  using K = HostFailure::Kind;
  using P = HostFailure::ConfigProblem;
  switch (e.kind) {
    case K::invalid_config:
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
