// The sync worker against the service stand-in and a real history file: what reaches the
// service, in which order, and what each answer does to the queue, the sign-in and the page.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/auth/auth.h"
#include "app/sync/run_id.h"
#include "app/sync/sync_worker.h"
#include "pool.h"
#include "sqlite.h"
#include "store/recorder.h"
#include "store/store.h"
#include "test-support/standin.h"
#include "test-support/temp_dir.h"

namespace vantrel::app {
namespace {

using nlohmann::json;
using PK = sync::PassOutcome::Kind;
using namespace std::chrono_literals;

constexpr auto kBound = 20s;  // a wait that should end at once; only a fault reaches it
constexpr std::string_view kUser = "user-ada";

// Holds at most one account, in memory. It starts empty, so the restore in SetUp finds nobody
// signed in. The lock is there because calls may come from the runtime's threads as well as the
// test's.
class MemoryKeychain : public api::Keychain {
 public:
  api::Result<std::optional<api::StoredAccount>, api::KeychainError> load() override {
    std::lock_guard l(mu_);
    return item_;
  }
  api::Result<api::Done, api::KeychainError> save(const api::StoredAccount& a) override {
    std::lock_guard l(mu_);
    item_ = a;
    return api::Done{};
  }
  api::Result<api::Done, api::KeychainError> remove() override {
    std::lock_guard l(mu_);
    item_.reset();
    return api::Done{};
  }

 private:
  std::mutex mu_;
  std::optional<api::StoredAccount> item_;
};

// A timer whose time the test moves on: each sleep is noted, and ends at the next tick.
class ManualTimer : public sync::SyncTimer {
 public:
  // The delay is noted before the wait begins, so a test that has seen the nth delay knows the
  // worker has got as far as its nth sleep. The length of the delay has no effect on the wait;
  // only a tick or a cancelled sleep ends it.
  rt::Task<void> sleep(std::chrono::seconds d) override {
    {
      std::lock_guard l(mu_);
      delays_.push_back(d.count());
    }
    cv_.notify_all();
    (void)co_await ticks_.recv();
  }
  // The delays asked for, once there are at least n of them.
  std::vector<long> delays(std::size_t n) {
    std::unique_lock l(mu_);
    // The result of the wait is not checked: past the bound the shorter list is returned, and the
    // caller's comparison fails instead of the test hanging.
    cv_.wait_for(l, kBound, [&] { return delays_.size() >= n; });
    return delays_;
  }
  // One tick ends one sleep. A tick with no sleep to end would wait in the channel and cut the
  // next one short, so tests tick only after a pass that backs off.
  void tick() { ticks_.try_send(1); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<long> delays_;
  rt::Bounded<int> ticks_{16};
};

// The outcomes of the worker's passes as they end.
class Passes {
 public:
  // Called by the worker through on_pass. The lock is let go before the notify, so the waiting
  // test can take it at once.
  void push(const sync::PassOutcome& o) {
    {
      std::lock_guard l(mu_);
      seen_.push_back(o);
    }
    cv_.notify_all();
  }
  // Hands out outcomes oldest first and removes them, so a pass that ended before the test asked
  // is not lost, and none is counted twice.
  std::optional<sync::PassOutcome> next() {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, kBound, [&] { return !seen_.empty(); })) return std::nullopt;
    auto o = seen_.front();
    seen_.pop_front();
    return o;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<sync::PassOutcome> seen_;
};

// Builds an id in the form of a version 4 UUID from a small number, padded to twelve digits: 7
// gives 00000000-0000-4000-8000-000000000007. The 36 characters and the final null fit the buffer.
std::string run_id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// Makes a completed run with enough filled in to be uploaded. Minute 7 gives a start of 10:07:00
// and an end of 10:07:30, so different minutes give the runs different start times.
Run finished_run(const std::string& id, int minute = 0) {
  Run r;
  r.id = id;
  char at[32];
  std::snprintf(at, sizeof at, "2024-05-01T10:%02d:00Z", minute % 60);
  r.started_at = at;
  // Offset 17 is where the two digits of the seconds begin in this fixed layout; a change to the
  // format above moves it.
  r.finished_at = std::string(at).replace(17, 2, "30");
  r.state = RunState::completed;
  r.config.target = Target::Known{"srv-1"};
  r.server.id = "srv-1";
  r.server.host = "speed.example.net";
  r.server.label = "Frankfurt";
  r.server.port = 5201;
  r.metrics = RunMetrics{};
  r.metrics->download_mbps = 93.5;
  // The number of samples matters: tests look for 3 in the upload and again after a run has
  // changed its id.
  r.samples.resize(3);
  return r;
}

class SyncWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(standin_.start_on_free_port(), "");
    store_ = std::make_shared<store::Store>(store::Store::open(dir_.str() + "/history.db"));
    auto client = api::ApiClient::create(standin_.base(), "VantrelTest/0.1.23",
                                         test_support::StandIn::ca_file());
    ASSERT_TRUE(client.ok());
    // The sign-in and the recorder must share this one object, or a recorded run would find no
    // queue account and wake nobody. The recorder takes it by the store's own interface, hence the
    // second pointer.
    signal_ = std::make_shared<auth::SyncSignal>();
    link_ = signal_;
    auth::AuthParts parts{.api = std::move(client).value(),
                          .keychain = std::make_shared<MemoryKeychain>(),
                          .store = store_,
                          .sync = signal_,
                          .runtime = &runtime_};
    auth_ = runtime_.block_on(auth::Auth::restore(std::move(parts)));
    // This version is later than the 0.1.22 used in the batch test, which is what makes that
    // test's refusal an earlier one that is tried again.
    handle_ = std::make_shared<sync::SyncHandle>(auth_, "0.1.23");
    // The callback runs as part of the worker's pass, not on the test's thread, so the events need
    // their own lock.
    handle_->attach(sync::announce_rekeys([this](std::string name, std::string payload) {
      std::lock_guard l(events_mu_);
      events_.emplace_back(std::move(name), json::parse(payload));
    }));
  }

