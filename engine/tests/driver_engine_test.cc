// The run driver against real engine servers on loopback, with short legs.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "engine/driver.h"
#include "engine/plans.h"
#include "engine/run_manager.h"
#include "leg.h"
#include "support/driver_fakes.h"
#include "test-support/engine_server.h"
#include "test-support/temp_dir.h"
#include "verdict.h"

namespace vantrel::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using EngineServer = test_support::PersistentEngineServer;
using test_support::free_port;
using test_support::port_state;
using test_support::PortState;
using test_support::TempDir;
using testing::at;
using testing::loopback;

// One engine process of the test's own, ended (SIGKILL) with the test, and by the kernel
// should the test itself die first.
class EngineProcessForTest {
 public:
  // Starts the test engine with the given arguments and sends its standard output to the file out.
  // The argument array is complete before the fork, because in a process with several threads the
  // child may make only async-signal-safe calls until it runs the new program.
  explicit EngineProcessForTest(std::vector<std::string> args,
                                const std::string& out = "/dev/null") {
    std::vector<char*> argv;
    // The program path goes in before any pointer is taken: inserting can move the strings and
    // would leave earlier pointers dangling.
    args.insert(args.begin(), VANTREL_TEST_ENGINE);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Taken before the fork so that the child has a value to compare with.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died before the death signal was set up, no signal would ever come. A
      // changed parent id reveals that case and the child leaves by itself.
      if (::getppid() != parent) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open("/dev/null", O_WRONLY);
      // The child leaves with _exit, which skips the exit handlers and the buffered output it has
      // copied from the test process.
      if (in < 0 || o < 0 || err < 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(err, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~EngineProcessForTest() {
    // The guard matters: after a failed fork the id is -1, and kill with -1 would signal every
    // process this user may signal. The waitpid afterwards collects the ended child so that no
    // zombie stays behind.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The engine server closes its listening socket after every client, a bare connection
// included, and listens anew; a connection that lands in the old socket's queue is reset and
// reads as "busy". Across a real network the server is long done by the time the next
// connection arrives; on loopback the engine child can overtake it. After each probe
// connection this waits (bounded) until the server listens on a new socket again, or is busy
// with a test and so keeps its socket.
class SettledNetwork final : public preflight::Network {
 public:
  explicit SettledNetwork(std::shared_ptr<preflight::Network> inner) : inner_(std::move(inner)) {}
  rt::Task<std::optional<preflight::Addresses>> resolve(std::string host, std::uint16_t port,
                                                        rt::Duration limit) override {
    return inner_->resolve(std::move(host), port, limit);
  }
  rt::Task<preflight::ConnectResult> connect(preflight::Addresses addresses,
                                             rt::Duration limit) override {
    // Read now, because addresses is moved into the inner call below. An empty list gives port 0.
    const std::uint16_t port = addresses.empty() ? 0 : addresses.front().port();
    // The old socket must be noted before connecting, since the connection itself is what makes
    // the server replace it.
    const auto before = port_state(port).listener;
    auto result = co_await inner_->connect(std::move(addresses), limit);
    // There is something to wait for only if a listener was seen before and the connect gave the
    // empty alternative; other results are passed on at once.
    if (before && std::holds_alternative<std::monostate>(result)) {
      // At most 400 waits of 5 ms, about 2 s. When they run out the result is returned all the
      // same, so a server that does not settle cannot hang the test.
      for (int i = 0; i < 400; ++i) {
        const PortState now = port_state(port);
        if (now.in_use || (now.listener && *now.listener != *before)) break;
        co_await rt::sleep_for(5ms);
      }
    }
    co_return result;
  }
  rt::Clock::time_point now() override { return inner_->now(); }

 private:
  std::shared_ptr<preflight::Network> inner_;
};

// A cap of 0 means uncapped. Both cap fields are set from the one argument, so they cannot
// contradict each other.
PlannedLeg engine_leg(LegKind kind, OptionValueMap options, std::uint32_t cap = 0) {
  PlannedLeg l{};
  l.kind = kind;
  l.options = std::move(options);
  l.capped = cap > 0;
  l.cap_seconds = cap;
  return l;
}

// A Quick Test's legs with one-second measurements.
RunPlan short_quick_plan() {
  RunPlan p;
  // The first leg keeps its defaults and carries no options; the three measured legs follow in the
  // order download, upload, UDP.
  p.legs = {PlannedLeg{}, engine_leg(LegKind::tcp_download, {{"time", "1"}, {"reverse", "true"}}),
            engine_leg(LegKind::tcp_upload, {{"time", "1"}}),
            engine_leg(LegKind::udp_stability, {{"time", "1"}, {"udp", "true"}})};
  return p;
}

RunJob job_for(RunPlan plan, std::vector<PortCandidate> cands) {
  RunJob job{};
  job.engine_program = VANTREL_TEST_ENGINE;
  job.plan = std::move(plan);
  job.candidates = std::move(cands);
  job.location_names = {"Here"};
  job.request.mode = TestMode::simple;
  job.request.quick = QuickSettings{10, std::nullopt, std::nullopt, std::nullopt};
  return job;
}

class DriverEngineTest : public ::testing::Test {
 protected:
  // Shortened pauses keep the tests quick. The pauses between legs stay longer than the others
  // because a real server has to get ready for its next client.
  DriverEngineTest() {
    timings.same_server_wait = 20ms;
    timings.leg_pause = 100ms;
    timings.pause_after_stop = 300ms;
    timings.watchdog_grace = 3s;
    timings.preflight.pause = 10ms;
  }
  // Runs the driver to its end on the calling thread. The environment refers to the fixture's own
  // members and lives until block_on returns, so it is valid for the whole run.
  RunOutcome drive(const RunJob& job) {
    DriverEnv env{live, *launcher, *network, timings};
    return runtime.block_on(drive_run(job, env));
  }

  // Declared before the launcher and the network, which are built from it: members are initialised
  // in this order and destroyed in reverse, so the runtime outlives both.
  rt::Runtime runtime;
  testing::RecordingLive live;
  std::shared_ptr<EngineLauncher> launcher = process_launcher(runtime);
  std::shared_ptr<preflight::Network> network =
      std::make_shared<SettledNetwork>(preflight::system_network(runtime));
  DriverTimings timings;
};

TEST_F(DriverEngineTest, QuickTestLegsCompleteWithMetricsAndVerdict) {
  EngineServer server;
  ASSERT_TRUE(server.listening());
  const auto out = drive(job_for(short_quick_plan(), {at(server.port())}));
  const auto* done = std::get_if<RunCompleted>(&out.value);
  ASSERT_TRUE(done) << ::testing::PrintToString(live.log);
  const RunMetrics& m = done->metrics;
  // The figures are dereferenced below, so the test has to stop here if one is missing.
  ASSERT_TRUE(m.download_mbps && m.upload_mbps && m.rtt_ms && m.jitter_ms && m.packet_loss_percent);
  EXPECT_GT(*m.download_mbps, 0);
  EXPECT_GT(*m.upload_mbps, 0);
  EXPECT_GT(m.bytes_transferred, 0u);
  // Three legs of one second run one after the other, which makes about 3 s; 2.5 leaves room for
  // legs that measure slightly short.
  EXPECT_GT(m.elapsed_seconds, 2.5);
  ASSERT_TRUE(m.summary);
  EXPECT_EQ(m.summary->iperf_version, "iperf 3.18");
  EXPECT_EQ(m.summary->udp.size(), 1u);
  // The real figures depend on the machine, so no fixed rating can be expected. The test instead
  // rates the same figures again and compares.
  EXPECT_EQ(done->verdict, compute_verdict(short_quick_plan().legs, m));
  EXPECT_EQ(live.finalising, 1);
  EXPECT_GE(live.samples.size(), 3u);
}

TEST_F(DriverEngineTest, BusyServerMovesToTheNextPortOfTheRange) {
  EngineServer busy;
  EngineServer free;
  ASSERT_TRUE(busy.listening());
  ASSERT_TRUE(free.listening());
  // Another client holds the first server for the length of this test; its first interval
  // record says its test is running.
  TempDir dir;
  const std::string other_out = dir.file("other.jsonl");
  // The other client would run for 30 s, longer than this test needs, at a low rate that leaves
  // loopback free for the measured leg.
  EngineProcessForTest other{{"-c", "127.0.0.1", "-p", std::to_string(busy.port()), "-t", "30",
                              "-b", "1M", "--json-stream"},
                             other_out};
  bool holding = false;
  // Up to 400 waits of 25 ms, so 10 s at most.
  for (int i = 0; i < 400 && !holding; ++i) {
    std::ifstream in(other_out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A plain text search also copes with a last line that is only half written, which a JSON
    // parser would refuse.
    holding = text.find("\"interval\"") != std::string::npos;
    if (!holding) std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(holding);

  // The system hands out the two ports in no particular order, so the range is built from the
  // smaller and the larger one.
  const std::pair<std::uint16_t, std::uint16_t> range{std::min(busy.port(), free.port()),
                                                      std::max(busy.port(), free.port())};
  RunPlan plan;
  plan.legs = {PlannedLeg{}, engine_leg(LegKind::tcp_upload, {{"time", "1"}})};
  // The busy port comes first, so the run can complete only by moving on to the second candidate.
  const auto out = drive(job_for(plan, {at(busy.port(), 0, range), at(free.port(), 0, range)}));
  ASSERT_TRUE(std::holds_alternative<RunCompleted>(out.value))
      << ::testing::PrintToString(live.log);
  EXPECT_EQ(live.count("started "), 2u);
  EXPECT_EQ(live.log.back(), "Found a free port: 127.0.0.1 port " + std::to_string(free.port()) +
                                 " after 1 busy port");
}

TEST_F(DriverEngineTest, PortWithoutListenerIsRefused) {
  const std::uint16_t port = free_port();
  RunPlan plan;
  plan.legs = {PlannedLeg{}, engine_leg(LegKind::tcp_upload, {{"time", "1"}})};
  const auto out = drive(job_for(plan, {at(port)}));
  // If the run ended in some other way, std::get throws and GoogleTest reports the exception as a
  // failure.
  EXPECT_EQ(std::get<RunFailure>(out.value),
            (RunFailure{failure::ConnectionRefused{"127.0.0.1", port}}));
  EXPECT_THAT(live.log, Contains("127.0.0.1: did not answer on port " + std::to_string(port) +
                                 " (connection refused); skipping it"));
}

TEST_F(DriverEngineTest, CancelMidLegKeepsTheSamples) {
  EngineServer server;
  ASSERT_TRUE(server.listening());
  RunPlan plan;
  // With 30 s to run, the leg cannot finish by itself before the cancel arrives.
  plan.legs = {PlannedLeg{}, engine_leg(LegKind::tcp_upload, {{"time", "30"}})};
  auto job = job_for(plan, {at(server.port())});
  // The stopper also gives up when the run ends first, so a run without samples fails the test
  // instead of hanging it.
  std::atomic<bool> ended{false};
  // The call to drive below blocks this thread until the run is over, so the cancel has to come
  // from another one, after the first sample.
  std::thread stopper([&] {
    while (live.count("sample") == 0 && !ended) std::this_thread::sleep_for(10ms);
    job.cancel.cancel();
  });
  const auto out = drive(job);
  // Must come before the join, which would otherwise wait forever for a stopper that has seen no
  // sample.
  ended = true;
  stopper.join();
  EXPECT_TRUE(std::holds_alternative<RunCancelled>(out.value))
      << ::testing::PrintToString(out.value) << ::testing::PrintToString(live.log);
  EXPECT_GE(live.samples.size(), 1u);
}

TEST_F(DriverEngineTest, TimeCapStopsTheLegAndTheDataLimitEndsAnother) {
  EngineServer server;
  ASSERT_TRUE(server.listening());
  RunPlan plan;
  // More bytes than a second at 20 Mbit/s can carry: the 1 s cap ends it.
  plan.legs = {PlannedLeg{},
               engine_leg(LegKind::tcp_download,
                          {{"bytes", "500000000"}, {"reverse", "true"}, {"bitrate", "20M"}}, 1),
               // A small share that loopback moves at once: the engine ends the leg itself.
               engine_leg(LegKind::tcp_upload, {{"bytes", "20000000"}}, 10)};
  // At 20 Mbit/s the download moves about 2.5 MB in its second, far from its 500 MB share, so the
  // time cap ends it. The upload has no rate limit and uses up its 20 MB well inside its cap of 10
  // s.
  const auto out = drive(job_for(plan, {at(server.port())}));
  const auto* done = std::get_if<RunCompleted>(&out.value);
  ASSERT_TRUE(done) << ::testing::PrintToString(live.log);
  EXPECT_THAT(live.log, Contains(HasSubstr("Download reached its 1 s after ")));
  EXPECT_THAT(live.log, Contains(HasSubstr("inside its 500 MB share of the data limit")));
  EXPECT_THAT(live.log, Contains(HasSubstr("Upload used its 20 MB share of the data limit in ")));
  ASSERT_TRUE(done->metrics.download_mbps);
  // Twice the set rate: loose enough for an uneven start, yet low enough to show that the download
  // was held back.
  EXPECT_LT(*done->metrics.download_mbps, 40.0);
  // Only the upload's share is known in advance. What the download moved before its cap comes on
  // top, so this is a lower bound.
  EXPECT_GE(done->metrics.bytes_transferred, 20'000'000u);
}

TEST_F(DriverEngineTest, MissingEngineProgramFailsReadably) {
  EngineServer server;
  ASSERT_TRUE(server.listening());
  auto job = job_for(short_quick_plan(), {at(server.port())});
  // The server is up and listening, which leaves the missing program as the one reason for the run
  // to fail.
  job.engine_program = "/nonexistent/traffic-engine";
  const auto out = drive(job);
  const auto& f = std::get<RunFailure>(out.value);
  ASSERT_TRUE(std::holds_alternative<failure::EngineUnavailable>(f.value));
  EXPECT_FALSE(std::get<failure::EngineUnavailable>(f.value).guidance.empty());
}

// Every "end" record the engine printed, in order, from the run's raw log.
std::vector<nlohmann::json> end_records(const std::string& path) {
  std::ifstream in(path);
  std::vector<nlohmann::json> ends;
  for (std::string line; std::getline(in, line);) {
    // With exceptions turned off, a broken line gives a discarded value. That value is not an
    // object, so the line is skipped. The object test must stay first, because value() throws on
    // other JSON types.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "end") ends.push_back(j["data"]);
  }
  return ends;
}

// Quick Test legs last 10 s or more; the test shortens every timed leg to 1 s on its way in.
rt::Task<RunOutcome> with_short_legs(RunJob job, std::shared_ptr<RunManager> manager,
                                     RunDriver inner) {
  // The job is this coroutine's own copy, so the change does not reach the caller's plan. Legs
  // without a time option are left as they are.
  for (auto& leg : job.plan.legs) {
    if (leg.options && leg.options->count("time")) (*leg.options)["time"] = "1";
  }
  co_return co_await inner(job, std::move(manager));
}

TEST_F(DriverEngineTest, RunManagerCompletesAQuickTestWithTheEnginesFigures) {
  EngineServer server;
  ASSERT_TRUE(server.listening());
  TempDir dir;
  const std::string raw_log = dir.file("raw.log");

  RunDriver real = make_run_driver(runtime, nullptr, nullptr, timings);
  // The manager hands a finished job to its driver, so the legs can be shortened between the two:
  // the lambda changes the job and passes it on to the real driver.
  auto manager = RunManager::create(runtime, VANTREL_TEST_ENGINE,
                                    [real](const RunJob& job, std::shared_ptr<RunManager> m) {
                                      return with_short_legs(job, std::move(m), real);
                                    });

  Server target = loopback();
  target.port = server.port();
  target.provenance = ServerProvenance::user_supplied;
  TestRequest request{};
  request.mode = TestMode::simple;
  request.targets = {target};
  // The raw log holds the engine's own records, which gives the checks below a source of figures
  // apart from the run's metrics.
  request.raw_log_path = raw_log;
  // Testing both protocols gives the two TCP legs and the UDP leg, hence the three end records
  // expected below.
  request.quick = QuickSettings{10, QuickProtocol::both, std::nullopt, std::nullopt};

  auto started = manager->start(request);
  // The string alternative is the id of the started run, which wait_finished needs.
  ASSERT_TRUE(std::holds_alternative<std::string>(started));
  const auto snapshot = runtime.block_on(manager->wait_finished(std::get<std::string>(started)));
  ASSERT_TRUE(snapshot);
  const vantrel::Run& run = snapshot->run;
  ASSERT_EQ(run.state, RunState::completed) << ::testing::PrintToString(run.log);
  ASSERT_TRUE(run.metrics && run.verdict);
  const RunMetrics& m = *run.metrics;

  const auto ends = end_records(raw_log);
  ASSERT_EQ(ends.size(), 3u);  // download, upload, UDP
  // Download is compared with the received sum and upload with the sent sum, so both figures are
  // those of the client's end. Dividing by 1e6 turns bits per second into Mbit/s: 250000000
  // becomes 250.
  EXPECT_DOUBLE_EQ(*m.download_mbps,
                   ends[0]["sum_received"]["bits_per_second"].get<double>() / 1e6);
  EXPECT_DOUBLE_EQ(*m.upload_mbps, ends[1]["sum_sent"]["bits_per_second"].get<double>() / 1e6);
  // The record may come without a received sum, and then the plain sum is used. The key is looked
  // up first because reading a missing key from a const JSON object is undefined behaviour.
  const auto& udp = ends[2].contains("sum_received") ? ends[2]["sum_received"] : ends[2]["sum"];
  EXPECT_DOUBLE_EQ(*m.jitter_ms, udp["jitter_ms"].get<double>());
  EXPECT_DOUBLE_EQ(*m.packet_loss_percent, udp["lost_percent"].get<double>());
  std::uint64_t bytes = 0;
  // Each leg adds the larger of its two totals, not both, since they describe the same traffic:
  // 100 sent and 98 received add 100.
  for (const auto& e : ends) {
    bytes += std::max(e["sum_sent"].value("bytes", std::uint64_t{0}),
                      e["sum_received"].value("bytes", std::uint64_t{0}));
  }
  EXPECT_EQ(m.bytes_transferred, bytes);
  ASSERT_TRUE(m.rtt_ms);
  EXPECT_GT(*m.rtt_ms, 0.0);
  // The manager's plan differs from this one in its times, but the verdict looks only at the kinds
  // of the legs and their rate options, so the short plan can stand in for it.
  EXPECT_EQ(*run.verdict, compute_verdict(short_quick_plan().legs, m));
  EXPECT_FALSE(snapshot->samples.empty());
  EXPECT_THAT(run.log, Contains("Trying 127.0.0.1 port " + std::to_string(server.port())));
  EXPECT_EQ(run.command_line.front(), "traffic-engine");
}

TEST_F(DriverEngineTest, StoppedRunKeepsWhatWasMeasured) {
  EngineServer server;
  ASSERT_TRUE(server.listening());
  auto manager = RunManager::create(runtime, VANTREL_TEST_ENGINE,
                                    make_run_driver(runtime, nullptr, nullptr, timings));
  Server target = loopback();
  target.port = server.port();
  TestRequest request{};
  request.mode = TestMode::simple;
  request.targets = {target};
  // A length of 30 s keeps the run going until the stop below.
  request.quick = QuickSettings{30, QuickProtocol::tcp, std::nullopt, std::nullopt};
  auto started = manager->start(request);
  ASSERT_TRUE(std::holds_alternative<std::string>(started));
  // Polls for up to 5 s. If two samples do not arrive, the loop simply ends and the sample count
  // checked after the stop fails the test.
  for (int i = 0; i < 500; ++i) {
    const auto run = manager->active_run();
    if (run && run->samples.size() >= 2) break;
    std::this_thread::sleep_for(10ms);
  }
  // Waiting for the stop gives the run's final state, so the checks below do not race with a
  // driver still winding down.
  const auto stopped = runtime.block_on(manager->stop());
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, RunState::cancelled);
  EXPECT_GE(stopped->samples.size(), 2u);
  ASSERT_TRUE(stopped->metrics);  // figures of the samples measured before the stop
  // Download is the first measured leg, so the samples taken before the stop belong to it.
  EXPECT_GT(*stopped->metrics->download_mbps, 0);
  // A stopped run keeps its figures but gets no rating.
  EXPECT_FALSE(stopped->verdict);
  EXPECT_FALSE(manager->active_run());
}

TEST_F(DriverEngineTest, RunAgainstAPortWithoutListenerEndsFailedInThePreflight) {
  const std::uint16_t port = free_port();
  auto manager = RunManager::create(runtime, VANTREL_TEST_ENGINE,
                                    make_run_driver(runtime, nullptr, nullptr, timings));
  Server target = loopback();
  target.port = port;
  TestRequest request{};
  request.mode = TestMode::simple;
  request.targets = {target};
  auto started = manager->start(request);
  // The start succeeds even though nothing listens on the port; the failure shows only in the
  // finished run.
  ASSERT_TRUE(std::holds_alternative<std::string>(started));
  const auto snapshot = runtime.block_on(manager->wait_finished(std::get<std::string>(started)));
  ASSERT_TRUE(snapshot);
  const vantrel::Run& run = snapshot->run;
  EXPECT_EQ(run.state, RunState::failed);
  EXPECT_EQ(run.failure, (RunFailure{failure::ConnectionRefused{"127.0.0.1", port}}));
  // A failure in the preflight is booked on the latency leg, as no traffic leg has begun by then.
  EXPECT_EQ(run.failed_leg, LegKind::latency);
  EXPECT_FALSE(run.metrics);  // nothing was measured, so no figure is made up
  EXPECT_FALSE(run.verdict);
  EXPECT_THAT(run.log, Contains("127.0.0.1: did not answer on port " + std::to_string(port) +
                                " (connection refused); skipping it"));
}

}  // namespace
}  // namespace vantrel::engine
