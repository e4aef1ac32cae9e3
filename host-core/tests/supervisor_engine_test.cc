// The real engine server, started by the supervisor on loopback, tested by a real engine client.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "host-core/supervisor.h"
#include "host-core/validate.h"
#include "support/host_fixture.h"

namespace vantrel::host {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Gives every test its own runtime and port. Supervisors are locals of the test bodies, so they
// are destroyed before the runtime they were given.
class SupervisorEngine : public ::testing::Test {
 protected:
  HostConfig loopback(StopAfter stop) { return HostConfig{port, "127.0.0.1", std::move(stop)}; }
  // The engine path is set before the first start. With the default clock the waits take real
  // time; a test that passes a ManualClock decides itself when they end.
  std::unique_ptr<Supervisor> make(
      std::shared_ptr<SupervisorClock> clock = steady_supervisor_clock()) {
    auto s = std::make_unique<Supervisor>(runtime, "traffic-engine", SupervisorConfig{},
                                          validate::server_args, std::move(clock));
    s->set_engine(VANTREL_TEST_ENGINE);
    return s;
  }
  // The assertion returns from this helper only, so the test body goes on even if the start was
  // refused.
  void start(Supervisor& s, HostConfig config) {
    auto r = runtime.block_on(s.start(std::move(config)));
    ASSERT_TRUE(r.ok()) << r.error().display_text();
  }

