/*
 * Drives a RunManager through whole runs using a scripted driver in place of a real engine. The
 * driver copies its job into Seen, waits on the go signal, then reports a fixed series of log
 * lines, legs and samples before ending as the test chose. Tests subscribe before opening that
 * gate, so they can compare the full event sequence as short strings, and they read the sink and
 * Seen under their mutexes. The last two tests check port candidates and terminal events without a
 * manager.
 */
#include "engine/run_manager.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/driver.h"

namespace vantrel::engine {
namespace {

using namespace std::chrono_literals;

// The country is fixed, so a city of "Berlin" shows up as the location name "Berlin, DE". Without
// port_max the server has a single port.
Server server(std::string id, std::string city, std::uint16_t port = 5201,
              std::optional<std::uint16_t> port_max = std::nullopt) {
  Server s;
  s.id = std::move(id);
  s.host = "test.example";
  s.port = port;
  s.port_max = port_max;
  s.city = std::move(city);
  s.country = "DE";
  return s;
}

// The quick settings stay unset, which lets the tests see the manager's defaults unless they fill
// them in.
TestRequest quick_request(std::vector<Server> targets, bool automatic = false) {
  TestRequest r;
  r.mode = TestMode::simple;
  r.automatic = automatic;
  r.targets = std::move(targets);
  return r;
}

// Covers the one second that ends at end, so the byte count is simply the rate divided by 8: 1e8
// bits per second gives 12,500,000 bytes. The leg kind is left for the manager to fill in.
IntervalSample sample(float end, double bps = 1e8) {
  IntervalSample s;
  s.start_seconds = end - 1;
  s.end_seconds = end;
  s.bits_per_second = bps;
  s.bytes = static_cast<std::uint64_t>(bps / 8);
  return s;
}

LegProgress leg(std::uint32_t index, LegKind kind, std::vector<std::string> cmd = {}) {
  return LegProgress{index, 4, kind, std::move(cmd), std::nullopt};
}

// Short names of events, to compare whole sequences.
std::string describe(const RunEvent& e) {
  // Intervals are named by sequence number, not by sample time, so a comparison also proves the
  // numbering. An event kind not handled here becomes "?" and breaks the comparison instead of
  // vanishing.
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, RunEvent::Started>) return "started";
        if constexpr (std::is_same_v<V, RunEvent::Log>) return "log:" + v.line;
        if constexpr (std::is_same_v<V, RunEvent::LegStarted>) {
          return fmt::format("leg:{}", v.leg.index);
        }
        if constexpr (std::is_same_v<V, RunEvent::Interval>)
          return fmt::format("interval:{}", v.seq);
        if constexpr (std::is_same_v<V, RunEvent::StateChanged>) {
          return fmt::format("state:{}", as_str(v.state));
        }
        if constexpr (std::is_same_v<V, RunEvent::Completed>) return "completed";
        if constexpr (std::is_same_v<V, RunEvent::Failed>) return "failed";
        return "?";
      },
      e.value);
}

// Reads until the channel closes, so it does not return while a run stays open; callers wrap it in
// a timeout. A lag is recorded as an entry of its own, so lost events make an exact comparison
// fail.
rt::Task<std::vector<std::string>> collect(RunEvents::Receiver rx) {
  std::vector<std::string> out;
  for (;;) {
    auto r = co_await rx.recv();
    if (auto* e = std::get_if<RunEvent>(&r)) out.push_back(describe(*e));
    if (std::holds_alternative<rt::Lagged>(r)) out.push_back("lagged");
    if (std::holds_alternative<rt::Closed>(r)) co_return out;
  }
}

