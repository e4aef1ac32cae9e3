/*
 * Turns an AuthError into a kind string for the program and a message for the user. Refusals are
 * looked up by the service's code in a table, while the other kinds have fixed texts. Every result
 * is built by make, so no message skips its scrubbing.
 */
#include "app/auth/command_errors.h"

#include <array>
#include <string_view>

#include "vantrel-protocol/scrub.h"

namespace vantrel::app::auth {

namespace {

ErrorText make(std::string_view kind, std::string_view message) {
  // Only the message is scrubbed; the kind is copied unchanged, so code that compares it can rely
  // on the exact spelling.
  return ErrorText{std::string(kind), scrub_engine_name(message)};
}

// The views refer to string literals, which live as long as the program, so a row owns nothing.
struct CodeRow {
  std::string_view code;
  std::string_view kind;
  std::string_view message;
};

// Refusals by service code; compared exactly.
constexpr std::array<CodeRow, 13> kRefusals{{
    {"account_exists", "accountExists",
     "There is already an account with this email. Sign in with its password instead, or use a "
     "different email."},
    {"update_required", "updateRequired",
     "This version of the app is no longer supported. Update it to keep testing."},
    {"mfa_busy", "refused",
     "Too many sign-ins right now. Wait a minute, then enter a fresh code from your "
     "authenticator app."},
    {"mfa_expired", "refused", "That took too long. Sign in again with your password."},
    {"invalid_name", "refused", "Enter a name of at most 100 characters."},
    {"invalid_code", "refused",
     "That code is wrong or has expired. Check the email, or ask for a new code."},
    {"weak_password", "refused", "Choose a stronger password, at least 8 characters long."},
    {"invalid_email", "refused", "Enter a valid email address."},
    {"signup_disabled", "refused", "New accounts cannot be created right now."},
    {"invalid_password", "refused", "Use a password of 8 to 72 characters."},
    {"invalid_mfa_code", "refused",
     "That code is not right. Check your authenticator app and try again."},
    {"name_update_failed", "refused", "The name could not be saved. Try again."},
    {"mfa_already_enabled", "refused", "An authenticator app is already set up for this account."},
}};

}  // namespace

ErrorText auth_command_error(const AuthError& e) {
  using K = AuthError::Kind;
  switch (e.kind) {
    case K::not_signed_in:
      return make("notSignedIn", "You are not signed in.");
    case K::expired:
      return make("signInExpired", "Your sign-in has expired. Sign in again.");
    case K::invalid_credentials:
      return make("invalidCredentials", "Email or password is incorrect.");
    case K::account_deleted:
      return make("accountDeleted",
                  "This account's test results were deleted. Sign in again to start fresh.");
    case K::unreachable:
      return make("unreachable",
                  "We could not reach the service. Check your connection and try again.");
    case K::busy:
      return make("busy", "Too many attempts right now. Wait a minute, then try again.");
    case K::refused:
      // For example, "account_exists" gives the kind "accountExists", while "mfa_busy" keeps the
      // kind "refused" and changes only the message. An empty or unknown code matches no row and
      // gets the general text below, which does not show the code.
      for (const auto& row : kRefusals) {
        if (row.code == e.code) return make(row.kind, row.message);
      }
      return make("refused", "The service refused the request.");
    case K::keychain_unavailable:
      return make("keychainUnavailable",
                  "Your sign-in could not be stored securely on this computer, so you were not "
                  "signed in.");
    case K::storage:
      return make("storeError", "Local storage failed.");
  }
  // Reached only if the kind holds a value that none of the cases names.
  return make("refused", "The service refused the request.");
}

ErrorText code_send_error(const AuthError& e) {
  // Only this kind gets its own wording. Server errors are also mapped to unreachable, so the text
  // suggests waiting a few minutes as well as checking the connection.
  if (e.kind == AuthError::Kind::unreachable) {
    return make("unreachable",
                "Can't send a code right now. Check your connection, then try again in a few "
                "minutes.");
  }
  return auth_command_error(e);
}

}  // namespace vantrel::app::auth
