/*
 * Turns a locate callback's status into either a path to run or a problem to show. The checks go
 * from general to specific: an unavailable engine is reported as such before its lack of live
 * results can count as too old. The status's own guidance wins over the fixed texts.
 */
#include "app/engine/require_engine.h"

#include "engine/executable.h"

namespace vantrel::app {

// locate is taken by value so that the frame keeps the callable, and what it captured, alive while
// its task is awaited.
rt::Task<std::variant<std::string, EngineProblem>> require_engine(
    std::function<rt::Task<EngineStatus>()> locate) {
  using Kind = EngineProblem::Kind;
  // Calling an empty std::function would throw, so it becomes an ordinary problem here.
  if (!locate)
    co_return EngineProblem{Kind::unavailable, "The measurement engine could not be located."};
  EngineStatus status = co_await locate();
  if (!status.available)
    co_return EngineProblem{Kind::unavailable,
                            status.guidance.value_or("The measurement engine is not available.")};
  if (!status.supports_json_stream)
    co_return EngineProblem{Kind::too_old,
                            status.guidance.value_or("This engine cannot report live results. "
                                                     "Install the latest version of the app.")};
  if (status.resolved_path) co_return *status.resolved_path;
  if (auto beside = engine::bundled_engine_path()) co_return beside->string();
  co_return EngineProblem{Kind::unavailable, "The measurement engine could not be located."};
}

}  // namespace vantrel::app