  // The worker's callbacks point into this fixture, so the worker has to end before the runtime is
  // shut down and the members are destroyed. Tests that never started one skip the first step.
  void TearDown() override {
    if (runner_) {
      // The quit sequence's step: the worker ends, here between passes.
      EXPECT_TRUE(runtime_.block_on(rt::with_timeout(runner_->stop(), kBound)));
      EXPECT_TRUE(runner_->ended());
    }
    runtime_.shutdown();
  }

  // A completed sign-in switches the account's consent on; it wakes the worker.
  void sign_in() {
    // Written before the sign-in: a worker already running may begin its pass as soon as the
    // sign-in wakes it, and has to find the consent on by then.
    store_->meta_put("sync_consent:user-ada", "1");
    auto r = runtime_.block_on(auth_->sign_in("ada@example.com", "correct horse"));
    ASSERT_TRUE(r.ok()) << r.error().text();
    take_wake_up();
  }

  // Before the worker starts, a wake-up given by the set-up is taken, so that each pass a test
  // waits for follows one thing it did.
  void take_wake_up() {
    // Once the worker runs, the wake-up is its own to take; a test waiting here too would compete
    // with it for the same signal.
    if (!runner_) {
      EXPECT_TRUE(runtime_.block_on(rt::with_timeout(signal_->wait(), kBound)));
    }
  }

  // The recorder's road: started, finished, and queued for the queue account.
  void record(const vantrel::Run& run) {
    store::HistoryMessage started = store::HistoryStarted{run};
    store::record_message(*store_, link_.get(), started);
    store::HistoryMessage finished = store::HistoryFinished{run};
    store::record_message(*store_, link_.get(), finished);
    // While signed out there is no queue account, the run is kept but not queued, and no wake-up
    // comes. Waiting for one would only run into the bound.
    if (signal_->queue_account()) take_wake_up();
  }

