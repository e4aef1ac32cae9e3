// The run driver and its legs against scripted engine children and a scripted network.
#include "engine/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "engine/plans.h"
#include "support/driver_fakes.h"

namespace vantrel::engine {
namespace {

using namespace std::chrono_literals;
using testing::candidate;
using testing::ChildScript;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeNetwork;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordingLive;
using testing::ScriptedLauncher;

// Id, host and label all carry the same text, which is why the expected log lines can start with
// the bare host name.
Server make_server(std::string host, std::string city = "Oslo") {
  Server s{};
  s.id = host;
  // `host` is moved from here, so the id has to be copied before this line and the label taken
  // from `s.host` after it.
  s.host = std::move(host);
  s.label = s.host;
  s.city = std::move(city);
  s.country = "Norway";
  return s;
}

// Builds a quick test of 10 s legs. With no protocol given it needs three engine children:
// download, upload and UDP. `names` is indexed by the location number in each candidate, and
// `automatic` decides whether the search may leave the first location.
RunJob quick_job(std::vector<PortCandidate> cands,
                 std::vector<std::string> names = {"Oslo, Norway"}, bool automatic = false,
                 std::optional<QuickProtocol> protocol = std::nullopt) {
  QuickSettings q{10, protocol, std::nullopt, std::nullopt};
  RunJob job{};
  // No such program is needed, because the scripted launcher plays the children.
  job.engine_program = "/nonexistent/engine";
  job.plan = plan_quick_test(q);
  job.candidates = std::move(cands);
  job.location_names = std::move(names);
  job.request.mode = TestMode::simple;
  job.request.automatic = automatic;
  job.request.quick = q;
  // Adds one target per candidate, so a server offered on several ports appears several times.
  for (const auto& c : job.candidates) job.request.targets.push_back(c.server);
  return job;
}

// One custom leg (plus the latency leg) with the given options, as Advanced Test plans it.
RunJob custom_job(std::vector<PortCandidate> cands, OptionValueMap options) {
  RunJob job{};
  job.engine_program = "/nonexistent/engine";
  job.plan = plan_for_mode(TestMode::custom, options);
  job.candidates = std::move(cands);
  job.location_names = {"Oslo, Norway"};
  job.request.mode = TestMode::custom;
  // The options are moved only now, after the plan has been made from them; the other order would
  // plan from an emptied map.
  job.option_values = std::move(options);
  return job;
}

ChildScript quick_download() { return testing::good_child(Leg::download, 120); }
ChildScript quick_upload() { return testing::good_child(Leg::upload, 20); }
// Reports 1 Mbit/s as a download along with jitter 0.3 and loss 0.1. The whole-run test still
// expects 120 for the download, so this leg's rate must not replace the TCP figure.
ChildScript quick_udp() { return testing::good_child(Leg::download, 1, 0.3, 0.1); }
ChildScript busy_child() { return testing::failing_child(RunFailure{failure::ServerBusy{}}); }

// Runs the driver with scripted children and a scripted network. A test fills `net.ports` and
// `engine.scripts` first, calls `drive`, then reads what `live` and `engine` recorded. Scripts are
// used up in launch order, so their order has to follow the legs and retries the test expects.
class DriverTest : public ::testing::Test {
 protected:
  DriverTest() {
    timings.same_server_wait = 1ms;
    timings.leg_pause = 1ms;
    timings.pause_after_stop = 1ms;
    timings.watchdog_grace = 100ms;
    timings.preflight.pause = 1ms;
  }

  RunOutcome drive(const RunJob& job, bool fake_clock = true) {
    DriverEnv env{live, engine, net, timings};
    // With the fake clock, the search budget is measured on the network's scripted time, so a 15 s
    // timeout costs no real waiting. Tests that wait for the watchdog to stop a hanging child pass
    // false and keep the environment's own clock.
    if (fake_clock) env.now = [this] { return net.now(); };
    return runtime.block_on(drive_run(job, env));
  }

