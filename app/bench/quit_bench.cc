// Quitting with a test running: from the quit request to the exit request, with a real engine
// run on loopback and a real history file. Typical: well under 1 s.
//
// Anchor: BareEngineStop starts the engine client alone against the same loopback server, with
// the arguments a 30 s loopback run passes, and once it reports its first interval times SIGTERM
// and waitpid. That is the raw stop of the engine our quit includes; the gap between the two
// rows is our own quit sequence.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "app/commands/surface.h"
#include "app/lifecycle/quit.h"
#include "engine/driver.h"
#include "engine/metrics.h"
#include "runtime/runtime.h"
#include "support/loopback_engine.h"
#include "test-support/temp_dir.h"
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
    test_support::TempDir folder("vantrel-quit-bench");
    const std::string dir = folder.str();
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
  }
}

// The engine client on its own, its output read from a pipe.
class BareClient {
 public:
  explicit BareClient(int port) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    out_ = out[0];
    const std::string port_text = std::to_string(port);
    // What a custom 30 s run on loopback passes the engine.
    const char* argv[] = {VANTREL_TEST_ENGINE,
                          "-c",
                          "127.0.0.1",
                          "-p",
                          port_text.c_str(),
                          "--json-stream",
                          "-t",
                          "30",
                          "-i",
                          "1",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ) !=
        0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
  }
  ~BareClient() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  BareClient(const BareClient&) = delete;
  BareClient& operator=(const BareClient&) = delete;

  // True once the engine has printed its first interval, within `bound`.
  bool measuring(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::string seen;
    char buf[4096];
    while (seen.find("\"event\":\"interval\"") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // SIGTERM and the wait for the exit, within `bound`; one that outlasts it is killed.
  bool stop(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return false;
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (exited < 0) return false;
    pollfd p{exited, POLLIN, 0};
    const bool in_time =
        ::kill(pid_, SIGTERM) == 0 && ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
    ::close(exited);
    if (!in_time || ::waitpid(pid_, nullptr, 0) != pid_) return false;
    pid_ = -1;
    return true;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

void BM_BareEngineStop(benchmark::State& state) {
  app::testing::LoopbackServer server;
  if (!server.listening()) return state.SkipWithError("no loopback engine server");
  for (auto _ : state) {
    BareClient client(server.port());
    if (!client.measuring(30s)) return state.SkipWithError("the engine did not start measuring");
    auto start = std::chrono::steady_clock::now();
    if (!client.stop(5s)) return state.SkipWithError("the engine could not be stopped");
    auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
  }
}

BENCHMARK(BM_QuitWithATestRunning)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEngineStop)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
