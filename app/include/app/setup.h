#pragma once
// The one-time setup step: the app data folder, the history, the service client and accounts,
// the application state and the shared states.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/state.h"
#include "config/built_config.h"
#include "runtime/runtime.h"

namespace vantrel::app {

// $XDG_DATA_HOME (default ~/.local/share) followed by the identifier; none when unresolvable.
std::optional<std::filesystem::path> app_data_folder(std::string_view identifier);

// `emit` broadcasts an event to the page (the re-key notice of the upload worker uses it).
SharedStates setup(rt::Runtime& runtime, const config::AppContext& context,
                   std::function<void(std::string, std::string)> emit);

}  // namespace vantrel::app