  // The launcher is constructed from the runtime, so the runtime has to be declared before it.
  rt::Runtime runtime;
  RecordingLive live;
  ScriptedLauncher engine{runtime};
  FakeNetwork net;
  DriverTimings timings;
};

// Gives back a failure with a telltale text when the run did not fail, so that comparing it with a
// specific expected failure prints a readable mismatch and does not dereference null.
RunFailure failure_of(const RunOutcome& o) {
  const auto* f = std::get_if<RunFailure>(&o.value);
  return f ? *f : RunFailure{failure::EngineUnavailable{"outcome was not a failure"}};
}

TEST_F(DriverTest, WholeQuickTestCompletesWithFoldedMetricsAndVerdict) {
  const auto s = make_server("198.51.100.7");
  net.ports[5201] = FakeNetwork::answers(12ms);
  engine.scripts = {quick_download(), quick_upload(), quick_udp()};
  const auto out = drive(quick_job({candidate(s, 5201, 0, 0)}));

  const auto* done = std::get_if<RunCompleted>(&out.value);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->metrics.download_mbps, 120.0);
  EXPECT_EQ(done->metrics.upload_mbps, 20.0);
  // Comes from the 12 ms connect before the first child starts, not from an engine record.
  EXPECT_EQ(done->metrics.rtt_ms, 12.0);
  EXPECT_EQ(done->metrics.jitter_ms, 0.3);
  EXPECT_EQ(done->metrics.packet_loss_percent, 0.1);
  EXPECT_EQ(done->metrics.bytes_transferred, 3000u);
  EXPECT_EQ(done->verdict, Verdict::good);

