#include "app/auth/auth.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "support/fake_keychain.h"
#include "support/history_file.h"
#include "test-support/standin.h"
#include "test-support/temp_dir.h"

namespace vantrel::app::auth {
namespace {

using namespace vantrel::api;

using asio::experimental::awaitable_operators::operator&&;
using K = AuthError::Kind;
using app::testing::FakeKeychain;
using app::testing::HistoryFile;
using test_support::StandIn;

// The usual expiry of a session, in seconds. Tests make a token fresh or stale by moving now_
// around this value, not by waiting.
constexpr std::int64_t kExpiry = 2'000'000'000;

std::string session_body(const std::string& access, const std::string& refresh,
                         const std::string& id = "user-ada",
                         std::optional<std::int64_t> expires = kExpiry,
                         std::optional<std::string> name = "Ada") {
  nlohmann::json user = {{"id", id}, {"email", "ada@example.com"}};
  if (name) user["name"] = *name;
  nlohmann::json j = {{"accessToken", access}, {"refreshToken", refresh}, {"user", user}};
  if (expires) j["expiresAt"] = *expires;
  return j.dump();
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(standin_.start_on_free_port(), "");
    keychain_ = std::make_shared<FakeKeychain>();
    sync_ = std::make_shared<SyncSignal>();
    // One hour before kExpiry, so a token from an ordinary sign-in starts out reusable.
    now_ = kExpiry - 3600;
  }
  void TearDown() override { runtime_.shutdown(); }

  // Each call builds a new Auth over the same keychain, history and wake signal, so calling it
  // again stands for another start of the app.
  std::shared_ptr<Auth> restore() {
    auto client = ApiClient::create(standin_.base(), "VantrelTest/1", StandIn::ca_file());
    EXPECT_TRUE(client.ok());
    // The last part is the clock. It reads now_ through the fixture, so moving now_ takes effect
    // at once in an Auth that already exists.
    AuthParts parts{std::move(client).value(),     keychain_, history_.store, sync_, &runtime_,
                    [this] { return now_.load(); }};
    return runtime_.block_on(Auth::restore(std::move(parts)));
  }

  // Blocks the calling thread until the task ends. Tests that need two operations in flight either
  // join them inside one task or call this from a second thread.
  template <class T>
  T run(rt::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Signs in as Ada with the session the stand-in is told to answer.
  std::shared_ptr<Auth> signed_in(const std::string& access = "at-1",
                                  const std::string& refresh = "rt-1") {
    // Whatever the keychain still holds is restored first, and the sign-in then replaces it. In a
    // test that loops, each round therefore starts from the account the last one left.
    auto auth = restore();
    standin_.push("POST", "/v1/auth/sign-in", {{"body", session_body(access, refresh)}});
    auto r = run(auth->sign_in(" ada@example.com ", "correct horse"));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return auth;
  }

  // Takes the stored permit if there is one, so asking also resets it. A false answer means
  // nothing arrived within 50 ms.
  bool woken() { return run(rt::with_timeout(sync_->wait(), std::chrono::milliseconds(50))); }

  // Waits for what another thread brings about, at most ten seconds.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 10'000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Asks once more after the loop, so a condition that came true during the last sleep still
    // counts.
    return done();
  }

  // The saved record is the account held in memory: what the next start would restore.
  bool saved_follows(const Auth& auth) {
    auto saved = keychain_->saved();
    auto [state, email] = auth.sign_in_state();
    if (state == AccountState::signed_out) return !saved;
    // The refresh token tells the two remaining states apart: signed in must have one saved, and
    // expired must have a record without one. The leading test of saved keeps an empty record from
    // being dereferenced.
    return saved && saved->user_id == auth.account_id() && saved->email == email &&
           saved->name == auth.account_name() &&
           saved->refresh_token.has_value() == (state == AccountState::signed_in);
  }

