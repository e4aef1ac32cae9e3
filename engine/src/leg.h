// One attempt against one port: the latency leg (preflight), then each engine leg as a child
// process whose events are read from a bounded channel, with the leg's pause, time cap,
// watchdog and the run's cancel signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/driver.h"
#include "engine/plans.h"
#include "engine/preflight.h"
#include "engine/run_manager.h"
#include "process.h"
#include "runtime/cancel.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vantrel-protocol/failure.h"
#include "vantrel-protocol/live.h"
#include "vantrel-protocol/metrics.h"
#include "vantrel-protocol/sample.h"
#include "vantrel-protocol/server.h"
#include "vantrel-protocol/test_config.h"

namespace vantrel::engine {

// A started engine child; kill() asks it to stop. Its end still arrives on the channel.
class EngineChild {
 public:
  virtual ~EngineChild() = default;
  virtual void kill() = 0;
};

// Starts engine children. The real one is the process layer; tests script their own.
class EngineLauncher {
 public:
  virtual ~EngineLauncher() = default;
  // The child's events arrive on `events`, which is closed once the child is over.
  virtual std::unique_ptr<EngineChild> spawn(EngineLaunch launch,
                                             rt::Bounded<ProcessEvent> events) = 0;
};

// The launcher that starts the real engine through process::spawn on `runtime`.
std::shared_ptr<EngineLauncher> process_launcher(rt::Runtime& runtime);

inline constexpr std::size_t kEventCapacity = 256;

// The parts of the run's job the legs read.
struct LegJob {
  const std::string& engine_program;
  TestMode mode;
  const std::optional<std::string>& password;
  const std::optional<std::string>& raw_log_path;
  const rt::CancelSignal& cancel;
};

struct AttemptCompleted {
  RunMetrics metrics;
};
struct AttemptCancelled {};
using AttemptResult = std::variant<AttemptCompleted, RunFailure, AttemptCancelled>;

// Runs the server plan's legs in order against one candidate. server_latency is the search
// state's latency of the current server: read, and set by the latency leg.
rt::Task<AttemptResult> run_legs(DriverEnv& env, const LegJob& job, const ServerPlan& plan,
                                 const PortCandidate& candidate,
                                 std::optional<double>& server_latency);

}  // namespace vantrel::engine