  // The worker makes its first pass without a wake-up, so every test reads one outcome, or one
  // skipped-pass delay, for the start itself.
  void start_worker() {
    runner_ = sync::SyncRunner::start(
        runtime_,
        sync::SyncWorkerParts{.handle = handle_,
                              .timer = timer_,
                              .ids = std::make_shared<sync::RunIdGenerator>(),
                              .on_pass = [this](const sync::PassOutcome& o) { passes_.push(o); }});
    ASSERT_TRUE(runner_);
  }

  // When no pass ends in time, the failure is noted here and stopped is returned, an outcome no
  // test expects, so the caller's comparison fails too.
  PK next_pass() {
    auto o = passes_.next();
    EXPECT_TRUE(o) << "no pass ended";
    return o ? o->kind : PK::stopped;
  }

  // The argument is bound only if it is not empty, so statements without a placeholder, such as
  // DROP TABLE, can use the same helper.
  void sql(const std::string& text, const std::string& arg = "") {
    auto conn = store_->connection();
    auto s = conn->prepare(text);
    if (!arg.empty()) s.bind(1, arg);
    s.run();
  }
  // Gives the first column of the first row as text. A missing row and an SQL NULL get different
  // marks, so a run that left the queue cannot pass for one that was never refused.
  std::string column(const std::string& text, const std::string& arg) {
    auto conn = store_->connection();
    auto s = conn->prepare(text);
    s.bind(1, arg);
    if (!s.step()) return "<no row>";
    return s.is_null(0) ? "<null>" : s.text(0);
  }
  std::string rejected(const std::string& id) {
    return column("SELECT rejected FROM sync_queue WHERE run_id = ?1", id);
  }
  // Lists one id for each PUT received, refused ones included, so a run that was sent twice
  // appears twice.
  std::vector<std::string> put_ids() {
    std::vector<std::string> ids;
    for (const auto& p : standin_.puts())
      ids.push_back(p["path"].get<std::string>().substr(std::string("/v1/runs/").size()));
    return ids;
  }
  void refuse_next(int status, const std::string& code) {
    standin_.push("PUT", "/v1/runs/",
                  {{"prefix", true}, {"status", status}, {"body", json{{"code", code}}.dump()}});
  }
  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard l(events_mu_);
    return events_;
  }

  // Declared first and so destroyed last: the folder has to outlive the store whose database lies
  // in it.
  test_support::TempDir dir_;
  test_support::StandIn standin_;
  rt::Runtime runtime_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::SyncSignal> signal_;
  std::shared_ptr<store::SyncLink> link_;
  std::shared_ptr<auth::Auth> auth_;
  std::shared_ptr<sync::SyncHandle> handle_;
  std::shared_ptr<ManualTimer> timer_ = std::make_shared<ManualTimer>();
  Passes passes_;
  std::shared_ptr<sync::SyncRunner> runner_;
  std::mutex events_mu_;
  std::vector<std::pair<std::string, json>> events_;
};

TEST_F(SyncWorkerTest, AFinishedRunIsUploadedOnceWithoutSecrets) {
  sign_in();
  record(finished_run(run_id(1)));
  start_worker();
  EXPECT_EQ(next_pass(), PK::queue_empty);
  // The second pass has nothing new to send; a run whose upload had not been marked would show up
  // here as a second PUT.
  signal_->wake();
  EXPECT_EQ(next_pass(), PK::queue_empty);
  auto puts = standin_.puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["path"], "/v1/runs/" + run_id(1));
  EXPECT_EQ(puts[0]["status"], 204);
  const std::string bearer = puts[0]["headers"]["Authorization"];
  EXPECT_EQ(bearer.rfind("Bearer at-", 0), 0u);
  auto body = json::parse(puts[0]["body"].get<std::string>());
  EXPECT_EQ(body["state"], "completed");
  // The run holds 93.5 megabits per second and the service is sent bits: 93.5 × 1,000,000 =
  // 93,500,000.
  EXPECT_EQ(body["downloadBps"], 93'500'000);
  EXPECT_EQ(body["samples"].size(), 3u);
  // Neither token travels in the body.
  const std::string text = puts[0]["body"];
  // Skips the seven characters of the word Bearer and its space, so the bare token is looked for.
  EXPECT_EQ(text.find(bearer.substr(7)), std::string::npos);
  EXPECT_EQ(text.find("rt-"), std::string::npos);
  EXPECT_NE(column("SELECT synced_at FROM sync_queue WHERE run_id = ?1", run_id(1)), "<null>");
  EXPECT_EQ(handle_->state(), SyncState::idle);
  EXPECT_EQ(handle_->failures(), 0u);
}