// A sink that records the order of its calls; optionally throws from samples().
struct RecordingSink : RunSink {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<IntervalSample> samples_seen;
  std::optional<vantrel::Run> finished;
  bool throw_on_samples = false;
  void run_started(const vantrel::Run& run) override {
    std::lock_guard l(mu);
    calls.push_back("started:" + as_str_state(run));
  }
  // The batch is recorded before the throw, so the number of "samples" entries can be matched with
  // the number of reported sink failures.
  void samples(const std::string&, const std::vector<IntervalSample>& batch) override {
    {
      std::lock_guard l(mu);
      calls.push_back("samples");
      samples_seen.insert(samples_seen.end(), batch.begin(), batch.end());
    }
    if (throw_on_samples) throw std::runtime_error("disk full");
  }
  void run_finished(const vantrel::Run& run) override {
    std::lock_guard l(mu);
    calls.push_back("finished");
    finished = run;
  }
  static std::string as_str_state(const vantrel::Run& run) {
    return std::string(as_str(run.state));
  }
};

// What a scripted driver saw of its job.
struct Seen {
  std::mutex mu;
  std::optional<std::string> password;
  std::optional<std::string> raw_log;
  OptionValueMap options;
  std::string engine;
  std::size_t candidates = 0;
  std::vector<std::string> location_names;
  RunPlan plan;
};

// until_shutdown: waits for the stop in a select as a leg does, which a shutdown ends with an
// error that is not a cancellation.
enum class Ending { complete, fail, wait_for_cancel, throw_error, cancel_early, until_shutdown };

// Plays one run for the manager. The job is copied before the gate, and nothing is reported until
// the gate opens, which gives a test time to subscribe or to use the live handle itself.
rt::Task<RunOutcome> scripted(const RunJob& job, std::shared_ptr<RunManager> m, rt::CancelSignal go,
                              Ending ending, std::shared_ptr<Seen> seen) {
  {
    std::lock_guard l(seen->mu);
    seen->password = job.password;
    seen->raw_log = job.raw_log_path;
    seen->options = job.option_values;
    seen->engine = job.engine_program;
    seen->candidates = job.candidates.size();
    seen->location_names = job.location_names;
    seen->plan = job.plan;
  }
  co_await go.wait();
  auto live = live_run_updates(m);
  const PortCandidate& c = job.candidates.front();
  // The manager rewrites this text before publishing it: kPrefix expects "engine" where the line
  // says "iperf3".
  live->push_log_line("Trying iperf3 test port");
  // Subscribers see this call as the "started" event.
  live->announce_attempt(c.server, TestConfig{}, {"traffic-engine", "-c", c.server.host}, {});
  live->leg_started(leg(0, LegKind::latency));
  // Storing the latency produces no event; the log line in the event sequence comes from the
  // separate log_latency call.
  live->record_latency(12.5);
  live->log_latency(12.5);
  // Leaves before a measuring leg begins, so the run is cancelled without a single sample.
  if (ending == Ending::cancel_early) {
    co_await job.cancel.wait();
    co_return RunOutcome{RunCancelled{}};
  }
  live->leg_started(leg(1, LegKind::tcp_download, {"traffic-engine", "-R"}));
  // Both samples are pushed with no suspension between them, so a test that waits for samples
  // before stopping still gets interval 1 and interval 2.
  live->push_sample(sample(1));
  live->push_sample(sample(2));
  switch (ending) {
    case Ending::fail:
      // The download leg is still in progress here, which is why the failed run names tcp_download
      // as its failed leg.
      co_return RunOutcome{RunFailure{RunFailure::EngineExit{2, "boom"}}};
    case Ending::wait_for_cancel:
      co_await job.cancel.wait();
      co_return RunOutcome{RunCancelled{}};
    case Ending::throw_error:
      // The exception leaves the coroutine without an outcome, so the manager has to turn it into
      // a failed run itself.
      throw std::runtime_error("driver bug");
    // Both sides of the select wait on the same signal, so an ordinary stop, such as the one in
    // TearDown, completes it and reaches the cancelled outcome below.
    case Ending::until_shutdown: {
      using namespace asio::experimental::awaitable_operators;
      (void)co_await (job.cancel.wait() || job.cancel.wait());
      co_return RunOutcome{RunCancelled{}};
    }
    // Only a completing run gets past the switch, since cancel_early has already returned and the
    // other endings return or throw in their cases.
    default:
      break;
  }
  live->leg_started(leg(2, LegKind::tcp_upload, {"traffic-engine"}));
  // Sample time starts again at one second for the new leg, but the manager's sequence number goes
  // on to 3.
  live->push_sample(sample(1));
  live->set_finalising();
  RunMetrics metrics;
  metrics.download_mbps = 100.0;
  co_return RunOutcome{RunCompleted{metrics, Verdict::good}};
}

