// The account commands through the dispatcher, as the page calls them: the real service client
// against the service stand-in, the real Secret Service of the test session, a real history
// database, and a restart that builds the accounts state again from what was saved.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "app/commands/accounts.h"
#include "app/commands/surface.h"
#include "engine/metrics.h"
#include "runtime/runtime.h"
#include "support/dispatch.h"
#include "support/log_capture.h"
#include "test-support/standin.h"
#include "test-support/temp_dir.h"

namespace vantrel::app {
namespace {

using test_support::StandIn;

// The answer to a wrong authenticator code; the next constant is the one for a wrong emailed code.
constexpr const char* kNotRight =
    "That code is not right. Check your authenticator app and try again.";
constexpr const char* kWrongCode =
    "That code is wrong or has expired. Check the email, or ask for a new code.";

// A command's outcome: with ok set, value is its answer, otherwise the error object with "kind"
// and "message".
struct Called {
  bool ok;
  Json value;
};

class AccountCommandsTest : public ::testing::Test {
 protected:
  AccountCommandsTest() : runtime_(rt::RuntimeOptions{.worker_threads = 2}) {}
  // The session's Secret Service outlives the test, so the entry is removed by hand. keychain_ is
  // still null when an assertion in SetUp returned early. The runtime is shut down here, before
  // any member is destroyed.
  ~AccountCommandsTest() override {
    if (keychain_) keychain_->remove();
    runtime_.shutdown();
  }

  void SetUp() override {
    // scripts/test.sh runs the tests on a private session bus with an unlocked gnome-keyring.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "needs a session bus with a Secret Service (run through scripts/test.sh)";
    ASSERT_EQ(standin_.start_on_free_port(), "");
    std::random_device rd;
    // The process id and a random number keep test processes on the same session bus from seeing
    // each other's saved sign-ins.
    entry_ = api::keychain_entry("https://acct-" + std::to_string(getpid()) + "-" +
                                 std::to_string(rd()) + ".test");
    keychain_ = api::make_secret_service_keychain(entry_);
    start();
  }

  // Builds the application's accounts state the way a start of the program does: the saved
  // sign-in is restored from the Secret Service and the consent read from the database.
  void start() {
    auto client = api::ApiClient::create(standin_.base(), "VantrelTest/1", StandIn::ca_file());
    ASSERT_TRUE(client);
    AppStateParts parts;
    parts.driver = &testing::held_run;
    parts.folder = folder_;
    parts.store = store::open_history(folder_.string(), [](const std::vector<IntervalSample>& s) {
      return engine::metrics_from_samples(s, std::nullopt);
    });
    ASSERT_TRUE(parts.store);
    // Kept by the fixture too, so that tests can look at the stored settings rows directly.
    store_ = std::make_shared<store::Store>(*parts.store);
    // One signal is shared by the application state, auth and the fixture, which lets a test wait
    // for the same wake-up that the commands send.
    auto signal = std::make_shared<auth::SyncSignal>();
    signal_ = signal;
    parts.sync = signal;
    auto rows = store_;
    auth::AuthParts auth_parts{
        .api = *client, .keychain = keychain_, .store = rows, .sync = signal, .runtime = &runtime_};
    // Restoring is a coroutine and the test runs on an ordinary thread, so it blocks until the
    // saved sign-in has been dealt with.
    auth_ = runtime_.block_on(auth::Auth::restore(std::move(auth_parts)));
    sync_ = std::make_shared<sync::SyncHandle>(auth_, "0.1.23");
    parts.accounts = accounts_over(auth::AccountsView{auth_, sync_, rows});
    ctx_ = std::make_shared<CommandContext>();
    ctx_->runtime = &runtime_;
    ctx_->shared.app = make_app_state(runtime_, std::move(parts));
    ctx_->shared.app->sync_handle = sync_;
    // A fresh dispatcher with commands registered over the new context, so later calls reach the
    // new state and not the one before the restart.
    d_ = std::make_unique<Dispatcher>(runtime_);
    register_commands(*d_, ctx_);
  }

