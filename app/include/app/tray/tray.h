#pragma once
// The tray: its menu items, the menu's handler and its three actions, the one reading of what
// runs (a test, and which hosted server), and the status loop that keeps the menu's texts and
// enabled states in step with that reading.

#include <optional>
#include <string>
#include <vector>

#include "app/commands/surface.h"
#include "config/built_config.h"
#include "runtime/task.h"
#include "shell/shell.h"
#include "shell/tray.h"

namespace vantrel::app {

enum class ServerRunning { no_server, app_open, always_on };

struct Running {
  bool test = false;
  ServerRunning server = ServerRunning::no_server;
  bool operator==(const Running&) const = default;
};

// The menu's five live values.
struct MenuState {
  bool view_current_test = false;
  bool cancel_test = false;
  bool stop_server = false;
  std::string stop_server_text;
  std::string exit_text;
  bool operator==(const MenuState&) const = default;
};

MenuState menu_state(const Running& running);

// The menu as built: ids, texts at start, enabled states, the separator before Exit.
std::vector<shell::TrayItem> tray_items();

// A test in flight and the hosted server that runs; refreshes the host's owner.
rt::Task<Running> what_is_running(const AppState& state);

// The status loop's memory: applies a reading only when it differs from what was applied last.
class TrayStatus {
 public:
  // True when something was applied.
  bool apply(const Running& running, shell::TrayMenu* menu);

 private:
  std::optional<MenuState> last_;
};

// A reading now, then one every 3 s; never ends.
rt::Task<void> tray_status_loop(ContextPtr ctx);

// The menu's handler (UI thread); never waits: what waits runs as a task.
void on_tray_menu_event(ContextPtr ctx, const std::string& id);

// The tray became shown or not shown; closing the window quits while it is not.
void tray_shown(const CommandContext& ctx, bool shown);

// The tray icon with its menu, then the status loop; nothing when the icon cannot be made (logged).
// Whether a host shows it is told later; until then, and whenever none does, closing the window
// quits. Call on the UI thread; the icon lives as long as the answer.
std::shared_ptr<shell::AppIndicatorTray> build_tray(ContextPtr ctx, shell::UiThread& ui,
                                                    const config::AppContext& context);

}  // namespace vantrel::app
