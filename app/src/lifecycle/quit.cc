#include "app/lifecycle/quit.h"

#include <glib-unix.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>

#include "app/commands/surface.h"
#include "app/state.h"
#include "app/sync/sync_worker.h"
#include "app/tray/tray.h"
#include "config/built_config.h"
#include "runtime/channel.h"
#include "runtime/log_line.h"
#include "runtime/runtime.h"

namespace vantrel::app {
namespace {

constexpr std::string_view kTarget = "vantrel_lib::tray";
constexpr std::chrono::seconds kStopTestBound{2};
constexpr std::chrono::milliseconds kStopServerBound{1500};
constexpr std::chrono::seconds kFlushBound{1};
// Between passes the worker ends at once; during one it ends after the request in flight, which
// the budget cannot wait for.
constexpr std::chrono::milliseconds kStopSyncBound{500};

void warn(std::string_view message, std::initializer_list<rt::LogField> fields = {}) {
  rt::log_event(spdlog::level::warn, kTarget, message, fields);
}

// The steps as the application takes them.
class AppQuitSteps : public QuitSteps {
 public:
  explicit AppQuitSteps(ContextPtr ctx) : ctx_(std::move(ctx)) {}

  rt::Task<void> stop_sync() override {
    if (auto worker = ctx_->shared.app->sync_worker) co_await worker->stop();
  }

  rt::Task<void> stop_test() override {
    auto runs = ctx_->shared.app->runs;
    (void)co_await runs->stop();
  }

  // Only the app's own server: one the background service holds keeps running, even if the
  // owner changed since the reading.
  rt::Task<void> stop_server() override {
    auto host = ctx_->shared.app->host;
    auto stopped = co_await host->in_app().stop();
    if (!stopped)
      warn("could not stop the app-open server before exit",
           {{"error", stopped.error().display_text()}});
  }

  rt::Task<void> flush_history() override {
    auto history = ctx_->shared.app->history;
    if (!history) co_return;
    auto [tx, rx] = rt::OneShot<bool>::make();
    auto reply = std::make_shared<rt::OneShot<bool>::Sender>(std::move(tx));
    // A slot dropped without an answer ends the wait as well.
    std::function<void()> done = [reply] { reply->send(true); };
    history->flush_then(std::move(done));
    (void)co_await rx.recv();
  }