  // Starts a command; its answer is waited for with wait().
  std::shared_ptr<testing::Answered> begin(const std::string& name,
                                           const Json& args = Json::object()) {
    // Returned as a shared pointer so the caller can hold on to the pending answer, do other
    // things, and wait for it later.
    auto a = std::make_shared<testing::Answered>();
    EXPECT_TRUE(d_->dispatch(name, args, a->reply(), nullptr)) << name;
    return a;
  }
  static Called wait(testing::Answered& a) {
    auto [ok, text] = a.wait();
    // Parsed without exceptions: an answer that is not JSON becomes a discarded value and fails
    // the test's comparisons instead of throwing.
    return {ok, Json::parse(text, nullptr, false)};
  }
  Called call(const std::string& name, const Json& args = Json::object()) {
    // The temporary pointer from begin lives to the end of this statement, and so through the
    // wait.
    return wait(*begin(name, args));
  }
  // For commands that are expected to succeed. A failure is recorded together with the error
  // object, but the test goes on with that object as the value.
  Json status(const std::string& name, const Json& args = Json::object()) {
    auto c = call(name, args);
    EXPECT_TRUE(c.ok) << name << ": " << c.value;
    return c.value;
  }
  // Joins kind and message into one string, such as "notSignedIn: You are not signed in.", so one
  // comparison covers both. A command that succeeded gives "<no error>", which matches no expected
  // error.
  static std::string error_of(const Called& c) {
    return c.ok ? "<no error>"
                : c.value["kind"].get<std::string>() + ": " + c.value["message"].get<std::string>();
  }

  std::string mail(const std::string& email) {
    auto out = standin_.command({{"op", "mail"}, {"email", email}});
    return out["code"].is_string() ? out["code"].get<std::string>() : "";
  }
  // A keychain that cannot be read is recorded as a test failure before nothing is returned, so a
  // check that no account is saved cannot pass quietly on a load error.
  std::optional<api::StoredAccount> saved() {
    auto loaded = keychain_->load();
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? *loaded : std::nullopt;
  }
  void sign_in_as_ada() {
    auto s = status("sign_in", {{"email", "ada@example.com"}, {"password", "correct horse"}});
    // Inside a helper this assertion leaves only the helper; the calling test is marked as failed
    // but keeps running.
    ASSERT_EQ(s["state"], "signedIn") << s;
  }
  // Waits, at most ten seconds, for what the stand-in (another process) has seen: it tells nobody
  // when a request arrives, so its count can only be read again.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 10'000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Asks once more after the loop, so the condition has to stay true once it has been met. A
    // count that only grows does.
    return done();
  }

  // Takes at most 9 runs: the index supplies the last digit of the id and the day. Index 8 gives
  // day 09, while index 9 would give the malformed day "010".
  void store_finished_runs(int count) {
    for (int i = 0; i < count; ++i) {
      vantrel::Run run;
      run.id = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
      run.started_at = "2026-01-0" + std::to_string(i + 1) + "T10:00:00Z";
      run.finished_at = "2026-01-0" + std::to_string(i + 1) + "T10:01:00Z";
      run.state = RunState::completed;
      run.command_line = {"traffic-engine"};
      ctx_->shared.app->history->run_started(run);
      ctx_->shared.app->history->run_finished(run);
    }
    // Waits up to five seconds for the recorded runs to be written, so the commands that count
    // them afterwards find them all.
    ASSERT_TRUE(ctx_->shared.app->history->flush(std::chrono::seconds(5)));
  }

