/*
 * Pins the exact kinds and messages that failures turn into before they are answered as JSON.
 * Sign-in, code sending, hosting and always-on hosting each have their own conversion function,
 * and all of them end in the same pair of kind and message. The tests call these functions
 * directly, with no runtime or dispatcher, and compare whole strings, so rewording a message means
 * changing the expectation here too.
 */
#include <gtest/gtest.h>

#include "app/commands/command_error.h"

namespace vantrel::app {
namespace {

using AK = auth::AuthError::Kind;

// Scrubbing replaces the tool's name whatever its case and takes a trailing 3 with it, so "IPERF3"
// and "iPerf" both become "engine". The last case also covers escaping: the quotes and newline in
// the message must come out as \" and \n in the JSON text.
TEST(CommandError, JsonHasKindThenMessageAndTheMessageIsScrubbed) {
  EXPECT_EQ(store_unavailable().to_json(),
            R"({"kind":"storeUnavailable","message":"History is unavailable on this device."})");
  EXPECT_EQ(
      accounts_unavailable().to_json(),
      R"({"kind":"accountsUnavailable","message":"Accounts are not available in this version."})");
  EXPECT_EQ(CommandError::make("x", "IPERF3 and iPerf failed").message, "engine and engine failed");
  EXPECT_EQ(CommandError::from_message("x", "say \"iperf3\"\n").to_json(),
            R"({"kind":"x","message":"say \"engine\"\n"})");
}

// For refused errors the code picks the answer, and it is matched exactly: "account_exists" gets
// its own kind, while "Account_Exists" and "account_exists " with a trailing space fall back to
// the general refusal, as an empty code does. "invalid_password" keeps the kind refused and
// changes just the message.
TEST(CommandError, AuthTable) {
  struct Case {
    auth::AuthError in;
    std::string kind, message;
  } cases[] = {
      {{AK::not_signed_in, ""}, "notSignedIn", "You are not signed in."},
      {{AK::expired, ""}, "signInExpired", "Your sign-in has expired. Sign in again."},
      {{AK::invalid_credentials, ""}, "invalidCredentials", "Email or password is incorrect."},
      {{AK::busy, ""}, "busy", "Too many attempts right now. Wait a minute, then try again."},
      {{AK::keychain_unavailable, ""},
       "keychainUnavailable",
       "Your sign-in could not be stored securely on this computer, so you were not signed in."},
      {{AK::storage, ""}, "storeError", "Local storage failed."},
      {{AK::refused, "account_exists"},
       "accountExists",
       "There is already an account with this email. Sign in with its password instead, or use a "
       "different email."},
      {{AK::refused, "update_required"},
       "updateRequired",
       "This version of the app is no longer supported. Update it to keep testing."},
      {{AK::refused, "invalid_password"}, "refused", "Use a password of 8 to 72 characters."},
      {{AK::refused, "Account_Exists"}, "refused", "The service refused the request."},
      {{AK::refused, "account_exists "}, "refused", "The service refused the request."},
      {{AK::refused, ""}, "refused", "The service refused the request."},
  };
  for (const auto& c : cases) {
    auto e = auth_command_error(c.in);
    EXPECT_EQ(e.kind, c.kind) << c.in.code;
    EXPECT_EQ(e.message, c.message) << c.in.code;
  }
  // Sending a code has its own wording for an unreachable service; a busy error must come out the
  // same as from the general table.
  EXPECT_EQ(code_send_error({AK::unreachable, ""}).message,
            "Can't send a code right now. Check your connection, then try again in a few minutes.");
  EXPECT_EQ(code_send_error({AK::busy, ""}), auth_command_error({AK::busy, ""}));
  EXPECT_EQ(auth_command_error({AK::unreachable, ""}).message,
            "We could not reach the service. Check your connection and try again.");
}

TEST(CommandError, HostingTables) {
  using host::ConfigProblem;
  using host::HostError;
  using host::InstallError;
  EXPECT_EQ(host_command_error(HostError::invalid_config(ConfigProblem::minutes)),
            (CommandError{"invalidConfig", "Choose a time between 1 minute and 24 hours."}));
  EXPECT_EQ(host_command_error(HostError::already_running()),
            (CommandError{"alreadyRunning",
                          "A server is already running. Stop it before starting another."}));
  // Detail text from the host is passed on as the message, so it has to be scrubbed as well.
  EXPECT_EQ(host_command_error(HostError::unavailable("iperf3 server crashed")),
            (CommandError{"hostUnavailable", "engine server crashed"}));
  // An AlwaysOnError holds either an install failure or a host failure. Here the install detail is
  // scrubbed and placed in parentheses inside the longer advice.
  AlwaysOnError install = InstallError{InstallError::Kind::failed, "iperf3 exit code 2"};
  EXPECT_EQ(always_on_command_error(install),
            (CommandError{"installFailed",
                          "The background service could not be set up (engine exit code 2). To "
                          "host without it, turn off Keep running after restarts: the server "
                          "then runs only while the app is open."}));
  // The other alternative: a host failure is reported with the text for its config problem,
  // without the installation wording.
  AlwaysOnError host = HostError::invalid_config(ConfigProblem::one_test_always_on);
  EXPECT_EQ(always_on_command_error(host).message,
            "A server that stops after one test cannot keep running after restarts.");
  EXPECT_EQ(always_on_command_error(InstallError{InstallError::Kind::declined, ""}).kind,
            "elevationDeclined");
}

}  // namespace
}  // namespace vantrel::app
