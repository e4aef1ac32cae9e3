#include "app/tray/tray.h"

#include "app/lifecycle/quit.h"
#include "runtime/log_line.h"
#include "runtime/runtime.h"
#include "shell/shell.h"

namespace vantrel::app {
namespace {

constexpr std::string_view kTarget = "vantrel_lib::tray";
constexpr std::chrono::seconds kStatusPeriod{3};

bool is_running(HostState s) {
  return s == HostState::starting || s == HostState::listening || s == HostState::restarting;
}

rt::Task<void> stop_server_from_tray(ContextPtr ctx) {
  auto host = ctx->shared.app->host;
  co_await host->refresh_owner();
  auto backend = host->backend();
  auto stopped = co_await backend->stop();
  if (!stopped)
    rt::log_event(spdlog::level::warn, kTarget, "could not stop the server from the tray",
                  {{"error", stopped.error().display_text()}});
}

// The run ends cancelled and is stored like any stopped run; nothing in flight: nothing.
rt::Task<void> cancel_test_from_tray(ContextPtr ctx) {
  auto runs = ctx->shared.app->runs;
  (void)co_await runs->stop();
}

// The tray menu's changes, posted to the UI thread; a tray gone by then takes none.
class PostedMenu : public shell::TrayMenu {
 public:
  PostedMenu(shell::UiThread& ui, std::weak_ptr<shell::AppIndicatorTray> tray)
      : ui_(ui), tray_(std::move(tray)) {}
  void set_enabled(const std::string& id, bool enabled) override {
    ui_.post([tray = tray_, id, enabled] {
      if (auto t = tray.lock()) t->set_enabled(id, enabled);
    });
  }
  void set_text(const std::string& id, const std::string& text) override {
    ui_.post([tray = tray_, id, text] {
      if (auto t = tray.lock()) t->set_text(id, text);
    });
  }

 private:
  shell::UiThread& ui_;
  std::weak_ptr<shell::AppIndicatorTray> tray_;
};

}  // namespace

MenuState menu_state(const Running& running) {
  MenuState s;
  s.view_current_test = running.test;
  s.cancel_test = running.test;
  s.stop_server = running.server != ServerRunning::no_server;
  switch (running.server) {
    case ServerRunning::no_server:
      s.stop_server_text = "Stop Server";
      s.exit_text = "Exit";
      break;
    case ServerRunning::app_open:
      s.stop_server_text = "Stop Server (runs only while the app is open)";
      s.exit_text = "Exit (stops the server)";
      break;
    case ServerRunning::always_on:
      s.stop_server_text = "Stop Server (Always on)";
      s.exit_text = "Exit (the Always-on server keeps running)";
      break;
  }
  return s;
}

std::vector<shell::TrayItem> tray_items() {
  return {{"open", "Open", true},
          {"view-current-test", "View Current Test", false},
          {"cancel-test", "Cancel Test", false},
          {"stop-server", "Stop Server", false},
          {"", "", true},
          {"exit", "Exit", true}};
}

rt::Task<Running> what_is_running(const AppState& state) {
  Running out;
  out.test = state.runs->active_run().has_value();
  auto host = state.host;
  auto found = co_await host->current_owner();
  if (host->service_owned()) {
    out.server = ServerRunning::always_on;
    // A service that answered that it neither wants nor runs a server holds none; a failed
    // question keeps what an earlier reading found.
    if (found && found->ok() && !found->value().desired_running &&
        !is_running(found->value().snapshot.state))
      out.server = ServerRunning::no_server;
  } else if (host->in_app_running()) {
    out.server = ServerRunning::app_open;
  }
  co_return out;
}

bool TrayStatus::apply(const Running& running, shell::TrayMenu* menu) {
  MenuState next = menu_state(running);
  if (last_ && *last_ == next) return false;
  if (!menu) return false;
  menu->set_enabled("view-current-test", next.view_current_test);
  menu->set_enabled("cancel-test", next.cancel_test);
  menu->set_enabled("stop-server", next.stop_server);
  menu->set_text("stop-server", next.stop_server_text);
  menu->set_text("exit", next.exit_text);
  last_ = std::move(next);
  return true;
}

rt::Task<void> tray_status_loop(ContextPtr ctx) {
  TrayStatus status;
  auto app = ctx->shared.app;
  for (;;) {
    Running running = co_await what_is_running(*app);
    status.apply(running, ctx->tray_menu.get());
    co_await rt::sleep_for(kStatusPeriod);
  }
}

void on_tray_menu_event(ContextPtr ctx, const std::string& id) {
  if (id == "open") {
    if (ctx->shell.show) ctx->shell.show();
  } else if (id == "view-current-test") {
    if (ctx->shell.show) ctx->shell.show();
    if (ctx->shell.emit) ctx->shell.emit("lifecycle:view-current-test", "null");
  } else if (id == "cancel-test") {
    ctx->runtime->spawn(cancel_test_from_tray(ctx), "cancel_test_from_tray");
  } else if (id == "stop-server") {
    ctx->runtime->spawn(stop_server_from_tray(ctx), "stop_server_from_tray");
  } else if (id == "exit") {
    ctx->runtime->spawn(request_quit(ctx, false), "quit_from_tray");
  }
}

void tray_shown(const CommandContext& ctx, bool shown) {
  ctx.shared.tray_ready->store(shown);
  if (!shown)
    rt::log_event(spdlog::level::err, kTarget,
                  "could not create the tray icon; closing the window will quit",
                  {{"error", "no StatusNotifier host shows the icon"}});
}

std::shared_ptr<shell::AppIndicatorTray> build_tray(ContextPtr ctx, shell::UiThread& ui,
                                                    const config::AppContext& context) {
  shell::TraySpec spec{.id = std::string(context.config.identifier),
                       .title = std::string(context.config.product_name),
                       .icon_svg = std::string(context.window_icon_image),
                       .items = tray_items(),
                       .secondary_target = "open"};
  std::string error;
  std::shared_ptr<shell::AppIndicatorTray> tray = shell::AppIndicatorTray::create(
      spec, [ctx](const std::string& id) { on_tray_menu_event(ctx, id); },
      [ctx](bool shown) { tray_shown(*ctx, shown); }, error);
  if (!tray) {
    rt::log_event(spdlog::level::err, "vantrel_lib::tray",
                  "could not create the tray icon; closing the window will quit",
                  {{"error", error}});
    return nullptr;
  }
  ctx->tray_menu = std::make_shared<PostedMenu>(ui, tray);
  ctx->runtime->spawn(tray_status_loop(ctx), "tray_status_loop");
  return tray;
}

}  // namespace vantrel::app
