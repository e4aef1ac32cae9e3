/*
 * Runs the legs of a server plan in order and combines their figures into one result. A latency
 * leg is a preflight probe that can also set the number of parallel streams for later legs; any
 * other leg runs an engine child whose events arrive on a bounded channel. Each child is read
 * until that channel closes, even after it has been stopped, and only then is the outcome decided.
 * A failure or cancellation ends the whole attempt, while a leg stopped by the driver still counts
 * if it has usable figures.
 */
#include "leg.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "engine/metrics.h"
#include "failures.h"

namespace vantrel::engine {
namespace {

using namespace asio::experimental::awaitable_operators;

// The engine finished by itself and sent its end record.
struct LegEnded {
  RunMetrics metrics;
};
// The driver stopped the engine, at the leg's cap or through the watchdog, and figures could still
// be obtained.
struct LegStopped {
  RunMetrics metrics;
};
// The user's cancellation stopped the child; any figures from the leg are dropped.
struct LegCancelled {};
using LegOutcome = std::variant<LegEnded, LegStopped, RunFailure, LegCancelled>;

// Both thresholds are inclusive: 99 ms gives 1 stream, 100 ms gives 4 and 400 ms gives 8.
std::uint32_t streams_for_latency(double latency_ms) {
  if (std::isnan(latency_ms)) return 1;
  if (latency_ms >= 400) return 8;
  if (latency_ms >= 100) return 4;
  return 1;
}

// Reads the "omit" option as whole seconds. Anything else, such as "2.5" or an overflowing number,
// counts as no warm-up.
std::uint32_t warm_up_seconds(const PlannedLeg& leg) {
  if (!leg.options) return 0;
  const auto it = leg.options->find("omit");
  if (it == leg.options->end()) return 0;
  std::string_view v = trim_white_space(it->second);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() ? n : 0;
}

// The reporting interval a leg asks for; the engine's 1 s when it names none it can use.
rt::Duration reporting_interval(const PlannedLeg& leg) {
  constexpr rt::Duration kDefault = std::chrono::seconds(1);
  if (!leg.options) return kDefault;
  const auto it = leg.options->find("interval");
  if (it == leg.options->end()) return kDefault;
  const std::string_view v = trim_white_space(it->second);
  double seconds = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  // Written as a negated range so that NaN, which from_chars accepts, is rejected too. "0.5" gives
  // half a second; "0", "61" and "1s" fall back to the default.
  if (ec != std::errc() || end != v.data() + v.size() || !(seconds > 0 && seconds <= 60)) {
    return kDefault;
  }
  return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(seconds));
}

// When the driver gives up on a silent engine, so that no leg can hold the run for ever. A
// leg of known length (its cap, or its time and warm-up) is bounded from its start; one of
// unknown length (a bytes or blocks limit, or the engine's default length) from the engine's
// last event, by its reporting interval and a grace.
class Watchdog {
 public:
  // The env reference is kept, so env must outlive the watchdog. An uncapped leg of 10 s with a 2
  // s warm-up gets a deadline 12 s plus watchdog_grace from now; a capped leg uses its cap alone.
  Watchdog(const PlannedLeg& leg, const DriverEnv& env) : env_(env) {
    std::optional<std::uint32_t> length;
    if (leg.capped) {
      length = leg.cap_seconds;
    } else if (const auto seconds = leg_seconds(leg)) {
      length = *seconds + warm_up_seconds(leg);
    }
    if (length) {
      deadline_ = env.now() + std::chrono::seconds(*length) + env.timings.watchdog_grace;
    } else {
      stall_ = reporting_interval(leg) + env.timings.stall_grace;
      deadline_ = env.now() + *stall_;
    }
  }
  void saw_event() {
    // Moves the deadline only for legs of unknown length. For the others a steady flow of events
    // must not extend the limit.
    if (stall_) deadline_ = env_.now() + *stall_;
  }
  bool expired() const { return env_.now() >= deadline_; }
  rt::Duration left() const { return deadline_ - env_.now(); }

