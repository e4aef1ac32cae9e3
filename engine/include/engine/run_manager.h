// The run coordinator: holds at most one live run, starts it, applies the run driver's progress
// to it, hands samples and the finished run to the sink, and stops it on request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/command_line.h"
#include "engine/plans.h"
#include "runtime/cancel.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vantrel-protocol/failure.h"
#include "vantrel-protocol/live.h"
#include "vantrel-protocol/metrics.h"
#include "vantrel-protocol/run.h"
#include "vantrel-protocol/sample.h"
#include "vantrel-protocol/server.h"
#include "vantrel-protocol/test_config.h"
#include "vantrel-protocol/test_request.h"

namespace vantrel::engine {

// Where runs are persisted. Every call is made under the coordinator's lock: return at once and
// never call back into the coordinator.
class RunSink {
 public:
  virtual ~RunSink() = default;
  virtual void run_started(const Run& run) = 0;
  virtual void samples(const std::string& run_id, const std::vector<IntervalSample>& batch) = 0;
  virtual void run_finished(const Run& run) = 0;
};

struct RunCompleted {
  RunMetrics metrics;
  Verdict verdict = Verdict::good;
};
struct RunCancelled {};

// What the run driver hands back to the run's task.
struct RunOutcome {
  std::variant<RunCompleted, RunFailure, RunCancelled> value;
};

// One server and port the driver may try, in the order of trying.
struct PortCandidate {
  Server server;                 // with port set to this candidate's port and no portMax
  std::size_t location = 0;      // index into the run's location names
  std::size_t server_index = 0;  // counted across all groups
  std::uint16_t port = 0;        // the same as server.port
  bool from_range = false;
  std::uint16_t range_first = 0;
  std::uint16_t range_last = 0;
};

struct StartError {
  enum class Kind { already_running, invalid_options };
  Kind kind = Kind::invalid_options;
  std::string message;  // for InvalidOptions

  static StartError already_running() { return {Kind::already_running, {}}; }
  static StartError invalid_options(std::string m) { return {Kind::invalid_options, std::move(m)}; }
  // "a test is already running", or the message unchanged.
  std::string text() const;
};

using RunEvents = rt::Broadcast<RunEvent>;

// The slot's content: the current run, or the last one after it finished.
struct LiveRun {
  std::optional<double> latency;
  Run run;
  std::vector<IntervalSample> pending;  // filled only while the run has a sink
  std::optional<LegProgress> leg;
  rt::CancelSignal cancel;
  std::uint64_t last_seq = 0;
  std::optional<RunEvents> events;  // present while the run is live
  std::shared_ptr<RunSink> sink;
};

struct RunSubscription {
  RunSnapshot snapshot;
  RunEvents::Receiver events;
};

struct RunJob;  // engine/driver.h
class RunManager;

// The run driver as the coordinator calls it. Injectable, so a run can be scripted in tests.
using RunDriver =
    std::function<rt::Task<RunOutcome>(const RunJob& job, std::shared_ptr<RunManager> manager)>;

struct RunManagerSettings {
  std::size_t event_capacity = 4096;
  rt::Duration tick = std::chrono::seconds(2);
  rt::Duration search_budget = std::chrono::seconds(60);
};

class RunManager : public std::enable_shared_from_this<RunManager> {
 public:
  // `runtime` runs each run's task and must outlive the coordinator's runs.
  static std::shared_ptr<RunManager> create(rt::Runtime& runtime, std::string engine_path,
                                            RunDriver driver, RunManagerSettings settings = {});

  RunManager(const RunManager&) = delete;
  RunManager& operator=(const RunManager&) = delete;

  void set_engine(std::string path);
  void set_sink(std::shared_ptr<RunSink> sink);

  // The run id, once the run's task is started.
  std::variant<std::string, StartError> start(const TestRequest& request);
  // The final record of the run it stopped; none when no run was live.
  rt::Task<std::optional<Run>> stop();
  // The run's final snapshot once it has ended; none when the coordinator does not hold it.
  rt::Task<std::optional<RunSnapshot>> wait_finished(std::string run_id);

  std::optional<Run> active_run() const;
  std::optional<RunSubscription> subscribe(std::string_view run_id) const;

 private:
  // The driver's side (engine/driver.h: LiveRunUpdates, live_run_updates) reaches the updates
  // below and the search budget.
  friend class ManagerUpdates;
  friend rt::Task<void> run_task(std::shared_ptr<RunManager> manager, RunJob job);

  RunManager(rt::Runtime& runtime, std::string engine_path, RunDriver driver,
             RunManagerSettings settings);

  rt::Duration search_budget() const { return settings_.search_budget; }

  // Live-run updates, made by the driver. Each holds the lock for its duration and does nothing
  // when the slot is empty; after the run has finished they change the record but send nothing.
  void log(std::string_view line);
  void log_latency(double latency_ms);
  void set_streams(std::uint16_t streams, std::string_view line);
  void set_latency(double latency_ms);
  void choose_server(Server server, TestConfig config, std::vector<std::string> command_line,
                     std::vector<SkippedLeg> skipped_legs);
  void start_leg(LegProgress leg);
  void push_sample(IntervalSample sample);
  void finalising();
  // Whether the live run holds a sample (choose_server empties them).
  bool has_samples() const;

  // Writes the outcome, sends the closing event, closes the channel, flushes the last samples
  // and hands the finished run to the sink.
  void finish_run(RunOutcome outcome);

  void send_locked(LiveRun& live, RunEvent event);
  void log_locked(LiveRun& live, std::string_view line);
  void flush_samples_locked(LiveRun& live);
  void flush_samples();

  rt::Runtime& runtime_;
  RunDriver driver_;
  RunManagerSettings settings_;

  mutable std::mutex mu_;  // guards everything below; never held across a wait
  std::optional<LiveRun> slot_;
  std::string engine_path_;
  std::shared_ptr<RunSink> sink_;
};

// Completes when the channel is closed; events and reports of missed events are skipped.
rt::Task<void> wait_for_end(RunEvents::Receiver receiver);

// The event that closes a run, built from its record.
RunEvent terminal_event(const Run& run);

// The port candidates of the run's locations (each a list of servers, in order of trying), with
// each location's label. A listed port range is tried in a random order drawn from `rng`.
struct Candidates {
  std::vector<PortCandidate> candidates;
  std::vector<std::string> location_names;
};
Candidates build_port_candidates(const std::vector<std::vector<Server>>& locations,
                                 std::mt19937_64& rng);

}  // namespace vantrel::engine
