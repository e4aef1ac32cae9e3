// The gates of start_run, in their order, against a scripted run coordinator.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "app/commands/surface.h"
#include "runtime/runtime.h"
#include "support/dispatch.h"
#include "support/loopback_engine.h"

namespace vantrel::app {
namespace {

// Scripted accounts whose answers a test sets through the public fields and may change between two
// starts.
struct FakeAccounts : Accounts {
  AccountState state = AccountState::signed_out;
  std::optional<bool> consent;
  std::optional<std::string> set_failure;
  int set_calls = 0;
  AccountState sign_in_state() override { return state; }
  std::optional<bool> sync_consent() override { return consent; }
  rt::Task<std::optional<std::string>> set_sync_consent(bool on) override {
    // Counted before the failure is looked at, so a refused attempt shows in set_calls too, while
    // consent changes only on success.
    ++set_calls;
    if (!set_failure) consent = on;
    co_return set_failure;
  }
  AccountStatus status() override { return {}; }
};

// A loopback request that carries a sign-in password.
Json request_with_password() {
  Json request = testing::loopback_request_json(5201);
  // Replaces the options of the loopback request, dropping its "time" of "30". No server has to
  // listen on 5201, since held_run ignores its job.
  request["options"] = Json::object();
  request["password"] = "hunter2-secret";
  return request;
}

class StartRunTest : public ::testing::Test {
 protected:
  StartRunTest() : runtime_(rt::RuntimeOptions{.worker_threads = 2}), d_(runtime_) {
    ctx_ = std::make_shared<CommandContext>();
    ctx_->runtime = &runtime_;
    AppStateParts parts;
    parts.driver = &testing::held_run;
    // Returns engine_ as it stands at each call, so a test can alter the engine between starts,
    // and counts the lookups.
    parts.locate_engine = [this]() -> rt::Task<EngineStatus> {
      ++locates_;
      co_return engine_;
    };
    ctx_->shared.app = make_app_state(runtime_, std::move(parts));
    ctx_->shared.app->accounts_handle = accounts_;
    register_commands(d_, ctx_);
    engine_.available = true;
    engine_.supports_json_stream = true;
    engine_.resolved_path = "/bin/true";
  }
  // Runs before any member is destroyed, so a coroutine still on a worker cannot reach engine_ or
  // locates_ after they are gone.
  ~StartRunTest() override { runtime_.shutdown(); }

  // Blocks until the command answers. After ten seconds Answered gives false with "no answer",
  // which is not JSON, so err() would throw on it.
  std::pair<bool, std::string> start(const Json& args = {{"request", request_with_password()}}) {
    testing::Answered a;
    d_.dispatch("start_run", args, a.reply(), nullptr);
    return a.wait();
  }

  rt::Runtime runtime_;
  Dispatcher d_;
  std::shared_ptr<CommandContext> ctx_;
  std::shared_ptr<FakeAccounts> accounts_ = std::make_shared<FakeAccounts>();
  EngineStatus engine_;
  // Atomic because a worker thread may raise it while the test thread reads it.
  std::atomic<int> locates_{0};
};

// A start that went through gives null, which matches no expected kind or object, so the check
// fails.
Json err(const std::pair<bool, std::string>& a) { return a.first ? Json() : Json::parse(a.second); }

TEST_F(StartRunTest, GatesAnswerInTheirOrder) {
  ctx_->shared.app->accounts_handle = nullptr;
  EXPECT_EQ(err(start())["kind"], "signInUnavailable");
  ctx_->shared.app->accounts_handle = accounts_;

  // Two gates would refuse here, the expired sign-in and the past deadline. The answer names the
  // sign-in, which proves that it is checked first.
  accounts_->state = AccountState::expired;
  ctx_->shared.updates->set_deadline(std::chrono::system_clock::now() - std::chrono::hours(1));
  EXPECT_EQ(err(start()),
            Json({{"kind", "signInRequired"},
                  {"message", "Your sign-in has expired. Sign in again to start a test."}}));
  // Being signed out passes the sign-in gate, so the same deadline now decides the answer.
  accounts_->state = AccountState::signed_out;
  EXPECT_EQ(err(start())["kind"], "updateRequired");
  EXPECT_EQ(locates_.load(), 0);  // the engine is not even looked for
  // Without a deadline the starts below get as far as the engine lookup.
  ctx_->shared.updates->set_deadline(std::nullopt);

  engine_.available = false;
  engine_.guidance = "iperf3 is missing";
  EXPECT_EQ(err(start()), Json({{"kind", "engineUnavailable"}, {"message", "engine is missing"}}));
  engine_.available = true;
  engine_.supports_json_stream = false;
  engine_.guidance = std::nullopt;
  EXPECT_EQ(
      err(start()),
      Json({{"kind", "engineTooOld"},
            {"message",
             "This engine cannot report live results. Install the latest version of the app."}}));
  EXPECT_EQ(accounts_->set_calls, 0);
}

TEST_F(StartRunTest, SignedInTurnsConsentOnAndAFailureOnlyWarns) {
  std::ostringstream logged;
  // The sink writes into the local stream, so the previous logger has to be back before that
  // stream goes.
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(
      "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged)));

  // The flag is shared by the whole process and another test may have left it true, which would
  // end this run at once.
  testing::g_release_run = false;
  accounts_->state = AccountState::signed_in;
  accounts_->set_failure = "Local storage failed.";
  auto first = start();
  ASSERT_TRUE(first.first) << first.second;
  EXPECT_EQ(accounts_->set_calls, 1);
  EXPECT_NE(logged.str().find("could not turn on keeping results in the account"),
            std::string::npos);

  // A second start while the first is live is refused by the coordinator.
  testing::g_release_run = false;
  // Must come while the first run is live: held_run gives up by itself after 500 waits of 10 ms,
  // about five seconds.
  auto second = start();
  EXPECT_EQ(err(second),
            Json({{"kind", "alreadyRunning"}, {"message", "a test is already running"}}));
  testing::g_release_run = true;

  // Bad arguments never reach the body and never reach the log.
  auto bad = start({{"request", {{"mode", "custom"}, {"password", "hunter2-secret"}}}});
  EXPECT_FALSE(bad.first);
  // A decoding error is a bare string, unlike the gates' objects with a kind.
  EXPECT_TRUE(Json::parse(bad.second).is_string());
  // Covers all three starts, as each request carried the password. Searching for its first part
  // also catches a shortened copy.
  EXPECT_EQ(logged.str().find("hunter2"), std::string::npos) << logged.str();
  spdlog::set_default_logger(previous);
}

TEST_F(StartRunTest, SignedOutStartsWithoutTouchingConsent) {
  // Already released, so held_run ends at its first check.
  testing::g_release_run = true;
  auto a = start();
  ASSERT_TRUE(a.first) << a.second;
  EXPECT_TRUE(Json::parse(a.second).is_string());
  EXPECT_EQ(accounts_->set_calls, 0);
  testing::Answered stop;
  d_.dispatch("stop_run", Json::object(), stop.reply(), nullptr);
  auto stopped = stop.wait();
  // The run may be over by now, and stop_run is expected to resolve either way.
  EXPECT_TRUE(stopped.first);
}

}  // namespace
}  // namespace vantrel::app
