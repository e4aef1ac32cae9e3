/*
 * Traces the network path to the server a run used and stores the result with that run.
 * trace_run_route drives it: it waits for the gate, refuses while a run is active, loads the run,
 * traces, then keeps the route. Blocking work goes to run_blocking as lambdas that own their
 * inputs and turn standard exceptions into values. The RouteTracer interface separates the
 * system's name lookup and probing from the choice of target.
 */
#include "app/route/route_trace.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <cstring>

#include "runtime/log_line.h"
#include "vantrel-protocol/json.h"
#include "vantrel-protocol/run.h"
#include "vantrel-protocol/text.h"
#include "vantrel-protocol/time.h"

namespace vantrel::app {
namespace {

constexpr std::string_view kTarget = "vantrel_lib::route";

class SystemRouteTracer final : public RouteTracer {
 public:
  std::vector<asio::ip::address> resolve(const std::string& host, std::uint16_t port) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type stops getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<asio::ip::address> out;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return out;
    for (addrinfo* a = found; a; a = a->ai_next) {
      asio::ip::tcp::endpoint e;
      // An address larger than the endpoint's storage is skipped, since the copy below would
      // overrun it.
      if (a->ai_addrlen > e.capacity()) continue;
      std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
      // Tells the endpoint how many bytes the copy filled in.
      e.resize(a->ai_addrlen);
      out.push_back(e.address());
    }
    ::freeaddrinfo(found);
    return out;
  }

  std::variant<path_trace::Trace, path_trace::TraceError> trace(
      const asio::ip::address& target, const path_trace::TraceOptions& options) override {
    return path_trace::trace(target, options, *prober_, names_);
  }

