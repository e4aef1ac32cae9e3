#pragma once
// The program's way out: the one quit flow every way of quitting goes through (the tray's Exit,
// a close without a tray icon, the window's own question, a signal), the quit prompt's state,
// and the quit sequence that stops the test, the app's own server and the history within its
// budget before the exit.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/host/host.h"
#include "engine/run_manager.h"
#include "runtime/task.h"
#include "runtime/wait_queue.h"
#include "store/recorder.h"

namespace vantrel::rt {
class Runtime;
}

namespace vantrel::app {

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

// What runs as the quit begins: a test, and a server the app runs itself.
struct QuitReading {
  bool test = false;
  bool app_server = false;
};

// The window as the quit flow uses it; an empty function is skipped, and without `quit` the
// process exits at once.
struct QuitWindow {
  std::function<void()> quit;
  std::function<void()> hide;
  std::function<void()> show;
  std::function<void(std::string, std::string)> emit;
  // The native question; `done` gets true for the confirm button, false for anything else.
  std::function<void(std::string title, std::string text, std::string confirm, std::string cancel,
                     std::function<void(bool)> done)>
      ask;
};

// What the quit flow works with; its callers take it from the application state.
struct QuitParts {
  std::shared_ptr<engine::RunManager> runs;
  std::shared_ptr<host::Host> host;
  std::shared_ptr<store::HistoryHandle> history;  // none without a history
  std::function<rt::Task<void>()> stop_sync;      // none without the upload worker
  // Refreshes the host's owner, so it may take longer than the quit waits for it.
  std::function<rt::Task<QuitReading>()> read_running;
  std::shared_ptr<QuitPrompt> prompt;
  std::shared_ptr<std::atomic<bool>> guard;  // set by the first quit sequence
  std::shared_ptr<std::atomic<bool>> tray_ready;
  QuitWindow window;
};

// The quit sequence once (the quit guard), then the exit with code 0. False at once when another
// quit is under way; true once the exit has been asked for.
rt::Task<bool> quit_and_exit(rt::Duration budget, bool stop_test, bool stop_server,
                             QuitParts parts);

// The one quit flow. Returns when the program does not quit now (the window asks, the person
// kept the test, another dialog is open, another quit runs) or once the exit has been asked for.
rt::Task<void> request_quit(QuitParts parts, bool confirmed);

// The same sequence, blocking, for an event loop that ended without a quit; nothing when a quit
// already ran.
void quit_sequence(QuitParts parts, rt::Runtime& runtime);

// SIGINT, SIGTERM and SIGHUP call `on_signal` (on the default main context); answers the
// sources to remove when the event loop has ended.
std::vector<unsigned> watch_quit_signals(std::function<void()> on_signal);

// The platform's close and the page's Close: hide while the tray icon is shown, else quit.
rt::Task<void> close_main_window(QuitParts parts);

}  // namespace vantrel::app
