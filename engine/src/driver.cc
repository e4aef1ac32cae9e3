/*
 * Drives one run from its list of port candidates to an outcome. drive_run is the loop: it tries a
 * candidate, runs its legs, and on a retryable failure without recorded samples asks PortSearch
 * where to go next. PortSearch holds the position, the tallies and the deadlines, and ends the
 * search when time or candidates run out. Progress goes through ManagerUpdates to the coordinator,
 * which takes its own lock for each update. make_run_driver binds launcher, network and timings
 * into the callable the coordinator uses.
 */
#include "engine/driver.h"

// g++ 12 mistakes the coroutine frame's own operator new/delete pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/run_config.h"
#include "failures.h"
#include "leg.h"
#include "verdict.h"

namespace vantrel::engine {

// The coordinator's live-run updates under the names the driver uses.
class ManagerUpdates final : public LiveRunUpdates {
 public:
  // Shares ownership of the manager, so it stays alive as long as updates can still be sent
  // through this object.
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
  // Not an override: drive_for_manager calls it on the concrete class, which is a friend of
  // RunManager and so can read the private budget.
  rt::Duration search_budget() const { return m_->search_budget(); }

 private:
  std::shared_ptr<RunManager> m_;
};

namespace {

using Clock = rt::Clock;

const char* plural(std::uint64_t n, const char* one, const char* many) {
  return n == 1 ? one : many;
}

// Rounds to the nearest second, so 1.6 s is logged as 2 and 0.4 s as 0.
long long whole_seconds(Clock::duration d) {
  return std::llround(std::chrono::duration<double>(d).count());
}

// Divides the time left by a count taken at least 1 and at most 2^32 - 1.
Clock::duration share_of(Clock::duration left, std::size_t count) {
  // Raising a count of 0 to 1 avoids a division by zero. With 60 s left, a count of 4 gives 15 s
  // each.
  const auto n = static_cast<Clock::duration::rep>(
      std::clamp<std::size_t>(count, 1, std::numeric_limits<std::uint32_t>::max()));
  return left / n;
}

// Empty for a port that was listed singly, which makes log_trying leave the range out of its line.
std::optional<std::pair<std::uint16_t, std::uint16_t>> listed_range_of(const PortCandidate& c) {
  if (!c.from_range) return std::nullopt;
  return std::pair{c.range_first, c.range_last};
}

// Parameters by value: the coroutine frame keeps them for the whole run.
rt::Task<RunOutcome> drive_for_manager(const RunJob& job, std::shared_ptr<RunManager> manager,
                                       std::shared_ptr<EngineLauncher> engine,
                                       std::shared_ptr<preflight::Network> network,
                                       DriverTimings timings) {
  ManagerUpdates live(manager);
  // The manager's setting replaces whatever budget the given timings carry.
  timings.search_budget = live.search_budget();
  DriverEnv env{live, *engine, *network, timings};
  // Awaited here, not passed on as a task, so that live and env remain in this frame until
  // drive_run ends. The job is only a reference, so the caller must keep it alive just as long.
  co_return co_await drive_run(job, env);
}

}  // namespace

std::unique_ptr<LiveRunUpdates> live_run_updates(std::shared_ptr<RunManager> manager) {
  return std::make_unique<ManagerUpdates>(std::move(manager));
}

RunDriver make_run_driver(rt::Runtime& runtime, std::shared_ptr<EngineLauncher> engine,
                          std::shared_ptr<preflight::Network> network, DriverTimings timings) {
  // A null launcher or network selects the default one, built on the runtime.
  if (!engine) engine = process_launcher(runtime);
  if (!network) network = preflight::system_network(runtime);
  // The lambda is a plain function that hands its captures on as arguments. Were it a coroutine
  // itself, its captures would live in the closure and not in the frame; this way a run keeps its
  // engine and network even if the driver is destroyed meanwhile.
  return [engine, network, timings](const RunJob& job, std::shared_ptr<RunManager> manager) {
    return drive_for_manager(job, std::move(manager), engine, network, timings);
  };
}

// The position of the failure's type in the variant selects one bit of the mask; index 3, for
// example, tests the bit worth 8. Reordering the variant's types therefore changes which failures
// are retried unless the mask changes too. The bound also refuses the index of a valueless
// variant.
bool is_retryable(const RunFailure& failure) {
  const auto index = failure.value.index();
  return index < 13 && ((kRetryableFailures >> index) & 1u) != 0;
}

namespace {

// Where the search for a free port stands: the candidate being tried, the tally of the current
// server, and what was tried at the current location and in all, for the log lines the search
// writes and the failure it ends with. The search budget is shared out among the locations.
class PortSearch {
 public:
  // Keeps references to job and env, which must outlive the search. Members are initialised in the
  // order of their declaration, and each deadline is computed from earlier ones, so that order
  // matters. With a 60 s budget and three location names, the first location may use the first 20
  // s.
  PortSearch(const RunJob& job, DriverEnv& env)
      : job_(job),
        env_(env),
        cands_(job.candidates),
        locations_(std::max<std::size_t>(job.location_names.size(), 1)),
        start_(env.now()),
        deadline_(start_ + env.timings.search_budget),
        location_start_(start_),
        location_deadline_(start_ + share_of(deadline_ - start_, locations_)) {}

