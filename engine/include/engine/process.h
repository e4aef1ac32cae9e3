// One engine child: started with a plain argument vector, tied to the application so that it
// dies with it, its output read into events on a bounded channel, stopped on request.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "vantrel-protocol/failure.h"
#include "vantrel-protocol/metrics.h"
#include "vantrel-protocol/sample.h"

namespace vantrel::engine {

// One message from an engine child's side to the run driver.
struct ProcessEvent {
  // One interval sample of the engine's output.
  struct Sample {
    IntervalSample sample;
    bool operator==(const Sample&) const = default;
  };
  // The leg's figures (with their EndSummary) from the engine's end record.
  struct End {
    RunMetrics metrics;
    bool operator==(const End&) const = default;
  };
  // The child is over and its end says something: a line for the run log and/or a failure.
  // Not sent after a stream with an end record, nor after a stop on request.
  struct Exited {
    std::optional<std::string> log_line;
    std::optional<RunFailure> failure;
    bool operator==(const Exited&) const = default;
  };
  // One line for the run log.
  struct Log {
    std::string line;
    bool operator==(const Log&) const = default;
  };

  using Value = std::variant<Sample, End, Exited, Log>;
  Value value;

  template <class A>
  requires std::is_constructible_v<Value, A&&> &&
      (!std::is_same_v<std::remove_cvref_t<A>, ProcessEvent>)ProcessEvent(A&& a)
      : value(std::forward<A>(a)) {}
  bool operator==(const ProcessEvent&) const = default;
};

// What one child is started with.
// The one variable that carries a run's password; the application's own is never passed on, to
// a run or to any other engine child.
inline constexpr std::string_view kPasswordVariable = "IPERF3_PASSWORD";

struct EngineLaunch {
  std::string program;                  // absolute path of the engine executable
  std::vector<std::string> args;        // everything after the program, one argument each
  std::optional<std::string> password;  // only ever passed as IPERF3_PASSWORD
  std::optional<std::string> raw_log;   // every stdout line is appended here
};

// Stop handle of one child. Dropping it leaves the child running to its own end.
class EngineProcess {
 public:
  struct Stop {};
  explicit EngineProcess(rt::OneShot<Stop>::Sender stop) : stop_(std::move(stop)) {}
  EngineProcess(EngineProcess&&) = default;
  EngineProcess& operator=(EngineProcess&&) = default;

  // Asks the child's task to stop it: SIGINT, then SIGKILL after the grace period. Has no
  // effect once the child's output phase is over. The handle is spent afterwards.
  void kill() { stop_.send(Stop{}); }

 private:
  rt::OneShot<Stop>::Sender stop_;
};

namespace process {

// Texts of this module that stand in for the Windows wording.
inline constexpr const char* kStartGuidance =
    "iperf3 could not be started. Reinstall the app; on Linux a missing shared library is the "
    "usual cause, and the bundled engine carries its own libraries.";
inline constexpr const char* kProtectionUnavailable =
    "kill-on-close protection unavailable, the engine may outlive a crash: {}";
// The error text in that line; stands for the job object's "create job: {}".
inline constexpr const char* kTieFailed = "set parent-death signal: {}";

struct Timings {
  rt::Duration interrupt_grace = std::chrono::milliseconds(500);  // SIGINT to SIGKILL
  rt::Duration exit_after_output = std::chrono::seconds(2);       // output over, child lingers
  rt::Duration stderr_after_exit = std::chrono::seconds(2);       // a grandchild holds stderr
};

// Starts the child's task on `runtime` and returns at once; never fails: a child that cannot be
// started is reported on `events` as Exited with engineUnavailable. `events` is closed by the
// child's task when the child is over (the receiver then reads nullopt). The driver closes it
// itself when it stops listening; the child is then stopped.
EngineProcess spawn(rt::Runtime& runtime, EngineLaunch launch, rt::Bounded<ProcessEvent> events,
                    Timings timings = {});

}  // namespace process
}  // namespace vantrel::engine