  // Order matters among these members: folder_ is initialised from temp_, and destruction runs
  // backwards, so the dispatcher, context and accounts state go before the runtime they were built
  // on, and the temporary folder goes last.
  test_support::TempDir temp_{"vantrel-account"};
  std::filesystem::path folder_ = temp_.path();
  rt::Runtime runtime_;
  StandIn standin_;
  api::KeychainEntry entry_;
  std::shared_ptr<api::Keychain> keychain_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::SyncSignal> signal_;
  std::shared_ptr<auth::Auth> auth_;
  std::shared_ptr<sync::SyncHandle> sync_;
  ContextPtr ctx_;
  std::unique_ptr<Dispatcher> d_;
};

// Follows one account from sign-up through a resent code and the confirmation to a restart, and
// checks what the service received, what the keychain holds and what the log contains.
TEST_F(AccountCommandsTest, SignUpWithTheEmailedCodeSignsInAndTheSignInSurvivesARestart) {
  // Created before the first command so that the whole exchange is captured.
  testing::LogCapture logs;
  auto pending = status(
      "sign_up",
      {{"email", " nia@example.com "}, {"password", " a long password "}, {"name", "  Nia  "}});
  // The address and the name lose their surrounding spaces, while the password is sent exactly as
  // typed, because spaces can belong to it.
  EXPECT_EQ(pending["signUpPending"], "nia@example.com");
  EXPECT_EQ(pending["state"], "signedOut");
  auto sent = Json::parse(standin_.last("POST", "/v1/auth/sign-up")["body"].get<std::string>());
  EXPECT_EQ(
      sent,
      (Json{{"email", "nia@example.com"}, {"name", "Nia"}, {"password", " a long password "}}));

  const std::string first = mail("nia@example.com");
  // The command takes no arguments, so the waiting sign-up has to remember what was typed. The
  // body compared two lines below shows that the whole request, password included, is sent again.
  ASSERT_EQ(call("resend_sign_up_code").value, nullptr);
  const std::string newest = mail("nia@example.com");
  EXPECT_EQ(standin_.last("POST", "/v1/auth/sign-up")["body"].get<std::string>(), sent.dump());

  // An older code (when the new one differs) or a wrong one: the sign-up keeps waiting.
  auto wrong = call("confirm_sign_up", {{"code", newest == "000000" ? "111111" : "000000"}});
  EXPECT_EQ(error_of(wrong), std::string("refused: ") + kWrongCode);
  // Two codes can come out equal, and then the older one would rightly be accepted.
  if (first != newest) {
    EXPECT_FALSE(call("confirm_sign_up", {{"code", first}}).ok);
  }
  EXPECT_EQ(status("account_status")["signUpPending"], "nia@example.com");

  // The spaces around the code stand for a sloppy paste and must not make it wrong.
  auto in = status("confirm_sign_up", {{"code", " " + newest + " "}});
  EXPECT_EQ(in["state"], "signedIn");
  EXPECT_EQ(in["email"], "nia@example.com");
  EXPECT_EQ(in["name"], "Nia");
  // Nobody has set the consent in this test; completing the sign-in turned it on.
  EXPECT_EQ(in["syncConsent"], true);
  EXPECT_EQ(in["signUpPending"], nullptr);
  // Stops the test here if nothing was saved, since the next line looks inside the optional.
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->email, "nia@example.com");
  // Nothing typed or issued reaches the log.
  EXPECT_FALSE(logs.has("a long password")) << logs.text();
  EXPECT_FALSE(logs.has(newest)) << logs.text();
  EXPECT_FALSE(logs.has("rt-")) << logs.text();

  start();  // the program starts again
  // Asked of the rebuilt state, so this answer comes from the keychain and the database, not from
  // memory.
  auto again = status("account_status");
  EXPECT_EQ(again["state"], "signedIn");
  EXPECT_EQ(again["email"], "nia@example.com");
  EXPECT_EQ(again["syncConsent"], true);
  // And the restored sign-in can still be renewed and used.
  EXPECT_EQ(status("set_account_name", {{"name", "Nia B"}})["name"], "Nia B");
}

// Covers the sign-up refusals and shows that confirming and resending need a waiting sign-up,
// while cancelling does not.
TEST_F(AccountCommandsTest, SignUpErrorsAndTheCodeCommandsWithoutAPendingSignUp) {
  for (const char* name : {"confirm_sign_up", "resend_sign_up_code"}) {
    Json args = std::string(name) == "confirm_sign_up" ? Json{{"code", "123456"}} : Json::object();
    EXPECT_EQ(error_of(call(name, args)), "notSignedIn: You are not signed in.") << name;
  }
  EXPECT_EQ(status("cancel_sign_up")["signUpPending"], nullptr);
  // An e-mail that has an account: the service's refusal, and no sign-up is left waiting.
  status("sign_up", {{"email", "x@example.com"}, {"password", "a long password"}});
  // A sign-up for another address is waiting at this point, which makes the later check for null
  // meaningful. The null name is accepted like a missing one.
  auto exists =
      call("sign_up", {{"email", "ada@example.com"}, {"password", "whatever"}, {"name", nullptr}});
  EXPECT_EQ(exists.value["kind"], "accountExists");
  EXPECT_EQ(status("account_status")["signUpPending"], nullptr);
  // A service that takes the sign-up at once but not the password: the e-mail has an account.
  standin_.push("POST", "/v1/auth/sign-up", {{"status", 200}, {"body", "{}"}});
  auto taken = call("sign_up", {{"email", "ada@example.com"}, {"password", "not hers 123"}});
  EXPECT_EQ(taken.value["kind"], "accountExists");
  // Cancelling drops the waiting sign-up without a request.
  status("sign_up", {{"email", "y@example.com"}, {"password", "a long password"}});
  // Counted just before the cancel, so that only a request made by the cancel could change the
  // number.
  int before = standin_.count("POST", "/v1/auth/sign-up");
  EXPECT_EQ(status("cancel_sign_up")["signUpPending"], nullptr);
  EXPECT_EQ(standin_.count("POST", "/v1/auth/sign-up"), before);
}