  rt::Runtime runtime;
  std::uint16_t port = free_port();
};

TEST_F(SupervisorEngine, FollowsClientTestsAndStopsWithoutLeavingAChild) {
  auto sup = make();
  // Subscribed before the start, so that Starting arrives as an event and is not already part of
  // the tap's snapshot.
  EventTap tap(runtime, *sup);
  start(*sup, loopback(StopAfter::Manual{}));
  EXPECT_EQ(tap.expect<host_event::Starting>().config, loopback(StopAfter::Manual{}));
  EXPECT_EQ(tap.expect<host_event::Listening>().port, port);  // after the listen grace
  ASSERT_TRUE(wait_listening(port));

  // Starting again while listening, or with a bad config, changes nothing.
  EXPECT_EQ(runtime.block_on(sup->start(loopback(StopAfter::Manual{}))).error(),
            HostError::already_running());
  // A bad config is reported as such even while a server is listening, so the config check comes
  // before the check for a running server.
  HostConfig zero = loopback(StopAfter::Manual{});
  zero.port = 0;
  EXPECT_EQ(runtime.block_on(sup->start(zero)).error(),
            HostError::invalid_config(ConfigProblem::port));

  // The client sends unless told otherwise, which makes the host the receiver. run_client blocks
  // until the client exits; the events of the test wait in the tap meanwhile.
  ASSERT_EQ(run_client(port, {"-t", "2"}), 0);
  EXPECT_EQ(tap.expect<host_event::ClientConnected>().test,
            (ActiveTest{"127.0.0.1", "TCP", HostDirection::receiving}));
  auto sample = tap.expect<host_event::Interval>().sample;
  EXPECT_GT(sample.bits_per_second, 0);
  EXPECT_GE(sample.end_seconds - sample.start_seconds, 0.25);
  // How many intervals arrive depends on timing, so the rest are skipped up to the first event of
  // another kind.
  HostEvent e = tap.next_not_interval();
  const auto* finished = std::get_if<host_event::TestFinished>(&e.kind.value);
  ASSERT_TRUE(finished) << debug_description(e);
  EXPECT_EQ(finished->test.client, "127.0.0.1");
  EXPECT_EQ(finished->test.outcome, SessionOutcome::completed);
  EXPECT_GT(finished->test.bytes, 0u);
  // Leaves half a second of slack for a client that was asked to run for 2 s.
  EXPECT_GT(finished->test.duration_seconds, 1.5);

  // With -R the client receives, so the host's direction turns to sending.
  ASSERT_EQ(run_client(port, {"-t", "1", "-R"}), 0);
  EXPECT_EQ(tap.expect<host_event::ClientConnected>().test.direction, HostDirection::sending);
  e = tap.next_not_interval();
  ASSERT_TRUE(std::holds_alternative<host_event::TestFinished>(e.kind.value));

  HostSnapshot s = sup->status();
  EXPECT_EQ(s.state, HostState::listening);
  ASSERT_EQ(s.sessions.size(), 2u);
  EXPECT_EQ(s.sessions[1].direction, HostDirection::sending);
  // The snapshot and the event stream share one numbering: after the finished test nothing else
  // has been sent.
  EXPECT_EQ(s.last_seq, e.seq);

  runtime.block_on(sup->stop());
  EXPECT_EQ(tap.expect<host_event::Stopped>().reason, StopReason::user_requested);
  EXPECT_EQ(sup->state(), HostState::stopped);
  EXPECT_TRUE(child_pids().empty());
  runtime.block_on(sup->stop());  // nothing held: returns at once and sends nothing
  // The two stops together added exactly one event, the Stopped above.
  EXPECT_EQ(sup->status().last_seq, s.last_seq + 1);
}

// No stop() is called here; the server ends on its own after the first finished test and gives its
// own reason.
TEST_F(SupervisorEngine, OneTestModeStopsAfterTheTest) {
  auto sup = make();
  EventTap tap(runtime, *sup);
  start(*sup, loopback(StopAfter::OneTest{}));
  tap.expect<host_event::Starting>();
  tap.expect<host_event::Listening>();
  ASSERT_TRUE(wait_listening(port));
  ASSERT_EQ(run_client(port, {"-t", "1"}), 0);
  tap.expect<host_event::ClientConnected>();
  HostEvent e = tap.next_not_interval();
  ASSERT_TRUE(std::holds_alternative<host_event::TestFinished>(e.kind.value));
  EXPECT_EQ(std::get<host_event::TestFinished>(e.kind.value).test.outcome,
            SessionOutcome::completed);
  EXPECT_EQ(tap.expect<host_event::Stopped>().reason, StopReason::one_test_done);
  EXPECT_TRUE(child_pids().empty());
}

// The limit is measured on the manual clock while the engine and its client run in real time, so a
// minute passes without waiting for it.
TEST_F(SupervisorEngine, TimeLimitClosesTheRunningTestAndStops) {
  auto clock = std::make_shared<ManualClock>();
  auto sup = make(clock);
  EventTap tap(runtime, *sup);
  start(*sup, loopback(StopAfter::Minutes{1}));
  tap.expect<host_event::Starting>();
  ASSERT_TRUE(wait_listening(port));
  // Runs on another thread because run_client blocks, and the test would last far longer than
  // needed. If an assertion returns early, the future's destructor still waits for the client to
  // exit.
  auto client = std::async(std::launch::async, [&] { return run_client(port, {"-t", "60"}); });
  tap.expect<host_event::Listening>();  // the first client proves it (the clock stands still)
  tap.expect<host_event::ClientConnected>();
  clock->advance(59s);
  tap.expect<host_event::Interval>();  // still running
  // 59 s + 1 s reaches the one-minute limit. The open test is closed as interrupted before Stopped
  // is sent.
  clock->advance(1s);
  HostEvent e = tap.next_not_interval();
  ASSERT_TRUE(std::holds_alternative<host_event::TestFinished>(e.kind.value))
      << debug_description(e);
  EXPECT_EQ(std::get<host_event::TestFinished>(e.kind.value).test.outcome,
            SessionOutcome::interrupted);
  EXPECT_EQ(tap.expect<host_event::Stopped>().reason, StopReason::time_up);
  EXPECT_NE(client.get(), 0);  // the client lost its server
  EXPECT_TRUE(child_pids().empty());
}

TEST_F(SupervisorEngine, PortInUseFailsWithoutRestart) {
  // The test itself holds the port. SOCK_CLOEXEC keeps the descriptor out of the engine child,
  // which could otherwise hold the port after it is closed here.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  auto sup = make(std::make_shared<ManualClock>());  // no listen grace can pass
  EventTap tap(runtime, *sup);
  start(*sup, loopback(StopAfter::Manual{}));
  tap.expect<host_event::Starting>();
  // start() has already returned success by now; a port that cannot be bound shows up only as an
  // event.
  EXPECT_EQ(tap.expect<host_event::Failed>().failure, HostFailure(HostFailure::PortInUse{port}));
  EXPECT_EQ(sup->status().restarts, 0u);
  ::close(taken);
  // After a failure a new start is accepted and resets the failure.
  start(*sup, loopback(StopAfter::Manual{}));
  tap.expect<host_event::Starting>();
  EXPECT_FALSE(sup->status().failure);
  runtime.block_on(sup->stop());
}

// Two ways for the owner to go: the last Supervisor handle is dropped, or the runtime is shut down
// under a live one.
TEST_F(SupervisorEngine, ChildDiesWithItsOwners) {
  {
    auto sup = make();
    EventTap tap(runtime, *sup);
    start(*sup, loopback(StopAfter::Manual{}));
    tap.expect<host_event::Starting>();
    tap.expect<host_event::Listening>();
    // Makes sure there is a child to lose; without this the empty list further down would prove
    // nothing.
    ASSERT_EQ(child_pids().size(), 1u);
    sup.reset();  // the last handle: the server task stops the engine on its own
    EXPECT_EQ(tap.expect<host_event::Stopped>().reason, StopReason::user_requested);
    // The tap outlives the supervisor, so it can still read the last event and then see the
    // channel close.
    EXPECT_TRUE(tap.closed());
    EXPECT_TRUE(child_pids().empty());
  }
  auto sup = make();
  EventTap tap(runtime, *sup);
  start(*sup, loopback(StopAfter::Manual{}));
  tap.expect<host_event::Starting>();
  tap.expect<host_event::Listening>();
  ASSERT_EQ(child_pids().size(), 1u);
  runtime.shutdown();  // the program ends: its tasks are cancelled and the child goes with them
  // Checked at once with no waiting, so the child has to be gone by the time shutdown() returns.
  EXPECT_TRUE(child_pids().empty());
}

}  // namespace
}  // namespace vantrel::host