  // Four legs but only three launches: the latency leg is answered by the connect measurement, so
  // it has an empty command line. Indexes count from 0, hence index 3 for the last of 4.
  ASSERT_EQ(live.legs.size(), 4u);
  EXPECT_EQ(live.legs[0].kind, LegKind::latency);
  EXPECT_TRUE(live.legs[0].command_line.empty());
  EXPECT_EQ(live.legs[3].index, 3u);
  EXPECT_EQ(live.legs[3].total, 4u);
  // The command line that is shown starts with a display name, not with the job's
  // `/nonexistent/engine` path.
  EXPECT_EQ(live.legs[1].command_line.front(), "traffic-engine");
  EXPECT_EQ(live.legs[1].seconds, 10u);
  EXPECT_EQ(live.finalising, 1);  // only the last leg's end record
  EXPECT_EQ(live.samples.size(), 3u);
  EXPECT_THAT(live.log, ElementsAre("Trying 198.51.100.7 port 5201", "Latency 12.0 ms"));
  ASSERT_EQ(engine.launched.size(), 3u);
  EXPECT_THAT(engine.launched[0], Contains("-R"));
  EXPECT_THAT(engine.launched[2], Contains("-u"));
}

TEST_F(DriverTest, HighLatencySpreadsQuickTestStreams) {
  struct Case {
    rt::Duration rtt;
    std::optional<std::string> parallel;
  };
  // Each value sits on an edge: up to 99 ms the plan is left alone, 100 to 399 ms gives 4 streams,
  // and from 400 ms it is 8.
  const Case cases[] = {{99ms, std::nullopt}, {100ms, "4"}, {399ms, "4"}, {400ms, "8"}};
  for (const auto& c : cases) {
    RecordingLive fresh;
    // A launcher of its own for each case, because scripts are consumed and `launched` keeps
    // growing; otherwise `launched[0]` would still be the first case's download.
    ScriptedLauncher local(runtime);
    local.scripts = {quick_download(), quick_upload(), quick_udp()};
    DriverEnv env{fresh, local, net, timings};
    net.ports[5201] = FakeNetwork::answers(c.rtt);
    runtime.block_on(drive_run(quick_job({candidate(make_server("h"), 5201, 0, 0)}), env));
    ASSERT_EQ(local.launched.size(), 3u);
    const auto& down = local.launched[0];
    const auto p = std::find(down.begin(), down.end(), "-P");
    if (c.parallel) {
      // An assertion that ends the test, because the next line reads the element after `p`, which
      // does not exist if the flag is absent.
      ASSERT_NE(p, down.end());
      EXPECT_EQ(*(p + 1), *c.parallel);
      EXPECT_EQ(fresh.config.streams, std::stoi(*c.parallel));
      EXPECT_THAT(fresh.log, Contains(HasSubstr("High latency")));
    } else {
      EXPECT_EQ(p, down.end());
      EXPECT_THAT(fresh.log, Not(Contains(HasSubstr("High latency"))));
    }
    // The UDP leg never spreads.
    EXPECT_THAT(local.launched[2], Not(Contains("-P")));
  }
}

// 450 ms would mean 8 streams in a quick test. In a custom run the options belong to the user, so
// the driver neither adds `-P` nor logs a change.
TEST_F(DriverTest, CustomRunKeepsItsOwnStreamsAtHighLatency) {
  net.ports[5201] = FakeNetwork::answers(450ms);
  engine.scripts = {testing::good_child(Leg::upload, 50)};
  const auto out = drive(custom_job({candidate(make_server("h"), 5201, 0, 0)}, {{"time", "3"}}));
  ASSERT_TRUE(std::holds_alternative<RunCompleted>(out.value));
  EXPECT_THAT(live.log, Not(Contains(HasSubstr("High latency"))));
  EXPECT_THAT(engine.launched[0], Not(Contains("-P")));
}

// With a single candidate the plain `ServerBusy` is kept; the aggregate failures that name a
// location appear only when several servers were tried. The latency line comes first because the
// port does accept connections, and only the engine learns that it is busy.
TEST_F(DriverTest, SingleBusyPortFailsWithServerBusy) {
  net.ports[5201] = FakeNetwork::answers(5ms);
  engine.scripts = {busy_child()};
  const auto out = drive(quick_job({candidate(make_server("h"), 5201, 0, 0)}));
  EXPECT_EQ(failure_of(out), RunFailure{failure::ServerBusy{}});
  EXPECT_THAT(live.log,
              ElementsAre("Trying h port 5201", "Latency 5.0 ms", "h: busy on port 5201"));
}

// A busy answer costs only that port, not the server. Ports are tried in candidate order: 5207 and
// 5203 are busy, 5201 completes, and 5209 is never reached, which is why it gets no network entry.
TEST_F(DriverTest, BusyPortsOfAListedRangeLeadToTheFreeOne) {
  const auto s = make_server("h");
  const std::pair<std::uint16_t, std::uint16_t> range{5201, 5210};
  std::vector<PortCandidate> cands;
  for (std::uint16_t p : {5207, 5203, 5201, 5209}) cands.push_back(candidate(s, p, 0, 0, range));
  for (std::uint16_t p : {5207, 5203, 5201}) net.ports[p] = FakeNetwork::answers(150ms);
  // Two children are spent on the busy ports, then the three legs of the quick test all run on
  // 5201.
  engine.scripts = {busy_child(), busy_child(), quick_download(), quick_upload(), quick_udp()};
  const auto out = drive(quick_job(cands));

  ASSERT_TRUE(std::holds_alternative<RunCompleted>(out.value));
  EXPECT_EQ(live.count("started "), 3u);
  EXPECT_EQ(std::count(live.log.begin(), live.log.end(),
                       "Trying h port 5207 of the listed range 5201-5210"),
            1);
  EXPECT_EQ(std::count(live.log.begin(), live.log.end(), "Latency 150.0 ms"), 1);  // measured once
  // The stream count is decided again for each port.
  EXPECT_EQ(
      std::count_if(live.log.begin(), live.log.end(),
                    [](const std::string& l) { return l.rfind("High latency (150 ms)", 0) == 0; }),
      3);
  EXPECT_EQ(live.log.back(), "Found a free port: h port 5201 after 2 busy ports");
  EXPECT_EQ(net.connects.load(), 3 + 1 + 1);  // three to measure, then one per further port
}

// Unlike a busy port, a refused connect condemns the whole server: 6002 on the same host is
// dropped without an attempt, and the search goes on with `b`.
TEST_F(DriverTest, RefusedServerIsLeftForTheNextWithoutItsOtherPorts) {
  const auto a = make_server("a");
  const auto b = make_server("b");
  net.ports[6001] = FakeNetwork::refused();
  net.ports[7001] = FakeNetwork::answers(2ms);
  engine.scripts = {quick_download(), quick_upload(), quick_udp()};
  const auto out =
      drive(quick_job({candidate(a, 6001, 0, 0, {{6001, 6002}}),
                       candidate(a, 6002, 0, 0, {{6001, 6002}}), candidate(b, 7001, 0, 1)}));
  ASSERT_TRUE(std::holds_alternative<RunCompleted>(out.value));
  EXPECT_THAT(live.trace, Contains("started a:6001"));
  EXPECT_THAT(live.trace, Not(Contains("started a:6002")));
  EXPECT_TRUE(live.logged("a: did not answer on port 6001 (connection refused); skipping it"));
  EXPECT_TRUE(live.logged("Trying b port 7001"));
}

TEST_F(DriverTest, ThreeTimedOutLocationsShareTheBudget) {
  // Every connect waits 15 s on the test's clock: the first location's 20 s share ends after
  // two servers, the second's (60 - 30) / 2 = 15 s after one, the third gets what is left.
  std::vector<PortCandidate> cands;
  std::size_t server = 0;
  const char* cities[] = {"Oslo", "Bergen", "Tromso"};
  for (std::size_t loc = 0; loc < 3; ++loc) {
    for (int i = 0; i < 3; ++i) {
      // Gives ports 6000 to 6002 for Oslo, 6010 to 6012 for Bergen and 6020 to 6022 for Tromso.
      // The server number runs on across the cities, so `s3` is Bergen's first server.
      const auto port = static_cast<std::uint16_t>(6000 + 10 * loc + i);
      net.ports[port] = FakeNetwork::timed_out(15s);
      cands.push_back(
          candidate(make_server("s" + std::to_string(server), cities[loc]), port, loc, server));
      ++server;
    }
  }
  const auto out = drive(quick_job(cands, {"Oslo", "Bergen", "Tromso"}, true));
  // Names the last location tried and the number of locations, not of servers.
  EXPECT_EQ(failure_of(out), (RunFailure{failure::NoServerAnswered{"Tromso", 3}}));
  // Oslo's second connect starts at 15 s, inside the 20 s share, and ends at 30 s. A share is
  // checked between attempts and does not cut a running one short, so the log says 30 s.
  EXPECT_TRUE(live.logged("Tried 2 ports on 2 servers at Oslo; none was free"));
  EXPECT_TRUE(live.logged("Out of time for Oslo after 30 s; trying Bergen"));
  EXPECT_TRUE(live.logged("Out of time for Bergen after 15 s; trying Tromso"));
  EXPECT_TRUE(live.logged("Stopped looking for a free port after 60 s"));
  // The 5 s in the text is not the time that passed on the fake clock, which moved on by 15 s for
  // this connect.
  EXPECT_TRUE(live.logged("s0: did not answer on port 6000 (no answer in 5 s); skipping it"));
  // Two attempts in Oslo, one in Bergen and one in Tromso, which uses up the last 15 s of the 60.
  EXPECT_EQ(live.count("started "), 4u);
}

// Bergen would answer within 1 ms, but with `automatic` false the user's choice of location
// stands. The search gives up after two 15 s connects in Oslo, and the location count in the
// failure stays at 1.
TEST_F(DriverTest, ChosenLocationIsNeverLeft) {
  std::vector<PortCandidate> cands;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto port = static_cast<std::uint16_t>(6000 + i);
    net.ports[port] = FakeNetwork::timed_out(15s);
    cands.push_back(candidate(make_server("s" + std::to_string(i)), port, 0, i));
  }
  net.ports[7000] = FakeNetwork::answers(1ms);
  cands.push_back(candidate(make_server("other", "Bergen"), 7000, 1, 3));
  const auto out = drive(quick_job(cands, {"Oslo", "Bergen"}, false));
  EXPECT_EQ(failure_of(out), (RunFailure{failure::NoServerAnswered{"Oslo", 1}}));
  EXPECT_TRUE(live.logged("Stopped looking for a free port after 30 s"));
  EXPECT_THAT(live.trace, Not(Contains("started other:7000")));
}