class RunManagerTest : public ::testing::Test {
 protected:
  // The lambda copies go and seen, so the driver does not depend on the fixture object. A copied
  // signal still shares its state: cancelling the fixture's go releases the driver's copy. Each
  // manager is also kept in managers so that TearDown can stop it.
  std::shared_ptr<RunManager> make(Ending ending) {
    RunManagerSettings settings;
    settings.tick = 5ms;
    auto m = RunManager::create(
        runtime, "traffic-engine",
        [go = go, seen = seen, ending](const RunJob& job, std::shared_ptr<RunManager> m) {
          return scripted(job, std::move(m), go, ending, seen);
        },
        settings);
    managers.push_back(m);
    return m;
  }

  // No run outlives its test.
  void TearDown() override {
    // The gate opens first because a driver waiting there does not watch its job's cancel signal.
    // Only past the gate can it react to the stop that follows.
    go.cancel();
    for (auto& m : managers) runtime.block_on(m->stop());
  }

  // A refusal is reported as a test failure with its text, and the returned id is then empty.
  std::string start_ok(RunManager& m, const TestRequest& r) {
    auto started = m.start(r);
    if (auto* e = std::get_if<StartError>(&started)) {
      ADD_FAILURE() << e->text();
      return {};
    }
    return std::get<std::string>(started);
  }

  // Subscribes before the driver begins, lets it go, and returns every event to the close.
  std::vector<std::string> run_through(RunManager& m, const std::string& id) {
    // Subscribing has to come before go.cancel(), or the first events could be sent before there
    // is a receiver. The timeout turns a channel that stays open into a failed check instead of a
    // hang.
    auto sub = m.subscribe(id);
    EXPECT_TRUE(sub.has_value());
    go.cancel();
    auto events = runtime.block_on(rt::with_timeout(collect(std::move(sub->events)), 10s));
    EXPECT_TRUE(events.has_value()) << "the run never closed its channel";
    return events.value_or(std::vector<std::string>{});
  }

  // Members are destroyed in reverse order, so the managers are released before the runtime they
  // were created on.
  rt::Runtime runtime;
  rt::CancelSignal go;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::vector<std::shared_ptr<RunManager>> managers;
};

// The events shared by runs that get as far as the second sample. The state turns to running only
// after leg 1 has started, just ahead of the first interval, and interval numbers count from 1.
const std::vector<std::string> kPrefix{"log:Trying engine test port",
                                       "started",
                                       "leg:0",
                                       "log:Latency 12.5 ms",
                                       "leg:1",
                                       "state:running",
                                       "interval:1",
                                       "interval:2"};