  // Declared before the runtime and so destroyed after it: the service is still there while the
  // runtime goes down.
  StandIn standin_;
  rt::Runtime runtime_;
  std::shared_ptr<FakeKeychain> keychain_;
  test_support::TempDir dir_{"vantrel-auth"};
  HistoryFile history_{dir_.str()};
  std::shared_ptr<SyncSignal> sync_;
  // Atomic because the test thread moves the clock while Auth may be reading it on another thread.
  std::atomic<std::int64_t> now_{0};
};

TEST_F(AuthTest, RestoreFromSavedSignIn) {
  struct Case {
    std::optional<std::string> secret;
    bool unavailable;
    std::optional<std::string> consent;
    AccountState state;
    std::optional<std::string> queue;
  };
  // The queue account needs both a usable sign-in and a stored consent of "1": the same record
  // with "0" gives none. Consent alone does not help either, as the rows with an unreadable record
  // and with an unavailable keychain show.
  const Case cases[] = {
      {std::nullopt, false, std::nullopt, AccountState::signed_out, std::nullopt},
      {R"({"user_id":"u1"})", false, std::nullopt, AccountState::expired, std::nullopt},
      {R"({"user_id":"u1","email":"a@b","refresh_token":"rt"})", false, "1",
       AccountState::signed_in, "u1"},
      {R"({"user_id":"u1","email":"a@b","refresh_token":"rt"})", false, "0",
       AccountState::signed_in, std::nullopt},
      {"garbage", false, "1", AccountState::signed_out, std::nullopt},
      {R"({"user_id":"u1","refresh_token":"rt"})", true, "1", AccountState::signed_out,
       std::nullopt},
  };
  for (const auto& c : cases) {
    keychain_->secret = c.secret;
    keychain_->unavailable = c.unavailable;
    // All rows share one history file, so the consent left by the previous row has to go first.
    history_.exec("DELETE FROM meta WHERE key = ?1", "sync_consent:u1");
    if (c.consent) history_.put_meta("sync_consent:u1", *c.consent);
    auto auth = restore();
    EXPECT_EQ(auth->sign_in_state().first, c.state) << c.secret.value_or("<none>");
    EXPECT_EQ(auth->queue_account(), c.queue) << c.secret.value_or("<none>");
    EXPECT_FALSE(auth->take_notice());
    // The saved item is never touched by a restore, readable or not.
    EXPECT_EQ(keychain_->secret, c.secret);
    EXPECT_EQ(keychain_->saves, 0);
  }
  // A failed consent read at start-up leaves no queue account.
  keychain_->unavailable = false;
  keychain_->secret = R"({"user_id":"u1","refresh_token":"rt"})";
  history_.put_meta("sync_consent:u1", "1");
  history_.lose_table("meta");
  // The consent was stored as on before the table was lost, so the missing queue account comes
  // from the failed read and not from a choice.
  EXPECT_EQ(restore()->queue_account(), std::nullopt);
}

TEST_F(AuthTest, SignInSavesTakesOverQueueAndWakes) {
  history_.put_meta("sync_consent:user-ada", "1");
  history_.queue_row("run-bob", "user-bob");
  // Recording starts after the set-up writes, so the list compared below holds just what the
  // sign-in itself changes.
  history_.log_changes();
  auto auth = signed_in();
  auto [state, email] = auth->sign_in_state();
  EXPECT_EQ(state, AccountState::signed_in);
  EXPECT_EQ(email, "ada@example.com");
  EXPECT_EQ(keychain_->saved(),
            (StoredAccount{"user-ada", "ada@example.com", "Ada", std::string("rt-1")}));
  // Another account's waiting run is parked, and this account owns the computer's history.
  EXPECT_EQ(history_.rejected("run-bob"), "other_account");
  EXPECT_EQ(history_.meta("sync_owner"), "user-ada");
  // Parked first: the owner is never written while another account's run still waits.
  EXPECT_EQ(history_.changes(), (std::vector<std::string>{"queue run-bob rejected=other_account",
                                                          "meta put sync_owner=user-ada"}));
  EXPECT_EQ(auth->queue_account(), "user-ada");
  EXPECT_EQ(auth->cached_access_token(), "at-1");
  EXPECT_TRUE(woken());
  EXPECT_FALSE(woken());  // one stored permit only
  // The e-mail was sent trimmed.
  EXPECT_EQ(nlohmann::json::parse(
                std::string(standin_.last("POST", "/v1/auth/sign-in")["body"]))["email"],
            "ada@example.com");
}

TEST_F(AuthTest, SessionWithoutEmailKeepsTheTypedOne) {
  auto auth = restore();
  standin_.push("POST", "/v1/auth/sign-in",
                {{"body", R"({"accessToken":"a","refreshToken":"r","user":{"id":"u9"}})"}});
  // The typed address is wrapped in a no-break space, a space and a tab, so the trimming has to
  // cover more than ASCII blanks. The answer has no email, and the trimmed address is what gets
  // held and saved.
  ASSERT_TRUE(run(auth->sign_in("\u00a0 nia@example.com\t", "pw")).ok());
  EXPECT_EQ(auth->sign_in_state().second, "nia@example.com");
  EXPECT_EQ(keychain_->saved()->email, "nia@example.com");
}

TEST_F(AuthTest, TwoStepChallengeIsKeptUntilTheNextExchange) {
  auto auth = restore();
  auto r = run(auth->sign_in("mfa@example.com", "correct horse"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, SignInOutcome::code_needed);
  EXPECT_TRUE(auth->mfa_pending());
  EXPECT_EQ(auth->pending_mfa()->factor_id, "factor-1");
  EXPECT_EQ(auth->sign_in_state().first, AccountState::signed_out);

  auth->set_pending_sign_up({"x@example.com", "pw", std::nullopt});
  // A new exchange drops the old challenge and the pending sign-up even when it fails, so a code
  // can no longer be entered for an attempt that was given up.
  auto wrong = run(auth->sign_in("mfa@example.com", "wrong"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), AuthError::of(K::invalid_credentials));
  EXPECT_FALSE(auth->mfa_pending());
  EXPECT_FALSE(auth->sign_up_pending());
}

// The keychain write has to succeed before anything else of the new sign-in takes hold. If it
// fails, the session just opened at the service is ended again, and the account in memory, the
// queue and the owner stay as they were.
TEST_F(AuthTest, KeychainFailureAtSignInRevokesAndKeepsPreviousAccount) {
  auto auth = signed_in("at-a", "rt-a");
  // This row is the probe: had Bob taken over the queue, it would have been rejected as another
  // account's.
  history_.queue_row("run-ada", "user-ada");
  keychain_->unavailable = true;
  standin_.push("POST", "/v1/auth/sign-in", {{"body", session_body("at-b", "rt-b", "user-bob")}});
  auto r = run(auth->sign_in("bob@example.com", "pw"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AuthError::of(K::keychain_unavailable));
  EXPECT_EQ(auth->account_id(), "user-ada");
  EXPECT_EQ(auth->cached_access_token(), "at-a");
  // The queue untouched: Ada's run still waits for her.
  EXPECT_EQ(history_.rejected("run-ada"), "<null>");
  EXPECT_EQ(history_.meta("sync_owner"), "user-ada");
  EXPECT_EQ(standin_.count("POST", "/v1/auth/sign-out"), 1);
  // The revocation must carry Bob's new token. Sent with at-a it would end Ada's session, which is
  // still in use.
  EXPECT_EQ(standin_.last("POST", "/v1/auth/sign-out")["headers"]["Authorization"], "Bearer at-b");
}

TEST_F(AuthTest, TokenReuseStopsSixtySecondsBeforeExpiry) {
  auto auth = signed_in();
  // The bound is exact: with 61 seconds left the token is reused, with 60 it is not.
  now_ = kExpiry - 61;
  EXPECT_EQ(auth->cached_access_token(), "at-1");
  now_ = kExpiry - 60;
  EXPECT_EQ(auth->cached_access_token(), std::nullopt);
  // at-2 comes with the same kExpiry and is therefore inside the margin from the start.
  // access_token still returns it, as the result of the renewal just made, and the next call
  // renews again.
  standin_.push("POST", "/v1/auth/refresh", {{"body", session_body("at-2", "rt-2")}});
  auto token = run(auth->access_token());
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(*token, "at-2");
  EXPECT_EQ(nlohmann::json::parse(std::string(standin_.last("POST", "/v1/auth/refresh")["body"])),
            (nlohmann::json{{"refreshToken", "rt-1"}}));
  EXPECT_EQ(keychain_->saved()->refresh_token, "rt-2");

  // A token without expiry is reused however late it is.
  standin_.push("POST", "/v1/auth/refresh",
                {{"body", session_body("at-3", "rt-3", "user-ada", std::nullopt)}});
  now_ = kExpiry + 10;
  ASSERT_TRUE(run(auth->access_token()).ok());
  // Half of the maximum is far beyond any expiry and leaves room to add a margin without
  // overflowing.
  now_ = std::numeric_limits<std::int64_t>::max() / 2;
  EXPECT_EQ(auth->cached_access_token(), "at-3");
}

TEST_F(AuthTest, ConcurrentCallersShareOneRenewal) {
  auto auth = signed_in();
  now_ = kExpiry;  // stale
  // The delay keeps the first renewal in flight while the second caller arrives. The later expiry
  // makes at-new fresh at the current clock.
  standin_.push(
      "POST", "/v1/auth/refresh",
      {{"body", session_body("at-new", "rt-new", "user-ada", kExpiry + 3600)}, {"delay", 0.3}});
  // The && operator runs both calls at the same time within one task and gives back both results
  // as a tuple.
  auto [a, b] =
      run([&]() -> rt::Task<std::tuple<AuthResult<std::string>, AuthResult<std::string>>> {
        co_return co_await (auth->access_token() && auth->access_token());
      }());
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, "at-new");
  EXPECT_EQ(*b, "at-new");
  EXPECT_EQ(standin_.count("POST", "/v1/auth/refresh"), 1);

  // refresh() after a renewal by someone else: the refused token is the one held now, so it
  // renews; two at once still send one request.
  standin_.push("POST", "/v1/auth/refresh",
                {{"body", session_body("at-3", "rt-3")}, {"delay", 0.3}});
  // at-3 expires at kExpiry, which is the current time, so by the clock it is already stale when
  // it arrives. Both callers get it all the same, so sharing a forced renewal must not depend on
  // the new token being fresh.
  auto [c, d] =
      run([&]() -> rt::Task<std::tuple<AuthResult<std::string>, AuthResult<std::string>>> {
        co_return co_await (auth->refresh() && auth->refresh());
      }());
  ASSERT_TRUE(c.ok() && d.ok());
  EXPECT_EQ(*c, "at-3");
  EXPECT_EQ(*d, "at-3");
  EXPECT_EQ(standin_.count("POST", "/v1/auth/refresh"), 2);
}

TEST_F(AuthTest, RefusedRenewalExpiresWithNoticeOnce) {
  auto auth = signed_in();
  now_ = kExpiry;
  standin_.push("POST", "/v1/auth/refresh",
                {{"status", 401}, {"body", R"({"code":"invalid_refresh_token"})"}});
  auto r = run(auth->access_token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), AuthError::of(K::expired));
  EXPECT_EQ(auth->sign_in_state(),
            std::make_pair(AccountState::expired, std::optional<std::string>("ada@example.com")));
  EXPECT_EQ(auth->take_notice(), SignedOutNotice::sign_in_expired);
  EXPECT_EQ(auth->take_notice(), std::nullopt);
  // The raw text is compared to show that the refresh token is saved as null while the id, email
  // and name stay. The next start then restores an expired account that still knows whose it was.
  EXPECT_EQ(
      *keychain_->secret,
      R"({"user_id":"user-ada","email":"ada@example.com","name":"Ada","refresh_token":null})");
  // Expired: no further request is made.
  auto again = run(auth->access_token());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), AuthError::of(K::expired));
  EXPECT_EQ(standin_.count("POST", "/v1/auth/refresh"), 1);
}