TEST_F(SyncWorkerTest, ALongQueueGoesInBatchesInQueueOrderAndEarlierRefusalsComeBack) {
  sign_in();
  std::vector<std::string> want;
  for (int i = 1; i <= 25; ++i) {
    record(finished_run(run_id(i), i));
    want.push_back(run_id(i));
  }
  record(finished_run(run_id(26), 26));
  record(finished_run(run_id(27), 27));
  // Set aside by an earlier version: sent again. Parked for another account: stays.
  store_->set_upload_aside(run_id(26), "invalid_run", "0.1.22");
  // Changed straight in the table after the run was queued normally, so this mark is all that sets
  // it apart from the others.
  sql("UPDATE sync_queue SET rejected = 'other_account' WHERE run_id = ?1", run_id(27));
  // The run set aside comes after the 25 waiting ones, and run 27 is not expected at all, so 26
  // uploads are wanted in this order.
  want.push_back(run_id(26));
  start_worker();
  EXPECT_EQ(next_pass(), PK::queue_empty);
  EXPECT_EQ(put_ids(), want);
  // Counts only runs that can still go: the parked run is in the queue, yet the count is 0.
  EXPECT_EQ(store_->pending_upload_count(kUser), 0);
  EXPECT_EQ(rejected(run_id(27)), "other_account");
}

TEST_F(SyncWorkerTest, RefusalsSetRunsAsideOrShrinkThemOrBackOff) {
  struct Case {
    std::vector<std::pair<int, std::string>> answers;  // then the stand-in's own 204
    std::size_t puts;
    std::string rejected;
    PK outcome;
    bool samples_on_last;
  };
  // A first 413 makes the worker send the run again without samples; a second sets it aside. A 400
  // sets it aside only for a code it knows, while a 422 does so whatever the code. The other 400
  // and the 503 say nothing final about the run, so it stays queued and the pass ends in a retry.
  const Case cases[] = {
      {{{413, ""}}, 2, "<null>", PK::queue_empty, false},
      {{{413, ""}, {413, ""}}, 2, "payload_too_large", PK::queue_empty, false},
      {{{400, "invalid_run"}}, 1, "invalid_run", PK::queue_empty, true},
      {{{422, "whatever"}}, 1, "unprocessable", PK::queue_empty, true},
      {{{400, "other"}}, 1, "<null>", PK::retry, true},
      {{{503, ""}}, 1, "<null>", PK::retry, true},
  };
  sign_in();
  start_worker();
  // Uses up the pass made at the start, on an empty queue, so that each later outcome belongs to
  // the run just recorded.
  EXPECT_EQ(next_pass(), PK::queue_empty);
  int n = 100;
  std::size_t seen = 0;
  for (const auto& c : cases) {
    const std::string id = run_id(++n);
    for (const auto& [status, code] : c.answers) refuse_next(status, code);
    record(finished_run(id));
    auto outcome = next_pass();
    EXPECT_EQ(outcome, c.outcome) << c.answers[0].first;
    auto puts = standin_.puts();
    ASSERT_EQ(puts.size() - seen, c.puts) << c.answers[0].first;
    auto last = json::parse(puts.back()["body"].get<std::string>());
    EXPECT_EQ(last["samples"].is_array(), c.samples_on_last) << c.answers[0].first;
    seen = puts.size();
    EXPECT_EQ(rejected(id), c.rejected) << c.answers[0].first;
    if (outcome == PK::retry) {
      // Still waiting: it goes on the next pass, after the back-off.
      timer_->tick();
      EXPECT_EQ(next_pass(), PK::queue_empty);
      seen = standin_.puts().size();
      EXPECT_NE(column("SELECT synced_at FROM sync_queue WHERE run_id = ?1", id), "<null>");
    }
  }
}