std::vector<std::string> with_prefix(std::vector<std::string> tail) {
  std::vector<std::string> out = kPrefix;
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST_F(RunManagerTest, CompletedRunEventsInOrderAndSinkSeesEverySample) {
  auto m = make(Ending::complete);
  auto sink = std::make_shared<RecordingSink>();
  m->set_sink(sink);
  EXPECT_FALSE(m->active_run().has_value());
  EXPECT_FALSE(m->subscribe("nothing").has_value());

  // The gate is still closed, so the connecting state checked below is set by start itself and not
  // by a report from the driver.
  const std::string id = start_ok(*m, quick_request({server("a", "Berlin")}));
  ASSERT_EQ(id.size(), 36u);
  ASSERT_TRUE(m->active_run().has_value());
  EXPECT_EQ(m->active_run()->state, RunState::connecting);

  // The upload leg takes the state back to connecting, and it turns to running again before
  // interval 3. The finalising state comes from set_finalising, and the outcome then closes the
  // sequence with "completed" instead of a state event.
  EXPECT_EQ(run_through(*m, id), with_prefix({"leg:2", "state:connecting", "state:running",
                                              "interval:3", "state:finalising", "completed"}));

  auto final_snapshot = runtime.block_on(m->wait_finished(id));
  ASSERT_TRUE(final_snapshot.has_value());
  const vantrel::Run& run = final_snapshot->run;
  EXPECT_EQ(run.state, RunState::completed);
  EXPECT_EQ(run.verdict, Verdict::good);
  EXPECT_TRUE(run.finished_at.has_value());
  // The snapshot carries samples beside the run, so the run's own list is empty. The record given
  // to the sink's run_finished does hold all three.
  EXPECT_TRUE(run.samples.empty());
  ASSERT_EQ(final_snapshot->samples.size(), 3u);
  // sample() sets no leg kind, so these values show that the manager stamps each sample with the
  // leg it arrived in: two from the download and one from the upload.
  EXPECT_EQ(final_snapshot->samples[0].leg_kind, LegKind::tcp_download);
  EXPECT_EQ(final_snapshot->samples[2].leg_kind, LegKind::tcp_upload);
  EXPECT_EQ(final_snapshot->last_seq, 3u);
  // The command line is that of the last leg started. The download leg's "-R" and the arguments of
  // the announced attempt have been replaced.
  EXPECT_EQ(run.command_line, (std::vector<std::string>{"traffic-engine"}));
  EXPECT_FALSE(m->active_run().has_value());

  {
    std::lock_guard l(seen->mu);
    // The request had no quick settings, so the plan must equal the one for 30 seconds with the
    // other settings empty.
    EXPECT_EQ(seen->plan, plan_quick_test(QuickSettings{30, {}, {}, {}}));
  }
  std::lock_guard l(sink->mu);
  EXPECT_EQ(sink->calls.front(), "started:connecting");
  EXPECT_EQ(sink->calls.back(), "finished");
  // Counts samples over all batches, because how they are split between calls is not fixed.
  EXPECT_EQ(sink->samples_seen.size(), 3u);
  ASSERT_TRUE(sink->finished.has_value());
  EXPECT_EQ(sink->finished->samples.size(), 3u);
}

TEST_F(RunManagerTest, FailedRunKeepsFiguresAndTheLegInProgress) {
  auto m = make(Ending::fail);
  const std::string id = start_ok(*m, quick_request({server("a", "Berlin")}));
  EXPECT_EQ(run_through(*m, id), with_prefix({"failed"}));
  // A finished run can still be looked up by id; its snapshot holds the final state.
  auto sub = m->subscribe(id);
  ASSERT_TRUE(sub.has_value());
  const vantrel::Run& run = sub->snapshot.run;
  EXPECT_EQ(run.state, RunState::failed);
  EXPECT_EQ(run.failed_leg, LegKind::tcp_download);
  ASSERT_TRUE(run.failure.has_value());
  EXPECT_TRUE(std::holds_alternative<RunFailure::EngineExit>(run.failure->value));
  ASSERT_TRUE(run.metrics.has_value());
  // The outcome carried only the failure, so this figure comes from the latency the driver
  // reported while the run was live.
  EXPECT_EQ(run.metrics->rtt_ms, 12.5);
  // An ended run's receiver reports closed at once.
  auto closed = runtime.block_on(rt::with_timeout(collect(std::move(sub->events)), 5s));
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->empty());
}

