// Quitting with a test running: from the quit request to the exit request, with a real engine
// run on loopback and a real history file. Typical: well under 1 s.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "app/commands.h"
#include "app/lifecycle.h"
#include "engine/driver.h"
#include "engine/metrics.h"
#include "runtime/runtime.h"
#include "support/loopback_engine.h"
#include "vantrel-protocol/json.h"
#include "vantrel-protocol/test_request.h"

namespace {

using namespace vantrel;
using Json = nlohmann::json;
using namespace std::chrono_literals;

void BM_QuitWithATestRunning(benchmark::State& state) {
  app::testing::LoopbackServer server;
  if (!server.listening()) return state.SkipWithError("no loopback engine server");
  for (auto _ : state) {
    char dir[] = "/tmp/vantrel-quit-bench-XXXXXX";
    if (!mkdtemp(dir)) return state.SkipWithError("no temporary folder");
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
    auto ctx = std::make_shared<app::CommandContext>();
    app::AppStateParts parts;
    parts.store = store::open_history(dir, [](const std::vector<IntervalSample>& s) {
      return engine::metrics_from_samples(s, std::nullopt);
    });
    parts.driver = engine::make_run_driver(runtime);
    ctx->runtime = &runtime;
    ctx->shared.app = app::make_app_state(runtime, std::move(parts));
    std::atomic<bool> exited{false};
    ctx->shell.quit = [&exited] { exited = true; };
    auto runs = ctx->shared.app->runs;
    runs->set_engine(VANTREL_TEST_ENGINE);
    if (!std::holds_alternative<std::string>(
            runs->start(app::testing::loopback_request(server.port()))))
      return state.SkipWithError("the run did not start");
    for (int i = 0; i < 600; ++i) {
      auto run = runs->active_run();
      if (run && !run->samples.empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    auto start = std::chrono::steady_clock::now();
    runtime.block_on(app::request_quit(ctx, true));
    auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    if (!exited) state.SkipWithError("no exit was asked for");
    runtime.shutdown();
    ctx.reset();
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_QuitWithATestRunning)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
