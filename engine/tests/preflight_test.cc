/*
 * These tests cover the check made before a run: resolve the host, connect, and report either a
 * latency or the reason the server cannot be reached. The first group runs probe against a
 * scripted network with its own clock, so times and failures are exact. The second group uses the
 * system network on loopback, where the kernel supplies real refusals, timeouts and handshakes.
 * Cancellation is tested in both, always from a second thread, because block_on occupies the
 * test's own thread until the probe ends.
 */
#include "engine/preflight.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <unistd.h>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <thread>

#include "runtime/cancel.h"
#include "runtime/runtime.h"

namespace vantrel::engine::preflight {
namespace {

using namespace std::chrono_literals;

// Answers from a script and keeps its own clock, so connect times are exact.
class ScriptedNetwork final : public Network {
 public:
  // The script can express two kinds of failed lookup: no value at all, and a value with no
  // addresses in it.
  std::optional<Addresses> addresses = Addresses{{asio::ip::make_address("192.0.2.10"), 5201}};
  // Each connect uses up one entry: its result and the time it pretends to take.
  std::vector<std::pair<ConnectResult, rt::Duration>> connects;
  bool hang_in_resolve = false;
  int resolves = 0;
  int connect_calls = 0;

  rt::Task<std::optional<Addresses>> resolve(std::string, std::uint16_t, rt::Duration) override {
    ++resolves;
    if (hang_in_resolve) co_await rt::sleep_for(1h);
    co_return addresses;
  }
  rt::Task<ConnectResult> connect(Addresses, rt::Duration) override {
    // The at() call throws once the script has run out, so a connect the test did not expect
    // cannot pass unnoticed.
    const auto& [result, took] = connects.at(static_cast<std::size_t>(connect_calls++));
    // Only connects move this clock forward. A probe that reads now() before and after a connect
    // therefore sees exactly the scripted duration.
    clock_ += took;
    co_return result;
  }
  rt::Clock::time_point now() override { return clock_; }

 private:
  rt::Clock::time_point clock_{};
};

// A connect result has three forms: an empty state for success, an error code from the system, and
// TimedOut for the probe's own limit.
const ConnectResult kOk = std::monostate{};
const ConnectResult kRefused = std::make_error_code(std::errc::connection_refused);

// Shortens the pause so that tests with several connects stay fast. The other limits keep their
// defaults unless a test changes them.
Timings quick() {
  Timings t;
  t.pause = 1ms;
  return t;
}

class PreflightTest : public ::testing::Test {
 protected:
  rt::Runtime runtime;
  ProbeResult run(Network& net, std::optional<double> known, std::string host = "192.0.2.10",
                  std::uint16_t port = 5201, Timings t = quick()) {
    return runtime.block_on(probe(net, known, std::move(host), port, t));
  }
};

TEST_F(PreflightTest, SmallestConnectTimeWinsAndALateRefusalOnlyStops) {
  ScriptedNetwork net;
  // The smaller of 40 ms and 35 ms is reported. The refusal took just 1 ms, but a failed connect
  // does not count as a measurement, and after earlier successes it does not turn the result into
  // a failure.
  net.connects = {{kOk, 40ms}, {kOk, 35ms}, {kRefused, 1ms}};
  EXPECT_EQ(run(net, std::nullopt), (ProbeResult{Measured{35.0, true}}));
  EXPECT_EQ(net.connect_calls, 3);
}

TEST_F(PreflightTest, FirstConnectDecidesTheFailure) {
  struct Case {
    const char* name;
    ConnectResult first;
    RunFailure want;
  };
  // A timeout reported by the system and the probe's own time limit must lead to the same failure.
  const Case cases[] = {
      {"refused", kRefused, RunFailure{failure::ConnectionRefused{"192.0.2.10", 5202}}},
      {"time limit", TimedOut{}, RunFailure{failure::Timeout{"192.0.2.10", 5}}},
      {"timed out error", std::make_error_code(std::errc::timed_out),
       RunFailure{failure::Timeout{"192.0.2.10", 5}}},
      {"unreachable", std::make_error_code(std::errc::network_unreachable),
       RunFailure{failure::Unreachable{
           "192.0.2.10", 5202, std::make_error_code(std::errc::network_unreachable).message()}}},
  };
  for (const auto& c : cases) {
    ScriptedNetwork net;
    // A later connect would have worked; it must not be tried.
    net.connects = {{c.first, 5s}, {kOk, 1ms}, {kOk, 1ms}};
    // The probe is asked for port 5202 while the scripted address holds 5201, so the failures have
    // to carry the requested port.
    EXPECT_EQ(run(net, std::nullopt, "192.0.2.10", 5202), ProbeResult{c.want}) << c.name;
    EXPECT_EQ(net.connect_calls, 1) << c.name;
  }
}

TEST_F(PreflightTest, UnresolvedNameKeepsTheHostTextAsGiven) {
  ScriptedNetwork net;
  net.addresses.reset();
  EXPECT_EQ(run(net, std::nullopt, "No-Such.Example"),
            ProbeResult{RunFailure{failure::DnsFailed{"No-Such.Example"}}});
  // A lookup that succeeds with an empty list counts as an unresolved name too, even when a
  // latency is already known.
  net.addresses = Addresses{};
  EXPECT_EQ(run(net, 12.0, "x"), ProbeResult{RunFailure{failure::DnsFailed{"x"}}});
  EXPECT_EQ(net.connect_calls, 0);
}

TEST_F(PreflightTest, KnownLatencyCostsOneConnectionAndIsNotMeasuredAgain) {
  ScriptedNetwork net;
  net.connects = {{kOk, 3ms}};
  // The 3 ms connect only proves that the server answers. The known 48.5 is returned unchanged,
  // and false marks it as not measured now.
  EXPECT_EQ(run(net, 48.5), (ProbeResult{Measured{48.5, false}}));
  EXPECT_EQ(net.resolves, 1);
  EXPECT_EQ(net.connect_calls, 1);

  // A known latency does not replace the connection check: a refusal still fails the probe.
  ScriptedNetwork refusing;
  refusing.connects = {{kRefused, 1ms}};
  EXPECT_EQ(run(refusing, 48.5, "h", 7),
            (ProbeResult{RunFailure{failure::ConnectionRefused{"h", 7}}}));
}

TEST_F(PreflightTest, CancelDuringResolutionEndsTheProbeAtOnce) {
  ScriptedNetwork net;
  // The lookup sleeps for an hour, so only the cancel can end this test in reasonable time. The
  // guard then returns an empty result.
  net.hang_in_resolve = true;
  rt::CancelSignal cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    cancel.cancel();
  });
  auto r = runtime.block_on(cancel.guard(probe(net, std::nullopt, "h", 1, quick())));
  stopper.join();
  EXPECT_FALSE(r);
}

