#pragma once
// The program's entry: logging, the window layer's services, the configuration built on its own
// thread, the event loop and the one-time setup step.

namespace vantrel::app {

// `automation_build` is set only by the test program "vantrel-automation": there "--automation"
// lets a WebDriver session drive the window; the shipped program never accepts it.
int run(int argc, char** argv, bool automation_build = false);

}  // namespace vantrel::app