  // Can hold only when the candidate list is empty, because next_after moves only to indexes
  // inside it. candidate() must not be called while it holds.
  bool exhausted() const { return index_ >= cands_.size(); }
  const PortCandidate& candidate() const { return cands_[index_]; }
  // previous_ is empty until the first move, so the first candidate counts as a new server.
  bool same_server() const {
    return previous_ && cands_[*previous_].server_index == candidate().server_index;
  }
  // The current server's latency: measured once per server, read again on its other ports.
  std::optional<double>& server_latency() { return server_latency_; }

  // Shows the attempt; a new server starts its tally afresh.
  void begin_attempt(const ServerPlan& plan) {
    const PortCandidate& cand = candidate();
    // Announced for each port, not once per server. It reaches choose_server, which empties the
    // samples, so the has_samples test in drive_run speaks of the current attempt alone.
    env_.live.announce_attempt(cand.server,
                               run_config(job_.request, job_.option_values, cand.server),
                               run_command_line(plan.legs, cand.server), plan.skipped_legs);
    // On a further port of the same server the tally and latency must survive, since
    // log_server_attempt sums up all its ports in one line.
    if (!same_server()) {
      server_latency_.reset();
      attempt_ = ServerAttempt{};
      ++servers_tried_;
      log_trying(cand);
      for (const auto& skipped : plan.skipped_legs)
        env_.live.push_log_line(skipped_leg_text(skipped, cand.server));
    }
    ++ports_tried_;
  }

  void log_found_free_port() {
    // The count covers the whole search, across servers and locations, so nothing is logged when
    // the first port tried was free.
    if (busy_count_ == 0) return;
    const PortCandidate& cand = candidate();
    env_.live.push_log_line(fmt::format("Found a free port: {} port {} after {} busy {}",
                                        cand.server.host, cand.port, busy_count_,
                                        plural(busy_count_, "port", "ports")));
  }

  // After a failed attempt that lets the search go on: moves to the next candidate worth
  // trying, or answers the run's outcome when there is none within the budget.
  std::optional<RunOutcome> next_after(RunFailure failed) {
    const PortCandidate& cand = candidate();
    // Must run before anything is logged, because it adds this failure to the tally that
    // log_server_attempt prints.
    const std::size_t next = tally(failed);
    const Clock::time_point now = env_.now();
    const bool in_budget = now < deadline_;
    const bool more = next < cands_.size();

    // Stays true when time is up or no candidate is left; otherwise the location is done only if
    // the next candidate belongs to another one.
    bool location_done = true;
    if (in_budget && now < location_deadline_ && more) {
      // While the same server has ports to try, no summary is written, as its tally is still
      // growing.
      if (cands_[next].server_index == cand.server_index) return move_to(next);
      location_done = cands_[next].location != cand.location;
    }
    log_server_attempt(cand);
    if (!location_done) return move_to(next);

    log_location_tried(cand);
    const std::optional<std::size_t> other = next_location();
    // Only an automatic request may leave its location; for any other the search ends here.
    if (other && in_budget && job_.request.automatic) {
      // A remaining candidate at this location means its share of time ran out, not its servers,
      // and the log line differs accordingly.
      const bool left_early = more && cands_[next].location == cand.location;
      change_location(cand, *other, now, left_early);
      return move_to(*other);
    }
    if (more) {
      env_.live.push_log_line(
          fmt::format("Stopped looking for a free port after {} s", whole_seconds(now - start_)));
    }
    return final_outcome(std::move(failed), cand);
  }

