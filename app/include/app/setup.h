#pragma once
// The one-time setup step: the app data folder, the history, the service client and accounts,
// the application state and the shared states.

#include <filesystem>
#include <optional>

#include "app/state.h"
#include "config/built_config.h"
#include "runtime/runtime.h"

namespace vantrel::app {

// $XDG_DATA_HOME (default ~/.local/share) followed by the identifier; none when unresolvable.
std::optional<std::filesystem::path> app_data_folder(std::string_view identifier);

SharedStates setup(rt::Runtime& runtime, const config::AppContext& context);

// What the program does on its way out: the run stopped (2 s), the history flushed (1 s).
void quit_sequence(const SharedStates& shared, rt::Runtime& runtime);

}  // namespace vantrel::app
