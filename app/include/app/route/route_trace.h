#pragma once
// Route tracing of a finished run: the gate it shares with run start, the trace on the blocking
// pool, and keeping the route inside the stored run.

#include <asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/route/route_gate.h"
#include "engine/run_manager.h"
#include "path-trace/trace.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "store/store.h"
#include "vantrel-protocol/route.h"

namespace vantrel::app {

// What tracing needs of the system: the resolver and the ICMP tracer.
class RouteTracer {
 public:
  virtual ~RouteTracer() = default;
  // The system resolver's addresses for (host, port), in its order; empty when it fails.
  virtual std::vector<asio::ip::address> resolve(const std::string& host, std::uint16_t port) = 0;
  virtual std::variant<path_trace::Trace, path_trace::TraceError> trace(
      const asio::ip::address& target, const path_trace::TraceOptions& options) = 0;
};

// The real resolver, sockets and reverse lookups; it owns the lookups that outlive a trace.
std::shared_ptr<RouteTracer> system_route_tracer();

// The options the command traces with.
path_trace::TraceOptions route_trace_options();

// The address to trace: a literal (brackets trimmed) as it is, else the first IPv4 address the
// resolver gives (its first address when none is IPv4); none when it gives nothing.
std::optional<asio::ip::address> resolve_trace_target(RouteTracer& tracer, const std::string& host,
                                                      std::uint16_t port);

// The route module's failures; the command turns them into its error form in one place.
struct RouteFailure {
  enum class Kind { not_found, test_running, address_not_found, trace_failed, no_answer };
  Kind kind;
  std::string text = {};  // the message of trace_failed
};

struct TracedRoute {
  std::vector<Hop> hops;
  asio::ip::address target;
  bool reached = false;
};

// Resolve and trace; blocks (run it on the blocking pool).
std::variant<TracedRoute, RouteFailure> trace_blocking(RouteTracer& tracer, const std::string& host,
                                                       std::uint16_t port);

// What tracing a run's route works with; the command takes it from the application state.
struct RouteParts {
  rt::Runtime* runtime = nullptr;
  std::shared_ptr<RouteGate> gate;  // shared with run start
  std::shared_ptr<engine::RunManager> runs;
  std::shared_ptr<store::Store> store;  // none without a history
  std::shared_ptr<RouteTracer> tracer;
};

// Under the gate: the run (from the history, else the coordinator's current or last run), the
// trace of its server, and the route kept with the stored run once the recorder has stored it
// as finished (up to 20 reads 150 ms apart; a failure to keep it is logged, never answered).
rt::Task<std::variant<Route, RouteFailure>> trace_run_route(RouteParts parts, std::string run_id);

}  // namespace vantrel::app
