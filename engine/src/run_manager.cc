#include "engine/run_manager.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "engine/driver.h"
#include "engine/groups.h"
#include "engine/metrics.h"
#include "engine/run_config.h"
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
  char text[37];
  uuid_unparse_lower(uu, text);
  return std::string(text, 36);
}

std::optional<std::string> trimmed_option(const OptionValueMap& values, const std::string& id) {
  const auto it = values.find(id);
  if (it == values.end()) return std::nullopt;
  const std::string_view v = trim_white_space(it->second);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

rt::Task<void> tick_loop(std::shared_ptr<RunManager> manager, rt::Duration tick,
                         void (RunManager::*flush)()) {
  auto next = rt::Clock::now() + tick;
  for (;;) {
    co_await rt::sleep_until(next);
    ((*manager).*flush)();
    next += tick;
  }
}

}  // namespace

std::string StartError::text() const {
  return kind == Kind::AlreadyRunning ? std::string("a test is already running") : message;
}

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
        last = static_cast<std::uint16_t>(
            std::min<std::uint32_t>({*server.port_max, first + 999u, 65535u}));
        ports.clear();
        for (std::uint32_t p = first; p <= last; ++p)
          ports.push_back(static_cast<std::uint16_t>(p));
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

RunEvent terminal_event(const Run& run) {
  if (run.state == RunState::completed && run.metrics && run.verdict) {
    return RunEvent::Completed{run.id, *run.metrics, *run.verdict};
  }
  if (run.state == RunState::failed && run.failure) return RunEvent::Failed{run.id, *run.failure};
  return RunEvent::StateChanged{run.id, run.state};
}