TEST_F(DriverTest, OneBusyPortMakesTheAggregateAllServersBusy) {
  const auto a = make_server("a");
  const auto b = make_server("b");
  const auto c = make_server("c");
  for (std::uint16_t p : {6001, 6002, 6003}) net.ports[p] = FakeNetwork::answers(1ms);
  // The three children answer for `a`, `b` and `c` in turn. One busy server among two that refuse
  // the duration is enough for the busy verdict, since waiting might still help there.
  engine.scripts = {testing::failing_child(RunFailure{failure::DurationTooLong{}}), busy_child(),
                    testing::failing_child(RunFailure{failure::DurationTooLong{}})};
  const auto out = drive(
      quick_job({candidate(a, 6001, 0, 0), candidate(b, 6002, 0, 1), candidate(c, 6003, 0, 2)}));
  EXPECT_EQ(failure_of(out), (RunFailure{failure::AllServersBusy{"Oslo, Norway", 1}}));
  EXPECT_TRUE(live.logged("a: allows only shorter tests (port 6001); skipping it"));
  EXPECT_TRUE(live.logged("Tried 3 ports on 3 servers at Oslo, Norway; none was free"));

  // The counterpart without a busy server: when each server tried refuses the duration, the
  // failure says so. It needs a new launcher and recorder, while the network entries for 6001 and
  // 6002 are reused.
  RecordingLive second;
  ScriptedLauncher too_long(runtime);
  too_long.scripts = {testing::failing_child(RunFailure{failure::DurationTooLong{}}),
                      testing::failing_child(RunFailure{failure::DurationTooLong{}})};
  DriverEnv env{second, too_long, net, timings};
  const auto out2 = runtime.block_on(
      drive_run(quick_job({candidate(a, 6001, 0, 0), candidate(b, 6002, 0, 1)}), env));
  EXPECT_EQ(failure_of(out2), (RunFailure{failure::NoServerAllowsDuration{"Oslo, Norway", 1}}));
}