TEST_F(RunManagerTest, StopCancelsWithFiguresFromSamples) {
  auto m = make(Ending::wait_for_cancel);
  const std::string id = start_ok(*m, quick_request({server("a", "Berlin")}));
  auto sub = m->subscribe(id);
  go.cancel();
  // Wait until the driver has reported its samples, then stop.
  auto live = live_run_updates(m);
  // The coroutine reads its captures through the lambda, which is a temporary. That holds because
  // block_on finishes within the same full expression, before the lambda is destroyed.
  auto stopped = runtime.block_on([&]() -> rt::Task<std::optional<vantrel::Run>> {
    while (!live->has_samples()) co_await rt::sleep_for(1ms);
    co_return co_await m->stop();
  }());
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->state, RunState::cancelled);
  // The driver's cancelled outcome has no metrics, so these are worked out from what it reported
  // before the stop. No verdict is given to a cancelled run.
  EXPECT_TRUE(stopped->metrics.has_value());
  EXPECT_FALSE(stopped->verdict.has_value());
  auto events = runtime.block_on(rt::with_timeout(collect(std::move(sub->events)), 5s));
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(*events, with_prefix({"state:cancelled"}));
  // Nothing live now: stop answers none at once.
  EXPECT_FALSE(runtime.block_on(m->stop()).has_value());
}

TEST_F(RunManagerTest, CancelBeforeFirstSampleHasNoMetrics) {
  auto m = make(Ending::cancel_early);
  start_ok(*m, quick_request({server("a", "Berlin")}));
  go.cancel();
  auto stopped = runtime.block_on(m->stop());
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->state, RunState::cancelled);
  // Without a sample a cancelled run has no metrics, even if the script had already recorded a
  // latency.
  EXPECT_FALSE(stopped->metrics.has_value());
}

TEST_F(RunManagerTest, ThrowingDriverStillEndsTheRunAndFreesTheSlot) {
  auto m = make(Ending::throw_error);
  auto sink = std::make_shared<RecordingSink>();
  m->set_sink(sink);
  const std::string id = start_ok(*m, quick_request({server("a", "Berlin")}));
  // The user sees a general sentence in the log followed by a failed event; the text of the
  // exception does not appear in either.
  EXPECT_EQ(run_through(*m, id),
            with_prefix({"log:The test stopped on an unexpected error.", "failed"}));
  auto sub = m->subscribe(id);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->snapshot.run.state, RunState::failed);
  EXPECT_EQ(sub->snapshot.run.log.back(), "The test stopped on an unexpected error.");
  {
    std::lock_guard l(sink->mu);
    EXPECT_EQ(sink->calls.back(), "finished");
  }
  // The next run can start.
  EXPECT_TRUE(
      std::holds_alternative<std::string>(m->start(quick_request({server("a", "Berlin")}))));
}

// The application closes with a run in flight: the run is kept as cancelled with its figures,
// however the shutdown's cancellation reached the driver.
TEST_F(RunManagerTest, AShutdownMidRunKeepsTheRunAsCancelled) {
  auto m = make(Ending::until_shutdown);
  auto sink = std::make_shared<RecordingSink>();
  m->set_sink(sink);
  const std::string id = start_ok(*m, quick_request({server("a", "Berlin")}));
  auto sub = m->subscribe(id);
  ASSERT_TRUE(sub.has_value());
  go.cancel();
  // Measuring: the second sample has been published.
  auto measured = [](RunEvents::Receiver& rx) -> rt::Task<bool> {
    // The receiver is taken by reference, so the subscription stays with the test. A close before
    // the second interval returns false, which fails the check instead of waiting for an event
    // that cannot come.
    for (;;) {
      auto r = co_await rx.recv();
      if (std::holds_alternative<rt::Closed>(r)) co_return false;
      if (auto* e = std::get_if<RunEvent>(&r); e && describe(*e) == "interval:2") co_return true;
    }
  };
  ASSERT_TRUE(runtime.block_on(measured(sub->events)));
  // The sink is read right after this call, so shutdown must have delivered run_finished by the
  // time it returns.
  runtime.shutdown();
  managers.clear();  // nothing left to stop
  std::lock_guard l(sink->mu);
  ASSERT_TRUE(sink->finished);
  EXPECT_EQ(sink->finished->state, RunState::cancelled);
  EXPECT_TRUE(sink->finished->metrics.has_value());
}