// Just a refusal of the refresh token ends a sign-in. An outage, a rate limit or an answer with
// unusable tokens leaves the account signed in with rt-1, since that token may well work on the
// next try.
TEST_F(AuthTest, FailedRenewalChangesNothingAndIsTriedAgain) {
  auto auth = signed_in();
  now_ = kExpiry;
  struct Case {
    nlohmann::json canned;
    AuthError want;
  };
  const Case cases[] = {
      {{{"status", 503}}, AuthError::of(K::unreachable)},
      {{{"status", 429}, {"headers", nlohmann::json::array({{"Retry-After", "5"}})}},
       AuthError::of(K::busy)},
      // Tokens holding control or non-ASCII characters are an unexpected answer.
      {{{"body", session_body("at\x01x", "rt-x")}}, AuthError::of(K::unreachable)},
      {{{"body", session_body("at-x", "rt\xc3\xa9")}}, AuthError::of(K::unreachable)},
      {{{"body", session_body("at x", "rt-x")}}, AuthError::of(K::unreachable)},
  };
  int sent = 0;
  for (const auto& c : cases) {
    standin_.push("POST", "/v1/auth/refresh", c.canned);
    auto r = run(auth->access_token());
    ++sent;
    ASSERT_FALSE(r.ok()) << c.canned.dump();
    EXPECT_EQ(r.error(), c.want) << c.canned.dump();
    EXPECT_EQ(auth->sign_in_state().first, AccountState::signed_in);
    EXPECT_EQ(keychain_->saved()->refresh_token, "rt-1");
    // The count rises by one per row, so no failure blocks the next attempt, not even the 429 with
    // its Retry-After of 5.
    EXPECT_EQ(standin_.count("POST", "/v1/auth/refresh"), sent);
  }
  EXPECT_FALSE(auth->take_notice());
}

