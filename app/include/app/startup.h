#pragma once
// The program's entry: logging, the window layer's services, the configuration built on its own
// thread, the event loop and the one-time setup step.
#include <functional>

namespace vantrel::shell {
class GtkShell;
}

namespace vantrel::app {

struct RunOptions {
  // Set only by the test programs: there "--automation" lets a WebDriver session drive the
  // window; the shipped program never accepts it.
  bool automation_build = false;
  // Set only by the whole-program test build: adjusts the window layer before the event loop
  // starts (its save-dialog seam), so the shipped program holds no such seam at all.
  std::function<void(shell::GtkShell&)> prepare_shell;
};

int run(int argc, char** argv, RunOptions options = {});

}  // namespace vantrel::app