// Walks through a plain sign-in and then one with a second step, including a wrong code, a busy
// service and a challenge that has run out.
TEST_F(AccountCommandsTest, SignInWithAndWithoutATwoStepCode) {
  EXPECT_EQ(error_of(call("verify_sign_in_code", {{"code", "123456"}})),
            "notSignedIn: You are not signed in.");
  // Without a waiting challenge the command is refused locally, and the service sees no request.
  EXPECT_EQ(standin_.count("POST", "/v1/auth/mfa/verify"), 0);
  // Cancelling with nothing to cancel is a success, not an error.
  EXPECT_EQ(status("cancel_sign_in_code")["mfaPending"], false);

  auto wrong = call("sign_in", {{"email", "ada@example.com"}, {"password", "nope"}});
  EXPECT_EQ(error_of(wrong), "invalidCredentials: Email or password is incorrect.");
  sign_in_as_ada();
  EXPECT_EQ(status("account_status")["syncConsent"], true);
  EXPECT_EQ(saved()->user_id, "user-ada");

  // A second account with two-step verification: the first stays signed in until it completes.
  auto waiting = status("sign_in", {{"email", " mfa@example.com "}, {"password", "correct horse"}});
  EXPECT_EQ(waiting["mfaPending"], true);
  // The email is still that of the first account: a password accepted for a second account does
  // not replace the sign-in by itself.
  EXPECT_EQ(waiting["email"], "ada@example.com");
  EXPECT_EQ(error_of(call("verify_sign_in_code", {{"code", "000000"}})),
            std::string("refused: ") + kNotRight);
  // Neither the wrong code before this nor the 429 uses up the challenge; the right code below
  // completes the same one without a new password step.
  standin_.push("POST", "/v1/auth/mfa/verify", {{"status", 429}, {"body", "{}"}});
  EXPECT_EQ(call("verify_sign_in_code", {{"code", "123456"}}).value["message"],
            "Too many sign-ins right now. Wait a minute, then enter a fresh code from your "
            "authenticator app.");
  auto in = status("verify_sign_in_code", {{"code", " 123456 "}});
  EXPECT_EQ(in["state"], "signedIn");
  EXPECT_EQ(in["email"], "mfa@example.com");
  EXPECT_EQ(in["mfaPending"], false);
  // Looks at the body the service received, to show that the spaces were removed before sending.
  EXPECT_EQ(Json::parse(standin_.last("POST", "/v1/auth/mfa/verify")["body"].get<std::string>())
                .value("code", ""),
            "123456");
  // The saved account changes only now, when the second step is complete.
  EXPECT_EQ(saved()->user_id, "user-mfa");

  // A challenge the service no longer knows is dropped, and the password step comes back.
  status("sign_in", {{"email", "mfa@example.com"}, {"password", "correct horse"}});
  standin_.push("POST", "/v1/auth/mfa/verify", {{"status", 401}, {"body", "{}"}});
  // A 401 means that the challenge is gone, not that the code was wrong, so the message differs
  // from the one above and the pending flag is cleared.
  EXPECT_EQ(error_of(call("verify_sign_in_code", {{"code", "123456"}})),
            "refused: That took too long. Sign in again with your password.");
  EXPECT_EQ(status("account_status")["mfaPending"], false);
}

