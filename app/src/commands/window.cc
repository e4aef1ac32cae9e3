// The window's own commands: what the first paint needs, the platform, closing, the quit prompt,
// and whether a tray shows the icon (closing hides to it, or quits without it).
#include "app/lifecycle/quit.h"
#include "commands/area_commands.h"
#include "vantrel-protocol/status.h"

namespace vantrel::app {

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
