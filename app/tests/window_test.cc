// The bridge in the real window: a GTK window with the embedded page under the virtual display,
// driven by script run in the page.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/commands/surface.h"
#include "config/built_config.h"
#include "engine/driver.h"
#include "runtime/runtime.h"
#include "shell/bridge.h"
#include "shell/gtk_shell.h"
#include "support/dispatch.h"
#include "test-support/window_page.h"
#include "vantrel-protocol/json.h"

namespace vantrel::app {
namespace {

using shell::Bridge;
using shell::GtkShell;

using testing::SignedOut;

// A run that reports five samples, a little apart, then completes.
rt::Task<engine::RunOutcome> scripted_run(const engine::RunJob&,
                                          std::shared_ptr<engine::RunManager> m) {
  // The coroutine gives up its own manager pointer here, since nothing later in the body uses it.
  auto live = engine::live_run_updates(std::move(m));
  for (int i = 0; i < 5; ++i) {
    // Five pauses of 200 ms make the run last at least a second, so the page can subscribe while
    // samples are still arriving.
    co_await rt::sleep_for(std::chrono::milliseconds(200));
    IntervalSample s;
    // Sample i covers second i to i + 1. Its figures agree: 12,500,000 bytes are 100,000,000 bits
    // in one second, which is the 1e8 above and the 100 Mbps reported at completion.
    s.start_seconds = static_cast<float>(i);
    s.end_seconds = static_cast<float>(i + 1);
    s.bits_per_second = 1e8;
    s.bytes = 12'500'000;
    live->push_sample(s);
  }
  engine::RunCompleted done;
  done.metrics.download_mbps = 100;
  co_return engine::RunOutcome{done};
}

// Builds a full set of objects for each test and shares just the display between them. Members are
// destroyed in reverse order of declaration: the fixture's hold on the bridge goes first, then the
// dispatcher, shell, runtime and context. Keep that order, because later members are built from
// earlier ones.
class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The web view's storage goes to a folder of this test's own.
    ready_ = test_support::init_test_display("vantrel-window");
  }

  void SetUp() override {
    // A skip leaves SetUp at once with the optionals still empty, and TearDown runs all the same.
    if (!ready_) GTEST_SKIP() << "no display";
    context_.emplace(config::generated_context(config::FrontendAssets::embedded()));
    runtime_.emplace(rt::RuntimeOptions{.worker_threads = 2});
    shell_ = std::make_unique<GtkShell>(*context_);
    dispatcher_.emplace(*runtime_);
    bridge_ = std::make_shared<Bridge>(context_->permissions, *dispatcher_, *shell_, "test-token");
    auto ctx = std::make_shared<CommandContext>();
    // This points into the fixture's optional, so the runtime must not be emplaced again while the
    // command context is in use.
    ctx->runtime = &*runtime_;
    AppStateParts parts;
    // start_run is served by scripted_run, so the tests know in advance which samples a run
    // yields.
    parts.driver = &scripted_run;
    parts.locate_engine = []() -> rt::Task<EngineStatus> {
      EngineStatus s;
      s.available = true;
      s.supports_json_stream = true;
      s.resolved_path = "/bin/true";
      co_return s;
    };
    ctx->shared.app = make_app_state(*runtime_, std::move(parts));
    ctx->shared.app->accounts_handle = std::make_shared<SignedOut>();
    // Commands are registered before the window exists, so the page's first call already finds
    // them.
    register_commands(*dispatcher_, ctx);
    shell_->create_main_window(bridge_);
    // A fatal failure here keeps the test body from running script in a page that did not load.
    ASSERT_TRUE(shell_->wait_loaded(20000));
  }

  void TearDown() override {
    // Empty when SetUp skipped the test. Otherwise the runtime stops while the other members still
    // exist.
    if (runtime_) runtime_->shutdown();
  }

  // The value of an async function body run in the page, as JSON.
  Json page(const std::string& body) { return test_support::page_value(*shell_, body); }

  static inline bool ready_ = false;
  std::optional<config::AppContext> context_;
  std::optional<rt::Runtime> runtime_;
  std::unique_ptr<GtkShell> shell_;
  std::optional<Dispatcher> dispatcher_;
  std::shared_ptr<Bridge> bridge_;
};

// settle turns a promise into {ok: value} or {err: reason}, so a rejected call becomes data to
// compare and does not abort the rest of the script.
constexpr const char* kCapture = R"(
  const V = window.__VANTREL__;
  const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
)";