TEST_F(RunManagerTest, ThrowingSinkDoesNotDisturbTheRun) {
  auto m = make(Ending::complete);
  auto sink = std::make_shared<RecordingSink>();
  sink->throw_on_samples = true;
  m->set_sink(sink);
  const std::string id = start_ok(*m, quick_request({server("a", "Berlin")}));
  // Capturing has to start before run_through opens the gate, or messages from the first batches
  // would be missed.
  testing::internal::CaptureStderr();
  const auto events = run_through(*m, id);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(events.back(), "completed");
  // Once for every call that had samples to hand over.
  std::size_t panics = 0;
  // Each search starts one character after the previous match, so a message is counted once. The
  // total must equal the number of recorded "samples" calls; it may be below three, since one
  // batch can hold several samples.
  for (auto at = err.find("run sink panicked; the test is unaffected\n"); at != std::string::npos;
       at = err.find("run sink panicked", at + 1)) {
    ++panics;
  }
  {
    std::lock_guard l(sink->mu);
    EXPECT_EQ(panics, static_cast<std::size_t>(
                          std::count(sink->calls.begin(), sink->calls.end(), "samples")));
  }
  EXPECT_GE(panics, 1u);
  // Losing the sink's side costs the run nothing: its own record still has all three samples.
  auto snap = runtime.block_on(m->wait_finished(id));
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->samples.size(), 3u);
}