// A busy answer normally moves the search on, but here the download has already delivered samples.
// From then on the run is tied to its server, so the failure is reported as it is and `b` stays
// untouched.
TEST_F(DriverTest, FailureAfterSamplesEndsTheRunWithoutFurtherSearch) {
  const auto a = make_server("a");
  const auto b = make_server("b");
  net.ports[6001] = FakeNetwork::answers(1ms);
  net.ports[6002] = FakeNetwork::answers(1ms);
  engine.scripts = {quick_download(), busy_child()};
  const auto out = drive(quick_job({candidate(a, 6001, 0, 0), candidate(b, 6002, 0, 1)}));
  EXPECT_EQ(failure_of(out), RunFailure{failure::ServerBusy{}});
  EXPECT_THAT(live.trace, Not(Contains("started b:6002")));
  EXPECT_EQ(live.legs.back().kind, LegKind::tcp_upload);  // the failed leg
}

// Busy ports, refused durations and unanswered connects send the search onwards. An engine that
// exits with an error of its own does not, so the second candidate needs no network entry.
TEST_F(DriverTest, FailureOutsideTheRetrySetEndsTheRun) {
  net.ports[6001] = FakeNetwork::answers(1ms);
  engine.scripts = {testing::failing_child(RunFailure{failure::EngineExit{3, "bad"}})};
  const auto out = drive(quick_job(
      {candidate(make_server("a"), 6001, 0, 0), candidate(make_server("b"), 6002, 0, 1)}));
  EXPECT_EQ(failure_of(out), (RunFailure{failure::EngineExit{3, "bad"}}));
  EXPECT_EQ(live.count("started "), 1u);
}

// A name that does not resolve is treated like a server that did not answer: it is skipped with
// its reason in brackets, and the next server carries the whole test.
TEST_F(DriverTest, UnresolvableNameMovesToTheNextServer) {
  net.ports[6002] = FakeNetwork::answers(1ms);
  engine.scripts = {quick_download(), quick_upload(), quick_udp()};
  const auto out = drive(quick_job({candidate(make_server("unknown.invalid"), 6001, 0, 0),
                                    candidate(make_server("b"), 6002, 0, 1)}));
  ASSERT_TRUE(std::holds_alternative<RunCompleted>(out.value));
  EXPECT_TRUE(live.logged(
      "unknown.invalid: did not answer on port 6001 (the name did not resolve); skipping it"));
}

TEST_F(DriverTest, CancelDuringTheSameServerWaitAnnouncesNothingMore) {
  // Long enough for the cancel to land inside the wait between two ports of one server.
  timings.same_server_wait = 10s;
  const auto s = make_server("h");
  net.ports[5201] = FakeNetwork::answers(1ms);
  engine.scripts = {busy_child()};
  auto job = quick_job(
      {candidate(s, 5201, 0, 0, {{5201, 5202}}), candidate(s, 5202, 0, 0, {{5201, 5202}})});
  // The second announced leg is the first engine leg, after latency. The further 50 ms let the
  // busy child end and the wait begin; cancelling sooner would test a running leg instead.
  std::thread stopper([&] {
    while (live.count("leg ") < 2) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    job.cancel.cancel();
  });
  const auto out = drive(job);
  // Has to be joined before the thread object goes out of scope, since destroying a joinable
  // thread terminates the program.
  stopper.join();
  EXPECT_TRUE(std::holds_alternative<RunCancelled>(out.value));
  EXPECT_EQ(live.count("started "), 1u);
}

