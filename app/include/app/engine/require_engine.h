#pragma once
// Locating the engine executable for a command that starts it.

#include <functional>
#include <string>
#include <variant>

#include "runtime/task.h"
#include "vantrel-protocol/status.h"

namespace vantrel::app {

// What stops a start: no engine to be found, or one too old to report live results.
struct EngineProblem {
  enum class Kind { unavailable, too_old };
  Kind kind = Kind::unavailable;
  std::string message;
};

// The engine program's path, or what stops a start. `locate` finds the engine and reports what
// it found; none: there is no way to find it.
rt::Task<std::variant<std::string, EngineProblem>> require_engine(
    std::function<rt::Task<EngineStatus>()> locate);

}  // namespace vantrel::app