TEST_F(RunManagerTest, StartChecksComeBeforeAlreadyRunning) {
  auto m = make(Ending::wait_for_cancel);
  auto sink = std::make_shared<RecordingSink>();
  m->set_sink(sink);
  // Gives the refusal's text, or an empty string if the start was accepted, so an unexpected
  // success fails the comparison.
  auto refused = [&](const TestRequest& r) {
    auto s = m->start(r);
    return std::holds_alternative<StartError>(s) ? std::get<StartError>(s).text() : std::string();
  };
  // Two cities are enough for the refusal: "Berlin" and "berlin" turn out below to be one
  // location.
  const TestRequest two_cities =
      quick_request({server("a", "Berlin"), server("b", "Paris"), server("c", "berlin")}, false);
  EXPECT_EQ(refused(two_cities), "Only Automatic can use several locations.");
  EXPECT_EQ(refused(quick_request({})), "Choose a server to test against.");
  TestRequest bad_quick = quick_request({server("a", "Berlin")});
  bad_quick.quick = QuickSettings{45, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(refused(bad_quick), "A Quick Test cannot run for 45 seconds.");
  TestRequest bad_option = quick_request({server("a", "Berlin")});
  bad_option.mode = TestMode::custom;
  bad_option.options = {{"zzz", "1"}};
  EXPECT_EQ(refused(bad_option), "zzz is not a known option");
  Server unsafe = server("a", "Berlin");
  // A host that begins with a dash is refused as an address before a run exists.
  unsafe.host = "-x";
  EXPECT_EQ(refused(quick_request({unsafe})), "that is not a valid server address");

  {
    std::lock_guard l(sink->mu);
    EXPECT_TRUE(sink->calls.empty());  // a refused start reaches no sink
  }
  EXPECT_FALSE(m->active_run().has_value());

  TestRequest automatic = two_cities;
  automatic.automatic = true;
  start_ok(*m, automatic);
  { std::lock_guard l(seen->mu); }
  // A valid request meets the busy slot, while the empty one on the next line still gets its own
  // error, because the request is checked before the slot.
  EXPECT_EQ(refused(quick_request({server("a", "Berlin")})), "a test is already running");
  EXPECT_EQ(refused(quick_request({})), "Choose a server to test against.");
  // Seen is read after stop has returned, when the driver has long copied its job.
  go.cancel();
  runtime.block_on(m->stop());
  std::lock_guard l(seen->mu);
  // Servers are grouped by city without regard to case, keeping the first spelling and the order
  // of appearance. Three servers thus give two names but still three port candidates.
  EXPECT_EQ(seen->location_names, (std::vector<std::string>{"Berlin, DE", "Paris, DE"}));
  EXPECT_EQ(seen->candidates, 3u);
}

TEST_F(RunManagerTest, PasswordAndLogFileLeaveTheOptions) {
  auto m = make(Ending::wait_for_cancel);
  TestRequest r = quick_request({server("a", "Berlin")});
  r.mode = TestMode::custom;
  r.options = {{"password", "  s3cret  "}, {"logfile", " /tmp/raw.log "}, {"time", "5"}};
  const std::string id = start_ok(*m, r);
  // Taken while the gate is closed, so this is the command line that start itself built. Neither
  // the password nor the log path may appear in it.
  const vantrel::Run run = *m->active_run();
  for (const auto& arg : run.command_line) {
    EXPECT_EQ(arg.find("s3cret"), std::string::npos);
    EXPECT_EQ(arg.find("raw.log"), std::string::npos);
  }
  EXPECT_EQ(run.command_line.front(), "traffic-engine");
  go.cancel();
  runtime.block_on(m->stop());
  {
    std::lock_guard l(seen->mu);
    // Both values arrive trimmed in job fields of their own and are gone from the option map,
    // where only the time remains.
    EXPECT_EQ(seen->password, "s3cret");
    EXPECT_EQ(seen->raw_log, "/tmp/raw.log");
    EXPECT_EQ(seen->options, (OptionValueMap{{"time", "5"}}));
  }

  // The request's own fields win; spaces only count as none.
  r.password = "given";
  r.options = {{"password", "   "}, {"udp", "true"}};
  // The gate was opened for the first run and stays open, so this driver goes straight on to its
  // cancel wait.
  start_ok(*m, r);
  runtime.block_on(m->stop());
  std::lock_guard l2(seen->mu);
  EXPECT_EQ(seen->password, "given");
  // The blank password option is dropped as well, and a UDP request without a bitrate gains one of
  // 100M.
  EXPECT_EQ(seen->options, (OptionValueMap{{"bitrate", "100M"}, {"udp", "true"}}));
}

TEST_F(RunManagerTest, LogIsScrubbedAndCapped) {
  auto m = make(Ending::wait_for_cancel);
  const std::string id = start_ok(*m, quick_request({server("a", "Berlin")}));
  auto live = live_run_updates(m);
  for (int i = 1; i <= 501; ++i) live->push_log_line(fmt::format("line {} of IPERF3", i));
  const vantrel::Run run = *m->active_run();
  ASSERT_EQ(run.log.size(), 500u);
  EXPECT_EQ(run.log.front(), "line 2 of engine");
  EXPECT_EQ(run.log.back(), "line 501 of engine");
  go.cancel();
  runtime.block_on(m->stop());
}

TEST_F(RunManagerTest, ChoosingAnotherServerEmptiesSamplesButSeqGoesOn) {
  auto m = make(Ending::wait_for_cancel);
  const std::string id = start_ok(*m, quick_request({server("a", "Berlin")}));
  auto live = live_run_updates(m);
  live->push_sample(sample(1));
  // Announcing a different server discards sample 1 of the first one, but not its number: the next
  // sample gets sequence 2 and is the only one in the snapshot.
  live->announce_attempt(server("b", "Berlin"), TestConfig{}, {}, {});
  EXPECT_FALSE(live->has_samples());
  auto sub = m->subscribe(id);
  live->push_sample(sample(1));
  auto snap = m->subscribe(id);
  EXPECT_EQ(snap->snapshot.last_seq, 2u);
  EXPECT_EQ(snap->snapshot.samples.size(), 1u);
  // The id must match in full; one extra character finds nothing.
  EXPECT_FALSE(m->subscribe(fmt::format("{}X", id)).has_value());
  go.cancel();
  runtime.block_on(m->stop());
}

TEST(PortCandidates, RangesAndDefaults) {
  // A fixed seed makes the shuffled order the same on each run of the test.
  std::mt19937_64 rng{7};
  auto ports_of = [&](std::uint16_t port, std::optional<std::uint16_t> max) {
    auto built = build_port_candidates({{server("a", "X", port, max)}}, rng);
    std::vector<std::uint16_t> ports;
    for (const auto& c : built.candidates) {
      // A candidate's server copy is narrowed to that one port: the port is filled in and the
      // range end removed.
      EXPECT_EQ(c.server.port, c.port);
      EXPECT_FALSE(c.server.port_max.has_value());
      ports.push_back(c.port);
    }
    return ports;
  };
  // Port 0 stands for the default 5201. A range whose end equals or lies below its start counts as
  // a single port.
  EXPECT_EQ(ports_of(0, std::nullopt), (std::vector<std::uint16_t>{5201}));
  EXPECT_EQ(ports_of(5201, 5201), (std::vector<std::uint16_t>{5201}));
  EXPECT_EQ(ports_of(5201, 5100), (std::vector<std::uint16_t>{5201}));
  // Compared as a set because ports from a range come in random order.
  const auto five = ports_of(5201, 5205);
  EXPECT_EQ(std::set<std::uint16_t>(five.begin(), five.end()),
            (std::set<std::uint16_t>{5201, 5202, 5203, 5204, 5205}));
  const auto wide = ports_of(5201, 9000);
  const std::set<std::uint16_t> unique(wide.begin(), wide.end());
  // The range 5201 to 9000 has 3800 ports, and only its first 1000 are used, 5201 to 6200. They
  // are distinct, and differing from their sorted order shows that they were shuffled.
  EXPECT_EQ(wide.size(), 1000u);
  EXPECT_EQ(unique.size(), 1000u);
  EXPECT_EQ(*unique.begin(), 5201);
  EXPECT_EQ(*unique.rbegin(), 6200);
  EXPECT_NE(wide, std::vector<std::uint16_t>(unique.begin(), unique.end()));
  const auto top = ports_of(65000, 65535);
  // Both ends count: 65535 - 65000 + 1 = 536. The last port is the largest 16-bit value, so
  // stepping a 16-bit counter past it would wrap to 0.
  EXPECT_EQ(top.size(), 536u);

  auto built = build_port_candidates(
      {{server("a", "X", 5201, 5202), server("b", "X")}, {server("c", "Y")}}, rng);
  // The outer list holds locations and the inner ones their servers. Server a gives two
  // candidates, b one and c one, in that order; only the order within a range is random.
  ASSERT_EQ(built.candidates.size(), 4u);
  EXPECT_EQ(built.candidates[0].server_index, 0u);
  EXPECT_TRUE(built.candidates[0].from_range);
  EXPECT_EQ(built.candidates[0].range_first, 5201);
  EXPECT_EQ(built.candidates[0].range_last, 5202);
  EXPECT_EQ(built.candidates[2].server_index, 1u);
  EXPECT_FALSE(built.candidates[2].from_range);
  EXPECT_EQ(built.candidates[3].location, 1u);
  EXPECT_EQ(built.location_names, (std::vector<std::string>{"X, DE", "Y, DE"}));
}

TEST(TerminalEvent, FromTheRecord) {
  vantrel::Run run;
  run.id = "r";
  run.state = RunState::completed;
  EXPECT_EQ(describe(terminal_event(run)), "state:completed");
  // A completed event is sent when metrics and verdict are there to fill it; the bare record above
  // yields a plain state event.
  run.metrics = RunMetrics{};
  run.verdict = Verdict::fair;
  EXPECT_EQ(describe(terminal_event(run)), "completed");
  run.state = RunState::failed;
  EXPECT_EQ(describe(terminal_event(run)), "state:failed");
  // A failed event likewise needs the failure itself, and without it only the state is reported.
  run.failure = RunFailure{RunFailure::ServerBusy{}};
  EXPECT_EQ(describe(terminal_event(run)), "failed");
  run.state = RunState::interrupted;
  // The record still holds metrics, verdict and failure, yet an interrupted run is reported by its
  // state alone.
  EXPECT_EQ(describe(terminal_event(run)), "state:interrupted");
}

}  // namespace
}  // namespace vantrel::engine