 private:
  // The prober and the name lookups belong to the tracer, so successive traces use the same ones.
  std::shared_ptr<path_trace::Prober> prober_ = path_trace::system_prober();
  path_trace::NameLookups names_;
};

// The blocking calls, built outside the coroutines and catching their own failures, so that
// no coroutine keeps a frame local across a co_await inside a try block (g++ 12 loses it).
auto read_run(std::shared_ptr<store::Store> store, std::string id) {
  return [store = std::move(store), id = std::move(id)]() -> std::optional<Run> {
    try {
      return store->get_run(id);
    } catch (const std::exception&) {
      return std::nullopt;  // a failing store reads as no run
    }
  };
}

// Nothing when kept (or when the row is gone), else the failure's text.
auto write_route(std::shared_ptr<store::Store> store, std::string id, Route route) {
  return [store = std::move(store), id = std::move(id),
          route = std::move(route)]() -> std::optional<std::string> {
    try {
      store->keep_route(id, vantrel::to_json(route));
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
}

// Owns the tracer and a copy of the host, so neither depends on the caller's frame while the
// blocking work runs. A thrown error takes the same form as one the tracer returns.
auto trace_step(std::shared_ptr<RouteTracer> tracer, std::string host, std::uint16_t port) {
  return [tracer = std::move(tracer), host = std::move(host),
          port]() -> std::variant<TracedRoute, RouteFailure> {
    try {
      return trace_blocking(*tracer, host, port);
    } catch (const std::exception& e) {
      return RouteFailure{RouteFailure::Kind::trace_failed,
                          std::string("The route could not be traced: ") + e.what()};
    }
  };
}

// A run whose search ended before any server took the test has no server to trace; its record
// still names the first candidate.
bool has_chosen_server(const Run& run) {
  // A host of only white space counts as no server.
  if (trim_white_space(run.server.host).empty()) return false;
  // Other failures leave a server worth tracing; only the three below mean that none took the
  // test.
  if (!run.failure) return true;
  const auto& f = run.failure->value;
  return !std::holds_alternative<RunFailure::AllServersBusy>(f) &&
         !std::holds_alternative<RunFailure::NoServerAnswered>(f) &&
         !std::holds_alternative<RunFailure::NoServerAllowsDuration>(f);
}

// The run: from the history store, else the coordinator's current or last run.
rt::Task<std::optional<Run>> load_run(const RouteParts& parts, std::string id) {
  std::optional<Run> found;
  // A missing store, an absent row and a failed read all leave `found` empty and lead to the
  // coordinator.
  if (parts.store) found = co_await parts.runtime->run_blocking(read_run(parts.store, id));
  if (!found) {
    if (auto held = parts.runs->subscribe(id)) found = std::move(held->snapshot.run);
  }
  co_return found;
}

// `parts` is a reference held across suspensions. That works because trace_run_route awaits this
// directly and keeps the object in its own frame.
rt::Task<void> keep_route(const RouteParts& parts, Route route, std::string run_id) {
  auto store = parts.store;
  if (!store) co_return;
  // The recorder writes the finished record itself; the route goes in only after it.
  bool finished = false;
  // At most 20 reads with 150 ms after each unfinished one, about 3 s plus the reads. A run not
  // finished by then leaves the route unstored, though the caller still returns it.
  for (int i = 0; i < 20 && !finished; ++i) {
    auto run = co_await parts.runtime->run_blocking(read_run(store, run_id));
    finished = run && run->finished_at;
    if (!finished) co_await rt::sleep_for(std::chrono::milliseconds(150));
  }
  if (!finished) co_return;
  auto failure = co_await parts.runtime->run_blocking(write_route(store, run_id, std::move(route)));
  if (failure)
    rt::log_event(spdlog::level::warn, kTarget, "could not keep the route with the run",
                  {{"error", *failure}});
}

}  // namespace

std::shared_ptr<RouteTracer> system_route_tracer() { return std::make_shared<SystemRouteTracer>(); }

path_trace::TraceOptions route_trace_options() {
  using namespace std::chrono_literals;
  return {1500ms, 2s, 30, 3};
}

std::optional<asio::ip::address> resolve_trace_target(RouteTracer& tracer, const std::string& host,
                                                      std::uint16_t port) {
  // Brackets are stripped only for the literal test, since make_address rejects a bracketed IPv6
  // literal. An address given directly needs no lookup; otherwise `host` goes to the resolver
  // unchanged.
  std::string_view bare = host;
  while (!bare.empty() && (bare.front() == '[' || bare.front() == ']')) bare.remove_prefix(1);
  while (!bare.empty() && (bare.back() == '[' || bare.back() == ']')) bare.remove_suffix(1);
  asio::error_code ec;
  auto literal = asio::ip::make_address(std::string(bare), ec);
  if (!ec) return literal;
  auto found = tracer.resolve(host, port);
  if (found.empty()) return std::nullopt;
  // The first IPv4 address wins even when IPv6 ones precede it; with none, the resolver's first
  // answer is used.
  auto v4 = std::find_if(found.begin(), found.end(), [](const auto& a) { return a.is_v4(); });
  return v4 != found.end() ? *v4 : found.front();
}

// Must run off the event loop, as the lookup and the trace both block; trace_step does that. An
// unresolved name and a failed trace stay distinct kinds.
std::variant<TracedRoute, RouteFailure> trace_blocking(RouteTracer& tracer, const std::string& host,
                                                       std::uint16_t port) {
  auto target = resolve_trace_target(tracer, host, port);
  if (!target) return RouteFailure{RouteFailure::Kind::address_not_found, ""};
  auto traced = tracer.trace(*target, route_trace_options());
  if (auto* e = std::get_if<path_trace::TraceError>(&traced))
    return RouteFailure{RouteFailure::Kind::trace_failed, e->message};
  auto& t = std::get<path_trace::Trace>(traced);
  return TracedRoute{std::move(t.hops), *target, t.reached};
}

// `parts` and `run_id` are taken by value so the coroutine's frame owns them across every
// suspension.
rt::Task<std::variant<Route, RouteFailure>> trace_run_route(RouteParts parts, std::string run_id) {
  using Kind = RouteFailure::Kind;
  // Held until the coroutine ends, so traces sharing this gate run one at a time, storing
  // included.
  auto permit = co_await parts.gate->lock();
  // Checked after the wait, because a run may have started while this request was queued.
  if (parts.runs->active_run()) co_return RouteFailure{Kind::test_running};
  auto loaded = co_await load_run(parts, run_id);
  if (!loaded) co_return RouteFailure{Kind::not_found};
  const Run& run = *loaded;
  if (!has_chosen_server(run)) co_return RouteFailure{Kind::address_not_found};
  const Server& server = run.server;

  auto traced =
      co_await parts.runtime->run_blocking(trace_step(parts.tracer, server.host, server.port));
  if (auto* f = std::get_if<RouteFailure>(&traced)) co_return *f;
  auto& t = std::get<TracedRoute>(traced);
  // A trace can succeed with no hop having received a reply. That is reported as no_answer and not
  // stored; one replying hop is enough, even if the target was not reached.
  bool answered =
      std::any_of(t.hops.begin(), t.hops.end(), [](const Hop& h) { return h.received > 0; });
  if (!answered) co_return RouteFailure{Kind::no_answer};

  Route route{t.target.to_string(), vantrel::now_rfc3339(), std::move(t.hops), t.reached};
  // Passes a copy because the route is also the result, which is returned only after the attempt
  // to store it.
  co_await keep_route(parts, route, run_id);
  co_return route;
}

}  // namespace vantrel::app