 private:
  std::string location_name(std::size_t i) const {
    return i < job_.location_names.size() ? job_.location_names[i] : std::string();
  }

  // Returns nullopt, the answer that tells drive_run to go on, so next_after can return this call
  // directly.
  std::optional<RunOutcome> move_to(std::size_t next) {
    previous_ = index_;
    index_ = next;
    return std::nullopt;
  }

  // Counts the failure against the server; answers the next candidate: the next port when the
  // port was busy, the next server otherwise.
  std::size_t tally(const RunFailure& failed) {
    const PortCandidate& cand = candidate();
    // A busy port says nothing about the server's other ports, but any other failure rules them
    // all out. For a server at indexes 0 to 2, busy at 0 leads to 1, while another failure at 0
    // leads to 3. This relies on a server's candidates being adjacent.
    std::size_t next = index_ + 1;
    if (std::holds_alternative<failure::ServerBusy>(failed.value)) {
      attempt_.busy_ports.push_back(cand.port);
      ++busy_count_;
      return next;
    }
    while (next < cands_.size() && cands_[next].server_index == cand.server_index) ++next;
    if (std::holds_alternative<failure::DurationTooLong>(failed.value)) ++too_long_count_;
    attempt_.last_failure = ServerAttempt::Failed{cand.port, failed};
    return next;
  }

  void log_trying(const PortCandidate& cand) {
    if (auto range = listed_range_of(cand)) {
      env_.live.push_log_line(fmt::format("Trying {} port {} of the listed range {}-{}",
                                          cand.server.host, cand.port, range->first,
                                          range->second));
    } else {
      env_.live.push_log_line(fmt::format("Trying {} port {}", cand.server.host, cand.port));
    }
  }

  void log_server_attempt(const PortCandidate& cand) {
    // Counts the server's candidates over the whole list, including ports that were not tried.
    const auto server_candidates = static_cast<std::size_t>(
        std::count_if(cands_.begin(), cands_.end(),
                      [&](const PortCandidate& c) { return c.server_index == cand.server_index; }));
    env_.live.push_log_line(
        server_attempt_text(cand.server.host, attempt_, server_candidates, listed_range_of(cand)));
  }

  void log_location_tried(const PortCandidate& cand) {
    const auto location_candidates =
        std::count_if(cands_.begin(), cands_.end(),
                      [&](const PortCandidate& c) { return c.location == cand.location; });
    // With a single candidate, the line from log_server_attempt has already told everything.
    if (location_candidates < 2) return;
    env_.live.push_log_line(fmt::format("Tried {} {} on {} {} at {}; none was free", ports_tried_,
                                        plural(ports_tried_, "port", "ports"), servers_tried_,
                                        plural(servers_tried_, "server", "servers"),
                                        location_name(cand.location)));
  }

  std::optional<std::size_t> next_location() const {
    // Passes over the rest of the current location, even candidates not yet tried.
    for (std::size_t j = index_ + 1; j < cands_.size(); ++j) {
      if (cands_[j].location != candidate().location) return j;
    }
    return std::nullopt;
  }

  // The next location gets its share of what is left of the budget.
  void change_location(const PortCandidate& cand, std::size_t other, Clock::time_point now,
                       bool left_early) {
    const std::size_t next_location = cands_[other].location;
    if (left_early) {
      env_.live.push_log_line(
          fmt::format("Out of time for {} after {} s; trying {}", location_name(cand.location),
                      whole_seconds(now - location_start_), location_name(next_location)));
    } else {
      env_.live.push_log_line(fmt::format("No free server at {}; trying {}",
                                          location_name(cand.location),
                                          location_name(next_location)));
    }
    // These two are worded per location and start again. busy_count_ and too_long_count_ run on,
    // because final_outcome judges the whole search.
    ports_tried_ = 0;
    servers_tried_ = 0;
    ++location_number_;
    location_start_ = now;
    // Time that a location leaves unused goes to the later ones. With 60 s and three locations,
    // leaving the first after 8 s gives the second 52 / 2 = 26 s, not 20.
    const std::size_t remaining = locations_ > next_location ? locations_ - next_location : 1;
    location_deadline_ = now + share_of(deadline_ - now, remaining);
  }