TEST_F(AuthTest, RenewalSurvivesANameChangeButNotASignOut) {
  auto auth = signed_in();
  now_ = kExpiry;
  // The answer takes 0.4 seconds and the rename starts after 0.1, so the name changes while the
  // renewal is waiting. The session already carries the new name, so the outcome does not hang on
  // which of the two is saved last.
  standin_.push("POST", "/v1/auth/refresh",
                {{"body", session_body("at-2", "rt-2", "user-ada", kExpiry + 3600, "Ada L")},
                 {"delay", 0.4}});
  auto renamed = run([&]() -> rt::Task<std::tuple<AuthResult<std::string>, bool>> {
    // A coroutine lambda reaches its captures through the lambda object, so rename has to stay
    // alive until its task is finished. As a local of the outer coroutine it does.
    auto rename = [&]() -> rt::Task<bool> {
      co_await rt::sleep_for(std::chrono::milliseconds(100));
      auto renaming = auth->set_account_name("user-ada", std::string("Ada L"));
      co_return (co_await std::move(renaming)).ok();
    };
    auto both = auth->access_token() && rename();
    co_return co_await std::move(both);
  }());
  ASSERT_TRUE(std::get<1>(renamed));
  ASSERT_TRUE(std::get<0>(renamed).ok());
  EXPECT_EQ(*std::get<0>(renamed), "at-2");
  EXPECT_EQ(keychain_->saved()->refresh_token, "rt-2");
  EXPECT_EQ(auth->account_name(), "Ada L");

  // Moves to the expiry of at-2, so the next access_token call has to renew again.
  now_ = kExpiry + 3600;
  standin_.push("POST", "/v1/auth/refresh",
                {{"body", session_body("at-3", "rt-3")}, {"delay", 0.4}});
  auto signed_out = run([&]() -> rt::Task<std::tuple<AuthResult<std::string>, bool>> {
    auto forget = [&]() -> rt::Task<bool> {
      co_await rt::sleep_for(std::chrono::milliseconds(100));
      co_await auth->forget_deleted_account();
      co_return true;
    };
    auto both = auth->access_token() && forget();
    co_return co_await std::move(both);
  }());
  // The renewal itself was answered with a good session, but the account it was for is gone by
  // then. Its result must be dropped: saving it would bring the forgotten account back at the next
  // start.
  ASSERT_FALSE(std::get<0>(signed_out).ok());
  EXPECT_EQ(std::get<0>(signed_out).error(), AuthError::of(K::not_signed_in));
  EXPECT_EQ(auth->sign_in_state().first, AccountState::signed_out);
  EXPECT_FALSE(keychain_->secret.has_value());
}