// --- engine legs ------------------------------------------------------------------------------

RunJob capped_job(std::uint32_t cap_seconds) {
  // TCP only, with a data limit of 100 MB that the plan splits between the two legs; that is the
  // 50 MB share seen in the log lines.
  QuickSettings q{10, QuickProtocol::tcp, 100, std::nullopt};
  auto job = quick_job({candidate(make_server("h"), 5201, 0, 0)});
  // The request and the plan are replaced together so that both describe the same settings.
  job.request.quick = q;
  job.plan = plan_quick_test(q);
  // Replaces the planned time cap with the test's own; legs that are not marked as capped stay as
  // planned.
  for (auto& leg : job.plan.legs)
    if (leg.capped) leg.cap_seconds = cap_seconds;
  return job;
}

TEST_F(DriverTest, CappedLegIsStoppedAtItsCapAndItsSamplesAreItsFigures) {
  ChildScript down;
  // An omitted sample past the cap never stops the leg; the first counted one does.
  down.steps = {{0ms, ProcessEvent::Sample{testing::sample_at(0, 1, 8e6, Leg::download, true)}},
                {0ms, ProcessEvent::Sample{testing::sample_at(0, 1.99f, 80e6)}},
                {0ms, ProcessEvent::Sample{testing::sample_at(1.99f, 2.0f, 80e6)}}};
  down.hang_after = true;  // prints no end record when stopped
  ChildScript up;
  // Ends exactly at 2.0 s: reaching the cap is enough to stop the leg, it need not be passed. 40
  // Mbit/s over 2 s makes the 10 MB of the log line.
  up.steps = {{0ms, ProcessEvent::Sample{testing::sample_at(0, 2, 40e6, Leg::upload)}}};
  up.hang_after = true;
  // Sent only once the child has been told to stop, so the driver must go on reading after the
  // kill to pick up this end record.
  up.after_kill = {ProcessEvent::End{testing::end_metrics(std::nullopt, 40, 10'000'000, 2)}};
  net.ports[5201] = FakeNetwork::answers(1ms);
  engine.scripts = {down, up};
  const auto out = drive(capped_job(2));

  const auto* done = std::get_if<RunCompleted>(&out.value);
  ASSERT_TRUE(done);
  EXPECT_EQ(engine.kills.load(), 2);
  EXPECT_DOUBLE_EQ(*done->metrics.download_mbps, 80.0);  // from the capped samples
  EXPECT_EQ(done->metrics.upload_mbps, 40.0);            // from the end record after the stop
  EXPECT_THAT(
      live.log,
      Contains("Download reached its 2 s after 20 MB, inside its 50 MB share of the data limit"));
  EXPECT_THAT(
      live.log,
      Contains("Upload reached its 2 s after 10 MB, inside its 50 MB share of the data limit"));
}

// The end record reports 50'000'000 bytes, the full share, well before the 10 s cap. The leg
// therefore ends by itself, no child is killed, and the log gives the data limit and not the time
// as the reason.
TEST_F(DriverTest, DataLimitedLegThatFinishesItsBytesSaysSo) {
  ChildScript down;
  down.steps = {{0ms, ProcessEvent::Sample{testing::sample_at(0, 1, 8e6)}},
                {0ms, ProcessEvent::End{testing::end_metrics(900, std::nullopt, 50'000'000, 0.6)}}};
  net.ports[5201] = FakeNetwork::answers(1ms);
  engine.scripts = {down, testing::good_child(Leg::upload, 300)};
  const auto out = drive(capped_job(10));
  ASSERT_TRUE(std::holds_alternative<RunCompleted>(out.value));
  EXPECT_EQ(engine.kills.load(), 0);
  EXPECT_THAT(live.log, Contains("Download used its 50 MB share of the data limit in 1 s"));
}

// The only sample is marked as omitted, so it neither triggers the cap nor provides a figure. The
// child hangs until the watchdog stops it, and with nothing to fold the leg fails.
TEST_F(DriverTest, StoppedLegWithoutCountedSamplesHasNoUsableOutput) {
  ChildScript down;
  down.steps = {{0ms, ProcessEvent::Sample{testing::sample_at(0, 1, 8e6, Leg::download, true)}}};
  down.hang_after = true;
  net.ports[5201] = FakeNetwork::answers(1ms);
  engine.scripts = {down};
  timings.watchdog_grace = 50ms;
  const auto out = drive(capped_job(1), /*fake_clock=*/false);
  EXPECT_EQ(failure_of(out), RunFailure{failure::NoUsableOutput{}});
  EXPECT_EQ(engine.kills.load(), 1);  // by the watchdog
}

