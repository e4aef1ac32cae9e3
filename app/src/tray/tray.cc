/*
 * Builds the tray icon and its menu, acts on clicks, and keeps the menu in step with what is
 * running. Two endless loops run side by side: one asks who owns the server and publishes the
 * answer through a watch, the other joins the latest answer with the run in flight and updates the
 * menu. A whole MenuState is computed, compared with the last one written, and its changes are
 * posted to the UI thread. The item ids tie the parts together: tray_items defines them, and
 * TrayStatus::apply and on_tray_menu_event use the same strings.
 */
#include "app/tray/tray.h"

#include "runtime/channel.h"
#include "runtime/log_line.h"

namespace vantrel::app {
namespace {

constexpr std::string_view kTarget = "vantrel_lib::tray";
constexpr std::chrono::seconds kStatusPeriod{3};

bool is_running(HostState s) {
  return s == HostState::starting || s == HostState::listening || s == HostState::restarting;
}

rt::Task<void> stop_server_from_tray(std::shared_ptr<host::Host> host) {
  // The owner is read again first, so that backend() is asked after any change of owner since the
  // last reading.
  co_await host->refresh_owner();
  auto backend = host->backend();
  auto stopped = co_await backend->stop();
  if (!stopped)
    rt::log_event(spdlog::level::warn, kTarget, "could not stop the server from the tray",
                  {{"error", stopped.error().display_text()}});
}

// The run ends cancelled and is stored like any stopped run; nothing in flight: nothing.
rt::Task<void> cancel_test_from_tray(std::shared_ptr<engine::RunManager> runs) {
  (void)co_await runs->stop();
}

// Takes the clock by reference, so the caller must hold its shared_ptr until the wait is over;
// both loops do.
rt::Task<void> next_reading(host::SupervisorClock& clock) {
  co_await clock.sleep_until(clock.now() + kStatusPeriod);
}

// The owner's reading, published; the next one 3 s after each answer.
rt::Task<void> follow_server(std::shared_ptr<host::Host> host,
                             std::shared_ptr<host::SupervisorClock> clock,
                             rt::Watch<ServerRunning> out) {
  for (;;) {
    // The wait starts after the answer, so a question that takes 2 s puts the readings 5 s apart,
    // and two questions never overlap.
    out.send(co_await server_running(host));
    co_await next_reading(*clock);
  }
}

// Applies the run in flight with the latest owner's reading every 3 s, and at once when the
// owner's reading changes.
rt::Task<void> follow_test(std::shared_ptr<engine::RunManager> runs,
                           std::shared_ptr<host::SupervisorClock> clock,
                           rt::Watch<ServerRunning>::Receiver server,
                           std::shared_ptr<shell::TrayMenu> menu) {
  TrayStatus status;
  for (;;) {
    // Uses the last published answer, so a slow question to the owner does not hold up the test
    // items.
    status.apply(Running{runs->active_run().has_value(), server.get()}, menu.get());
    (void)co_await rt::race(next_reading(*clock), server.changed());
  }
}

// The tray menu's changes, posted to the UI thread; a tray gone by then takes none.
class PostedMenu : public shell::TrayMenu {
 public:
  PostedMenu(shell::UiThread& ui, std::weak_ptr<shell::AppIndicatorTray> tray)
      : ui_(ui), tray_(std::move(tray)) {}
  void set_enabled(const std::string& id, bool enabled) override {
    // The posted work runs later, so it copies the weak pointer, the id and the value and does not
    // touch this PostedMenu, which may be gone by then.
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
  // Held by reference: the UI thread object must outlive this menu.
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
  // The three disabled items stay so until a reading passed to TrayStatus::apply enables them.
  return {{"open", "Open", true},
          {"view-current-test", "View Current Test", false},
          {"cancel-test", "Cancel Test", false},
          {"stop-server", "Stop Server", false},
          {"", "", true},
          {"exit", "Exit", true}};
}

rt::Task<ServerRunning> server_running(std::shared_ptr<host::Host> host) {
  auto found = co_await host->current_owner();
  // Asked after current_owner has answered. Either sign is enough for always_on: a service that no
  // longer wants a server but is still listening counts, and so does one that wants a server but
  // has none running.
  if (host->service_owned()) {
    // A service that answered that it neither wants nor runs a server holds none; a failed
    // question keeps what an earlier reading found.
    if (found && found->ok() && !found->value().desired_running &&
        !is_running(found->value().snapshot.state))
      co_return ServerRunning::no_server;
    co_return ServerRunning::always_on;
  }
  co_return host->in_app_running() ? ServerRunning::app_open : ServerRunning::no_server;
}

rt::Task<Running> what_is_running(std::shared_ptr<engine::RunManager> runs,
                                  std::shared_ptr<host::Host> host) {
  Running out;
  out.test = runs->active_run().has_value();
  out.server = co_await server_running(std::move(host));
  co_return out;
}

bool TrayStatus::apply(const Running& running, shell::TrayMenu* menu) {
  MenuState next = menu_state(running);
  // last_ is empty before the first write, so the first reading is written even if it equals the
  // menu's starting state.
  if (last_ && *last_ == next) return false;
  // last_ stays as it was without a menu, so the same state is still written once a menu is given.
  if (!menu) return false;
  menu->set_enabled("view-current-test", next.view_current_test);
  menu->set_enabled("cancel-test", next.cancel_test);
  menu->set_enabled("stop-server", next.stop_server);
  menu->set_text("stop-server", next.stop_server_text);
  menu->set_text("exit", next.exit_text);
  last_ = std::move(next);
  return true;
}

rt::Task<void> tray_status_loop(TrayLinks links, std::shared_ptr<shell::TrayMenu> menu) {
  rt::Watch<ServerRunning> server{ServerRunning::no_server};
  // Subscribed before either loop starts, so no answer is published ahead of the subscription.
  // Neither loop returns on its own, so the race lasts as long as the task does.
  auto seen = server.subscribe();
  (void)co_await rt::race(follow_server(links.host, links.clock, server),
                          follow_test(links.runs, links.clock, std::move(seen), std::move(menu)));
}

void on_tray_menu_event(const TrayLinks& links, const std::string& id) {
  if (id == "open") {
    if (links.show) links.show();
  } else if (id == "view-current-test") {
    if (links.show) links.show();
    if (links.emit) links.emit("lifecycle:view-current-test", "null");
  } else if (id == "cancel-test") {
    // This function cannot await, so the work is spawned and the click returns at once; the task
    // holds its own shared pointer to runs.
    links.runtime->spawn(cancel_test_from_tray(links.runs), "cancel_test_from_tray");
  } else if (id == "stop-server") {
    links.runtime->spawn(stop_server_from_tray(links.host), "stop_server_from_tray");
  } else if (id == "exit" && links.quit) {
    links.runtime->spawn(links.quit(), "quit_from_tray");
  }
}

void tray_shown(std::atomic<bool>& tray_ready, bool shown) {
  // Stored for both outcomes, so a later true replaces an earlier false.
  tray_ready.store(shown);
  if (!shown)
    rt::log_event(spdlog::level::err, kTarget,
                  "could not create the tray icon; closing the window will quit",
                  {{"error", "no StatusNotifier host shows the icon"}});
}

std::shared_ptr<shell::AppIndicatorTray> build_tray(TrayLinks links, shell::UiThread& ui,
                                                    const config::AppContext& context) {
  shell::TraySpec spec{.id = std::string(context.config.identifier),
                       .title = std::string(context.config.product_name),
                       .icon_svg = std::string(context.window_icon_image),
                       .items = tray_items(),
                       .secondary_target = "open"};
  std::string error;
  std::shared_ptr<shell::AppIndicatorTray> tray = shell::AppIndicatorTray::create(
      spec, [links](const std::string& id) { on_tray_menu_event(links, id); },
      [ready = links.tray_ready](bool shown) { tray_shown(*ready, shown); }, error);
  if (!tray) {
    rt::log_event(spdlog::level::err, "vantrel_lib::tray",
                  "could not create the tray icon; closing the window will quit",
                  {{"error", error}});
    return nullptr;
  }
  // PostedMenu holds only a weak pointer, so the status loop does not keep the tray alive; the
  // caller must hold the returned pointer.
  auto menu = std::make_shared<PostedMenu>(ui, tray);
  links.runtime->spawn(tray_status_loop(links, std::move(menu)), "tray_status_loop");
  return tray;
}

}  // namespace vantrel::app
