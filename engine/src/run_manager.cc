/*
 * Runs one test at a time and lets other code follow it. start() checks the request, fills the
 * single slot and spawns run_task, which races the driver against a ticker that flushes samples to
 * the sink. The driver is given the manager, whose methods such as choose_server, start_leg and
 * push_sample change the run and send events under mu_. finish_run then closes the channel. An
 * open channel in the slot means a run is active; an ended run stays readable there until the next
 * start replaces it.
 */
#include "engine/run_manager.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "engine/driver.h"
#include "engine/groups.h"
#include "engine/metrics.h"
#include "engine/run_config.h"
#include "runtime/log_line.h"
#include "vantrel-protocol/scrub.h"
#include "vantrel-protocol/time.h"

namespace vantrel::engine {
namespace {

// The plain line a run's log gets when its driver fails in a way nobody foresaw.
constexpr std::string_view kUnexpectedLine = "The test stopped on an unexpected error.";
constexpr std::string_view kShutdownLine = "The test was stopped because the application closed.";
constexpr std::string_view kNotStartedLine =
    "The test could not start because the application is closing.";

// A sink call that throws must not stop or fail the run.
template <typename F>
void contained(F&& call) {
  try {
    call();
  } catch (...) {
    std::fputs("run sink panicked; the test is unaffected\n", stderr);
  }
}

std::string new_run_id() {
  uuid_t uu;
  uuid_generate_random(uu);
  // A UUID in text form is 36 characters, plus the terminating null that uuid_unparse_lower
  // writes.
  char text[37];
  uuid_unparse_lower(uu, text);
  return std::string(text, 36);
}

// A blank value counts as not given, so a password of nothing but spaces is no password.
std::optional<std::string> trimmed_option(const OptionValueMap& values, const std::string& id) {
  const auto it = values.find(id);
  if (it == values.end()) return std::nullopt;
  const std::string_view v = trim_white_space(it->second);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

rt::Task<void> tick_loop(std::shared_ptr<RunManager> manager, rt::Duration tick,
                         void (RunManager::*flush)()) {
  // The next tick is counted from the last planned one, not from the current time, so a slow flush
  // does not shift the later ticks. The loop has no end of its own; run_task's race stops it.
  auto next = rt::Clock::now() + tick;
  for (;;) {
    co_await rt::sleep_until(next);
    ((*manager).*flush)();
    next += tick;
  }
}

}  // namespace

std::string StartError::text() const {
  return kind == Kind::already_running ? std::string("a test is already running") : message;
}

// Lists the ports to try, server by server. A server without a usable range gives one candidate; a
// range gives one for each port, in random order, so that runs do not all begin at the first port.
// The caller passes the generator in, which makes the order repeatable with a fixed seed.
Candidates build_port_candidates(const std::vector<std::vector<Server>>& locations,
                                 std::mt19937_64& rng) {
  Candidates out;
  std::size_t server_index = 0;
  for (std::size_t location = 0; location < locations.size(); ++location) {
    const auto& servers = locations[location];
    if (servers.empty()) continue;
    out.location_names.push_back(group_label(servers.front()));
    for (const Server& server : servers) {
      const std::uint16_t first = server.port == 0 ? 5201 : server.port;
      std::vector<std::uint16_t> ports{first};
      bool from_range = false;
      std::uint16_t last = first;
      if (server.port_max && *server.port_max > first) {
        // At most 1000 ports are taken from a range, and none above 65535: 5201 to 9000 is cut to
        // 5201 to 6200.
        last = static_cast<std::uint16_t>(
            std::min<std::uint32_t>({*server.port_max, first + 999u, 65535u}));
        ports.clear();
        // The counter is wider than a port on purpose: a 16-bit one would wrap after 65535 and
        // never pass the end.
        for (std::uint32_t p = first; p <= last; ++p)
          ports.push_back(static_cast<std::uint16_t>(p));
        // A Fisher-Yates shuffle: position i swaps with a random position from i to the end,
        // itself included.
        for (std::size_t i = 0; i + 1 < ports.size(); ++i) {
          std::uniform_int_distribution<std::size_t> pick(i, ports.size() - 1);
          std::swap(ports[i], ports[pick(rng)]);
        }
        from_range = true;
      }
      for (std::uint16_t port : ports) {
        PortCandidate c;
        c.server = server;
        c.server.port = port;
        c.server.port_max = std::nullopt;
        // An index into location_names, which leaves out empty locations. With servers only in the
        // first and third location, the third one's candidates get 1, not 2.
        c.location = out.location_names.size() - 1;
        c.server_index = server_index;
        c.port = port;
        c.from_range = from_range;
        c.range_first = from_range ? first : 0;
        c.range_last = from_range ? last : 0;
        out.candidates.push_back(std::move(c));
      }
      ++server_index;
    }
  }
  return out;
}

// Rebuilds the closing event from a stored run, matching what finish_run sent. A completed or
// failed run that lacks its details falls back to a plain state change.
RunEvent terminal_event(const Run& run) {
  if (run.state == RunState::completed && run.metrics && run.verdict) {
    return RunEvent::Completed{run.id, *run.metrics, *run.verdict};
  }
  if (run.state == RunState::failed && run.failure) return RunEvent::Failed{run.id, *run.failure};
  return RunEvent::StateChanged{run.id, run.state};
}

rt::Task<void> wait_for_end(RunEvents::Receiver receiver) {
  for (;;) {
    // Whatever else arrives is read and dropped; only the closed channel ends the wait.
    auto r = co_await receiver.recv();
    if (std::holds_alternative<rt::Closed>(r)) co_return;
  }
}

RunManager::RunManager(rt::Runtime& runtime, std::string engine_path, RunDriver driver,
                       RunManagerSettings settings)
    : runtime_(runtime),
      driver_(std::move(driver)),
      settings_(settings),
      engine_path_(std::move(engine_path)) {
  // The channel needs room for at least one event, so a capacity of zero is raised to one.
  if (settings_.event_capacity == 0) settings_.event_capacity = 1;
}

// The manager has to be owned by a shared_ptr, because start() calls shared_from_this() to keep it
// alive for the run's task.
std::shared_ptr<RunManager> RunManager::create(rt::Runtime& runtime, std::string engine_path,
                                               RunDriver driver, RunManagerSettings settings) {
  return std::shared_ptr<RunManager>(
      new RunManager(runtime, std::move(engine_path), std::move(driver), settings));
}

void RunManager::set_engine(std::string path) {
  std::lock_guard lock(mu_);
  engine_path_ = std::move(path);
}

// Takes effect with the next start(). A run in progress keeps the sink that was copied into its
// slot, and so sees its calls through to run_finished. The engine path works the same way.
void RunManager::set_sink(std::shared_ptr<RunSink> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

namespace {

constexpr std::string_view kLogTarget = "vantrel_lib::engine";

// How the driver ended: its outcome, or what went wrong instead.
struct DriverEnd {
  RunOutcome outcome;
  // A view, so it must point at text that outlives the run's task, as the constant lines above do.
  std::optional<std::string_view> trouble;
};

// Never throws: a race only ends on a branch that succeeds, so an escaping exception would leave
// the run waiting on the ticker for ever.
rt::Task<DriverEnd> guarded_drive(const RunDriver& driver, const RunJob& job,
                                  std::shared_ptr<RunManager> manager) {
  // The text is carried out of the handlers because co_await is not allowed inside a catch block,
  // and the cancellation state further down has to be awaited.
  std::string failure = "unknown";
  try {
    // Awaited apart from the braces: g++ 12 mishandles a co_await inside an aggregate.
    RunOutcome outcome = co_await driver(job, std::move(manager));
    co_return DriverEnd{std::move(outcome), std::nullopt};
  } catch (const std::system_error& e) {
    if (rt::is_cancellation(e)) co_return DriverEnd{RunOutcome{RunCancelled{}}, kShutdownLine};
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
  }
  // A shutdown's cancellation may reach the driver as another error (a select whose every
  // branch was cancelled throws multiple_exceptions): what was measured is still a cancelled run.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    co_return DriverEnd{RunOutcome{RunCancelled{}}, kShutdownLine};
  rt::log_event(spdlog::level::warn, kLogTarget, "run driver failed", {{"error", failure}});
  co_return DriverEnd{RunOutcome{RunFailure{RunFailure::NoUsableOutput{}}}, kUnexpectedLine};
}

}  // namespace

rt::Task<void> run_task(std::shared_ptr<RunManager> manager, RunJob job) {
  // Starts out as a shutdown, so that an exception out of the race leaves the right ending in
  // place.
  DriverEnd end{RunOutcome{RunCancelled{}}, kShutdownLine};
  try {
    // guarded_drive holds job and the driver by reference. Both outlive it, since this frame owns
    // the job and a share of the manager until the race is over.
    auto ended =
        co_await rt::race(guarded_drive(manager->driver_, job, manager),
                          tick_loop(manager, manager->settings_.tick, &RunManager::flush_samples));
    if (ended.index() == 0) end = std::get<0>(std::move(ended));
  } catch (...) {
    // Only a cancelled task gets here (shutdown): the run is still finished below.
  }
  // Logged before finish_run, which closes the channel; after that the line would reach the stored
  // run but none of its subscribers.
  if (end.trouble) manager->log(*end.trouble);
  manager->finish_run(std::move(end.outcome));
}

namespace {

// The options a run's legs are built from, and the two values that must never reach a command
// line: the password (only ever the child's environment) and the raw-log path.
struct RunOptions {
  OptionValueMap options;
  std::optional<std::string> password;
  std::optional<std::string> raw_log;
};

RunOptions run_options(const TestRequest& request) {
  RunOptions out{request.options, request.password, request.raw_log_path};
  // The request's own field wins and the option only fills a gap. Both options are erased either
  // way, because a custom leg passes the remaining map on to the engine's arguments.
  if (!out.password) out.password = trimmed_option(out.options, "password");
  if (!out.raw_log) out.raw_log = trimmed_option(out.options, "logfile");
  out.options.erase("password");
  out.options.erase("logfile");
  // A quick test is left out because its legs build their own options and ignore this map.
  if (request.mode != TestMode::simple) apply_udp_bitrate_default(out.options);
  return out;
}

std::variant<Candidates, StartError> run_candidates(const TestRequest& request) {
  if (request.targets.empty())
    return StartError::invalid_options("Choose a server to test against.");
  const Grouping grouping = group_by_location(request.targets);
  // Several locations are a list of fallbacks for an automatic run. With a server picked by hand
  // they are refused, not narrowed down.
  if (!request.automatic && grouping.size() >= 2) {
    return StartError::invalid_options("Only Automatic can use several locations.");
  }
  std::mt19937_64 rng{std::random_device{}()};
  return build_port_candidates(
      first_locations(servers_by_location(grouping, request.targets), kMaxRunLocations), rng);
}

std::variant<RunPlan, StartError> run_plan(const TestRequest& request,
                                           const OptionValueMap& options) {
  if (request.mode != TestMode::simple) return plan_for_mode(request.mode, options);
  const QuickSettings quick = request.quick.value_or(default_quick_settings());
  if (auto refused = check_quick_settings(quick)) return StartError::invalid_options(*refused);
  return plan_quick_test(quick);
}

// Refused at the start rather than mid-run: a leg that cannot be built for one of the servers
// would otherwise end the search there.
std::optional<StartError> check_every_leg(const RunPlan& plan,
                                          const std::vector<PortCandidate>& candidates) {
  // Candidates of one server stand next to each other and differ only in port, so comparing with
  // the previous index is enough: a range of 10 ports is checked once.
  std::optional<std::size_t> previous;
  for (const PortCandidate& c : candidates) {
    if (previous && *previous == c.server_index) continue;
    previous = c.server_index;
    for (const PlannedLeg& leg : plan.legs) {
      auto args = leg_args(leg, c.server);
      if (const auto* e = std::get_if<OptionError>(&args)) {
        return StartError::invalid_options(e->message());
      }
    }
  }
  return std::nullopt;
}

// The run as it is shown from its start: connecting to the first server, with that server's
// command line and skipped legs.
LiveRun new_live_run(const TestRequest& request, const OptionValueMap& options, const RunPlan& plan,
                     const Server& first, const rt::CancelSignal& cancel,
                     std::size_t event_capacity) {
  // Fitted to the first server for display only; the job keeps the unfitted plan, since another
  // server may allow other legs.
  const ServerPlan fitted = server_plan(plan, first);
  LiveRun live;
  live.run.id = new_run_id();
  live.run.started_at = now_rfc3339();
  live.run.state = RunState::connecting;
  live.run.config = run_config(request, options, first);
  live.run.server = first;
  live.run.command_line = run_command_line(fitted.legs, first);
  live.run.skipped_legs = fitted.skipped_legs;
  live.cancel = cancel;
  live.events.emplace(event_capacity);
  return live;
}

}  // namespace

// Checks the request before looking at the slot, so a bad request gets its own error even while a
// test is running. On success the run is already visible in the slot when the id is returned.
std::variant<std::string, StartError> RunManager::start(const TestRequest& request) {
  RunOptions options = run_options(request);
  auto candidates = run_candidates(request);
  if (auto* refused = std::get_if<StartError>(&candidates)) return std::move(*refused);
  Candidates built = std::get<Candidates>(std::move(candidates));
  auto planned = run_plan(request, options.options);
  if (auto* refused = std::get_if<StartError>(&planned)) return std::move(*refused);
  RunPlan plan = std::get<RunPlan>(std::move(planned));
  if (auto refused = check_every_leg(plan, built.candidates)) return std::move(*refused);

  rt::CancelSignal cancel;
  // front() needs a candidate to exist; an empty target list was refused by run_candidates above.
  LiveRun live = new_live_run(request, options.options, plan, built.candidates.front().server,
                              cancel, settings_.event_capacity);
  const std::string id = live.run.id;
  std::string engine;
  {
    // The busy check and the filling of the slot share one lock, so two starts cannot both
    // succeed. The scope ends before the spawn, because log() and finish_run() lock mu_
    // themselves.
    std::lock_guard lock(mu_);
    if (slot_ && slot_->events) return StartError::already_running();
    engine = engine_path_;
    live.sink = sink_;
    // Called before the slot is filled and still under the lock, so the sink hears of the run
    // before any of its samples.
    if (live.sink) contained([&] { live.sink->run_started(live.run); });
    slot_ = std::move(live);
  }

  RunJob job{std::move(engine),
             std::move(plan),
             std::move(built.candidates),
             std::move(built.location_names),
             request,
             std::move(options.options),
             std::move(options.password),
             std::move(options.raw_log),
             std::move(cancel)};
  if (!runtime_.spawn(run_task(shared_from_this(), std::move(job)), "run")) {
    // No task will ever finish this run; finish it now so the slot does not stay stuck.
    log(kNotStartedLine);
    // The id is still returned, and a subscriber finds a cancelled run whose channel is closed.
    finish_run(RunOutcome{RunCancelled{}});
  }
  return id;
}

rt::Task<std::optional<Run>> RunManager::stop() {
  std::optional<RunEvents::Receiver> receiver;
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (!slot_ || !slot_->events) co_return std::nullopt;
    // Subscribed before the cancel and under the same lock, so the end of the run cannot slip past
    // unseen.
    receiver.emplace(slot_->events->subscribe());
    id = slot_->run.id;
    slot_->cancel.cancel();
  }
  co_await wait_for_end(std::move(*receiver));
  std::lock_guard lock(mu_);
  // The lock was free during the wait, so a new run may have taken the slot; its data must not be
  // returned as the stopped run's. Taking the lock again also waits for finish_run to complete,
  // including the sink's run_finished.
  if (!slot_ || slot_->run.id != id) co_return std::nullopt;
  co_return slot_->run;
}

rt::Task<std::optional<RunSnapshot>> RunManager::wait_finished(std::string run_id) {
  auto first = subscribe(run_id);
  if (!first) co_return std::nullopt;
  co_await wait_for_end(std::move(first->events));
  // The first snapshot dates from before the wait, so a second one is taken for the final state.
  // It is missing if another run has replaced this one. For a run that had already ended, the wait
  // returns at once.
  auto last = subscribe(run_id);
  if (!last) co_return std::nullopt;
  co_return std::move(last->snapshot);
}

std::optional<Run> RunManager::active_run() const {
  std::lock_guard lock(mu_);
  if (!slot_ || !slot_->events) return std::nullopt;
  return slot_->run;
}

std::optional<RunSubscription> RunManager::subscribe(std::string_view run_id) const {
  std::lock_guard lock(mu_);
  if (!slot_ || slot_->run.id != run_id) return std::nullopt;
  // Receiver and snapshot are taken under one lock, so no event falls between them: if last_seq is
  // 12, the next interval event carries 13.
  auto receiver = [&] {
    if (slot_->events) return slot_->events->subscribe();
    // An ended run: a channel whose sender is already gone, so the first read reports closed.
    RunEvents closed(1);
    return closed.subscribe();
  }();
  RunSnapshot snapshot;
  snapshot.run = slot_->run;
  // Samples travel beside the run, not inside it. Only the snapshot's copy is emptied; the slot
  // keeps its own.
  snapshot.samples = std::move(snapshot.run.samples);
  snapshot.run.samples.clear();
  snapshot.last_seq = slot_->last_seq;
  snapshot.leg = slot_->leg;
  return RunSubscription{std::move(snapshot), std::move(receiver)};
}

void RunManager::send_locked(LiveRun& live, RunEvent event) {
  // Does nothing once the run has ended, because finish_run resets the channel.
  if (live.events) live.events->send(std::move(event));
}

void RunManager::log_locked(LiveRun& live, std::string_view line) {
  // Scrubbed once, before both uses, so the stored log and the event carry the same text.
  std::string scrubbed = scrub_engine_name(line);
  push_log_line(live.run, scrubbed);
  send_locked(live, RunEvent::Log{live.run.id, std::move(scrubbed)});
}

void RunManager::log(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!slot_) return;
  log_locked(*slot_, line);
}

void RunManager::log_latency(double latency_ms) {
  log(fmt::format("Latency {:.1f} ms", latency_ms));
}

void RunManager::set_streams(std::uint16_t streams, std::string_view line) {
  std::lock_guard lock(mu_);
  if (!slot_) return;
  // The new count and its log line go in under one lock, so no snapshot shows one without the
  // other.
  slot_->run.config.streams = streams;
  log_locked(*slot_, line);
}

void RunManager::set_latency(double latency_ms) {
  std::lock_guard lock(mu_);
  if (!slot_) return;
  // Used by finish_run for the metrics of a failed or cancelled run. A completed run brings its
  // own.
  slot_->latency = latency_ms;
}

void RunManager::choose_server(Server server, TestConfig config,
                               std::vector<std::string> command_line,
                               std::vector<SkippedLeg> skipped_legs) {
  std::lock_guard lock(mu_);
  if (!slot_) return;
  LiveRun& live = *slot_;
  live.run.server = server;
  live.run.config = std::move(config);
  live.run.command_line = command_line;
  live.run.skipped_legs = skipped_legs;
  // Samples and latency belong to the former server and would distort the metrics of this one.
  // last_seq is left alone, so numbering goes on and can exceed the number of stored samples.
  live.run.samples.clear();
  live.latency.reset();
  send_locked(live, RunEvent::Started{live.run.id, std::move(server), std::move(command_line),
                                      std::move(skipped_legs)});
}

void RunManager::start_leg(LegProgress leg) {
  std::lock_guard lock(mu_);
  if (!slot_) return;
  LiveRun& live = *slot_;
  live.leg = leg;
  // A leg without a command line leaves the previous one on show.
  if (!leg.command_line.empty()) live.run.command_line = leg.command_line;
  send_locked(live, RunEvent::LegStarted{live.run.id, std::move(leg)});
  // Takes the run back from running to connecting between legs; the first sample of the new leg
  // turns it to running again. Subscribers hear of the leg before the state change.
  if (live.run.state != RunState::connecting) {
    live.run.state = RunState::connecting;
    send_locked(live, RunEvent::StateChanged{live.run.id, RunState::connecting});
  }
}

void RunManager::push_sample(IntervalSample sample) {
  std::lock_guard lock(mu_);
  if (!slot_) return;
  LiveRun& live = *slot_;
  if (live.run.state != RunState::running) {
    live.run.state = RunState::running;
    send_locked(live, RunEvent::StateChanged{live.run.id, RunState::running});
  }
  // Stamped here from the current leg, whatever the caller had put in the field.
  sample.leg_kind = live.leg ? std::optional<LegKind>(live.leg->kind) : std::nullopt;
  ++live.last_seq;
  live.run.samples.push_back(sample);
  // Queued only when there is a sink, as otherwise the queue would grow with nobody to empty it.
  if (live.sink) live.pending.push_back(sample);
  send_locked(live, RunEvent::Interval{live.run.id, live.last_seq, std::move(sample)});
}

void RunManager::finalising() {
  std::lock_guard lock(mu_);
  if (!slot_) return;
  LiveRun& live = *slot_;
  if (live.run.state == RunState::finalising) return;
  live.run.state = RunState::finalising;
  send_locked(live, RunEvent::StateChanged{live.run.id, RunState::finalising});
}

bool RunManager::has_samples() const {
  std::lock_guard lock(mu_);
  return slot_ && !slot_->run.samples.empty();
}

void RunManager::flush_samples_locked(LiveRun& live) {
  if (live.pending.empty()) return;
  // The queue is emptied before the call, so a sink that throws loses this batch but is not given
  // it twice. The clear() is there because a moved-from vector has no promised content.
  std::vector<IntervalSample> batch = std::move(live.pending);
  live.pending.clear();
  if (live.sink) contained([&] { live.sink->samples(live.run.id, batch); });
}

void RunManager::flush_samples() {
  std::lock_guard lock(mu_);
  if (slot_) flush_samples_locked(*slot_);
}

void RunManager::finish_run(RunOutcome outcome) {
  std::lock_guard lock(mu_);
  if (!slot_) return;
  LiveRun& live = *slot_;
  if (!live.events) return;  // already finished: one closing event per run
  Run& run = live.run;
  run.finished_at = now_rfc3339();
  RunEvent closing;
  if (auto* done = std::get_if<RunCompleted>(&outcome.value)) {
    run.state = RunState::completed;
    // Copied before the move below empties the outcome's metrics, so the stored run and the event
    // both have them.
    run.metrics = done->metrics;
    run.verdict = done->verdict;
    closing = RunEvent::Completed{run.id, std::move(done->metrics), done->verdict};
  } else if (auto* failed = std::get_if<RunFailure>(&outcome.value)) {
    run.state = RunState::failed;
    run.failure = *failed;
    run.failed_leg = live.leg ? std::optional<LegKind>(live.leg->kind) : std::nullopt;
    // Whatever was measured before the failure is kept, worked out from the stored samples and the
    // last latency.
    run.metrics = metrics_from_samples(run.samples, live.latency);
    closing = RunEvent::Failed{run.id, std::move(*failed)};
  } else {
    run.state = RunState::cancelled;
    run.metrics = metrics_from_samples(run.samples, live.latency);
    run.verdict = std::nullopt;
    closing = RunEvent::StateChanged{run.id, RunState::cancelled};
  }
  // The sink has every sample before anyone hears that the run ended.
  flush_samples_locked(live);
  send_locked(live, std::move(closing));
  // Closed only after the closing event is sent, as wait_for_end returns on the close. The reset
  // marks the slot as free for start() and turns a second finish_run into a no-op.
  live.events->close();
  live.events.reset();
  if (live.sink) contained([&] { live.sink->run_finished(run); });
}

}  // namespace vantrel::engine