// A lookup the resolver is stuck in outlasts its wait but not the runtime: the runtime's end
// waits for it, so nothing it touches is gone while it runs.
TEST(SystemNetworkLookup, NoLookupOutlivesTheRuntime) {
  // Shared ownership keeps the flag valid for both the lookup and the test, whichever finishes
  // last.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    rt::RuntimeOptions options;
    // The grace of 50 ms is shorter than the 300 ms lookup on purpose: the runtime has to wait for
    // the lookup even after its grace has run out.
    options.shutdown_grace = 50ms;
    rt::Runtime runtime(options);
    auto net = system_network(runtime, [finished](const std::string&, std::uint16_t) {
      std::this_thread::sleep_for(300ms);
      finished->store(true);
      return Addresses{};
    });
    Timings t = quick();
    t.resolve_limit = 10ms;
    const auto r = runtime.block_on(resolve(*net, "stuck.example", 5201, t));
    EXPECT_EQ(std::get<RunFailure>(r), RunFailure{failure::DnsFailed{"stuck.example"}});
    // The lookup is still asleep here, which shows that the failure came from the 10 ms limit and
    // not from the empty list it returns later.
    EXPECT_FALSE(finished->load());
  }
  EXPECT_TRUE(finished->load());
}

// The real resolver and sockets on loopback.
class SystemPreflightTest : public PreflightTest {
 protected:
  // Built from the base class's runtime, which is constructed before this member and destroyed
  // after it.
  std::shared_ptr<Network> net = system_network(runtime);
};

TEST_F(SystemPreflightTest, ListeningPortIsMeasured) {
  asio::io_context io;
  // Port 0 lets the kernel pick a free port. Nothing calls accept: the kernel completes the
  // handshake for a listening socket by itself, which is enough for a connect to succeed.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  // The numeric address and the name take different routes through the resolver, and both must
  // reach the same listener.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto r = run(*net, std::nullopt, host, port);
    ASSERT_TRUE(std::holds_alternative<Measured>(r.value)) << host;
    EXPECT_TRUE(std::get<Measured>(r.value).measured_now);
    EXPECT_GE(std::get<Measured>(r.value).latency_ms, 0.0);
  }
}

TEST_F(SystemPreflightTest, PortWithoutListenerIsRefused) {
  // The acceptor closes at the end of the inner block, which leaves a port number that was just
  // free and has no listener.
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  EXPECT_EQ(run(*net, std::nullopt, "127.0.0.1", port),
            (ProbeResult{RunFailure{failure::ConnectionRefused{"127.0.0.1", port}}}));
}

TEST_F(SystemPreflightTest, UnknownNameIsDnsFailed) {
  Timings t = quick();
  // The .invalid domain is reserved and never resolves. A resolver that is slow to say so runs
  // into this limit, and the expected failure is the same.
  t.resolve_limit = 2s;
  EXPECT_EQ(run(*net, std::nullopt, "no-such-host.invalid", 5201, t),
            ProbeResult{RunFailure{failure::DnsFailed{"no-such-host.invalid"}}});
}

TEST_F(SystemPreflightTest, ListenerThatNeverAcceptsTimesOut) {
  // A full accept queue makes the kernel drop further SYNs: a black hole on loopback.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  acceptor.open(asio::ip::tcp::v4());
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
  acceptor.listen(0);
  const auto ep = acceptor.local_endpoint();
  // Raw non-blocking connects: they stay pending without blocking the test.
  std::vector<int> fillers;
  // The queue is as short as listen allows, and four connects are more than enough to fill it. The
  // sockets stay open until the end of the test, since closing them early could make room again.
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
    fillers.push_back(fd);
  }
  Timings t = quick();
  // Below one second, yet reported as 1: the limit is rounded up, so the failure never speaks of 0
  // seconds here.
  t.connect_limit = 300ms;
  const auto r = run(*net, std::nullopt, "127.0.0.1", ep.port(), t);
  // The limit is reported in whole seconds, as the failure's field is.
  EXPECT_EQ(r, (ProbeResult{RunFailure{failure::Timeout{"127.0.0.1", 1}}}));

  // A stop does not wait for the pending connect either.
  t.connect_limit = 1h;
  rt::CancelSignal cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  // With the connect limit now at one hour, only the cancel after 50 ms can end this probe.
  auto stopped =
      runtime.block_on(cancel.guard(probe(*net, std::nullopt, "127.0.0.1", ep.port(), t)));
  stopper.join();
  EXPECT_FALSE(stopped);
  for (int fd : fillers) ::close(fd);
}

}  // namespace
}  // namespace vantrel::engine::preflight
