#pragma once
// Locating the engine executable for a command that starts it.

#include <string>

#include "app/commands/surface.h"
#include "app/state.h"
#include "runtime/task.h"

namespace vantrel::app {

// The engine program's path, or the error that stops a start.
rt::Task<Expected<std::string>> require_engine(const AppState& state);

}  // namespace vantrel::app
