#pragma once
// The program's way out: the quit prompt's state, which the window's quit question signals, and
// the quit sequence that runs once the event loop has ended.

#include <atomic>

namespace vantrel::rt {
class Runtime;
}

namespace vantrel::app {

struct SharedStates;

// The window's signal that the quit question is shown; at most one signal is kept.
class QuitPrompt {
 public:
  void signal_shown() { pending_.store(true); }
  bool take() { return pending_.exchange(false); }
  std::atomic<bool> native_dialog_open{false};

 private:
  std::atomic<bool> pending_{false};
};

// What the program does on its way out, once: the run stopped (2 s), the history flushed (1 s).
void quit_sequence(const SharedStates& shared, rt::Runtime& runtime);

}  // namespace vantrel::app