// Overlaps a verification with a new sign-in, to show that a late refusal of the old challenge
// leaves the newer one alone.
TEST_F(AccountCommandsTest, AVerifyDropsOnlyTheChallengeItAnswered) {
  status("sign_in", {{"email", "mfa@example.com"}, {"password", "correct horse"}});
  standin_.push("POST", "/v1/auth/mfa/verify",
                {{"status", 401}, {"body", "{}"}, {"gate", "verify"}});
  // Started with begin because call would block on the held reply, and the gate could then not be
  // opened.
  auto verifying = begin("verify_sign_in_code", {{"code", "123456"}});
  // The verify has copied its challenge and is waiting on the service; a new sign-in lands.
  ASSERT_TRUE(eventually([&] { return standin_.count("POST", "/v1/auth/mfa/verify") == 1; }));
  // Replaces the first challenge with a second one while the refusal of the first is still on
  // hold.
  EXPECT_EQ(status("sign_in",
                   {{"email", "mfa@example.com"}, {"password", "correct horse"}})["mfaPending"],
            true);
  // Lets the 401 for the first challenge through.
  standin_.command({{"op", "open"}, {"gate", "verify"}});
  EXPECT_FALSE(wait(*verifying).ok);
  // Would be false if the verification cleared whatever challenge is waiting instead of comparing
  // it with the one it sent.
  EXPECT_EQ(status("account_status")["mfaPending"], true);
  // The second challenge is not only still shown as pending, it can be completed.
  EXPECT_EQ(status("verify_sign_in_code", {{"code", "123456"}})["state"], "signedIn");
}

// Resets a password with an emailed code, signs in with the new one, and then changes the
// account's name in ways the service accepts, alters and refuses.
TEST_F(AccountCommandsTest, ResetAForgottenPasswordThenRename) {
  EXPECT_EQ(call("forgot_password", {{"email", " ada@example.com "}}).value, nullptr);
  EXPECT_EQ(standin_.last("POST", "/v1/auth/password/forgot")["body"],
            R"({"email":"ada@example.com"})");
  // No account behind the address: the same answer.
  EXPECT_EQ(call("forgot_password", {{"email", "nobody@example.com"}}).value, nullptr);
  const std::string code = mail("ada@example.com");
  // Ends the test early when no code was mailed, as the steps below would otherwise fail for a
  // misleading reason.
  ASSERT_EQ(code.size(), 6u);
  // A wrong code does not spend the mailed one, which is still accepted in the next call.
  auto wrong = call("reset_password",
                    {{"email", "ada@example.com"}, {"code", "x"}, {"password", "new password"}});
  EXPECT_EQ(error_of(wrong), std::string("refused: ") + kWrongCode);
  // Address and code are trimmed but the password is not: the sign-in further down succeeds with
  // the spaces still around it.
  ASSERT_EQ(call("reset_password", {{"email", " ada@example.com "},
                                    {"code", " " + code + " "},
                                    {"password", " new password "}})
                .value,
            nullptr);
  // Resetting a password does not sign the person in, and nothing is saved until a sign-in
  // follows.
  EXPECT_EQ(status("account_status")["state"], "signedOut");
  EXPECT_FALSE(saved());
  EXPECT_FALSE(call("sign_in", {{"email", "ada@example.com"}, {"password", "correct horse"}}).ok);
  EXPECT_EQ(
      status("sign_in", {{"email", "ada@example.com"}, {"password", " new password "}})["state"],
      "signedIn");

  auto named = status("set_account_name", {{"name", "  Ada L  "}});
  EXPECT_EQ(named["name"], "Ada L");
  EXPECT_EQ(saved()->name, "Ada L");
  // The service's name is the one kept, not the one sent.
  standin_.push("PUT", "/v1/me/name", {{"status", 200}, {"body", R"({"name":null})"}});
  // The service answers with a null name, so null is what the status shows and what the keychain
  // keeps, although "Ignored" was sent.
  EXPECT_EQ(status("set_account_name", {{"name", "Ignored"}})["name"], nullptr);
  EXPECT_EQ(saved()->name, std::nullopt);
  // The service's invalid_name code is turned into a sentence that names the limit.
  standin_.push("PUT", "/v1/me/name", {{"status", 400}, {"body", R"({"code":"invalid_name"})"}});
  EXPECT_EQ(error_of(call("set_account_name", {{"name", std::string(200, 'a')}})),
            "refused: Enter a name of at most 100 characters.");
  status("sign_out");
  EXPECT_EQ(error_of(call("set_account_name", {{"name", "x"}})),
            "notSignedIn: You are not signed in.");
}

