#pragma once
// The program's entry: logging, the window layer's services, the configuration built on its own
// thread, the event loop and the one-time setup step.

namespace vantrel::app {

int run(int argc, char** argv);

}  // namespace vantrel::app