TEST_F(AuthTest, ForgetDeletedAccountClearsItsSyncState) {
  history_.put_meta("sync_consent:user-ada", "1");
  auto auth = signed_in();
  history_.queue_row("run-ada", "user-ada");
  history_.put_meta("share_custom_hosts:user-ada", "1");
  // Each failure is only a warning: the queue goes before it and the sharing choice after it.
  history_.log_changes();
  history_.refuse_meta_delete("sync_consent:user-ada");
  run(auth->forget_deleted_account());
  EXPECT_EQ(
      history_.changes(),
      (std::vector<std::string>{"queue delete run-ada", "meta refused delete sync_consent:user-ada",
                                "meta delete share_custom_hosts:user-ada"}));
  EXPECT_EQ(history_.rejected("run-ada"), "<no row>");
  // The refused delete leaves the consent at "1" in the file. The account in memory is cleared
  // regardless, so there is no queue account.
  EXPECT_EQ(history_.meta("sync_consent:user-ada"), "1");
  EXPECT_EQ(history_.meta("share_custom_hosts:user-ada"), std::nullopt);
  EXPECT_EQ(auth->queue_account(), std::nullopt);
  EXPECT_EQ(auth->cached_access_token(), std::nullopt);
  EXPECT_EQ(keychain_->removes, 1);
}

TEST_F(AuthTest, SyncConsentOnAndOff) {
  auto auth = restore();
  // Consent is stored under the account id, so with nobody signed in there is nothing to store it
  // under and the call fails.
  auto none = run(auth->set_sync_consent(true));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), AuthError::of(K::not_signed_in));
  EXPECT_EQ(auth->sync_consent(), std::nullopt);

  auth = signed_in();
  // The sign-in left a permit behind. It is drained here so that the later checks of woken() speak
  // of the consent change alone.
  while (woken()) {
  }
  EXPECT_EQ(auth->sync_consent(), std::nullopt);  // never chosen
  ASSERT_TRUE(run(auth->set_sync_consent(true)).ok());
  EXPECT_EQ(history_.meta("sync_consent:user-ada"), "1");
  EXPECT_EQ(auth->sync_consent(), true);
  EXPECT_EQ(auth->queue_account(), "user-ada");
  EXPECT_TRUE(woken());

  // Switching off raises the generation, so a number taken before the switch no longer matches
  // afterwards.
  auto generation = auth->generation();
  ASSERT_TRUE(run(auth->set_sync_consent(false)).ok());
  EXPECT_GT(auth->generation(), generation);
  EXPECT_EQ(history_.meta("sync_consent:user-ada"), "0");
  EXPECT_EQ(auth->sync_consent(), false);
  EXPECT_EQ(auth->queue_account(), std::nullopt);
  // Switching on wakes the waiter, switching off does not.
  EXPECT_FALSE(woken());

  // A failed delete ends it: the stored value stays, the queue account stays none.
  ASSERT_TRUE(run(auth->set_sync_consent(true)).ok());
  history_.queue_row("run-ada", "user-ada");
  history_.refuse_queue_delete();
  auto failed = run(auth->set_sync_consent(false));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), AuthError::of(K::storage));
  EXPECT_EQ(history_.meta("sync_consent:user-ada"), "1");
  // The order shows in what is left behind: the queue account is cleared first, then the rows are
  // deleted, and "0" is written last. A delete that fails therefore stops new rows but keeps the
  // old stored value.
  EXPECT_EQ(auth->queue_account(), std::nullopt);

  // A failed read counts as off.
  history_.lose_table("meta");
  // A failed read gives false and not nullopt, which is kept for an account that never chose.
  EXPECT_EQ(auth->sync_consent(), false);
  EXPECT_FALSE(auth->share_custom_hosts());
}

TEST_F(AuthTest, MfaEnabledAsksWithTheBearer) {
  auto signed_out = restore();
  auto none = run(signed_out->mfa_enabled());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), AuthError::of(K::not_signed_in));

  auto auth = signed_in("at-ada", "rt-ada");
  // The token from the sign-in is still an hour from its expiry, so it is sent as it is, without a
  // renewal before it.
  standin_.push("GET", "/v1/me/mfa", {{"body", R"({"enabled":true})"}});
  auto on = run(auth->mfa_enabled());
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(*on);
  EXPECT_EQ(standin_.last("GET", "/v1/me/mfa")["headers"]["Authorization"], "Bearer at-ada");
  standin_.push("GET", "/v1/me/mfa", {{"status", 401}});
  auto refused = run(auth->mfa_enabled());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AuthError::of(K::expired));
}

TEST_F(AuthTest, ApplySessionOnlyForTheSameAccount) {
  auto auth = signed_in();
  Session other{"at-o", "rt-o", std::nullopt, {"user-other", std::nullopt, std::nullopt}};
  auto refused = run(auth->apply_session(other));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AuthError::of(K::not_signed_in));
  // For the same id the tokens and the name are taken over, while the email stays the one already
  // held, although the session brings a different one. For another id nothing may be applied, or
  // one account's tokens would be saved under the other's name.
  Session same{"at-s", "rt-s", std::nullopt, {"user-ada", "changed@example.com", "New"}};
  ASSERT_TRUE(run(auth->apply_session(same)).ok());
  EXPECT_EQ(keychain_->saved(),
            (StoredAccount{"user-ada", "ada@example.com", "New", std::string("rt-s")}));
  EXPECT_EQ(auth->cached_access_token(), "at-s");
}

