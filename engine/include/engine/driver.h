// The run driver: searches a free server and port among the run's candidates within the
// search budget, runs each attempt's legs, and builds the run's outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/command_line.h"
#include "engine/plans.h"
#include "engine/preflight.h"
#include "engine/run_manager.h"
#include "runtime/cancel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vantrel-protocol/failure.h"
#include "vantrel-protocol/live.h"
#include "vantrel-protocol/sample.h"
#include "vantrel-protocol/server.h"
#include "vantrel-protocol/test_config.h"
#include "vantrel-protocol/test_request.h"

namespace vantrel::engine {

// What the coordinator prepares for a run's task; the driver only reads it.
struct RunJob {
  std::string engine_program;
  RunPlan plan;
  std::vector<PortCandidate> candidates;
  std::vector<std::string> location_names;  // indexed by a candidate's location
  TestRequest request;
  OptionValueMap option_values;  // without password and logfile
  std::optional<std::string> password;
  std::optional<std::string> raw_log_path;
  rt::CancelSignal cancel;
};

// The coordinator's live-run updates the driver and its legs make; each takes the coordinator's
// lock for a moment and sends the matching run event.
class LiveRunUpdates {
 public:
  virtual ~LiveRunUpdates() = default;
  virtual void announce_attempt(const Server& server, const TestConfig& config,
                                const std::vector<std::string>& command_line,
                                const std::vector<SkippedLeg>& skipped_legs) = 0;
  virtual void push_log_line(const std::string& line) = 0;
  virtual void leg_started(const LegProgress& leg) = 0;
  virtual void push_sample(const IntervalSample& sample) = 0;
  virtual void record_latency(double latency_ms) = 0;
  virtual void set_streams(std::uint16_t streams, const std::string& line) = 0;
  virtual void log_latency(double latency_ms) = 0;
  virtual void set_finalising() = 0;
  // Whether the live run holds a sample since the last announcement.
  virtual bool has_samples() const = 0;
};

// The coordinator's live run as its driver updates it; a scripted driver uses it in place of
// drive_run.
std::unique_ptr<LiveRunUpdates> live_run_updates(std::shared_ptr<RunManager> manager);

class EngineLauncher;  // engine/leg.h

struct DriverTimings {
  rt::Duration search_budget = std::chrono::seconds(60);
  rt::Duration same_server_wait = std::chrono::milliseconds(150);
  rt::Duration leg_pause = std::chrono::milliseconds(500);
  rt::Duration pause_after_stop = std::chrono::seconds(2);
  rt::Duration watchdog_grace = std::chrono::seconds(15);
  // A leg of unknown length may go this long past its reporting interval without an event.
  rt::Duration stall_grace = std::chrono::seconds(10);
  preflight::Timings preflight;
};

// What a run's driver works with besides the job; each part can be a stand-in in tests.
struct DriverEnv {
  LiveRunUpdates& live;
  EngineLauncher& engine;
  preflight::Network& network;
  DriverTimings timings{};
  std::function<rt::Clock::time_point()> now = [] { return rt::Clock::now(); };
};

// Bit i set: RunFailure variant i lets the search go on (dnsFailed .. serverBusy, durationTooLong).
inline constexpr unsigned kRetryableFailures = 0x9F;

bool is_retryable(const RunFailure& failure);

// env must outlive the returned task.
rt::Task<RunOutcome> drive_run(const RunJob& job, DriverEnv& env);

// The driver as the coordinator calls it: the real engine and network unless given, the
// coordinator's search budget, the other timings as given.
RunDriver make_run_driver(rt::Runtime& runtime, std::shared_ptr<EngineLauncher> engine = nullptr,
                          std::shared_ptr<preflight::Network> network = nullptr,
                          DriverTimings timings = {});

}  // namespace vantrel::engine
