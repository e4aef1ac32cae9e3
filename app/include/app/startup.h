#pragma once
// The program's entry: logging, the window layer's services, the configuration built on its own
// thread, the event loop and the one-time setup step.

namespace vantrel::app {

// automation_allowed: the build accepts "--automation", which lets a WebDriver session drive the
// window (the whole-program test build only).
int run(int argc, char** argv, bool automation_allowed = false);

}  // namespace vantrel::app
