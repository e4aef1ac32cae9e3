#include "app/engine/require_engine.h"

#include "engine/executable.h"

namespace vantrel::app {

rt::Task<Expected<std::string>> require_engine(const AppState& state) {
  if (!state.locate_engine)
    co_return CommandError::make("engineUnavailable",
                                 "The measurement engine could not be located.");
  EngineStatus status = co_await state.locate_engine();
  if (!status.available)
    co_return CommandError::from_message(
        "engineUnavailable", status.guidance.value_or("The measurement engine is not available."));
  if (!status.supports_json_stream)
    co_return CommandError::from_message(
        "engineTooOld", status.guidance.value_or(
                            "This engine cannot report live results. Install the latest version of "
                            "the app."));
  if (status.resolved_path) co_return *status.resolved_path;
  if (auto beside = engine::bundled_engine_path()) co_return beside->string();
  co_return CommandError::make("engineUnavailable", "The measurement engine could not be located.");
}

}  // namespace vantrel::app