TEST_F(SyncWorkerTest, AConflictingIdIsRekeyedAndThePageHearsIt) {
  sign_in();
  record(finished_run(run_id(1)));
  // This id would not do in the service's path, so the run gets a new one before it is first sent.
  // That is why three PUTs are enough for two runs and one refusal.
  record(finished_run("not-a-uuid", 1));
  refuse_next(409, "run_id_conflict");
  start_worker();
  EXPECT_EQ(next_pass(), PK::queue_empty);
  auto ids = put_ids();
  // The run refused once, then under its new id; the run whose id is no UUID only under its new.
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], run_id(1));
  auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& [name, payload] : seen) EXPECT_EQ(name, "sync:run-rekeyed");
  EXPECT_EQ(seen[0].second["old"], run_id(1));
  EXPECT_EQ(seen[0].second["new"], ids[1]);
  EXPECT_EQ(seen[1].second["old"], "not-a-uuid");
  EXPECT_EQ(seen[1].second["new"], ids[2]);
  for (const auto& id : {ids[1], ids[2]}) {
    EXPECT_TRUE(api::is_uuid_text(id));
    // Counting from 0, character 14 of a UUID is its version digit, after 8 + 1 + 4 + 1
    // characters. Version 7 ids begin with the time, so ids made one after the other also sort
    // that way, which the comparison below relies on.
    EXPECT_EQ(id[14], '7');
    auto run = store_->get_run(id);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->id, id);
    EXPECT_EQ(run->samples.size(), 3u);
  }
  EXPECT_LT(ids[1], ids[2]);
  EXPECT_FALSE(store_->get_run(run_id(1)));
  EXPECT_EQ(store_->pending_upload_count(kUser), 0);

  // Four conflicts in a row: three new ids, then the run is set aside.
  for (int i = 0; i < 4; ++i) refuse_next(409, "run_id_conflict");
  record(finished_run(run_id(2), 2));
  EXPECT_EQ(next_pass(), PK::queue_empty);
  EXPECT_EQ(standin_.puts().size(), 3u + 4u);
  EXPECT_EQ(events().size(), 2u + 3u);
  // The queue row moves along with each new id, so the refusal is found under the last one and no
  // longer under run 2's first id.
  EXPECT_EQ(rejected(events().back().second["new"]), "run_id_conflict");
}

TEST_F(SyncWorkerTest, ARefusedTokenIsRenewedOncePerPass) {
  sign_in();
  record(finished_run(run_id(1)));
  refuse_next(401, "unauthorized");
  start_worker();
  EXPECT_EQ(next_pass(), PK::queue_empty);
  auto puts = standin_.puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0]["status"], 401);
  EXPECT_EQ(puts[1]["status"], 204);
  EXPECT_NE(puts[0]["headers"]["Authorization"], puts[1]["headers"]["Authorization"]);
  // The first 401 led to one renewal, and the same run was then sent with the new token within the
  // same pass.
  EXPECT_EQ(standin_.count("POST", "/v1/auth/refresh"), 1);

  // Refused again after the renewal: the sign-in has expired and the run waits.
  refuse_next(401, "unauthorized");
  refuse_next(401, "unauthorized");
  // Recorded only after both refusals are lined up, because this wakes the running worker at once.
  record(finished_run(run_id(2), 2));
  EXPECT_EQ(next_pass(), PK::paused);
  EXPECT_EQ(handle_->state(), SyncState::paused);
  EXPECT_EQ(auth_->sign_in_state().first, AccountState::expired);
  // The limit of one renewal holds for each pass: the second pass was allowed its own, which makes
  // two in all.
  EXPECT_EQ(standin_.count("POST", "/v1/auth/refresh"), 2);
  EXPECT_EQ(store_->pending_upload_count(kUser), 1);
}

