#pragma once
// The program's way out: the one quit flow every way of quitting goes through (the tray's Exit,
// a close without a tray icon, the window's own question, a signal), the quit prompt's state,
// and the quit sequence that stops the test, the app's own server and the history within its
// budget before the exit.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/task.h"
#include "runtime/wait_queue.h"

namespace vantrel::rt {
class Runtime;
}

namespace vantrel::app {

struct CommandContext;
struct TrayLinks;
using ContextPtr = std::shared_ptr<CommandContext>;

inline constexpr std::chrono::seconds kQuitBudget{5};
inline constexpr std::chrono::seconds kReadingBound{1};
inline constexpr std::chrono::milliseconds kPromptBound{1500};

// The window's signal that the quit question is shown: a signal given while nobody waits is
// kept, once, for the next waiter.
class QuitPrompt {
 public:
  void signal_shown();
  // True when the signal came (or was kept) before the limit; a kept one answers a zero limit.
  rt::Task<bool> wait(rt::Duration limit);
  // True while the native quit dialog is on screen.
  std::atomic<bool> dialog_open{false};

 private:
  bool take();
  std::shared_ptr<rt::detail::WaitQueue> q_ = std::make_shared<rt::detail::WaitQueue>();
  bool pending_ = false;
};

// The steps of the quit sequence; each hands back its operation without running it.
class QuitSteps {
 public:
  virtual ~QuitSteps() = default;
  // First, so that no upload starts while the rest of the program winds down.
  virtual rt::Task<void> stop_sync() { co_return; }
  virtual rt::Task<void> stop_test() = 0;
  virtual rt::Task<void> stop_server() = 0;
  virtual rt::Task<void> flush_history() = 0;
};

// The steps under their bounds and the whole under `budget`; answers the names of what did not
// finish in time, in order ("the whole quit sequence" last when the budget ran out).
rt::Task<std::vector<std::string>> run_quit_sequence(rt::Duration budget, bool stop_test,
                                                     bool stop_server, QuitSteps& steps);

// The quit sequence once (the quit guard), then the exit with code 0. False at once when another
// quit is under way; true once the exit has been asked for.
rt::Task<bool> quit_and_exit(rt::Duration budget, bool stop_test, bool stop_server, ContextPtr ctx);

// The one quit flow. Returns when the program does not quit now (the window asks, the person
// kept the test, another dialog is open, another quit runs) or once the exit has been asked for.
rt::Task<void> request_quit(ContextPtr ctx, bool confirmed);

// The same sequence, blocking, for an event loop that ended without a quit; nothing when a quit
// already ran.
struct SharedStates;
void quit_sequence(const SharedStates& shared, rt::Runtime& runtime);

// SIGINT, SIGTERM and SIGHUP run the quit flow without a question (on the default main
// context); answers the sources to remove when the event loop has ended.
std::vector<unsigned> quit_on_signals(ContextPtr ctx);

// What the tray reaches of the program; its Exit runs the quit flow without a confirmation.
TrayLinks tray_links(ContextPtr ctx);

// The platform's close and the page's Close: hide while the tray icon is shown, else quit.
rt::Task<void> close_main_window(ContextPtr ctx);

}  // namespace vantrel::app
