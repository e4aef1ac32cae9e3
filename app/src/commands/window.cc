// The window's own commands: what the first paint needs, the platform, closing, the quit prompt,
// and whether a tray shows the icon (closing hides to it, or quits without it); and the quit
// flow as the window, the tray and the signals start it.
#include "app/lifecycle/quit.h"
#include "app/sync/sync_worker.h"
#include "app/tray/tray.h"
#include "commands/area_commands.h"
#include "runtime/runtime.h"
#include "vantrel-protocol/status.h"

namespace vantrel::app {
namespace {

// Parameter by value: the frame keeps the state for the whole reading.
rt::Task<QuitReading> read_running(std::shared_ptr<AppState> app) {
  Running running = co_await what_is_running(app->runs, app->host);
  co_return QuitReading{running.test, running.server == ServerRunning::app_open};
}

}  // namespace

QuitParts quit_parts(const CommandContext& ctx) {
  const std::shared_ptr<AppState>& app = ctx.shared.app;
  QuitParts parts{.runs = app->runs,
                  .host = app->host,
                  .history = app->history,
                  .stop_sync = {},
                  .read_running = [app] { return read_running(app); },
                  .prompt = ctx.shared.quit_prompt,
                  .guard = ctx.shared.quit_guard,
                  .tray_ready = ctx.shared.tray_ready,
                  .window = {.quit = ctx.shell.quit,
                             .hide = ctx.shell.hide,
                             .show = ctx.shell.show,
                             .emit = ctx.shell.emit,
                             .ask = ctx.shell.ask}};
  if (auto worker = app->sync_worker) parts.stop_sync = [worker] { return worker->stop(); };
  return parts;
}

rt::Task<void> request_quit(ContextPtr ctx, bool confirmed) {
  return request_quit(quit_parts(*ctx), confirmed);
}

rt::Task<void> close_main_window(ContextPtr ctx) { return close_main_window(quit_parts(*ctx)); }

TrayLinks tray_links(ContextPtr ctx) {
  TrayLinks links;
  links.runtime = ctx->runtime;
  links.runs = ctx->shared.app->runs;
  links.host = ctx->shared.app->host;
  links.show = ctx->shell.show;
  links.emit = ctx->shell.emit;
  links.quit = [ctx] { return request_quit(ctx, false); };
  links.tray_ready = ctx->shared.tray_ready;
  return links;
}

std::vector<unsigned> quit_on_signals(ContextPtr ctx) {
  return watch_quit_signals([ctx] {
    // Before setup nothing runs that a quit must stop. A runtime already ending: the event loop
    // ends, and the sequence after it runs.
    if ((!ctx->shared.app || !ctx->runtime->spawn(request_quit(ctx, true), "quit_on_signal")) &&
        ctx->shell.quit)
      ctx->shell.quit();
  });
}

namespace window_commands {
namespace {

rt::Task<Answer> answer_bootstrap(ContextPtr ctx) {
  const AppState& state = *ctx->shared.app;
  Bootstrap answer;
  if (state.locate_engine) answer.engine = co_await state.locate_engine();
  answer.servers = co_await state.servers->load(false);
  answer.active_run = state.runs->active_run();
  answer.app_version = state.app_version;
  try {
    co_return ok_json(vantrel::to_json(answer));
  } catch (const JsonError& e) {
    co_return CommandError::from_message("unexpected", e.what());
  }
}

// When the quit flow it may start ends the program, the answer never matters.
rt::Task<Answer> hide(ContextPtr ctx) {
  co_await close_main_window(ctx);
  co_return ok_null();
}

rt::Task<Answer> confirm(ContextPtr ctx) {
  co_await request_quit(ctx, true);
  co_return ok_null();
}

}  // namespace

CommandDef bootstrap(ContextPtr ctx) {
  return task_command([ctx](const Args&) { return [ctx] { return answer_bootstrap(ctx); }; });
}

CommandDef platform(ContextPtr) {
  return sync_command([](const Args&) { return ok_json("\"linux\""); });
}

CommandDef hide_window(ContextPtr ctx) {
  return task_command([ctx](const Args&) { return [ctx] { return hide(ctx); }; });
}

CommandDef confirm_quit(ContextPtr ctx) {
  return task_command([ctx](const Args&) { return [ctx] { return confirm(ctx); }; });
}

CommandDef tray_ready(ContextPtr ctx) {
  return sync_command(
      [ctx](const Args&) { return ok_json(ctx->shared.tray_ready->load() ? "true" : "false"); });
}

CommandDef quit_prompt_shown(ContextPtr ctx) {
  return sync_command([ctx](const Args&) {
    ctx->shared.quit_prompt->signal_shown();
    return ok_null();
  });
}

}  // namespace window_commands
}  // namespace vantrel::app