TEST_F(SyncWorkerTest, AnAccountDeletedOnTheServiceIsForgotten) {
  sign_in();
  record(finished_run(run_id(1)));
  record(finished_run(run_id(2), 1));
  refuse_next(401, "account_deleted");
  start_worker();
  EXPECT_EQ(next_pass(), PK::paused);
  // This code ends the pass at once: the token is not renewed, and the second run is not tried.
  EXPECT_EQ(standin_.puts().size(), 1u);
  EXPECT_EQ(auth_->sign_in_state().first, AccountState::signed_out);
  EXPECT_EQ(auth_->take_notice(), SignedOutNotice::account_deleted);
  EXPECT_EQ(signal_->queue_account(), std::nullopt);
  EXPECT_EQ(column("SELECT COUNT(*) FROM sync_queue WHERE account = ?1", std::string(kUser)), "0");
  EXPECT_EQ(store_->meta_get("sync_consent:user-ada"), std::nullopt);
  // The runs themselves stay on this computer.
  EXPECT_TRUE(store_->get_run(run_id(1)));
}

TEST_F(SyncWorkerTest, AnUnreachableServiceBacksOffAndAWakeUpCutsTheDelayShort) {
  sign_in();
  record(finished_run(run_id(1)));
  // Stopped only now, since signing in needs the service.
  standin_.stop();
  start_worker();
  // The delay doubles from 30 s and is held at 300 s: after 240 it would be 480, so 300 is used
  // from there on.
  const std::vector<long> want = {30, 60, 120, 240, 300, 300};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(next_pass(), PK::retry);
    EXPECT_EQ(timer_->delays(i + 1).size(), i + 1);
    // No tick after the last one: the worker has to be still in its sixth delay when the wake-up
    // comes.
    if (i + 1 < want.size()) timer_->tick();
  }
  EXPECT_EQ(timer_->delays(want.size()), want);
  EXPECT_EQ(handle_->state(), SyncState::retrying);
  EXPECT_EQ(handle_->failures(), 6u);
  signal_->wake();  // during the 300 s delay
  EXPECT_EQ(next_pass(), PK::retry);
  // A wake-up ends the delay but does not start the back-off over; the seventh failure in a row
  // waits 300 s again, not 30.
  EXPECT_EQ(timer_->delays(7).back(), 300);
  EXPECT_EQ(store_->pending_upload_count(kUser), 1);
}

TEST_F(SyncWorkerTest, AnUnreadableRunIsSetAsideAndTheRestGoOn) {
  sign_in();
  for (int i = 1; i <= 3; ++i) record(finished_run(run_id(i), i));
  // Leaves the row in place with a document that breaks off in the middle, so only this run fails
  // to parse. Such a fault lies in the run itself and will not pass, which is why the run is set
  // aside and the pass goes on.
  sql("UPDATE runs SET doc = '{\"id\": ' WHERE id = ?1", run_id(2));
  start_worker();
  EXPECT_EQ(next_pass(), PK::queue_empty);
  EXPECT_EQ(put_ids(), (std::vector<std::string>{run_id(1), run_id(3)}));
  EXPECT_EQ(rejected(run_id(2)), "unreadable_run");
}