// Enrols an authenticator, confirms it, checks that it is asked for at the next sign-in, and turns
// it off again.
TEST_F(AccountCommandsTest, TwoStepSetupAndTurningItOff) {
  for (const char* name : {"mfa_status", "start_mfa_setup", "disable_mfa"}) {
    EXPECT_EQ(call(name).value["kind"], "notSignedIn") << name;
  }
  sign_in_as_ada();
  EXPECT_EQ(call("mfa_status").value, false);
  auto setup = call("start_mfa_setup");
  ASSERT_TRUE(setup.ok) << setup.value;
  // Exactly three fields, so anything more that slipped into the answer for the page would be
  // noticed.
  EXPECT_EQ(setup.value.size(), 3u);
  EXPECT_EQ(setup.value["factorId"], "factor-2");
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the text begins with this prefix.
  EXPECT_EQ(setup.value["qrCode"].get<std::string>().rfind("data:image/svg+xml", 0), 0u);
  EXPECT_FALSE(setup.value["secret"].get<std::string>().empty());

  // Reused below with the right code in place of the wrong one.
  auto args = Json{{"factorId", "factor-2"}, {"code", "000000"}};
  EXPECT_EQ(error_of(call("confirm_mfa_setup", args)), std::string("refused: ") + kNotRight);
  standin_.push("POST", "/v1/me/mfa/confirm", {{"status", 429}, {"body", "{}"}});
  EXPECT_EQ(call("confirm_mfa_setup", args).value["message"],
            "Too many sign-ins right now. Wait a minute, then enter a fresh code from your "
            "authenticator app.");
  standin_.push("POST", "/v1/me/mfa/enroll", {{"status", 429}, {"body", "{}"}});
  // A refused second enrolment leaves the first one usable: factor-2 is confirmed right after
  // this.
  EXPECT_EQ(call("start_mfa_setup").value["kind"], "busy");
  args["code"] = " 123456 ";
  EXPECT_EQ(call("confirm_mfa_setup", args).value, true);
  EXPECT_EQ(call("mfa_status").value, true);
  // The confirmation's new session replaced the saved one: a restart still signs in with it.
  start();
  // Answered by the service for the restored sign-in, so the session saved at the confirmation is
  // a working one.
  EXPECT_EQ(call("mfa_status").value, true);

  status("sign_out");
  // The password alone no longer completes the sign-in once an authenticator has been confirmed.
  EXPECT_EQ(status("sign_in",
                   {{"email", "ada@example.com"}, {"password", "correct horse"}})["mfaPending"],
            true);
  status("verify_sign_in_code", {{"code", "123456"}});
  EXPECT_EQ(call("disable_mfa").value, false);
  // The answer is the service's state read afterwards.
  standin_.push("GET", "/v1/me/mfa", {{"status", 200}, {"body", R"({"enabled":true})"}});
  // The disabling request goes through, yet the answer is true, because the state read back says
  // so.
  EXPECT_EQ(call("disable_mfa").value, true);
}

// Signing out is a local act first: it succeeds whatever the service says and keeps the settings
// stored per account.
TEST_F(AccountCommandsTest, SignOutForgetsHereFirstAndTellsTheService) {
  EXPECT_EQ(status("sign_out")["state"], "signedOut");
  // With nobody signed in there is no session to end, so no request is made.
  EXPECT_EQ(standin_.count("POST", "/v1/auth/sign-out"), 0);
  sign_in_as_ada();
  status("set_share_custom_hosts", {{"enabled", true}});
  // The service failing the sign-out changes nothing here.
  standin_.push("POST", "/v1/auth/sign-out", {{"status", 500}, {"body", "{}"}});
  auto out = status("sign_out");
  EXPECT_EQ(out["state"], "signedOut");
  EXPECT_EQ(out["email"], nullptr);
  // The service was told once; its 500 is neither retried nor shown to the person.
  EXPECT_EQ(standin_.count("POST", "/v1/auth/sign-out"), 1);
  EXPECT_FALSE(saved());
  // The per-account settings stay for the next sign-in of the same account, and a completed
  // sign-in turns keeping results on even after it was turned off.
  sign_in_as_ada();
  // Turned off on purpose, to tell a consent that was remembered from one that the next sign-in
  // sets anew.
  status("set_sync_consent", {{"enabled", false}});
  status("sign_out");
  sign_in_as_ada();
  auto again = status("account_status");
  // Remembered from before both sign-outs, unlike the consent checked on the next line.
  EXPECT_EQ(again["shareCustomHosts"], true);
  EXPECT_EQ(again["syncConsent"], true);
}

