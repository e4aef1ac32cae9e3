// The in-app supervisor: runs the hosted engine server as a child of this program, announces it
// as listening, restarts it with growing delays when it ends after having listened, stops it on
// request, after one test or when its minutes run out, and folds every event it sends into the
// one snapshot it keeps.
//
// Events: numbered from 1 within this process (the epoch names the process), folded with
// reduce::apply and broadcast (4096 kept) under one hold of the state lock, so a subscriber's
// snapshot holds exactly the events up to its last_seq and its receiver the later ones. Every
// text of a failure, a restart reason or a warning has passed scrub_engine_name.
//
// Children: started through process/ (parent-death signal, own process group, stdin the null
// device, both outputs piped); a line of output longer than kMaxServerLine is dropped; the child
// is killed when the server stops, when its task is cancelled and when this program ends.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host-core/backend.h"
#include "host-core/clock.h"
#include "host-core/error.h"
#include "host-core/validate.h"
#include "runtime/runtime.h"
#include "vantrel-protocol/hosting.h"

namespace vantrel::host {

struct SupervisorConfig {
  // A child still alive this long after its start is announced as listening (the engine
  // prints nothing before its first client).
  rt::Duration listen_grace = std::chrono::milliseconds(500);
  rt::Duration restart_delay_base = std::chrono::seconds(1);
  rt::Duration restart_delay_cap = std::chrono::seconds(60);
  // A child that ran at least this long before it ended restarts as attempt 1 again.
  rt::Duration stable_run = std::chrono::seconds(30);
  // One minute of StopAfter::Minutes.
  rt::Duration minute_unit = std::chrono::seconds(60);
  // A client test running longer is ended: the engine is stopped and started afresh at once,
  // without a restart event. For the background service with an engine that lacks
  // "--server-max-duration"; the app leaves it unset.
  std::optional<rt::Duration> test_limit;
};

// The durations as the app and the background service use them.
inline SupervisorConfig default_supervisor_config() { return {}; }

inline constexpr std::size_t kHostEventCapacity = 4096;
inline constexpr std::size_t kMaxServerLine = 1024 * 1024;

namespace detail {
struct SupervisorCore;
}

using ArgsFunction = std::function<validate::WordsOrProblem(const HostConfig&)>;

// base × 2^(attempt − 1), the exponent capped at 16 and the delay at `cap`; attempt 0 counts as 1.
rt::Duration restart_delay(const SupervisorConfig& config, std::uint32_t attempt);

// "<unix nanoseconds in hex>-<process id in hex>".
std::string make_epoch();

class Supervisor {
 public:
  // `program` is the engine file until set_engine replaces it; `args` is validate::server_args
  // in the program and may be replaced in tests.
  Supervisor(rt::Runtime& runtime, std::string program, SupervisorConfig config, ArgsFunction args,
             std::shared_ptr<SupervisorClock> clock = steady_supervisor_clock());
  // A running server is asked to stop (it sends Stopped with userRequested); not waited for.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The engine file for the next start; a running server keeps the one it started with.
  void set_engine(std::string path);

  // invalid_config (nothing changes, even while a server runs) or already_running (a server is
  // starting, listening or restarting). Otherwise waits for the previous server task, if any,
  // sends Starting and returns once the new server task is started.
  rt::Task<HostResult<Done>> start(HostConfig config);
  // Returns once the server task has ended (engine exited, final event sent); at once when no
  // server task is held. Never fails.
  rt::Task<void> stop();

  HostSnapshot status() const;
  HostSubscription subscribe() const;
  HostState state() const;

  // Numbers, folds and broadcasts one event.
  void emit(HostEventKind kind) const;

 private:
  std::shared_ptr<detail::SupervisorCore> core_;
};

}  // namespace vantrel::host