// A keychain write that takes its time (each Secret Service call may take seconds) holds up no
// reader: while the write is still inside the call, every read answers; afterwards the saved
// record is the account held in memory.
TEST_F(AuthTest, SlowKeychainWriteHoldsUpNoReader) {
  using Op = std::function<rt::Task<void>(std::shared_ptr<Auth>)>;
  // Signs in and then moves the clock to the expiry, so that the access_token call in the case is
  // bound to renew and use the queued answer.
  auto stale = [this](nlohmann::json canned) {
    auto auth = signed_in();
    now_ = kExpiry;
    standin_.push("POST", "/v1/auth/refresh", std::move(canned));
    return auth;
  };
  auto renew = [](std::shared_ptr<Auth> a) -> rt::Task<void> {
    auto token = a->access_token();
    (void)co_await std::move(token);
  };
  // prepare brings the Auth to the point just before the write under test, and op then makes that
  // write. The split matters because most prepare steps write to the keychain themselves.
  struct Case {
    const char* name;
    std::function<std::shared_ptr<Auth>()> prepare;
    Op op;
  };
  const Case cases[] = {
      {"sign-in",
       [this] {
         keychain_->secret.reset();
         auto auth = restore();
         standin_.push("POST", "/v1/auth/sign-in", {{"body", session_body("at-1", "rt-1")}});
         return auth;
       },
       [](std::shared_ptr<Auth> a) -> rt::Task<void> {
         auto signing = a->sign_in("ada@example.com", "correct horse");
         (void)co_await std::move(signing);
       }},
      {"renewal",
       [&] {
         return stale({{"body", session_body("at-2", "rt-2", "user-ada", kExpiry + 3600)}});
       },
       renew},
      {"refused renewal",
       [&] {
         return stale({{"status", 401}, {"body", R"({"code":"invalid_refresh_token"})"}});
       },
       renew},
      {"expiry", [this] { return signed_in(); },
       [](std::shared_ptr<Auth> a) -> rt::Task<void> {
         a->mark_expired();  // the write follows in the background
         co_return;
       }},
      {"name", [this] { return signed_in(); },
       [](std::shared_ptr<Auth> a) -> rt::Task<void> {
         auto renaming = a->set_account_name("user-ada", std::string("Ada L"));
         (void)co_await std::move(renaming);
       }},
      {"session", [this] { return signed_in(); },
       [](std::shared_ptr<Auth> a) -> rt::Task<void> {
         Session same{"at-s", "rt-s", std::nullopt, {"user-ada", std::nullopt, "New"}};
         auto applying = a->apply_session(same);
         (void)co_await std::move(applying);
       }},
      {"forget", [this] { return signed_in(); },
       [](std::shared_ptr<Auth> a) -> rt::Task<void> {
         auto forgetting = a->forget_deleted_account();
         co_await std::move(forgetting);
       }},
      {"sign-out", [this] { return signed_in(); },
       [](std::shared_ptr<Auth> a) -> rt::Task<void> {
         auto signing_out = a->sign_out_locally();
         (void)co_await std::move(signing_out);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = c.prepare();
    // Armed only after prepare has returned. Any earlier, the hold would catch the sign-in's own
    // save and the test thread would wait on it.
    keychain_->hold_next_write();
    std::thread worker([&] { run(c.op(auth)); });
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that is still joinable,
    // which ends the process through std::terminate.
    EXPECT_TRUE(keychain_->wait_until_held());
    (void)auth->sign_in_state();
    (void)auth->account_id();
    (void)auth->account_name();
    (void)auth->cached_access_token();
    (void)auth->mfa_pending();
    // A read that had to wait for the write could return only after the write had ended, so the
    // hold still being in place shows that none of them did.
    EXPECT_TRUE(keychain_->holding()) << "a read waited for the keychain";
    keychain_->release_write();
    worker.join();
    // Polled because mark_expired returns before its write is done, so the worker having finished
    // does not yet mean that the record is saved.
    EXPECT_TRUE(eventually([&] { return saved_follows(*auth); }));
  }
}

// An account change while the previous account's renewal is still being saved: the change's
// own write comes last, so the next start restores what is held now, not the renewed account.
TEST_F(AuthTest, AccountChangeDuringASlowRenewalSaveIsWhatStays) {
  for (bool sign_out : {false, true}) {
    SCOPED_TRACE(sign_out ? "sign-out" : "sign-in");
    auto auth = signed_in();
    now_ = kExpiry;
    standin_.push("POST", "/v1/auth/refresh",
                  {{"body", session_body("at-2", "rt-2", "user-ada", kExpiry + 3600)}});
    standin_.push("POST", "/v1/auth/sign-in",
                  {{"body", session_body("at-b", "rt-b", "user-bob", kExpiry + 3600, "Bob")}});
    const int sign_ins = standin_.count("POST", "/v1/auth/sign-in");
    keychain_->hold_next_write();
    std::thread renewal([&] { (void)run(auth->access_token()); });
    EXPECT_TRUE(keychain_->wait_until_held());
    std::thread change([&] {
      if (sign_out) {
        (void)run(auth->sign_out_locally());
      } else {
        (void)run(auth->sign_in("bob@example.com", "pw"));
      }
    });
    // The change has begun before the held write ends.
    EXPECT_TRUE(eventually([&] {
      // The two changes show themselves differently while the write is held: a sign-out is visible
      // in memory at once, a sign-in by its request reaching the service.
      return sign_out ? auth->sign_in_state().first == AccountState::signed_out
                      : standin_.count("POST", "/v1/auth/sign-in") > sign_ins;
    }));
    keychain_->release_write();
    renewal.join();
    change.join();
    EXPECT_EQ(auth->account_id(), sign_out ? std::nullopt : std::optional<std::string>("user-bob"));
    // Had the renewal's save come last, the keychain would still hold Ada's record with rt-2 and
    // this comparison would fail.
    EXPECT_TRUE(saved_follows(*auth));
  }
}

// The quit comes while the service answers a renewal: the service has replaced the refresh
// token by then, so the shutdown that ends the renewal's task must not cut the save of it.
TEST_F(AuthTest, AQuitDuringARenewalKeepsTheRenewedSignIn) {
  auto auth = signed_in();
  now_ = kExpiry;
  // The gate holds back the answer until the test opens it, so the order of quit and answer is
  // fixed instead of depending on a delay.
  standin_.push(
      "POST", "/v1/auth/refresh",
      {{"body", session_body("at-2", "rt-2", "user-ada", kExpiry + 3600)}, {"gate", "renewal"}});
  runtime_.spawn([auth]() -> rt::Task<void> { (void)co_await auth->access_token(); }, "renewal");
  ASSERT_TRUE(eventually([&] { return standin_.count("POST", "/v1/auth/refresh") == 1; }));
  // Runs on its own thread because the test thread still has to open the gate while the shutdown
  // is under way. TearDown calls shutdown again afterwards, so it has to bear being called twice.
  std::thread quit([&] { runtime_.shutdown(); });
  ASSERT_TRUE(eventually([&] { return runtime_.is_shutting_down(); }));
  // Opened only once the shutdown has been seen to begin, so the renewed session arrives in the
  // middle of it.
  standin_.command({{"op", "open"}, {"gate", "renewal"}});
  quit.join();
  auto saved = keychain_->saved();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->refresh_token, std::optional<std::string>("rt-2"));
}

TEST_F(AuthTest, SignOutLocallyDropsTheSignInAndHandsBackTheToken) {
  history_.put_meta("sync_consent:user-ada", "1");
  auto auth = signed_in();
  auth->set_pending_sign_up({"x@example.com", "pw", std::nullopt});
  // Hands back the access token that was held, at-1, after which the Auth itself no longer has it.
  EXPECT_EQ(run(auth->sign_out_locally()), "at-1");
  EXPECT_EQ(auth->sign_in_state().first, AccountState::signed_out);
  EXPECT_EQ(auth->cached_access_token(), std::nullopt);
  EXPECT_FALSE(auth->sign_up_pending());
  EXPECT_EQ(auth->queue_account(), std::nullopt);
  EXPECT_FALSE(keychain_->secret.has_value());
  EXPECT_EQ(keychain_->removes, 1);
  // Signed out already: nothing to hand back.
  EXPECT_EQ(run(auth->sign_out_locally()), std::nullopt);
}

// The whole road through the desktop's real credential store: a sign-in saved by one start is
// restored by the next, whose first request renews the session with the saved refresh token.
TEST_F(AuthTest, SignInSurvivesARestartThroughTheSecretService) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
      << "needs a session bus with a Secret Service (run through scripts/test.sh)";
  std::random_device rd;
  // The process id and a random number make the entry unique, so runs side by side do not share it
  // and a sign-in already stored on this desktop is not touched.
  auto entry = keychain_entry("https://auth-" + std::to_string(getpid()) + "-" +
                              std::to_string(rd()) + ".test");
  auto real = make_secret_service_keychain(entry);
  // Unlike the fixture's restore, this passes no clock and uses the Secret Service keychain, so
  // what one Auth hands to the next is the saved record.
  auto make = [&] {
    auto client = ApiClient::create(standin_.base(), "VantrelTest/1", StandIn::ca_file());
    AuthParts parts{std::move(client).value(), real, history_.store, sync_, &runtime_};
    return runtime_.block_on(Auth::restore(std::move(parts)));
  };
  auto first = make();
  EXPECT_EQ(first->sign_in_state().first, AccountState::signed_out);
  ASSERT_TRUE(run(first->sign_in("ada@example.com", "correct horse")).ok());

  auto second = make();
  EXPECT_EQ(second->sign_in_state(),
            std::make_pair(AccountState::signed_in, std::optional<std::string>("ada@example.com")));
  EXPECT_EQ(second->account_name(), "Ada");
  EXPECT_EQ(second->cached_access_token(), std::nullopt);  // never saved
  auto token = run(second->access_token());
  ASSERT_TRUE(token.ok()) << token.error().text();
  EXPECT_EQ(standin_.count("POST", "/v1/auth/refresh"), 1);
  // The rotated refresh token was saved: a third start renews again.
  auto third = make();
  ASSERT_TRUE(run(third->access_token()).ok());
  EXPECT_EQ(standin_.count("POST", "/v1/auth/refresh"), 2);
  // Forgetting the account also removes the entry from the desktop's store. A missing entry loads
  // as a success without a value, which is different from a failed load.
  run(third->forget_deleted_account());
  auto loaded = real->load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->has_value());
}