// Deletes the account's cloud data once with an expired session and once with the service down,
// and compares what remains on this computer.
TEST_F(AccountCommandsTest, DeletionRenewsOnceAfterA401AndSignsOut) {
  sign_in_as_ada();
  store_finished_runs(2);
  EXPECT_EQ(status("upload_earlier_runs")["pending"], 2);
  // Stands for a session that has expired. The first deletion gets this 401, the session is
  // renewed, and the second attempt succeeds: two DELETE requests and one refresh, as counted
  // below.
  standin_.push("DELETE", "/v1/me", {{"status", 401}, {"body", "{}"}});
  auto gone = status("delete_cloud_data");
  EXPECT_EQ(gone["state"], "signedOut");
  EXPECT_EQ(gone["sync"], "off");
  EXPECT_EQ(standin_.count("DELETE", "/v1/me"), 2);
  EXPECT_EQ(standin_.count("POST", "/v1/auth/refresh"), 1);
  EXPECT_FALSE(saved());
  // Settings rows are keyed by the user id; the deletion removes the consent row itself.
  EXPECT_EQ(store_->meta_get("sync_consent:user-ada"), std::nullopt);
  // The runs stay here, stamped: offered again to the same account.
  sign_in_as_ada();
  // The two runs that had been queued are no longer pending and count as earlier runs again, so
  // the deletion did not touch the local history.
  EXPECT_EQ(status("account_status")["earlierRuns"], 2);
  EXPECT_EQ(status("account_status")["pending"], 0);

  // Without a network the local part stays done and the person stays signed in.
  status("upload_earlier_runs");
  standin_.push("DELETE", "/v1/me", {{"status", 503}, {"body", "{}"}});
  // The 503 is reported as unreachable. The person stays signed in so the deletion can be tried
  // again, but consent is already off and the queue is empty.
  auto failed = call("delete_cloud_data");
  EXPECT_EQ(failed.value["kind"], "unreachable");
  auto after = status("account_status");
  EXPECT_EQ(after["state"], "signedIn");
  EXPECT_EQ(after["syncConsent"], false);
  EXPECT_EQ(after["pending"], 0);
}

TEST_F(AccountCommandsTest, AnAccountDeletedOnTheServiceIsToldApart) {
  sign_in_as_ada();
  // Removes the data on the service's side only, as if it had been deleted from another device;
  // the application still believes it is signed in.
  standin_.command({{"op", "delete_data"}, {"email", "ada@example.com"}});
  // A kind of its own, so that the person learns why the sign-in no longer works.
  EXPECT_EQ(error_of(call("set_account_name", {{"name", "x"}})),
            "accountDeleted: This account's test results were deleted. Sign in again to start "
            "fresh.");
  // Deleting what is already gone counts as done.
  EXPECT_EQ(status("delete_cloud_data")["state"], "signedOut");
  sign_in_as_ada();
  EXPECT_EQ(call("mfa_status").value, false);
}

// Follows three stored runs from earlier results to the upload queue and back as the consent
// changes.
TEST_F(AccountCommandsTest, SyncSettingsAndEarlierResults) {
  for (const char* name : {"set_sync_consent", "set_share_custom_hosts"}) {
    EXPECT_EQ(call(name, {{"enabled", true}}).value["kind"], "notSignedIn") << name;
  }
  EXPECT_EQ(call("upload_earlier_runs").value["kind"], "notSignedIn");
  // Recorded before anyone has signed in, so the sign-in finds three earlier runs and queues none
  // of them.
  store_finished_runs(3);
  sign_in_as_ada();
  auto in = status("account_status");
  EXPECT_EQ(in["earlierRuns"], 3);
  EXPECT_EQ(status("set_share_custom_hosts", {{"enabled", true}})["shareCustomHosts"], true);
  EXPECT_EQ(status("set_share_custom_hosts", {{"enabled", false}})["shareCustomHosts"], false);
  // Switching the setting off removes its row; a missing row therefore means off.
  EXPECT_EQ(store_->meta_get("share_custom_hosts:user-ada"), std::nullopt);

  // The sign-in's own wake-up, taken so the next one is the upload's.
  (void)runtime_.block_on(rt::with_timeout(signal_->wait(), std::chrono::milliseconds(1)));
  auto queued = status("upload_earlier_runs");
  // All three runs move from one count to the other: pending goes from 0 to 3 while earlierRuns
  // goes from 3 to 0.
  EXPECT_EQ(queued["pending"], 3);
  EXPECT_EQ(queued["earlierRuns"], 0);
  // Fails if no wake-up comes within five seconds. The one left by the sign-in was taken above, so
  // this one belongs to the upload.
  EXPECT_TRUE(runtime_.block_on(rt::with_timeout(signal_->wait(), std::chrono::seconds(5))));
  EXPECT_EQ(status("upload_earlier_runs")["pending"], 3);  // nothing queued twice

  auto off = status("set_sync_consent", {{"enabled", false}});
  EXPECT_EQ(off["syncConsent"], false);
  // Withdrawing the consent empties the queue and offers the runs as earlier ones again, 3 and 0
  // changing places.
  EXPECT_EQ(off["pending"], 0);
  EXPECT_EQ(off["earlierRuns"], 3);
  EXPECT_EQ(error_of(call("upload_earlier_runs")),
            "noConsent: Turn on keeping results in your account first.");
  EXPECT_EQ(status("set_sync_consent", {{"enabled", true}})["syncConsent"], true);
}

