// The supervisor's restarts, failures and output limits, against scripted stand-in engines and a
// clock that moves only when the test says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "host-core/supervisor.h"
#include "support/host_fixture.h"
#include "test-support/temp_dir.h"

namespace vantrel::host {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const HostConfig kManual{5201, std::nullopt, StopAfter::Manual{}};

// The delay doubles with each attempt from a base of 1 s: attempt 6 waits 32 s, and attempt 7
// would wait 64 s but is held at the cap of 60 s. Attempt 0 counts as 1, and a huge attempt number
// must not overflow the doubling.
TEST(RestartDelay, GrowsFromBaseToCap) {
  const SupervisorConfig c;
  const std::pair<std::uint32_t, rt::Duration> cases[] = {
      {0, 1s},
      {1, 1s},
      {2, 2s},
      {3, 4s},
      {4, 8s},
      {5, 16s},
      {6, 32s},
      {7, 60s},
      {8, 60s},
      {17, 60s},
      {4000000000u, 60s},
  };
  for (const auto& [attempt, delay] : cases) EXPECT_EQ(restart_delay(c, attempt), delay) << attempt;
  SupervisorConfig huge;
  // Doubling this base even twice goes past what a Duration can hold.
  huge.restart_delay_base = rt::Duration::max() / 2;
  huge.restart_delay_cap = rt::Duration::max();
  EXPECT_EQ(restart_delay(huge, 9), rt::Duration::max());  // too large counts as the cap
}

// Runs shell scripts in place of the engine. A FIFO links the test to the script, so a crash comes
// exactly when the test asks for it, and a manual clock controls the delays.
class SupervisorFake : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }

  // The argument builder ignores the HostConfig and hands the script fixed words. It keeps its own
  // copy of them, because the supervisor uses it after make() has returned.
  std::unique_ptr<Supervisor> make(const std::string& script, std::vector<std::string> args,
                                   SupervisorConfig config = {}) {
    auto s = std::make_unique<Supervisor>(
        runtime, std::string(VANTREL_TEST_DATA) + "/" + script, config,
        [args](const HostConfig&) { return validate::WordsOrProblem(args); }, clock);
    return s;
  }
  void start(Supervisor& s, HostConfig config = kManual) {
    auto r = runtime.block_on(s.start(std::move(config)));
    ASSERT_TRUE(r.ok()) << r.error().display_text();
  }
  // Blocks until the stand-in reads its FIFO, then hands it the exit code.
  void crash(int code) {
    // Opening a FIFO for writing blocks until a reader has it open, so the code cannot be sent
    // before the script is ready for it.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string line = std::to_string(code) + "\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
  }

  rt::Runtime runtime;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Declared before dir and fifo because both are initialised from it; members are set up in the
  // order of their declaration.
  test_support::TempDir temp{"host-fake"};
  std::string dir = temp.str();
  std::string fifo = temp.file("control");
};

// Each crash comes after the server has listened, which is what makes it worth a restart. The
// delays follow restart_delay for attempts 1 to 3.
TEST_F(SupervisorFake, CrashAfterListeningRestartsWithGrowingDelays) {
  auto sup = make("crashes_after_client.sh", {fifo});
  start(*sup);
  // The snapshot already holds Starting as event 1, so the tap does not deliver it again and the
  // loop begins with Listening.
  EventTap tap(runtime, *sup);  // subscribed between two events
  EXPECT_EQ(tap.snapshot().last_seq, 1u);
  EXPECT_EQ(tap.snapshot().state, HostState::starting);
  const std::pair<std::uint32_t, std::uint64_t> series[] = {{1, 1000}, {2, 2000}, {3, 4000}};
  for (const auto& [attempt, delay_ms] : series) {
    EXPECT_EQ(tap.expect<host_event::Listening>().port, 5201);
    EXPECT_EQ(tap.expect<host_event::ClientConnected>().test.client, "192.0.2.7");
    crash(3);
    EXPECT_EQ(tap.expect<host_event::TestFinished>().test.outcome, SessionOutcome::interrupted);
    const auto restarting = tap.expect<host_event::Restarting>();
    EXPECT_EQ(restarting, (host_event::Restarting{attempt, delay_ms, "engine: crashed hard"}));
    EXPECT_EQ(sup->state(), HostState::restarting);
    // Nothing else moves the clock, so without this step the next child would not be started and
    // the loop would wait in vain for Listening.
    clock->advance(std::chrono::milliseconds(delay_ms));
  }
  // A child that ran past the stable-run time starts the series again.
  tap.expect<host_event::Listening>();
  tap.expect<host_event::ClientConnected>();
  // Long enough to count as a stable run, so the next delay series begins at attempt 1 again.
  clock->advance(45s);
  crash(3);
  tap.expect<host_event::TestFinished>();
  EXPECT_EQ(tap.expect<host_event::Restarting>().attempt, 1u);
  // restarts counts every restart, 3 in the loop and 1 here, and is not set back along with the
  // attempt number.
  EXPECT_EQ(sup->status().restarts, 4u);

  // Stopped at once during the delay, without another child.
  runtime.block_on(sup->stop());
  // The clock was not advanced, so the stop did not wait for the delay to pass.
  EXPECT_EQ(tap.expect<host_event::Stopped>().reason, StopReason::user_requested);
  EXPECT_TRUE(child_pids().empty());
}

