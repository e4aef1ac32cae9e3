/*
 * Checks what the app reports about its account and sync state. The fixture restores an Auth from
 * a saved record placed in a fake keychain, and the status tests pair it with a SyncHandle and a
 * history file in an AccountsView, from which current_account_status builds one snapshot. Set-up
 * therefore comes first: the record before the restore, then queue rows, finished runs and meta
 * values before the snapshot. The remaining tests drive the retry arithmetic of SyncHandle
 * directly and compare tables of counts and error texts.
 */
#include "app/auth/account_status.h"

#include <gtest/gtest.h>

#include <limits>

#include "app/auth/command_errors.h"
#include "app/sync/sync_handle.h"
#include "support/fake_keychain.h"
#include "support/history_file.h"
#include "test-support/temp_dir.h"
#include "vantrel-protocol/json.h"

namespace vantrel::app::auth {
namespace {

using namespace vantrel::api;
using namespace vantrel::app::sync;
using app::testing::FakeKeychain;
using app::testing::HistoryFile;

// Account status, sync handle and error tables need no service: the client points at the
// built-in address and is never called.
class AccountsFixture : public ::testing::Test {
 protected:
  void SetUp() override { keychain_ = std::make_shared<FakeKeychain>(); }
  void TearDown() override { runtime_.shutdown(); }

  // The secret decides the state the Auth starts in: nullopt gives signed out, a record with a
  // refresh token gives signed in, and a record without one gives expired. It has to be in the
  // keychain before Auth::restore runs, since that is where the record is read.
  std::shared_ptr<Auth> restore(std::optional<std::string> secret) {
    keychain_->secret = std::move(secret);
    auto client = ApiClient::create(builtin_service_base(), "VantrelTest/1");
    EXPECT_TRUE(client.ok());
    // The parts carry the address of runtime_, so an Auth made here must not be put to work once
    // the fixture is gone.
    AuthParts parts{std::move(client).value(), keychain_, history_.store,
                    std::make_shared<SyncSignal>(), &runtime_};
    return runtime_.block_on(Auth::restore(std::move(parts)));
  }