// A capped leg may be stopped early by design, so the one counted sample up to 0.5 s is enough for
// its figure of 8 Mbit/s, even though the watchdog ended it. The run then continues with the
// upload, which ends normally; hence one kill.
TEST_F(DriverTest, WatchdogStopsASilentCappedLeg) {
  ChildScript down;
  down.steps = {{0ms, ProcessEvent::Sample{testing::sample_at(0, 0.5f, 8e6)}}};
  down.hang_after = true;
  net.ports[5201] = FakeNetwork::answers(1ms);
  ChildScript up;
  up.steps = {{0ms, ProcessEvent::Sample{testing::sample_at(0, 0.5f, 8e6, Leg::upload)}},
              {0ms, ProcessEvent::End{testing::end_metrics(std::nullopt, 8)}}};
  engine.scripts = {down, up};
  timings.watchdog_grace = 50ms;
  const auto out = drive(capped_job(1), /*fake_clock=*/false);
  const auto* done = std::get_if<RunCompleted>(&out.value);
  ASSERT_TRUE(done);
  EXPECT_EQ(engine.kills.load(), 1);
  EXPECT_DOUBLE_EQ(*done->metrics.download_mbps, 8.0);
}

// The same silence in a leg without a cap is a failure, although a counted sample exists. Such a
// leg needs its end record; samples replace it only when a cap explains why the record is absent.
TEST_F(DriverTest, StalledTimedLegIsStoppedAndFailsWithoutFigures) {
  ChildScript stalled;
  stalled.steps = {{0ms, ProcessEvent::Sample{testing::sample_at(0, 1, 1e8)}}};
  stalled.hang_after = true;
  net.ports[5201] = FakeNetwork::answers(1ms);
  engine.scripts = {stalled};
  timings.watchdog_grace = 50ms;
  const auto out = drive(custom_job({candidate(make_server("h"), 5201, 0, 0)}, {{"time", "1"}}),
                         /*fake_clock=*/false);
  EXPECT_EQ(failure_of(out), RunFailure{failure::NoUsableOutput{}});
  EXPECT_EQ(engine.kills.load(), 1);
}

TEST_F(DriverTest, EngineEndingsBecomeLegOutcomes) {
  struct Case {
    const char* name;
    std::vector<ChildScript::Step> steps;
    std::optional<RunFailure> want;  // none: the run completes
  };
  const auto end = ProcessEvent::End{testing::end_metrics(100, std::nullopt)};
  const auto sample = ProcessEvent::Sample{testing::sample_at(0, 1, 1e8)};
  // Two rules meet here. An end record outranks the abnormal exit that follows it, and a later
  // exit event replaces an earlier one, so the last case falls back to `NoUsableOutput` and does
  // not keep exit code 1.
  const Case cases[] = {
      {"nothing at all", {}, RunFailure{failure::NoUsableOutput{}}},
      {"samples, then the output stops", {{0ms, sample}}, RunFailure{failure::NoUsableOutput{}}},
      {"crash after samples",
       {{0ms, sample},
        {0ms, ProcessEvent::Exited{"segfault", RunFailure{failure::EngineKilled{}}}}},
       RunFailure{failure::EngineKilled{}}},
      {"end record, then an abnormal exit",
       {{0ms, sample},
        {0ms, end},
        {0ms, ProcessEvent::Exited{std::nullopt, RunFailure{failure::EngineExit{1, ""}}}}},
       std::nullopt},
      {"exit line without failure clears an earlier one",
       {{0ms, ProcessEvent::Exited{std::nullopt, RunFailure{failure::EngineExit{1, ""}}}},
        {0ms, ProcessEvent::Exited{"note", std::nullopt}}},
       RunFailure{failure::NoUsableOutput{}}},
  };
  for (const auto& c : cases) {
    RecordingLive fresh;
    ScriptedLauncher local(runtime);
    // No hang and nothing to send after a kill: the output simply closes after the last step.
    local.scripts = {ChildScript{c.steps, false, {}}};
    DriverEnv env{fresh, local, net, timings};
    net.ports[5201] = FakeNetwork::answers(1ms);
    const auto out = runtime.block_on(
        drive_run(custom_job({candidate(make_server("h"), 5201, 0, 0)}, {{"time", "1"}}), env));
    if (c.want) {
      EXPECT_EQ(failure_of(out), *c.want) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<RunCompleted>(out.value)) << c.name;
    }
  }
}