// Answers are compared by position, so a call added to the script shifts the indexes checked below
// it.
TEST_F(WindowTest, CommandsResolveAndRejectInTheirShapes) {
  Json r = page(std::string(kCapture) + R"(
    return [
      await settle(V.invoke("platform")),
      await settle(V.invoke("start_runx")),
      await settle(V.invoke("subscribe_run", { runId: 5, channel: new V.Channel() })),
      await settle(V.invoke("check_options", { host: "example.org" })),
      await settle(V.invoke("subscribe_run", { runId: "nope", channel: new V.Channel() })),
      await settle(V.invoke("check_options", { host: "", port: "", options: { values: {} } })),
      await settle(V.invoke("plugin:window|close")),
      await settle(V.invoke("plugin:event|emit", { event: "x" })),
      await settle(V.invoke("plugin:window|is_maximized")),
    ];)");
  ASSERT_TRUE(r.is_array());
  EXPECT_EQ(r[0], Json({{"ok", "linux"}}));
  EXPECT_EQ(r[1], Json({{"err", "command start_runx not found"}}));
  // The number 5 fails while arguments are decoded, before the command itself runs.
  EXPECT_EQ(r[2]["err"], "invalid args `runId` for command `subscribe_run`: expected a string");
  // The call leaves out both port and options; the error names port.
  EXPECT_EQ(r[3]["err"],
            "invalid args `port` for command `check_options`: command check_options missing "
            "required key port");
  // "nope" has the right type, so the command runs and fails by itself. Its error is an object
  // with kind and message, while argument errors are plain text.
  EXPECT_EQ(
      r[4],
      Json({{"err", {{"kind", "unknownRun"}, {"message", "That test is no longer available."}}}}));
  // A bad host is not a rejection: the call resolves, with the problem in error and a command line
  // still filled in.
  EXPECT_EQ(r[5]["ok"]["error"], Json({{"kind", "invalidHost"}}));
  EXPECT_EQ(r[5]["ok"]["command"][0], "traffic-engine");
  EXPECT_EQ(r[6], Json({{"err", "plugin:window|close not allowed"}}));
  EXPECT_EQ(r[7], Json({{"err", "plugin:event|emit not allowed"}}));
  // This window call is granted, and its false arrives as a resolved value.
  EXPECT_EQ(r[8], Json({{"ok", false}}));
}

TEST_F(WindowTest, AChannelStreamsARunsEventsToTheEnd) {
  // The promise and the channel are made before subscribing, so an event that arrives early still
  // counts. When the snapshot already shows a completed run, the script does not wait.
  Json r = page(std::string(kCapture) + R"(
    const server = { id: "s1", host: "127.0.0.1", port: 5201, portMax: null, label: "Loopback",
      country: null, city: null, sponsor: null, lineRateMbps: null, listedOptions: null,
      listedSupport: null, provenance: "userSupplied" };
    const request = { mode: "custom", automatic: false, targets: [server], options: {},
      password: "not-in-any-log" };
    const id = await V.invoke("start_run", { request });
    const events = [];
    let finished;
    const done = new Promise((resolve) => { finished = resolve; });
    const channel = new V.Channel((e) => {
      events.push(e);
      if (e.completed || e.failed) finished();
    });
    const snapshot = await V.invoke("subscribe_run", { runId: id, channel });
    if (snapshot.run.state !== "completed") await done;
    const again = await settle(V.invoke("start_run", { request: { mode: "custom" } }));
    return { id, snapshot, events, again, active: await V.invoke("active_run") };)");
  ASSERT_TRUE(r.is_object()) << r.dump();
  std::vector<std::uint64_t> seqs;
  // Samples taken before the subscription are in the snapshot and later ones come as events. With
  // two in the snapshot, this loop adds 1 and 2, and the events must supply 3, 4 and 5.
  for (std::size_t i = 0; i < r["snapshot"]["samples"].size(); ++i) seqs.push_back(i + 1);
  for (const auto& e : r["events"])
    if (e.contains("interval")) seqs.push_back(e["interval"]["seq"].get<std::uint64_t>());
  // Equality shows that the handover from snapshot to events neither loses nor repeats a sample.
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  // Calling back() below needs at least one event, so the subscription has to start before the run
  // ends.
  ASSERT_FALSE(r["events"].empty());
  EXPECT_TRUE(r["events"].back().contains("completed")) << r["events"].back().dump();
  EXPECT_EQ(r["events"].back()["completed"]["run_id"], r["id"]);
  EXPECT_TRUE(r["again"]["err"].is_string());  // targets missing: the shell's argument error
  // The finished run is no longer active, and the refused second start left none behind.
  EXPECT_TRUE(r["active"].is_null());
}

TEST_F(WindowTest, PreviewAndOptionChecksGoThroughTheEngine) {
  Json r = page(std::string(kCapture) + R"(
    const config = { mode: "custom", target: { address: { host: "  ", port: 0 } } };
    return [
      await settle(V.invoke("preview_command", { config: { nonsense: true } })),
      await settle(V.invoke("check_options", { host: "-x", port: "70000", options: { values: {} } })),
    ];)");
  EXPECT_TRUE(r[0]["err"].is_string()) << r.dump();
  // Port 70000 is above 65535, the highest TCP port. Unlike the empty host in the first test, this
  // error comes with no command line.
  EXPECT_EQ(r[1]["ok"]["error"], Json({{"kind", "outOfRange"}, {"id", "port"}}));
  EXPECT_TRUE(r[1]["ok"]["command"].empty());
}

}  // namespace
}  // namespace vantrel::app