// Every warning of a failing sign-in, renewal and restore names only fixed texts: no password,
// token, saved record or service body ever reaches the log.
TEST_F(AuthTest, LogsCarryNoSecrets) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  // Trace is the lowest level, so messages that are normally filtered out are searched too.
  spdlog::set_level(spdlog::level::trace);

  keychain_->secret = R"({"user_id":"u-secret","refresh_token":"rt-SECRET-saved","x":[})";
  auto auth = restore();  // unreadable item: one warning
  keychain_->secret.reset();
  // With both tables gone the queue and owner steps of the sign-in cannot work, yet the sign-in
  // below still succeeds.
  history_.lose_table("sync_queue");
  history_.lose_table("meta");
  standin_.push("POST", "/v1/auth/sign-in", {{"body", session_body("at-SECRET-1", "rt-SECRET-1")}});
  ASSERT_TRUE(run(auth->sign_in("ada@example.com", "pw-SECRET")).ok());
  // From here on saves fail. A renewal still succeeds, because the service has already replaced
  // the token and the new one is held in memory, while a new sign-in is refused.
  keychain_->unavailable = true;
  now_ = kExpiry;
  standin_.push("POST", "/v1/auth/refresh",
                {{"body", session_body("at-SECRET-2", "rt-SECRET-2", "user-ada", kExpiry + 999)}});
  ASSERT_TRUE(run(auth->access_token()).ok());  // saved copy fails: a warning
  standin_.push("POST", "/v1/auth/sign-in",
                {{"body", session_body("at-SECRET-3", "rt-SECRET-3", "user-bob")}});
  EXPECT_FALSE(run(auth->sign_in("bob@example.com", "pw-SECRET")).ok());
  now_ = kExpiry + 999;
  standin_.push("POST", "/v1/auth/refresh",
                {{"status", 401}, {"body", R"({"code":"invalid_refresh_token","t":"SECRET"})"}});
  EXPECT_FALSE(run(auth->access_token()).ok());
  // The escaped newline makes the token unusable, so this covers an answer that is rejected after
  // it was parsed, with the secret inside it.
  standin_.push("POST", "/v1/auth/sign-in", {{"body", R"({"accessToken":"SECRET\n"})"}});
  EXPECT_FALSE(run(auth->sign_in("ada@example.com", "pw-SECRET")).ok());

  // The sink writes to the local stream, so the old logger has to be back in place before the
  // stream goes away.
  spdlog::set_default_logger(previous);
  const std::string log = out.str();
  // These two texts must be found, or the searches for secrets below would also pass on a log that
  // captured nothing.
  EXPECT_NE(log.find("vantrel_lib::auth: the saved sign-in could not be read; starting signed out"),
            std::string::npos);
  EXPECT_NE(log.find("could not save the sign-in to the keychain"), std::string::npos);
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
  EXPECT_EQ(log.find("u-secret"), std::string::npos) << log;
}