TEST_F(DriverTest, CancelMidLegStopsTheChildAndEndsCancelled) {
  ChildScript down;
  down.steps = {{0ms, ProcessEvent::Sample{testing::sample_at(0, 1, 1e8)}}};
  down.hang_after = true;
  net.ports[5201] = FakeNetwork::answers(1ms);
  engine.scripts = {down};
  auto job = quick_job({candidate(make_server("h"), 5201, 0, 0)});
  // Waits for the first sample so that the cancel reaches a child that is running, not the connect
  // before it.
  std::thread stopper([&] {
    while (live.count("sample") == 0) std::this_thread::sleep_for(1ms);
    job.cancel.cancel();
  });
  const auto out = drive(job);
  stopper.join();
  EXPECT_TRUE(std::holds_alternative<RunCancelled>(out.value));
  EXPECT_EQ(engine.kills.load(), 1);
  // The upload never starts: a cancel ends the whole run, not just the current leg.
  EXPECT_EQ(engine.launched.size(), 1u);
  EXPECT_EQ(live.samples.size(), 1u);  // what was measured stays with the run
}

TEST_F(DriverTest, ShutdownMidLegStopsTheChild) {
  // Uses its own runtime, because the test shuts it down; the launcher is built on the same one so
  // that its child ends with it.
  auto rt = std::make_unique<rt::Runtime>();
  ScriptedLauncher local(*rt);
  ChildScript down;
  down.steps = {{0ms, ProcessEvent::Sample{testing::sample_at(0, 1, 1e8)}}};
  down.hang_after = true;
  local.scripts = {down};
  net.ports[5201] = FakeNetwork::answers(1ms);
  const auto job = quick_job({candidate(make_server("h"), 5201, 0, 0)});
  DriverEnv env{live, local, net, timings};
  // The lambda captures nothing and takes references as parameters. Those are kept in the
  // coroutine's frame, whereas captures would vanish with the temporary lambda at the end of this
  // statement. `job` and `env` must therefore outlive the task, which `shutdown()` below has to
  // end before they go out of scope.
  rt->spawn(
      [](const RunJob& j, DriverEnv& e) -> rt::Task<void> { co_await drive_run(j, e); }(job, env),
      "driver");
  while (live.count("sample") == 0) std::this_thread::sleep_for(1ms);
  rt->shutdown();
  // Read straight after the shutdown without polling, so stopping the child has to be part of what
  // `shutdown()` waits for.
  EXPECT_EQ(local.kills.load(), 1);
}

TEST_F(DriverTest, CancelDuringThePauseStartsNoFurtherChild) {
  // Keeps the run between download and upload for long enough that the cancel, 30 ms after the
  // first sample, falls into the pause.
  timings.leg_pause = 10s;
  net.ports[5201] = FakeNetwork::answers(1ms);
  engine.scripts = {quick_download(), quick_upload()};
  auto job = quick_job({candidate(make_server("h"), 5201, 0, 0)});
  std::thread stopper([&] {
    while (live.count("sample") == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);
    job.cancel.cancel();
  });
  const auto out = drive(job);
  stopper.join();
  EXPECT_TRUE(std::holds_alternative<RunCancelled>(out.value));
  // The second script stays unused: a cancelled pause must not fall through to the upload.
  EXPECT_EQ(engine.launched.size(), 1u);
}

// A host that begins with a dash could be taken for an option on the engine's command line. The
// port does answer, so the refusal comes when the leg is prepared, before any child is launched.
TEST_F(DriverTest, UnsafeHostFailsTheLegAsEngineUnavailable) {
  net.ports[5201] = FakeNetwork::answers(1ms);
  const auto out = drive(quick_job({candidate(make_server("-oops"), 5201, 0, 0)}));
  const auto f = failure_of(out);
  EXPECT_TRUE(std::holds_alternative<failure::EngineUnavailable>(f.value));
  EXPECT_TRUE(engine.launched.empty());
}

}  // namespace
}  // namespace vantrel::engine
