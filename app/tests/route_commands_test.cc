// trace_route through the dispatcher: its refusals, the gate it shares with run start, and the
// route kept in the stored run; the network stands in except for one loopback trace.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "app/commands/route.h"
#include "app/commands/surface.h"
#include "app/route/route_trace.h"
#include "pool.h"
#include "runtime/runtime.h"
#include "seed.h"
#include "store/store.h"
#include "support/dispatch.h"
#include "test-support/temp_dir.h"
#include "vantrel-protocol/json.h"
#include "vantrel-protocol/time.h"

namespace vantrel::app {
namespace {

using asio::ip::make_address;

// A hop that replied to all three probes; the last two numbers are probes sent and replies
// received.
Hop answered(std::uint8_t ttl, const char* address) {
  return Hop{ttl, address, std::nullopt, 1.0, 1.5, 2.0, 3, 3};
}
// A hop that was probed three times and never replied, so it has no address and no times.
Hop silent(std::uint8_t ttl) { return Hop{ttl, std::nullopt, std::nullopt, {}, {}, {}, 3, 0}; }

// Scripted resolver and tracer; `hold` keeps a trace going until released.
class FakeTracer : public RouteTracer {
 public:
  // What resolve() returns for every name. It starts empty, so a host name cannot be found unless
  // a test fills it.
  std::vector<asio::ip::address> resolved;
  std::variant<path_trace::Trace, path_trace::TraceError> result =
      path_trace::Trace{{answered(1, "192.0.2.1"), answered(2, "198.51.100.7")}, true};
  bool throws = false;
  std::atomic<bool> hold{false};
  // Raised on entry to trace(), before the hold, so a test can wait until a trace is under way.
  std::atomic<int> traces{0};
  // Guards traced, which is written on the thread that runs the trace and read on the test's
  // thread.
  std::mutex mu;
  std::vector<std::string> traced;

  std::vector<asio::ip::address> resolve(const std::string&, std::uint16_t) override {
    return resolved;
  }
  std::variant<path_trace::Trace, path_trace::TraceError> trace(
      const asio::ip::address& target, const path_trace::TraceOptions& options) override {
    ++traces;
    {
      std::lock_guard lock(mu);
      traced.push_back(target.to_string());
    }
    // The options are checked on every trace, so each test that gets this far also pins the limits
    // the command passes.
    EXPECT_EQ(options.max_ttl, 30);
    EXPECT_EQ(options.probes_per_hop, 3);
    EXPECT_EQ(options.probe_timeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(options.name_deadline, std::chrono::seconds(2));
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A thrown exception takes a different path from a returned TraceError, and the command has to
    // turn both into an answer.
    if (throws) throw std::runtime_error("resolver library broke");
    return result;
  }
};

// finished decides the state and finished_at together; an unfinished run has no finished_at.
Run stored_run(std::string id, std::string host, bool finished) {
  Run run;
  run.id = std::move(id);
  run.started_at = "2026-05-01T10:00:00Z";
  run.state = finished ? RunState::completed : RunState::running;
  if (finished) run.finished_at = "2026-05-01T10:01:00Z";
  // The id has to be built before the next line moves host away.
  run.server.id = host + ":5201";
  run.server.host = std::move(host);
  run.server.port = 5201;
  run.server.label = "Test";
  return run;
}

// Runs the real trace_route command over a real store in a temporary folder, with the tracer
// scripted. tracer_ has a default initialiser, so it exists before the constructor body hands it
// to the command. runtime_ is declared before the dispatcher that takes it, and so is destroyed
// after it.
class RouteTest : public ::testing::Test {
 protected:
  RouteTest() : runtime_(rt::RuntimeOptions{.worker_threads = 2}), d_(runtime_) {
    folder_ = tmp_.path();
    ctx_ = std::make_shared<CommandContext>();
    ctx_->runtime = &runtime_;
    AppStateParts parts;
    // A scripted driver takes the place of the engine; g_release_run decides how long its run
    // lasts.
    parts.driver = &testing::held_run;
    parts.store = store::Store::open((folder_ / "history.db").string());
    ctx_->shared.app = make_app_state(runtime_, std::move(parts));
    d_.add("trace_route", route_commands::trace_route_with(ctx_, tracer_));
  }
  // The body runs before any member is destroyed, so the runtime is shut down while the context,
  // the store and the tracer still exist.
  ~RouteTest() override { runtime_.shutdown(); }