 private:
  const DriverEnv& env_;
  std::optional<rt::Duration> stall_;
  rt::Clock::time_point deadline_;
};

// The failure reported with the child's exit says more than a bare lack of output, so it is
// preferred. It is moved from, so call this once, on the way out.
RunFailure exit_failure_or_no_output(std::optional<RunFailure>& exit_failure) {
  if (exit_failure) return std::move(*exit_failure);
  return RunFailure{failure::NoUsableOutput{}};
}

// One engine child from spawn until its channel closes.
rt::Task<LegOutcome> run_engine_leg(DriverEnv& env, const LegJob& job, const PlannedLeg& leg,
                                    const std::vector<std::string>& args, bool last_leg) {
  rt::Bounded<ProcessEvent> events(kEventCapacity);
  std::unique_ptr<EngineChild> child = env.engine.spawn(
      EngineLaunch{job.engine_program, args, job.password, job.raw_log_path}, events);

  const std::optional<std::uint32_t> cap =
      leg.capped ? std::optional<std::uint32_t>(leg.cap_seconds) : std::nullopt;
  Watchdog watchdog(leg, env);

  bool stopped_by_driver = false;
  std::optional<RunMetrics> end_record;
  std::optional<RunFailure> exit_failure;
  // Filled only for capped legs, where the driver may stop the engine before it sends an end
  // record and the figures must be worked out from samples.
  std::vector<IntervalSample> capped_samples;

  // Should this task be torn down mid-leg (shutdown), the child must not outlive it.
  struct Abandon {
    std::unique_ptr<EngineChild>& child;
    rt::Bounded<ProcessEvent>& events;
    bool finished = false;
    ~Abandon() {
      if (!finished && child) child->kill();
      events.close();
    }
  } abandon{child, events};

  // Only the first stop counts: once child is empty, later calls return early and can't change who
  // stopped it. The reset also switches the loop to draining the channel, so an end record or exit
  // event still on its way is not lost.
  const auto stop_child = [&](bool by_driver) {
    if (!child) return;
    child->kill();
    child.reset();
    stopped_by_driver = by_driver;
  };

  for (;;) {
    std::optional<ProcessEvent> event;
    if (child) {
      // A stop that was asked for before this wait takes effect at once.
      if (job.cancel.is_cancelled()) {
        stop_child(false);
        continue;
      }
      if (watchdog.expired()) {
        stop_child(true);
        continue;
      }
      // The watchdog's deadline is on the injected clock; a timer waits for the same span.
      auto r = co_await (events.recv() || job.cancel.wait() || rt::sleep_for(watchdog.left()));
      if (r.index() == 1) {
        stop_child(false);
        continue;
      }
      if (r.index() == 2) {
        stop_child(true);
        continue;
      }
      event = std::get<0>(std::move(r));
    } else {
      // After a stop request only the channel is read, to its end.
      event = co_await events.recv();
    }
    if (!event) {  // every sender is gone: the child is over
      abandon.finished = true;
      break;
    }
    watchdog.saw_event();

    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ProcessEvent::Sample>) {
            bool reached = false;
            if (cap) {
              // The tolerance allows for intervals that end just short of a whole second: with a
              // cap of 10, a sample ending at 9.995 counts as reaching it, one ending at 9.98
              // doesn't.
              reached = e.sample.end_seconds + 0.01f >= static_cast<float>(*cap);
              capped_samples.push_back(e.sample);
            }
            const bool omitted = e.sample.omitted;
            env.live.push_sample(e.sample);
            // A warm-up sample never stops the leg, even at the cap. The sample is stored and
            // shown before the stop, so the last interval is part of the figures.
            if (reached && !omitted) stop_child(true);
          } else if constexpr (std::is_same_v<E, ProcessEvent::End>) {
            if (last_leg) env.live.set_finalising();
            end_record = std::move(e.metrics);
          } else if constexpr (std::is_same_v<E, ProcessEvent::Exited>) {
            if (e.log_line) env.live.push_log_line(*e.log_line);
            exit_failure = std::move(e.failure);
          } else if constexpr (std::is_same_v<E, ProcessEvent::Log>) {
            env.live.push_log_line(e.line);
          }
        },
        event->value);
  }

  if (stopped_by_driver) {
    // An end record that arrived despite the stop is preferred; figures rebuilt from the samples
    // are the second choice.
    if (end_record) co_return LegStopped{std::move(*end_record)};
    if (auto m = metrics_from_samples(capped_samples, std::nullopt)) co_return LegStopped{*m};
    co_return exit_failure_or_no_output(exit_failure);
  }
  // An empty child that the driver didn't stop can only mean cancellation. This comes before the
  // end record check, so a cancelled leg stays cancelled even if the engine managed to finish.
  if (!child) co_return LegCancelled{};
  if (end_record) co_return LegEnded{std::move(*end_record)};
  co_return exit_failure_or_no_output(exit_failure);
}

// Owns the process handle behind the EngineChild interface, so run_engine_leg works the same with
// any launcher.
class ProcessChild final : public EngineChild {
 public:
  explicit ProcessChild(EngineProcess p) : process_(std::move(p)) {}
  void kill() override { process_.kill(); }

 private:
  EngineProcess process_;
};

// Keeps a reference to the runtime, which must outlive the launcher and any shared pointer to it.
class ProcessLauncher final : public EngineLauncher {
 public:
  explicit ProcessLauncher(rt::Runtime& runtime) : runtime_(runtime) {}
  std::unique_ptr<EngineChild> spawn(EngineLaunch launch,
                                     rt::Bounded<ProcessEvent> events) override {
    return std::make_unique<ProcessChild>(process::spawn(runtime_, std::move(launch), events));
  }

 private:
  rt::Runtime& runtime_;
};

}  // namespace