  RunOutcome final_outcome(RunFailure failed, const PortCandidate& cand) const {
    // With one candidate there is nothing to sum up, so its own failure is the most exact answer.
    if (cands_.size() == 1) return RunOutcome{std::move(failed)};
    const std::string where = location_name(cand.location);
    // One busy port anywhere outweighs the other causes, and a refused duration outweighs silence:
    // nine servers without an answer and one busy port still give AllServersBusy. The location
    // named is the last one tried.
    if (busy_count_ > 0)
      return RunOutcome{RunFailure{failure::AllServersBusy{where, location_number_}}};
    if (too_long_count_ > 0)
      return RunOutcome{RunFailure{failure::NoServerAllowsDuration{where, location_number_}}};
    return RunOutcome{RunFailure{failure::NoServerAnswered{where, location_number_}}};
  }

  const RunJob& job_;
  DriverEnv& env_;
  const std::vector<PortCandidate>& cands_;
  const std::size_t locations_;
  const Clock::time_point start_;
  const Clock::time_point deadline_;
  Clock::time_point location_start_;
  Clock::time_point location_deadline_;
  std::uint32_t location_number_ = 1;
  std::uint64_t ports_tried_ = 0;    // at the current location
  std::uint64_t servers_tried_ = 0;  // at the current location
  std::uint64_t busy_count_ = 0;
  std::uint64_t too_long_count_ = 0;
  std::size_t index_ = 0;
  std::optional<std::size_t> previous_;
  std::optional<double> server_latency_;
  ServerAttempt attempt_;
};

}  // namespace

rt::Task<RunOutcome> drive_run(const RunJob& job, DriverEnv& env) {
  PortSearch search(job, env);
  const LegJob leg_job{job.engine_program, job.request.mode, job.password, job.raw_log_path,
                       job.cancel};
  for (;;) {
    if (search.exhausted()) co_return RunOutcome{RunFailure{failure::ServerBusy{}}};
    const PortCandidate& cand = search.candidate();
    // Built for each candidate, because the legs and the skipped legs depend on the server.
    const ServerPlan plan = server_plan(job.plan, cand.server);
    // Only another port of the same server waits first; a different server is tried at once.
    // Cancelling cuts the wait short, and guard then answers false.
    if (search.same_server()) {
      if (job.cancel.is_cancelled()) co_return RunOutcome{RunCancelled{}};
      // Awaited into a named bool: g++ 12 corrupts a coroutine with co_await in a condition.
      const bool waited = co_await job.cancel.guard(rt::sleep_for(env.timings.same_server_wait));
      if (!waited) co_return RunOutcome{RunCancelled{}};
    }
    search.begin_attempt(plan);

    AttemptResult result = co_await run_legs(env, leg_job, plan, cand, search.server_latency());
    if (std::holds_alternative<AttemptCancelled>(result)) co_return RunOutcome{RunCancelled{}};
    if (auto* done = std::get_if<AttemptCompleted>(&result)) {
      search.log_found_free_port();
      // The verdict has to be computed before the metrics are moved into the outcome.
      const Verdict verdict = compute_verdict(plan.legs, done->metrics);
      co_return RunOutcome{RunCompleted{std::move(done->metrics), verdict}};
    }
    RunFailure failed = std::get<RunFailure>(std::move(result));
    // Once figures were recorded the run belongs to this server: no silent switch.
    if (!is_retryable(failed) || env.live.has_samples()) co_return RunOutcome{std::move(failed)};
    // An empty answer means the search already stands at its next candidate, and the loop goes
    // round to try it.
    if (auto end = search.next_after(std::move(failed))) co_return std::move(*end);
  }
}

}  // namespace vantrel::engine