// Any answer that cannot be understood is treated like no answer at all, so the person gets one
// message for both.
TEST_F(AccountCommandsTest, AServiceThatIsDownOrAnswersNonsenseIsUnreachable) {
  // The status is 200 but the body is not JSON, as when some other server answers in the service's
  // place.
  standin_.push("POST", "/v1/auth/sign-in", {{"status", 200}, {"body", "<html>hello</html>"}});
  EXPECT_EQ(error_of(call("sign_in", {{"email", "ada@example.com"}, {"password", "x"}})),
            "unreachable: We could not reach the service. Check your connection and try again.");
  standin_.stop();
  EXPECT_EQ(error_of(call("sign_in", {{"email", "ada@example.com"}, {"password", "x"}})),
            "unreachable: We could not reach the service. Check your connection and try again.");
  // The commands that would have a code emailed share the kind but carry their own wording.
  const std::string cannot_send =
      "unreachable: Can't send a code right now. Check your connection, then try again in a few "
      "minutes.";
  EXPECT_EQ(error_of(call("sign_up", {{"email", "a@example.com"}, {"password", "long enough"}})),
            cannot_send);
  EXPECT_EQ(error_of(call("forgot_password", {{"email", "a@example.com"}})), cannot_send);
}

// Builds the application state without an accounts part and checks that every account command is
// still registered and gives the same refusal.
TEST(AccountCommandsOff, EveryAccountCommandAnswersAccountsUnavailable) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 1});
  Dispatcher d(runtime);
  auto ctx = std::make_shared<CommandContext>();
  ctx->runtime = &runtime;
  // The accounts member is left unset, which is what makes the commands unavailable.
  AppStateParts parts;
  parts.driver = &testing::held_run;
  ctx->shared.app = make_app_state(runtime, std::move(parts));
  register_commands(d, ctx);
  // The arguments have the shape each command expects, so that a refusal cannot be blamed on
  // malformed input. A new account command belongs in this list as well.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"sign_in", {{"email", "a"}, {"password", "b"}}},
      {"verify_sign_in_code", {{"code", "1"}}},
      {"cancel_sign_in_code", Json::object()},
      {"sign_up", {{"email", "a"}, {"password", "b"}}},
      {"confirm_sign_up", {{"code", "1"}}},
      {"resend_sign_up_code", Json::object()},
      {"cancel_sign_up", Json::object()},
      {"forgot_password", {{"email", "a"}}},
      {"reset_password", {{"email", "a"}, {"code", "1"}, {"password", "b"}}},
      {"set_account_name", {{"name", "a"}}},
      {"mfa_status", Json::object()},
      {"start_mfa_setup", Json::object()},
      {"confirm_mfa_setup", {{"factorId", "f"}, {"code", "1"}}},
      {"disable_mfa", Json::object()},
      {"sign_out", Json::object()},
      {"delete_cloud_data", Json::object()},
      {"set_sync_consent", {{"enabled", true}}},
      {"set_share_custom_hosts", {{"enabled", true}}},
      {"upload_earlier_runs", Json::object()},
  };
  for (const auto& [name, args] : calls) {
    // Lives on the stack, so its answer has to be waited for before the loop goes on to the next
    // command.
    testing::Answered a;
    ASSERT_TRUE(d.dispatch(name, args, a.reply(), nullptr)) << name;
    auto [ok, text] = a.wait();
    EXPECT_FALSE(ok) << name;
    // Compared as raw text, which pins the order of the fields as well as their content.
    EXPECT_EQ(
        text,
        R"({"kind":"accountsUnavailable","message":"Accounts are not available in this version."})")
        << name;
  }
  runtime.shutdown();
}

}  // namespace
}  // namespace vantrel::app
