#include "engine/driver.h"

// g++ 12 mistakes the coroutine frame's own operator new/delete pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/failures.h"
#include "engine/leg.h"
#include "engine/run_config.h"
#include "engine/verdict.h"

namespace vantrel::engine {
namespace {

using Clock = rt::Clock;

const char* plural(std::uint64_t n, const char* one, const char* many) {
  return n == 1 ? one : many;
}

long long whole_seconds(Clock::duration d) {
  return std::llround(std::chrono::duration<double>(d).count());
}

// Divides the time left by a count taken at least 1 and at most 2^32 - 1.
Clock::duration share_of(Clock::duration left, std::size_t count) {
  const auto n = static_cast<Clock::duration::rep>(
      std::clamp<std::size_t>(count, 1, std::numeric_limits<std::uint32_t>::max()));
  return left / n;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> listed_range_of(const PortCandidate& c) {
  if (!c.from_range) return std::nullopt;
  return std::pair{c.range_first, c.range_last};
}

// The coordinator's live-run updates under the names the driver uses.
class ManagerUpdates final : public LiveRunUpdates {
 public:
  explicit ManagerUpdates(std::shared_ptr<RunManager> m) : m_(std::move(m)) {}
  void announce_attempt(const Server& server, const TestConfig& config,
                        const std::vector<std::string>& command_line,
                        const std::vector<SkippedLeg>& skipped_legs) override {
    m_->choose_server(server, config, command_line, skipped_legs);
  }
  void push_log_line(const std::string& line) override { m_->log(line); }
  void leg_started(const LegProgress& leg) override { m_->start_leg(leg); }
  void push_sample(const IntervalSample& sample) override { m_->push_sample(sample); }
  void record_latency(double latency_ms) override { m_->set_latency(latency_ms); }
  void set_streams(std::uint16_t streams, const std::string& line) override {
    m_->set_streams(streams, line);
  }
  void log_latency(double latency_ms) override { m_->log_latency(latency_ms); }
  void set_finalising() override { m_->finalising(); }
  bool has_samples() const override { return m_->has_samples(); }

 private:
  std::shared_ptr<RunManager> m_;
};

// Parameters by value: the coroutine frame keeps them for the whole run.
rt::Task<RunOutcome> drive_for_manager(const RunJob& job, std::shared_ptr<RunManager> manager,
                                       std::shared_ptr<EngineLauncher> engine,
                                       std::shared_ptr<preflight::Network> network,
                                       DriverTimings timings) {
  ManagerUpdates live(manager);
  timings.search_budget = manager->search_budget();
  DriverEnv env{live, *engine, *network, timings};
  co_return co_await drive_run(job, env);
}

}  // namespace

RunDriver make_run_driver(rt::Runtime& runtime, std::shared_ptr<EngineLauncher> engine,
                          std::shared_ptr<preflight::Network> network, DriverTimings timings) {
  if (!engine) engine = process_launcher(runtime);
  if (!network) network = preflight::system_network(runtime);
  return [engine, network, timings](const RunJob& job, std::shared_ptr<RunManager> manager) {
    return drive_for_manager(job, std::move(manager), engine, network, timings);
  };
}

bool is_retryable(const RunFailure& failure) {
  const auto index = failure.value.index();
  return index < 13 && ((kRetryableFailures >> index) & 1u) != 0;
}

rt::Task<RunOutcome> drive_run(const RunJob& job, DriverEnv& env) {
  const auto& cands = job.candidates;
  const std::size_t locations = std::max<std::size_t>(job.location_names.size(), 1);
  const auto location_name = [&](std::size_t i) -> std::string {
    return i < job.location_names.size() ? job.location_names[i] : std::string();
  };

  const Clock::time_point start = env.now();
  const Clock::time_point deadline = start + env.timings.search_budget;
  Clock::time_point location_start = start;
  Clock::time_point location_deadline = start + share_of(deadline - start, locations);
  std::uint32_t location_number = 1;
  std::uint64_t ports_tried = 0;
  std::uint64_t servers_tried = 0;
  std::uint64_t busy_count = 0;
  std::uint64_t too_long_count = 0;
  std::size_t index = 0;
  std::optional<std::size_t> previous;
  std::optional<double> server_latency;
  ServerAttempt attempt;

  const LegJob leg_job{job.engine_program, job.request.mode, job.password, job.raw_log_path,
                       job.cancel};

  for (;;) {
    if (index >= cands.size()) co_return RunOutcome{RunFailure{failure::ServerBusy{}}};
    const PortCandidate& cand = cands[index];
    const ServerPlan plan = server_plan(job.plan, cand.server);

    const bool same_server = previous && cands[*previous].server_index == cand.server_index;
    if (same_server) {
      if (job.cancel.is_cancelled()) co_return RunOutcome{RunCancelled{}};
      // Awaited into a named bool: g++ 12 corrupts a coroutine with co_await in a condition.
      const bool waited = co_await job.cancel.guard(rt::sleep_for(env.timings.same_server_wait));
      if (!waited) co_return RunOutcome{RunCancelled{}};
    }

    env.live.announce_attempt(cand.server, run_config(job.request, job.option_values, cand.server),
                              run_command_line(plan.legs, cand.server), plan.skipped_legs);
    if (!same_server) {
      server_latency.reset();
      attempt = ServerAttempt{};
      ++servers_tried;
      if (auto range = listed_range_of(cand)) {
        env.live.push_log_line(fmt::format("Trying {} port {} of the listed range {}-{}",
                                           cand.server.host, cand.port, range->first,
                                           range->second));
      } else {
        env.live.push_log_line(fmt::format("Trying {} port {}", cand.server.host, cand.port));
      }
      for (const auto& skipped : plan.skipped_legs)
        env.live.push_log_line(skipped_leg_text(skipped, cand.server));
    }
    ++ports_tried;

    AttemptResult result = co_await run_legs(env, leg_job, plan, cand, server_latency);

    if (std::holds_alternative<AttemptCancelled>(result)) co_return RunOutcome{RunCancelled{}};
    if (auto* done = std::get_if<AttemptCompleted>(&result)) {
      if (busy_count > 0) {
        env.live.push_log_line(fmt::format("Found a free port: {} port {} after {} busy {}",
                                           cand.server.host, cand.port, busy_count,
                                           plural(busy_count, "port", "ports")));
      }
      const Verdict verdict = compute_verdict(plan.legs, done->metrics);
      co_return RunOutcome{RunCompleted{std::move(done->metrics), verdict}};
    }

    RunFailure failed = std::get<RunFailure>(std::move(result));
    // Once figures were recorded the run belongs to this server: no silent switch.
    if (!is_retryable(failed) || env.live.has_samples()) co_return RunOutcome{std::move(failed)};

    std::size_t next = index + 1;
    if (std::holds_alternative<failure::ServerBusy>(failed.value)) {
      attempt.busy_ports.push_back(cand.port);
      ++busy_count;
    } else {
      while (next < cands.size() && cands[next].server_index == cand.server_index) ++next;
      if (std::holds_alternative<failure::DurationTooLong>(failed.value)) ++too_long_count;
      attempt.last_failure = ServerAttempt::Failed{cand.port, failed};
    }

    const Clock::time_point now = env.now();
    const bool in_budget = now < deadline;
    const bool location_expired = now >= location_deadline;
    const bool more = next < cands.size();

    bool location_done = true;
    if (in_budget && !location_expired && more) {
      if (cands[next].server_index == cand.server_index) {
        previous = index;
        index = next;
        continue;
      }
      location_done = cands[next].location != cand.location;
    }

    const auto server_candidates = static_cast<std::size_t>(
        std::count_if(cands.begin(), cands.end(),
                      [&](const PortCandidate& c) { return c.server_index == cand.server_index; }));
    env.live.push_log_line(
        server_attempt_text(cand.server.host, attempt, server_candidates, listed_range_of(cand)));
    if (!location_done) {
      previous = index;
      index = next;
      continue;
    }

    const auto location_candidates =
        std::count_if(cands.begin(), cands.end(),
                      [&](const PortCandidate& c) { return c.location == cand.location; });
    if (location_candidates >= 2) {
      env.live.push_log_line(fmt::format("Tried {} {} on {} {} at {}; none was free", ports_tried,
                                         plural(ports_tried, "port", "ports"), servers_tried,
                                         plural(servers_tried, "server", "servers"),
                                         location_name(cand.location)));
    }
    const bool left_early = more && cands[next].location == cand.location;
    std::optional<std::size_t> other;
    for (std::size_t j = index + 1; j < cands.size(); ++j) {
      if (cands[j].location != cand.location) {
        other = j;
        break;
      }
    }

    if (other && in_budget && job.request.automatic) {
      const std::size_t next_location = cands[*other].location;
      if (left_early) {
        env.live.push_log_line(
            fmt::format("Out of time for {} after {} s; trying {}", location_name(cand.location),
                        whole_seconds(now - location_start), location_name(next_location)));
      } else {
        env.live.push_log_line(fmt::format("No free server at {}; trying {}",
                                           location_name(cand.location),
                                           location_name(next_location)));
      }
      ports_tried = 0;
      servers_tried = 0;
      ++location_number;
      location_start = now;
      const std::size_t remaining_locations =
          locations > next_location ? locations - next_location : 1;
      location_deadline = now + share_of(deadline - now, remaining_locations);
      previous = index;
      index = *other;
      continue;
    }

    if (more) {
      env.live.push_log_line(
          fmt::format("Stopped looking for a free port after {} s", whole_seconds(now - start)));
    }
    if (cands.size() == 1) co_return RunOutcome{std::move(failed)};
    const std::string where = location_name(cand.location);
    if (busy_count > 0)
      co_return RunOutcome{RunFailure{failure::AllServersBusy{where, location_number}}};
    if (too_long_count > 0)
      co_return RunOutcome{RunFailure{failure::NoServerAllowsDuration{where, location_number}}};
    co_return RunOutcome{RunFailure{failure::NoServerAnswered{where, location_number}}};
  }
}

}  // namespace vantrel::engine
