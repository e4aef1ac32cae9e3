#pragma once
// Route tracing of a finished run: the gate it shares with run start, the trace on the blocking
// pool, and keeping the route inside the stored run.

#include <asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/commands/dispatcher.h"
#include "app/state.h"
#include "path-trace/trace.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vantrel-protocol/route.h"

namespace vantrel::app {

struct CommandContext;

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

// The route module's failures, turned into the command's error form in one place.
struct RouteFailure {
  enum class Kind { test_running, address_not_found, trace_failed, no_answer };
  Kind kind;
  std::string text = {};  // the message of trace_failed
};
CommandError route_command_error(const RouteFailure& failure);

struct TracedRoute {
  std::vector<Hop> hops;
  asio::ip::address target;
  bool reached = false;
};

// Resolve and trace; blocks (run it on the blocking pool).
std::variant<TracedRoute, RouteFailure> trace_blocking(RouteTracer& tracer, const std::string& host,
                                                       std::uint16_t port);

// The trace_route command's body.
rt::Task<Answer> trace_route(std::shared_ptr<CommandContext> ctx,
                             std::shared_ptr<RouteTracer> tracer, std::string run_id);

// Waits (up to 20 reads 150 ms apart) until the run is stored as finished, then puts the route
// into its stored record. Failures are logged, never answered.
rt::Task<void> keep_route(const AppState& state, rt::Runtime& runtime, Route route,
                          std::string run_id);

// The run: from the history store, else the coordinator's current or last run; notFound.
rt::Task<Expected<Run>> load_run(const AppState& state, rt::Runtime& runtime, std::string id);

}  // namespace vantrel::app