rt::Task<void> wait_for_end(RunEvents::Receiver receiver) {
  for (;;) {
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
  if (settings_.event_capacity == 0) settings_.event_capacity = 1;
}

std::shared_ptr<RunManager> RunManager::create(rt::Runtime& runtime, std::string engine_path,
                                               RunDriver driver, RunManagerSettings settings) {
  return std::shared_ptr<RunManager>(
      new RunManager(runtime, std::move(engine_path), std::move(driver), settings));
}

void RunManager::set_engine(std::string path) {
  std::lock_guard lock(mu_);
  engine_path_ = std::move(path);
}

void RunManager::set_sink(std::shared_ptr<RunSink> sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

namespace {

// How the driver ended: its outcome, or what went wrong instead.
struct DriverEnd {
  RunOutcome outcome;
  std::optional<std::string_view> trouble;
};

// Never throws: a race only ends on a branch that succeeds, so an escaping exception would leave
// the run waiting on the ticker for ever.
rt::Task<DriverEnd> guarded_drive(const RunDriver& driver, const RunJob& job,
                                  std::shared_ptr<RunManager> manager) {
  try {
    // Awaited apart from the braces: g++ 12 mishandles a co_await inside an aggregate.
    RunOutcome outcome = co_await driver(job, std::move(manager));
    co_return DriverEnd{std::move(outcome), std::nullopt};
  } catch (const std::system_error& e) {
    if (rt::is_cancellation(e)) co_return DriverEnd{RunOutcome{RunCancelled{}}, kShutdownLine};
    spdlog::warn("run driver failed: {}", e.what());
  } catch (const std::exception& e) {
    spdlog::warn("run driver failed: {}", e.what());
  } catch (...) {
    spdlog::warn("run driver failed with an unknown error");
  }
  co_return DriverEnd{RunOutcome{RunFailure{RunFailure::NoUsableOutput{}}}, kUnexpectedLine};
}

}  // namespace

rt::Task<void> run_task(std::shared_ptr<RunManager> manager, RunJob job) {
  DriverEnd end{RunOutcome{RunCancelled{}}, kShutdownLine};
  try {
    auto ended =
        co_await rt::race(guarded_drive(manager->driver_, job, manager),
                          tick_loop(manager, manager->settings_.tick, &RunManager::flush_samples));
    if (ended.index() == 0) end = std::get<0>(std::move(ended));
  } catch (...) {
    // Only a cancelled task gets here (shutdown): the run is still finished below.
  }
  if (end.trouble) manager->log(*end.trouble);
  manager->finish_run(std::move(end.outcome));
}

std::variant<std::string, StartError> RunManager::start(const TestRequest& request) {
  // 1. Password and raw log leave the options; neither reaches a command line.
  OptionValueMap options = request.options;
  std::optional<std::string> password = request.password;
  if (!password) password = trimmed_option(options, "password");
  std::optional<std::string> raw_log = request.raw_log_path;
  if (!raw_log) raw_log = trimmed_option(options, "logfile");
  options.erase("password");
  options.erase("logfile");

  // 2.
  if (request.mode != TestMode::simple) apply_udp_bitrate_default(options);

  // 3.-5.
  if (request.targets.empty()) {
    return StartError::invalid_options("Choose a server to test against.");
  }
  const Grouping grouping = group_by_location(request.targets);
  if (!request.automatic && grouping.size() >= 2) {
    return StartError::invalid_options("Only Automatic can use several locations.");
  }
  std::mt19937_64 rng{std::random_device{}()};
  Candidates built = build_port_candidates(
      first_locations(servers_by_location(grouping, request.targets), kMaxRunLocations), rng);

  // 6.
  RunPlan plan;
  if (request.mode != TestMode::simple) {
    plan = plan_for_mode(request.mode, options);
  } else {
    const QuickSettings quick = request.quick.value_or(default_quick_settings());
    if (auto refused = check_quick_settings(quick)) return StartError::invalid_options(*refused);
    plan = plan_quick_test(quick);
  }

  // 7. Every leg against every server once.
  std::optional<std::size_t> previous;
  for (const PortCandidate& c : built.candidates) {
    if (previous && *previous == c.server_index) continue;
    previous = c.server_index;
    for (const PlannedLeg& leg : plan.legs) {
      auto args = leg_args(leg, c.server);
      if (const auto* e = std::get_if<OptionError>(&args)) {
        return StartError::invalid_options(e->message());
      }
    }
  }

  // 8.
  const Server& first = built.candidates.front().server;
  TestConfig config = run_config(request, options, first);
  std::string id = new_run_id();
  RunEvents events(settings_.event_capacity);
  rt::CancelSignal cancel;
  const ServerPlan fitted = server_plan(plan, first);

  std::string engine;
  {
    std::lock_guard lock(mu_);
    // 9.
    if (slot_ && slot_->events) return StartError::already_running();
    // 10.
    engine = engine_path_;
    LiveRun live;
    live.run.id = id;
    live.run.started_at = now_rfc3339();
    live.run.state = RunState::connecting;
    live.run.config = std::move(config);
    live.run.server = first;
    live.run.command_line = run_command_line(fitted.legs, first);
    live.run.skipped_legs = fitted.skipped_legs;
    live.cancel = cancel;
    live.events = std::move(events);
    live.sink = sink_;
    // 11.
    if (live.sink) contained([&] { live.sink->run_started(live.run); });
    // 12.
    slot_ = std::move(live);
  }

  // 13.
  RunJob job{std::move(engine),
             std::move(plan),
             std::move(built.candidates),
             std::move(built.location_names),
             request,
             std::move(options),
             std::move(password),
             std::move(raw_log),
             std::move(cancel)};
  if (!runtime_.spawn(run_task(shared_from_this(), std::move(job)), "run")) {
    // No task will ever finish this run; finish it now so the slot does not stay stuck.
    log(kNotStartedLine);
    finish_run(RunOutcome{RunCancelled{}});
  }
  // 14.
  return id;
}

rt::Task<std::optional<Run>> RunManager::stop() {
  std::optional<RunEvents::Receiver> receiver;
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (!slot_ || !slot_->events) co_return std::nullopt;
    receiver.emplace(slot_->events->subscribe());
    id = slot_->run.id;
    slot_->cancel.cancel();
  }
  co_await wait_for_end(std::move(*receiver));
  std::lock_guard lock(mu_);
  if (!slot_ || slot_->run.id != id) co_return std::nullopt;
  co_return slot_->run;
}

rt::Task<std::optional<RunSnapshot>> RunManager::wait_finished(std::string run_id) {
  auto first = subscribe(run_id);
  if (!first) co_return std::nullopt;
  co_await wait_for_end(std::move(first->events));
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
  auto receiver = [&] {
    if (slot_->events) return slot_->events->subscribe();
    // An ended run: a channel whose sender is already gone, so the first read reports closed.
    RunEvents closed(1);
    return closed.subscribe();
  }();
  RunSnapshot snapshot;
  snapshot.run = slot_->run;
  snapshot.samples = std::move(snapshot.run.samples);
  snapshot.run.samples.clear();
  snapshot.last_seq = slot_->last_seq;
  snapshot.leg = slot_->leg;
  return RunSubscription{std::move(snapshot), std::move(receiver)};
}

void RunManager::send_locked(LiveRun& live, RunEvent event) {
  if (live.events) live.events->send(std::move(event));
}

void RunManager::log_locked(LiveRun& live, std::string_view line) {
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
  slot_->run.config.streams = streams;
  log_locked(*slot_, line);
}

void RunManager::set_latency(double latency_ms) {
  std::lock_guard lock(mu_);
  if (!slot_) return;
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
  if (!leg.command_line.empty()) live.run.command_line = leg.command_line;
  send_locked(live, RunEvent::LegStarted{live.run.id, std::move(leg)});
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
  sample.leg_kind = live.leg ? std::optional<LegKind>(live.leg->kind) : std::nullopt;
  ++live.last_seq;
  live.run.samples.push_back(sample);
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
    run.metrics = done->metrics;
    run.verdict = done->verdict;
    closing = RunEvent::Completed{run.id, std::move(done->metrics), done->verdict};
  } else if (auto* failed = std::get_if<RunFailure>(&outcome.value)) {
    run.state = RunState::failed;
    run.failure = *failed;
    run.failed_leg = live.leg ? std::optional<LegKind>(live.leg->kind) : std::nullopt;
    run.metrics = metrics_from_samples(run.samples, live.latency);
    closing = RunEvent::Failed{run.id, std::move(*failed)};
  } else {
    run.state = RunState::cancelled;
    run.metrics = metrics_from_samples(run.samples, live.latency);
    run.verdict = std::nullopt;
    closing = RunEvent::StateChanged{run.id, RunState::cancelled};
  }
  send_locked(live, std::move(closing));
  live.events->close();
  live.events.reset();
  flush_samples_locked(live);
  if (live.sink) contained([&] { live.sink->run_finished(run); });
}

}  // namespace vantrel::engine
