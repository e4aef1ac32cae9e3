#include "engine/process.h"

#include <fmt/format.h>

#include "engine/failures.h"
#include "engine/output.h"
#include "process/child.h"
#include "process/environment.h"
#include "process/lines.h"
#include "runtime/cancel.h"
#include "vantrel-protocol/text.h"

extern char** environ;

namespace vantrel::engine::process {

namespace {

namespace child = ::vantrel::process;

constexpr std::size_t kStderrKept = 16384;

// Waits for a stop request; a sender dropped without one leaves this waiting for good.
rt::Task<void> stop_requested(rt::OneShot<EngineProcess::Stop>::Receiver& stop) {
  auto request = co_await stop.recv();
  if (request) co_return;
  rt::CancelSignal never;
  co_await never.wait();
}

StreamFacts facts_of(const OutputTally& t) {
  return StreamFacts{t.error_text, t.started, t.end_seen, t.samples};
}

// Closes the child's channel however its task ends: the driver then reads "closed".
struct ChannelCloser {
  rt::Bounded<ProcessEvent> events;
  ~ChannelCloser() { events.close(); }
};

rt::Task<void> run_engine_process(rt::Runtime& runtime, EngineLaunch launch,
                                  rt::Bounded<ProcessEvent> events,
                                  rt::OneShot<EngineProcess::Stop>::Receiver stop,
                                  Timings timings) {
  ChannelCloser closer{events};
  auto ex = co_await asio::this_coro::executor;

  child::EnvChanges env{.unset = {std::string(kPasswordVariable)}};
  if (launch.password) env.set.push_back(std::string(kPasswordVariable) + "=" + *launch.password);
  child::ChildSpec spec{launch.program, launch.args, child::child_environment(environ, env)};
  auto started = co_await child::spawn_child(runtime, std::move(spec));
  if (started.start_errno) {
    ProcessEvent failed(ProcessEvent::Exited{child::os_error_text(*started.start_errno),
                                             RunFailure::EngineUnavailable{kStartGuidance}});
    co_await events.send(std::move(failed));
    co_return;
  }
  // Owned at once, so that no descriptor leaks when the task is cancelled early.
  child::ChildProcess running(ex, started.pid, started.pidfd);
  child::PipeSource out(ex, started.out_fd);
  auto err_pipe = std::make_unique<child::PipeSource>(ex, started.err_fd);
  if (started.deathsig_errno) {
    ProcessEvent log(ProcessEvent::Log{fmt::format(
        fmt::runtime(kProtectionUnavailable),
        fmt::format(fmt::runtime(kTieFailed), child::os_error_text(*started.deathsig_errno)))});
    co_await events.send(std::move(log));
  }

  auto err_text = std::make_shared<child::CappedText>(kStderrKept);
  auto err_done = err_text->ended();
  runtime.spawn(child::drain_capped(std::move(err_pipe), err_text), "engine stderr");

  std::unique_ptr<RawLog> raw_log;
  if (launch.raw_log) {
    auto path = *launch.raw_log;
    auto open = [path] { return open_raw_log(path); };
    raw_log = co_await runtime.run_blocking(std::move(open));
  }

  // rt::race, not asio's `||`: a reader that fails must end the wait rather than leave it on a
  // stop request that may never come (the error is rethrown; the child dies with its owner).
  auto reading = read_stdout(out, raw_log, events);
  auto raced = co_await rt::race(std::move(reading), stop_requested(stop));
  if (raced.index() != 0 || !std::holds_alternative<OutputTally>(std::get<0>(raced))) {
    co_await child::wait_or_kill(running, timings.interrupt_grace);
    co_return;
  }
  OutputTally tally = std::get<OutputTally>(std::get<0>(std::move(raced)));

  std::optional<std::int32_t> exit_code;
  bool exited = co_await running.wait_exit(timings.exit_after_output);
  if (exited) {
    exit_code = running.exit_code();
  } else {
    co_await child::wait_or_kill(running, timings.interrupt_grace);
  }

  co_await rt::with_timeout(err_done.wait_for([](bool d) { return d; }), timings.stderr_after_exit);
  if (auto verdict =
          classify_exit(facts_of(tally), exit_code, decode_utf8_lossy(err_text->bytes()))) {
    ProcessEvent exited(
        ProcessEvent::Exited{std::move(verdict->detail), std::move(verdict->failure)});
    co_await events.send(std::move(exited));
  }
}

}  // namespace

EngineProcess spawn(rt::Runtime& runtime, EngineLaunch launch, rt::Bounded<ProcessEvent> events,
                    Timings timings) {
  auto [tx, rx] = rt::OneShot<EngineProcess::Stop>::make();
  if (!runtime.spawn(run_engine_process(runtime, std::move(launch), events, std::move(rx), timings),
                     "engine child")) {
    events.close();  // shutting down: nothing will be started
  }
  return EngineProcess(std::move(tx));
}

}  // namespace vantrel::engine::process