TEST(AuthErrorTest, FromApiError) {
  using A = ApiError::Kind;
  struct Case {
    ApiError api;
    AuthError want;
  };
  // Many service errors fold into few: the 401 kinds, a rejected refresh token and a demanded
  // second step become expired, and an outage, a 500 or an odd answer become unreachable. The wait
  // of 5 seconds is not carried into busy. Kinds with no meaning for an account become a refusal
  // without a code.
  const Case cases[] = {
      {ApiError::of(A::unauthorized), AuthError::of(K::expired)},
      {ApiError::of(A::invalid_refresh_token), AuthError::of(K::expired)},
      {ApiError::of(A::mfa_required), AuthError::of(K::expired)},
      {ApiError::of(A::account_deleted), AuthError::of(K::account_deleted)},
      {ApiError::of(A::invalid_credentials), AuthError::of(K::invalid_credentials)},
      {ApiError::of(A::invalid_mfa_code), AuthError::refused("invalid_mfa_code")},
      {ApiError::rate_limited(5), AuthError::of(K::busy)},
      {ApiError::refused(409, "account_exists"), AuthError::refused("account_exists")},
      {ApiError::server_error(500), AuthError::of(K::unreachable)},
      {ApiError::of(A::network), AuthError::of(K::unreachable)},
      {ApiError::of(A::unexpected), AuthError::of(K::unreachable)},
      {ApiError::of(A::run_id_conflict), AuthError::refused("")},
      {ApiError::of(A::payload_too_large), AuthError::refused("")},
  };
  for (const auto& c : cases) EXPECT_EQ(AuthError::from_api_error(c.api), c.want) << c.api.text();
}

}  // namespace
}  // namespace vantrel::app::auth