std::shared_ptr<EngineLauncher> process_launcher(rt::Runtime& runtime) {
  return std::make_shared<ProcessLauncher>(runtime);
}

// Returns at the first failure or cancellation without the figures of earlier legs. server_latency
// is both read and written: it is handed to the probe and then updated, so the caller's value
// carries over to a later call.
rt::Task<AttemptResult> run_legs(DriverEnv& env, const LegJob& job, const ServerPlan& plan,
                                 const PortCandidate& candidate,
                                 std::optional<double>& server_latency) {
  RunMetrics metrics{};
  // Stays 1 until a latency leg in simple mode raises it, so only legs after that one in the plan
  // are affected.
  std::uint32_t streams = 1;
  rt::Duration pause = env.timings.leg_pause;
  bool engine_leg_run = false;
  const auto total = static_cast<std::uint32_t>(plan.legs.size());

  for (std::uint32_t index = 0; index < total; ++index) {
    const PlannedLeg& planned = plan.legs[index];

    if (planned.kind == LegKind::latency) {
      env.live.leg_started(LegProgress{index, total, LegKind::latency, {}, leg_seconds(planned)});
      // A candidate without a port is probed on 5201, the iperf3 default.
      const std::uint16_t port = candidate.port == 0 ? 5201 : candidate.port;
      if (job.cancel.is_cancelled()) co_return AttemptCancelled{};
      auto probed = co_await job.cancel.guard(preflight::probe(
          env.network, server_latency, candidate.server.host, port, env.timings.preflight));
      if (!probed) co_return AttemptCancelled{};
      if (auto* f = std::get_if<RunFailure>(&probed->value)) co_return std::move(*f);
      const auto measured = std::get<preflight::Measured>(probed->value);
      const double latency = measured.latency_ms;
      metrics.rtt_ms = latency;
      server_latency = latency;
      env.live.record_latency(latency);
      if (job.mode == TestMode::simple) {
        streams = streams_for_latency(latency);
        if (streams >= 2) {
          env.live.set_streams(
              static_cast<std::uint16_t>(streams),
              fmt::format("High latency ({:.0f} ms): download and upload use {} parallel streams "
                          "so they can fill the line",
                          latency, streams));
        }
      }
      // The figure is recorded for every latency leg, but logged only when it was measured by this
      // probe.
      if (measured.measured_now) env.live.log_latency(latency);
      continue;
    }

    // The pause goes between engine legs only: there is none before the first, and latency legs
    // neither cause nor need one.
    if (engine_leg_run) {
      if (job.cancel.is_cancelled()) co_return AttemptCancelled{};
      // Awaited into a named bool: g++ 12 corrupts a coroutine with co_await in a condition.
      const bool paused = co_await job.cancel.guard(rt::sleep_for(pause));
      if (!paused) co_return AttemptCancelled{};
    }
    engine_leg_run = true;
    const PlannedLeg leg = spread_streams(planned, streams);

    auto built = leg_args(leg, candidate.server);
    // An option that can't be turned into arguments ends the attempt here, before the leg is
    // announced or a child is started.
    if (auto* err = std::get_if<OptionError>(&built))
      co_return RunFailure{failure::EngineUnavailable{err->message()}};
    const auto& args = std::get<std::vector<std::string>>(built);

    std::vector<std::string> command_line;
    command_line.reserve(args.size() + 1);
    // For display only: the program name goes in front here, while the launcher receives args
    // without it.
    command_line.emplace_back(kEngineProgramName);
    command_line.insert(command_line.end(), args.begin(), args.end());
    env.live.leg_started(LegProgress{index, total, leg.kind, command_line, leg_seconds(leg)});
    // Back to the normal pause, now that any longer one set by the previous leg has been used.
    pause = env.timings.leg_pause;
    const bool last_leg = index + 1 == total;

    // The callee takes its arguments by reference and suspends many times; leg and args stay valid
    // because they live in this frame until the await returns.
    LegOutcome outcome = co_await run_engine_leg(env, job, leg, args, last_leg);
    if (auto* f = std::get_if<RunFailure>(&outcome)) co_return std::move(*f);
    if (std::holds_alternative<LegCancelled>(outcome)) co_return AttemptCancelled{};
    const bool cap_reached = std::holds_alternative<LegStopped>(outcome);
    // Refers into outcome without a copy. Failure and cancellation have already returned above, so
    // one of these two alternatives must be held.
    const RunMetrics& figures =
        cap_reached ? std::get<LegStopped>(outcome).metrics : std::get<LegEnded>(outcome).metrics;
    if (auto note = data_limit_note(leg, figures, cap_reached)) env.live.push_log_line(*note);
    fold_leg_metrics(metrics, leg.kind, figures);
    // A child the driver had to stop may still be winding down its server side.
    if (cap_reached) pause = env.timings.pause_after_stop;
  }
  co_return AttemptCompleted{std::move(metrics)};
}

}  // namespace vantrel::engine