TEST_F(SyncWorkerTest, AFailingDatabaseBacksOffAndKeepsTheRunWaiting) {
  sign_in();
  record(finished_run(run_id(1)));
  // The samples table gone: every read of a run fails the same way.
  sql("DROP TABLE run_samples");
  start_worker();
  EXPECT_EQ(next_pass(), PK::retry);
  EXPECT_EQ(timer_->delays(1), (std::vector<long>{30}));
  EXPECT_EQ(standin_.puts().size(), 0u);
  // Unlike a damaged run, a failing database says nothing against the run, so it is not set aside
  // and goes on waiting.
  EXPECT_EQ(rejected(run_id(1)), "<null>");
  EXPECT_EQ(store_->pending_upload_count(kUser), 1);
}

TEST_F(SyncWorkerTest, ARunTheDatabaseCannotMarkIsNotSentAgainAndAgain) {
  sign_in();
  record(finished_run(run_id(1)));
  // Lets the upload succeed and makes only the write of synced_at fail, so the service has the run
  // while the queue still shows it as waiting.
  sql("CREATE TRIGGER refuse_mark BEFORE UPDATE OF synced_at ON sync_queue BEGIN SELECT "
      "RAISE(ABORT, 'disk says no'); END");
  start_worker();
  EXPECT_EQ(next_pass(), PK::retry);
  // The pass stops at the failed mark. If it read the queue again instead, it would find the same
  // run and send it in a loop.
  EXPECT_EQ(standin_.puts().size(), 1u);
  EXPECT_EQ(timer_->delays(1), (std::vector<long>{30}));
  // Once the database takes the mark again, the next pass sends it under the same id, once.
  sql("DROP TRIGGER refuse_mark");
  timer_->tick();
  EXPECT_EQ(next_pass(), PK::queue_empty);
  EXPECT_EQ(put_ids(), (std::vector<std::string>{run_id(1), run_id(1)}));
}

TEST_F(SyncWorkerTest, APassSkippedForAHeldAccountLockLooksAgainSoon) {
  sign_in();
  record(finished_run(run_id(1)));
  auto held = auth_->account_lock().try_lock();
  ASSERT_TRUE(held.owns_lock());
  start_worker();
  // Skipped: no pass ends, the state is untouched and no failure is counted.
  EXPECT_EQ(timer_->delays(1), (std::vector<long>{5}));
  EXPECT_EQ(handle_->state(), SyncState::off);
  EXPECT_EQ(handle_->failures(), 0u);
  EXPECT_EQ(standin_.puts().size(), 0u);
  // Let go before the tick, or the next pass would be skipped as well.
  held.unlock();
  timer_->tick();
  EXPECT_EQ(next_pass(), PK::queue_empty);
  EXPECT_EQ(put_ids(), std::vector<std::string>{run_id(1)});
}

TEST_F(SyncWorkerTest, EarlierRunsAreUploadedOnRequestAndNothingWithoutConsent) {
  record(finished_run(run_id(1)));  // signed out: kept, not queued
  record(finished_run(run_id(2), 1));
  start_worker();
  EXPECT_EQ(next_pass(), PK::signed_out);
  EXPECT_EQ(handle_->state(), SyncState::off);
  sign_in();  // wakes the worker
  EXPECT_EQ(next_pass(), PK::queue_empty);
  // Signing in queues nothing by itself: the two runs recorded while signed out stay where they
  // are until they are asked for.
  EXPECT_EQ(standin_.puts().size(), 0u);
  // What the earlier-runs command does: queue them for the account and wake the worker.
  store_->queue_earlier_runs(kUser, store::now_rfc3339());
  signal_->wake();
  EXPECT_EQ(next_pass(), PK::queue_empty);
  EXPECT_EQ(put_ids(), (std::vector<std::string>{run_id(1), run_id(2)}));

  // Consent off: the pass ends at once and reads nothing.
  store_->meta_put("sync_consent:user-ada", "0");
  // The account is still signed in, so the run is queued and wakes the worker; it is the pass that
  // looks at the consent and stops.
  record(finished_run(run_id(3), 3));
  EXPECT_EQ(next_pass(), PK::consent_off);
  EXPECT_EQ(standin_.puts().size(), 2u);
}

}  // namespace
}  // namespace vantrel::app