  // Members are destroyed in reverse order, so the history file goes before the directory it was
  // opened in, and the runtime goes last. history_ is built from dir_ and must stay declared after
  // it.
  rt::Runtime runtime_;
  std::shared_ptr<FakeKeychain> keychain_;
  test_support::TempDir dir_{"vantrel-status"};
  HistoryFile history_{dir_.str()};
};

TEST_F(AccountsFixture, UnavailableIsTheFixedRecord) {
  auto st = current_account_status(nullptr);
  // Comparing the whole text pins the key names, their order and the nulls: a field without a
  // value is written as null, not left out.
  EXPECT_EQ(to_json(st),
            R"({"available":false,"state":"signedOut","email":null,"name":null,)"
            R"("syncConsent":null,"shareCustomHosts":false,"sync":"off","pending":0,)"
            R"("earlierRuns":0,"notice":null,"mfaPending":false,"signUpPending":null})");
}

TEST_F(AccountsFixture, SignedOutCountsOnlyEarlierRuns) {
  auto auth = restore(std::nullopt);
  auto sync = std::make_shared<SyncHandle>(auth, "0.1.23");
  for (const char* id : {"e1", "e2", "e3"}) history_.finished_run(id);
  history_.queue_row("q1", "u1");  // waits for an account nobody is signed in to
  AccountsView view{auth, sync, history_.store};
  AccountStatus st;
  // Recording the columns read shows that the per-account query is not run at all. A pending count
  // of 0 alone could not tell that from a query that found nothing.
  auto read = history_.columns_read([&] { st = current_account_status(&view); });
  // The pending count is asked by account; signed out, it is not asked at all. The earlier-runs
  // count, which looks only at queued ids, was seen.
  EXPECT_FALSE(read.contains("sync_queue.account"));
  EXPECT_TRUE(read.contains("sync_queue.run_id"));
  EXPECT_TRUE(st.available);
  EXPECT_EQ(st.state, AccountState::signed_out);
  EXPECT_EQ(st.pending, 0u);
  // The three finished runs count and the queued q1 does not, so the answer is 3 and not 4.
  EXPECT_EQ(st.earlier_runs, 3u);
  EXPECT_EQ(st.sync_consent, std::nullopt);
}

TEST_F(AccountsFixture, ExpiredKeepsEmailAndCountsWaitingRows) {
  // The record has no refresh token, which makes the account expired while its email and name stay
  // known.
  auto auth = restore(R"({"user_id":"u1","email":"a@example.com","name":"Ada"})");
  auto sync = std::make_shared<SyncHandle>(auth, "0.1.23");
  sync->set_state(SyncState::paused);
  history_.queue_row("q1", "u1");
  history_.queue_row("q2", "u1");
  history_.queue_row("q3", "u2");  // another account's
  history_.finished_run("e1");
  // Meta keys end in the account id, so each account has its own consent and sharing choice, and
  // "1" means on.
  history_.put_meta("sync_consent:u1", "1");
  history_.put_meta("share_custom_hosts:u1", "1");
  auth->set_pending_sign_up({"new@example.com", "pw", std::nullopt});
  AccountsView view{auth, sync, history_.store};
  auto st = current_account_status(&view);
  EXPECT_EQ(st.state, AccountState::expired);
  EXPECT_EQ(st.email, "a@example.com");
  EXPECT_EQ(st.name, "Ada");
  // q1 and q2 belong to u1 and q3 to u2, so 2 rows wait for this account. An expired sign-in does
  // not hide them.
  EXPECT_EQ(st.pending, 2u);
  EXPECT_EQ(st.earlier_runs, 1u);
  EXPECT_EQ(st.sync_consent, true);
  EXPECT_TRUE(st.share_custom_hosts);
  EXPECT_EQ(st.sync, SyncState::paused);
  EXPECT_EQ(st.sign_up_pending, "new@example.com");
  // Being restored as expired raises no notice; NoticeReachesOneStatusOnly shows the expiry that
  // does.
  EXPECT_FALSE(st.notice);

  // A failing count is 0, the rest as usual.
  history_.lose_table("sync_queue");
  // The same view is asked again after the table is gone: a store failure inside one count must
  // not fail the whole snapshot.
  auto failed = current_account_status(&view);
  EXPECT_EQ(failed.pending, 0u);
  EXPECT_EQ(failed.email, "a@example.com");
}

// status_count narrows a 64-bit count to 32 bits without wrapping. 1 << 40 is above 4294967295 and
// becomes that maximum; a plain cast would have made it 0. A negative count also gives the
// maximum, while a failed read gives 0.
TEST(AccountStatusCounts, AFailedCountIsZeroAndALargeOneTheLargest) {
  struct Case {
    StoreResult<std::int64_t> count;
    std::uint32_t want;
  };
  const Case cases[] = {
      {std::int64_t{2}, 2u},
      {std::int64_t{1} << 40, std::numeric_limits<std::uint32_t>::max()},
      {std::int64_t{-1}, std::numeric_limits<std::uint32_t>::max()},
      {fail(StoreFailure{"database error: gone"}), 0u},
  };
  for (const auto& c : cases) EXPECT_EQ(status_count(c.count), c.want);
}

// Building a status takes the notice out of the Auth, so whoever asks first is the one to show it.
// The saved refresh token matters here: it makes the account signed in, and mark_expired sets a
// notice when there is such a token to lose.
TEST_F(AccountsFixture, NoticeReachesOneStatusOnly) {
  auto auth = restore(R"({"user_id":"u1","email":"a@example.com","refresh_token":"rt"})");
  auth->mark_expired();
  AccountsView view{auth, std::make_shared<SyncHandle>(auth, "0.1.23"), history_.store};
  EXPECT_EQ(current_account_status(&view).notice, SignedOutNotice::sign_in_expired);
  EXPECT_EQ(current_account_status(&view).notice, std::nullopt);
  // Without a refresh token left, a second expiry sets no notice.
  auth->mark_expired();
  EXPECT_EQ(current_account_status(&view).notice, std::nullopt);
}

TEST_F(AccountsFixture, RetryDelaysAndOutcomes) {
  auto auth = restore(std::nullopt);
  SyncHandle handle(auth, "0.1.23");
  std::vector<long> delays;
  // Without a hint the delay starts at 30 seconds and doubles with each call: 30, 60, 120, 240.
  // The next step would be 480, but the delay is capped at 300. Asking for a delay is itself what
  // counts a failure.
  for (int i = 0; i < 6; ++i) delays.push_back(handle.retry_delay(std::nullopt).count());
  EXPECT_EQ(delays, (std::vector<long>{30, 60, 120, 240, 300, 300}));
  handle.reset_failures();
  // A hint in seconds replaces the doubling and is held between 1 and 3600: 0 becomes 1, 7200
  // becomes 3600, and 45 passes unchanged.
  EXPECT_EQ(handle.retry_delay(0).count(), 1);
  EXPECT_EQ(handle.retry_delay(7200).count(), 3600);
  EXPECT_EQ(handle.retry_delay(45).count(), 45);
  EXPECT_EQ(handle.failures(), 3u);  // hints count too
  // Three failures are already counted, so the fourth delay is 30 doubled three times, 240.
  EXPECT_EQ(handle.retry_delay(std::nullopt).count(), 240);

  using P = PassOutcome::Kind;
  handle.reset_failures();
  // Stopped and paused outcomes use up no retry step: after these three calls the unreachable
  // error still gets the first delay, 30 seconds, and the refusal after it gets 60.
  EXPECT_EQ(handle.from_auth_error(AuthError::of(AuthError::Kind::not_signed_in)),
            PassOutcome::of(P::stopped));
  EXPECT_EQ(handle.from_auth_error(AuthError::of(AuthError::Kind::expired)),
            PassOutcome::of(P::paused));
  EXPECT_EQ(handle.from_auth_error(AuthError::of(AuthError::Kind::account_deleted)),
            PassOutcome::of(P::paused));
  EXPECT_EQ(handle.from_auth_error(AuthError::of(AuthError::Kind::unreachable)),
            PassOutcome::retry(std::chrono::seconds(30)));
  EXPECT_EQ(handle.from_auth_error(AuthError::refused("x")),
            PassOutcome::retry(std::chrono::seconds(60)));
  EXPECT_EQ(PassOutcome::of(P::queue_empty).state(), SyncState::idle);
  EXPECT_EQ(PassOutcome::of(P::consent_off).state(), SyncState::off);
  EXPECT_EQ(PassOutcome::retry(std::chrono::seconds(1)).state(), SyncState::retrying);

  // from_auth_error returns an outcome and leaves the handle's own state alone, so it is still the
  // initial off.
  EXPECT_EQ(handle.state(), SyncState::off);
  // The flag starts out set and taking it clears it, so a new handle grants this retry once.
  EXPECT_TRUE(handle.take_refusals_retry());
  EXPECT_FALSE(handle.take_refusals_retry());
  std::string seen;
  // A later attach replaces the earlier callback instead of adding to it. The callable from
  // on_rekeyed passes both arguments on, so "o" and "n" end up as "second on".
  handle.attach([&](const std::string& a, const std::string& b) { seen = "first " + a + b; });
  handle.attach([&](const std::string& a, const std::string& b) { seen = "second " + a + b; });
  handle.on_rekeyed()("o", "n");
  EXPECT_EQ(seen, "second on");
}

// Of the refused codes listed, account_exists and update_required get a kind of their own; the
// others share "refused" and differ in their message. Codes are matched exactly: a change of case
// or a trailing space falls through to the general text, as an unknown code would.
TEST(CommandErrors, TableOfAccountErrors) {
  using K = AuthError::Kind;
  struct Case {
    AuthError error;
    const char* kind;
    const char* message;
  };
  const Case cases[] = {
      {AuthError::of(K::not_signed_in), "notSignedIn", "You are not signed in."},
      {AuthError::of(K::expired), "signInExpired", "Your sign-in has expired. Sign in again."},
      {AuthError::of(K::invalid_credentials), "invalidCredentials",
       "Email or password is incorrect."},
      {AuthError::of(K::account_deleted), "accountDeleted",
       "This account's test results were deleted. Sign in again to start fresh."},
      {AuthError::of(K::unreachable), "unreachable",
       "We could not reach the service. Check your connection and try again."},
      {AuthError::of(K::busy), "busy",
       "Too many attempts right now. Wait a minute, then try again."},
      {AuthError::refused("account_exists"), "accountExists",
       "There is already an account with this email. Sign in with its password instead, or use a "
       "different email."},
      {AuthError::refused("update_required"), "updateRequired",
       "This version of the app is no longer supported. Update it to keep testing."},
      {AuthError::refused("mfa_busy"), "refused",
       "Too many sign-ins right now. Wait a minute, then enter a fresh code from your "
       "authenticator app."},
      {AuthError::refused("mfa_expired"), "refused",
       "That took too long. Sign in again with your password."},
      {AuthError::refused("invalid_name"), "refused", "Enter a name of at most 100 characters."},
      {AuthError::refused("invalid_code"), "refused",
       "That code is wrong or has expired. Check the email, or ask for a new code."},
      {AuthError::refused("weak_password"), "refused",
       "Choose a stronger password, at least 8 characters long."},
      {AuthError::refused("invalid_email"), "refused", "Enter a valid email address."},
      {AuthError::refused("signup_disabled"), "refused",
       "New accounts cannot be created right now."},
      {AuthError::refused("invalid_password"), "refused", "Use a password of 8 to 72 characters."},
      {AuthError::refused("invalid_mfa_code"), "refused",
       "That code is not right. Check your authenticator app and try again."},
      {AuthError::refused("name_update_failed"), "refused",
       "The name could not be saved. Try again."},
      {AuthError::refused("mfa_already_enabled"), "refused",
       "An authenticator app is already set up for this account."},
      {AuthError::refused(""), "refused", "The service refused the request."},
      {AuthError::refused("Account_Exists"), "refused", "The service refused the request."},
      {AuthError::refused("account_exists "), "refused", "The service refused the request."},
      {AuthError::of(K::keychain_unavailable), "keychainUnavailable",
       "Your sign-in could not be stored securely on this computer, so you were not signed in."},
      {AuthError::of(K::storage), "storeError", "Local storage failed."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth_command_error(c.error), (ErrorText{c.kind, c.message})) << c.error.text();
    // code_send_error differs from the general table for unreachable alone, so that kind is
    // skipped here and its own text is compared after the loop.
    if (c.error.kind != K::unreachable) {
      EXPECT_EQ(code_send_error(c.error), auth_command_error(c.error));
    }
  }
  EXPECT_EQ(code_send_error(AuthError::of(K::unreachable)),
            (ErrorText{"unreachable",
                       "Can't send a code right now. Check your connection, then try again in a "
                       "few minutes."}));
}

}  // namespace
}  // namespace vantrel::app::auth