  store::Store& store() { return *ctx_->shared.app->store_handle; }
  // Writes the row straight to the database, so a test can place a run in whatever state it needs
  // without starting one.
  void insert(const vantrel::Run& run) {
    auto conn = store().connection();
    store::put_run_row(*conn, run);
  }
  // Sets finished_at and leaves the state column alone. The waiting test passes with just this
  // change, so finished_at is what the command waits for.
  void finish(const std::string& id) {
    auto conn = store().connection();
    conn->prepare("UPDATE runs SET finished_at = '2026-05-01T10:01:00Z' WHERE id = ?1")
        .bind(1, id)
        .run();
  }
  // Returns without waiting, and the answer arrives in a later; a must stay alive until then.
  void dispatch(testing::Answered& a, const std::string& id) {
    d_.dispatch("trace_route", Json{{"id", id}}, a.reply(), nullptr);
  }
  std::pair<bool, std::string> trace(const std::string& id) {
    testing::Answered a;
    dispatch(a, id);
    return a.wait();
  }

  test_support::TempDir tmp_{"vantrel-route"};
  std::filesystem::path folder_;
  rt::Runtime runtime_;
  Dispatcher d_;
  std::shared_ptr<CommandContext> ctx_;
  std::shared_ptr<FakeTracer> tracer_ = std::make_shared<FakeTracer>();
};

// A success becomes a string starting with "resolved: ", which matches no expected object, so the
// failure output shows the unexpected answer.
Json error(const std::pair<bool, std::string>& a) {
  return a.first ? Json("resolved: " + a.second) : Json::parse(a.second);
}
Json unavailable(const char* message) {
  return Json{{"kind", "routeUnavailable"}, {"message", message}};
}

TEST_F(RouteTest, AnswersTheRouteAndKeepsItInTheStoredRun) {
  vantrel::Run run = stored_run("r1", "203.0.113.9", true);
  // The run starts out with an older route of one silent hop, so the test can tell a replacement
  // from an addition.
  run.route = Route{"203.0.113.9", "2026-01-01T00:00:00Z", {silent(1)}, false};
  insert(run);
  auto a = trace("r1");
  ASSERT_TRUE(a.first) << a.second;
  auto route = from_json<Route>(a.second);
  EXPECT_EQ(route.target, "203.0.113.9");
  EXPECT_TRUE(route.reached);
  EXPECT_EQ(route.hops, std::get<path_trace::Trace>(tracer_->result).hops);
  EXPECT_TRUE(vantrel::rfc3339_to_ms(route.traced_at).has_value()) << route.traced_at;
  auto kept = store().get_run("r1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->route, route);  // replaced, not added beside
  // The old route is put back into the loaded copy, so one comparison with the original covers
  // every other field.
  kept->route = run.route;
  EXPECT_EQ(*kept, run);  // the rest of the record is untouched
}

TEST_F(RouteTest, WaitsForTheRecorderToStoreTheRunAsFinished) {
  insert(stored_run("r2", "203.0.113.9", false));
  testing::Answered a;
  dispatch(a, "r2");
  // Gives the command time to meet the row while finished_at is still missing. The tracer is not
  // held here, so a refusal of the unfinished run would show in the answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  finish("r2");
  auto answer = a.wait();
  ASSERT_TRUE(answer.first) << answer.second;
  auto kept = store().get_run("r2");
  ASSERT_TRUE(kept && kept->route);
  EXPECT_EQ(kept->route->target, "203.0.113.9");
}

TEST_F(RouteTest, ResolvesToTheFirstIpv4AddressAndTakesLiteralsAsTheyAre) {
  struct Case {
    std::string host;
    std::vector<asio::ip::address> resolved;
    std::optional<std::string> target;
  };
  // An IPv4 address wins even when an IPv6 one is listed first, and IPv6 is used when nothing else
  // is there. The literals come with an empty resolver list, so they can succeed only if no lookup
  // is needed; the brackets around an IPv6 literal are dropped.
  std::vector<Case> cases{
      {"both.example",
       {make_address("2001:db8::5"), make_address("192.0.2.4"), make_address("192.0.2.5")},
       "192.0.2.4"},
      {"six.example", {make_address("2001:db8::5")}, "2001:db8::5"},
      {"[2001:db8::1]", {}, "2001:db8::1"},
      {"192.0.2.9", {}, "192.0.2.9"},
      {"nowhere.example", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    tracer_->resolved = c.resolved;
    // Called directly, without the dispatcher, because the choice of address needs no stored run.
    auto got = resolve_trace_target(*tracer_, c.host, 5201);
    EXPECT_EQ(got ? std::optional(got->to_string()) : std::nullopt, c.target);
  }
}

TEST_F(RouteTest, RefusalsAnswerInTheirOneForm) {
  insert(stored_run("named", "nowhere.example", true));
  insert(stored_run("unchosen", "", true));  // failed before a server was chosen
  insert(stored_run("v6", "[2001:db8::1]", true));
  auto searched = stored_run("searched", "192.0.2.3", true);
  // The host is a literal that could be traced, yet the run is refused because its failure says
  // that no server answered. The stored host therefore does not decide alone.
  searched.state = RunState::failed;
  searched.failure = RunFailure{failure::NoServerAnswered{"Frankfurt", 1}};
  insert(searched);
  EXPECT_EQ(error(trace("missing")),
            (Json{{"kind", "notFound"}, {"message", "That result is no longer available."}}));
  EXPECT_EQ(error(trace("named")), unavailable("The server's address could not be found."));
  EXPECT_EQ(error(trace("unchosen")), unavailable("The server's address could not be found."));
  EXPECT_EQ(error(trace("searched")), unavailable("The server's address could not be found."));
  // All four refusals above were made before the tracer was called.
  EXPECT_EQ(tracer_->traces.load(), 0);

  // From here on the tracer is reached, as a bracketed literal needs no lookup, and its scripted
  // result decides the answer.
  tracer_->result = path_trace::TraceError{"Tracing an IPv6 path is not available yet."};
  EXPECT_EQ(error(trace("v6")), unavailable("Tracing an IPv6 path is not available yet."));
  // The engine's name in a tracer message is replaced before the text reaches the user: "iperf3
  // could not" becomes "engine could not".
  tracer_->result = path_trace::TraceError{"iperf3 could not open ICMP (error 24)"};
  EXPECT_EQ(error(trace("v6")), unavailable("engine could not open ICMP (error 24)"));
  // A trace that did not reach the target and has no answering hop counts as a refusal, not as an
  // empty route.
  tracer_->result = path_trace::Trace{{silent(1)}, false};
  EXPECT_EQ(error(trace("v6")), unavailable("This network does not let the route be traced."));
  tracer_->throws = true;
  EXPECT_EQ(error(trace("v6")),
            unavailable("The route could not be traced: resolver library broke"));
  // None of the failed attempts left a route in the stored run.
  EXPECT_FALSE(store().get_run("v6")->route);
}

TEST_F(RouteTest, RefusesWhileATestRunsInsteadOfWaiting) {
  insert(stored_run("r1", "203.0.113.9", true));
  // Must be cleared before the run starts, or the run could end before the route is asked for.
  testing::g_release_run = false;
  TestRequest request;
  // Borrows the server part of a stored run; nothing is inserted for "x".
  request.targets.push_back(stored_run("x", "127.0.0.1", false).server);
  ASSERT_TRUE(std::holds_alternative<std::string>(ctx_->shared.app->runs->start(request)));
  // r1 itself is finished. It is refused because another run is active, and at once, while that
  // run is still held.
  EXPECT_EQ(error(trace("r1")),
            (Json{{"kind", "testRunning"},
                  {"message", "The route is traced when the test has finished."}}));
  // Lets the held run end before the fixture is torn down.
  testing::g_release_run = true;
  EXPECT_EQ(tracer_->traces.load(), 0);
}

TEST_F(RouteTest, TracesOneAtATimeAndRunStartWaitsForTheWholeTrace) {
  insert(stored_run("a", "192.0.2.1", true));
  insert(stored_run("b", "192.0.2.2", true));
  tracer_->hold = true;
  testing::Answered first, second;
  // The next loop waits until this trace is inside the tracer, so the gate is certainly taken when
  // the others arrive.
  dispatch(first, "a");
  while (tracer_->traces.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  dispatch(second, "b");
  std::atomic<bool> gate_passed{false};
  auto gate = ctx_->shared.route_gate;
  // Stands in for a run start. The task keeps a reference to gate_passed, so the test must not
  // return before the flag is set, which the last wait loop ensures.
  runtime_.spawn([gate, &gate_passed]() -> rt::Task<void> {
    { auto permit = co_await gate->lock(); }  // what start_run does
    gate_passed = true;
  });
  // Time for a second trace or the run start to slip through if the gate did not stop them.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(tracer_->traces.load(), 1);
  EXPECT_FALSE(gate_passed.load());
  tracer_->hold = false;
  EXPECT_TRUE(first.wait().first);
  EXPECT_TRUE(second.wait().first);
  while (!gate_passed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard lock(tracer_->mu);
  // Traces ran in the order asked for. Where the run start came relative to the second trace is
  // not checked, since either may queue first.
  EXPECT_EQ(tracer_->traced, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
}

// Takes the gate first, so that all four tasks have to queue behind it.
TEST(RouteGateTest, ServesWaitersInArrivalOrder) {
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
  auto gate = std::make_shared<RouteGate>();
  auto held = gate->try_lock();
  ASSERT_TRUE(held.owns_lock());
  // A refused try_lock leaves nothing in the queue, which the counts below rely on.
  EXPECT_FALSE(gate->try_lock().owns_lock());
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) {
    // The permit is taken before mu and released after it, so the next waiter cannot append before
    // this one is done.
    runtime.spawn([gate, &mu, &order, i]() -> rt::Task<void> {
      auto permit = co_await gate->lock();
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    // queued() counts the holder as well as the waiters, so task 0 is in line at 2 and task 3 at
    // 5. Waiting here fixes the arrival order, which two worker threads would otherwise leave
    // open.
    while (gate->queued() < static_cast<std::uint64_t>(i) + 2)  // queued in this order
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  held.unlock();
  // Bounded at 500 pauses of 5 ms, about 2.5 seconds, so a lost wake-up fails the comparison below
  // instead of hanging.
  for (int n = 0; n < 500; ++n) {
    {
      std::lock_guard lock(mu);
      if (order.size() == 4) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  }
  // A wait ended by shutdown gives its place up, so the gate is not left blocked.
  held = gate->try_lock();
  ASSERT_TRUE(held.owns_lock());
  // This task can never get the gate, because held is kept until after the shutdown.
  runtime.spawn([gate]() -> rt::Task<void> { auto permit = co_await gate->lock(); });
  while (gate->queued() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  runtime.shutdown();
  // One is left, the holder; the abandoned waiter no longer counts.
  EXPECT_EQ(gate->queued(), 1u);
  held.unlock();
  EXPECT_TRUE(gate->try_lock().owns_lock());
}

// The real sockets on loopback: root or an open ping_group_range is needed.
TEST(RouteLoopback, TracesThisComputer) {
  auto prober = path_trace::system_prober();
  // Opening an ICMP socket depends on the machine's rights, so a refusal skips the test rather
  // than failing it.
  if (auto refused = prober->check()) GTEST_SKIP() << "no ICMP socket here: " << refused->message;
  auto tracer = system_route_tracer();
  auto t = trace_blocking(*tracer, "localhost", 5201);
  auto* route = std::get_if<TracedRoute>(&t);
  ASSERT_TRUE(route);
  EXPECT_TRUE(route->reached);
  // The target is this computer, so the first hop is already the destination.
  ASSERT_EQ(route->hops.size(), 1u);
  // localhost may also resolve to ::1; the IPv4 address is the one chosen.
  EXPECT_EQ(route->hops[0].address, "127.0.0.1");
  EXPECT_EQ(route->hops[0].received, 3);
}

}  // namespace
}  // namespace vantrel::app