 private:
  ContextPtr ctx_;
};

rt::Task<void> bounded_step(rt::Duration bound, std::string name, rt::Task<void> step,
                            std::vector<std::string>& unfinished) {
  bool in_time = true;
  try {
    in_time = co_await rt::with_timeout(std::move(step), bound);
  } catch (const std::system_error& e) {
    if (rt::is_cancellation(e)) throw;
  } catch (const std::exception&) {
    // A step that failed has ended; the sequence goes on.
  }
  if (!in_time) unfinished.push_back(std::move(name));
}

rt::Task<void> quit_steps(bool stop_test, bool stop_server, QuitSteps& steps,
                          std::vector<std::string>& unfinished) {
  co_await bounded_step(kStopSyncBound, "stop the sync worker", steps.stop_sync(), unfinished);
  if (stop_test)
    co_await bounded_step(kStopTestBound, "stop the test", steps.stop_test(), unfinished);
  if (stop_server)
    co_await bounded_step(kStopServerBound, "stop the server", steps.stop_server(), unfinished);
  co_await bounded_step(kFlushBound, "flush history", steps.flush_history(), unfinished);
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

rt::Duration left_of(rt::Duration budget, rt::Clock::time_point start) {
  return std::max(rt::Duration::zero(), budget - (rt::Clock::now() - start));
}

// What runs, bounded: past the bound the test is still stopped, a server is left alone.
rt::Task<Running> running_for_quit(ContextPtr ctx) {
  auto app = ctx->shared.app;
  auto reading = co_await rt::with_timeout(what_is_running(*app), kReadingBound);
  if (reading) co_return *reading;
  warn("reading what is running timed out; quitting without stopping the server first");
  co_return Running{app->runs->active_run().has_value(), ServerRunning::no_server};
}

// The native question; true for "Stop the test and quit".
rt::Task<bool> ask_natively(ContextPtr ctx) {
  if (!ctx->shell.ask) co_return false;
  auto [tx, rx] = rt::OneShot<bool>::make();
  auto reply = std::make_shared<rt::OneShot<bool>::Sender>(std::move(tx));
  std::function<void(bool)> done = [reply](bool stop) { reply->send(stop); };
  ctx->shell.ask(std::string(config::kProductName),
                 "A test is running. Quitting stops it, and what was measured so far is saved as "
                 "cancelled.",
                 "Stop the test and quit", "Keep the test running", std::move(done));
  auto answer = co_await rx.recv();
  co_return answer.value_or(false);
}

// The question while a test runs: the window's own when it reports in time, else the native
// one. True only when the native dialog answered "Stop the test and quit".
rt::Task<bool> ask_person(ContextPtr ctx) {
  QuitPrompt& prompt = *ctx->shared.quit_prompt;
  if (ctx->shell.show) ctx->shell.show();
  (void)co_await prompt.wait(rt::Duration::zero());  // a report kept from an earlier question
  if (ctx->shell.emit) {
    ctx->shell.emit("lifecycle:quit-requested", "null");
    if (co_await prompt.wait(kPromptBound)) co_return false;
  }
  warn("the window did not show the quit question; asking with a native dialog");
  if (prompt.dialog_open.exchange(true)) co_return false;
  bool stop = co_await ask_natively(ctx);
  prompt.dialog_open.store(false);
  co_return stop;
}

}  // namespace

void QuitPrompt::signal_shown() {
  std::lock_guard lock(q_->mu);
  pending_ = true;
  q_->notify_all_locked();
}

bool QuitPrompt::take() {
  std::lock_guard lock(q_->mu);
  return std::exchange(pending_, false);
}

rt::Task<bool> QuitPrompt::wait(rt::Duration limit) {
  if (take()) co_return true;
  const auto deadline = rt::Clock::now() + limit;
  auto q = q_;
  auto ready = [this] { return pending_; };
  for (;;) {
    auto left = deadline - rt::Clock::now();
    if (left <= rt::Duration::zero()) co_return false;
    if (!co_await rt::with_timeout(q->wait(ready), left)) co_return false;
    if (take()) co_return true;
  }
}

rt::Task<std::vector<std::string>> run_quit_sequence(rt::Duration budget, bool stop_test,
                                                     bool stop_server, QuitSteps& steps) {
  std::vector<std::string> unfinished;
  bool in_time =
      co_await rt::with_timeout(quit_steps(stop_test, stop_server, steps, unfinished), budget);
  if (!in_time) unfinished.push_back("the whole quit sequence");
  co_return unfinished;
}

rt::Task<bool> quit_and_exit(rt::Duration budget, bool stop_test, bool stop_server,
                             ContextPtr ctx) {
  if (ctx->shared.quit_guard->exchange(true)) co_return false;
  const auto start = rt::Clock::now();
  {
    AppQuitSteps steps(ctx);
    auto unfinished = co_await run_quit_sequence(budget, stop_test, stop_server, steps);
    if (!unfinished.empty())
      warn("quit did not finish cleanly; exiting anyway", {{"timed_out", quoted_list(unfinished)}});
  }
  // Whatever the recorder still holds at the exit gets what is left of the budget.
  if (auto history = ctx->shared.app->history)
    history->set_exit_bound(
        std::chrono::duration_cast<std::chrono::milliseconds>(left_of(budget, start)));
  if (!ctx->shell.quit) std::_Exit(0);
  ctx->shell.quit();
  co_return true;
}

rt::Task<void> request_quit(ContextPtr ctx, bool confirmed) {
  auto start = rt::Clock::now();
  Running running = co_await running_for_quit(ctx);
  if (running.test && !confirmed) {
    if (!co_await ask_person(ctx)) co_return;
    // No second question, whatever the new reading shows.
    start = rt::Clock::now();
    running = co_await running_for_quit(ctx);
  }
  // A server the background service holds keeps running after the quit.
  (void)co_await quit_and_exit(left_of(kQuitBudget, start), running.test,
                               running.server == ServerRunning::app_open, ctx);
}

rt::Task<void> close_main_window(ContextPtr ctx) {
  if (ctx->shared.tray_ready->load()) {
    if (ctx->shell.hide) ctx->shell.hide();
    co_return;
  }
  co_await request_quit(ctx, false);
}

std::vector<unsigned> quit_on_signals(ContextPtr ctx) {
  std::vector<unsigned> sources;
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    sources.push_back(g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, sig,
        +[](gpointer p) -> gboolean {
          const ContextPtr& ctx = *static_cast<ContextPtr*>(p);
          // Before setup nothing runs that a quit must stop. A runtime already ending: the event
          // loop ends, and the sequence after it runs.
          if ((!ctx->shared.app ||
               !ctx->runtime->spawn(request_quit(ctx, true), "quit_on_signal")) &&
              ctx->shell.quit)
            ctx->shell.quit();
          return G_SOURCE_CONTINUE;
        },
        new ContextPtr(ctx), +[](gpointer p) { delete static_cast<ContextPtr*>(p); }));
  return sources;
}

void quit_sequence(const SharedStates& shared, rt::Runtime& runtime) {
  if (shared.quit_guard->exchange(true)) return;
  auto ctx = std::make_shared<CommandContext>();
  ctx->shared = shared;
  ctx->runtime = &runtime;
  auto budget_start = rt::Clock::now();
  Running running = runtime.block_on(running_for_quit(ctx));
  AppQuitSteps steps(ctx);
  auto unfinished =
      runtime.block_on(run_quit_sequence(left_of(kQuitBudget, budget_start), running.test,
                                         running.server == ServerRunning::app_open, steps));
  if (!unfinished.empty())
    warn("quit did not finish cleanly; exiting anyway", {{"timed_out", quoted_list(unfinished)}});
}

}  // namespace vantrel::app