// The first child listens and crashes, which earns a restart; the second exits with code 4 before
// it listens. That ends the server, even though an earlier child had worked.
TEST_F(SupervisorFake, RestartedChildThatNeverListensEndsTheServer) {
  auto sup = make("crashes_after_client.sh", {fifo, "once"});
  EventTap tap(runtime, *sup);
  start(*sup);
  tap.expect<host_event::Starting>();
  tap.expect<host_event::Listening>();
  tap.expect<host_event::ClientConnected>();
  crash(3);
  tap.expect<host_event::TestFinished>();
  // Advances by the delay the event announces, so the test does not depend on the configured base.
  clock->advance(std::chrono::milliseconds(tap.expect<host_event::Restarting>().delay_ms));
  EXPECT_EQ(tap.expect<host_event::Failed>().failure,
            HostFailure(HostFailure::Other{"The server exited with code 4"}));
  EXPECT_EQ(sup->state(), HostState::failed);
}

// A child that gives no reason is described by its exit code; one that explains itself has its own
// words reported instead.
TEST_F(SupervisorFake, ServerThatNeverListensIsReportedWithItsReason) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  const Case cases[] = {
      {{}, "The server exited with code 3"},
      {{"explain"}, "engine: first reason"},
  };
  for (const auto& c : cases) {
    auto sup = make("exits_before_listening.sh", c.args);
    EventTap tap(runtime, *sup);
    start(*sup);
    tap.expect<host_event::Starting>();
    EXPECT_EQ(tap.expect<host_event::Failed>().failure, HostFailure(HostFailure::Other{c.reason}));
    // Taken after Failed, so any event sent by the two stops would show as a higher number. The
    // state also stays failed and does not turn to stopped.
    const auto seq = sup->status().last_seq;
    runtime.block_on(sup->stop());  // the ended task is taken; nothing is sent
    runtime.block_on(sup->stop());
    EXPECT_EQ(sup->status().last_seq, seq);
    EXPECT_EQ(sup->state(), HostState::failed);
  }
}

// The directory exists but the file does not, so launching it fails. start() still succeeds, and
// the problem arrives as a Failed event.
TEST_F(SupervisorFake, MissingEngineIsReportedAsUnavailable) {
  auto sup = std::make_unique<Supervisor>(runtime, dir + "/no-such-engine", SupervisorConfig{},
                                          validate::server_args, clock);
  EventTap tap(runtime, *sup);
  start(*sup);
  tap.expect<host_event::Starting>();
  const auto failed = tap.expect<host_event::Failed>();
  const auto* guidance = std::get_if<HostFailure::EngineUnavailable>(&failed.failure.value);
  ASSERT_TRUE(guidance);
  EXPECT_TRUE(guidance->guidance.starts_with("engine could not be started (No such file"))
      << guidance->guidance;
}

// A test that runs too long is cut off by replacing the engine. This is not a crash, so no delay
// has to pass and the restart count stays 0.
TEST_F(SupervisorFake, TestPastTheTestLimitIsEndedWithoutARestart) {
  SupervisorConfig config;
  config.test_limit = 3600s;
  auto sup = make("crashes_after_client.sh", {fifo}, config);
  EventTap tap(runtime, *sup);
  start(*sup);
  tap.expect<host_event::Starting>();
  tap.expect<host_event::Listening>();
  tap.expect<host_event::ClientConnected>();
  // Moves the clock by exactly test_limit, so reaching the limit is enough to end the test.
  clock->advance(3600s);
  EXPECT_EQ(tap.expect<host_event::TestFinished>().test.outcome, SessionOutcome::interrupted);
  tap.expect<host_event::Listening>();  // a fresh engine, announced by its next client
  tap.expect<host_event::ClientConnected>();
  EXPECT_EQ(sup->status().restarts, 0u);
  EXPECT_EQ(sup->state(), HostState::listening);
  runtime.block_on(sup->stop());
  // The fresh engine's client had a test open, so the stop closes it before Stopped is sent.
  tap.expect<host_event::TestFinished>();
  EXPECT_EQ(tap.expect<host_event::Stopped>().reason, StopReason::user_requested);
  EXPECT_TRUE(child_pids().empty());
}

TEST_F(SupervisorFake, OverlongLineIsDroppedAndReadingGoesOn) {
  auto sup = make("prints_long_line.sh", {fifo});
  EventTap tap(runtime, *sup);
  start(*sup);
  tap.expect<host_event::Starting>();
  tap.expect<host_event::Listening>();
  EXPECT_EQ(tap.expect<host_event::ClientConnected>().test.client, "192.0.2.9");
  runtime.block_on(sup->stop());
  EXPECT_EQ(tap.expect<host_event::TestFinished>().test.outcome, SessionOutcome::interrupted);
  EXPECT_EQ(tap.expect<host_event::Stopped>().reason, StopReason::user_requested);
}

}  // namespace
}  // namespace vantrel::host
