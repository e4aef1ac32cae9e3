#pragma once
// The one-time setup step: the app data folder, the history, the service client and accounts,
// the application state and the shared states.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "api-client/client.h"
#include "api-client/keychain.h"
#include "app/state.h"
#include "config/built_config.h"
#include "runtime/runtime.h"

namespace vantrel::app {

// $XDG_DATA_HOME (default ~/.local/share) followed by the identifier; none when unresolvable.
std::optional<std::filesystem::path> app_data_folder(std::string_view identifier);

// What the setup step finds on this computer: the data folder and the service client, either
// of which may be missing; the program then runs without history or without accounts.
struct SetupInputs {
  std::optional<std::filesystem::path> folder;
  std::optional<api::ApiClient> client;
  std::string version;
  // Opens the saved sign-in's store; called only when both the history and the client exist.
  // None: the Secret Service's item for the client's address.
  std::function<std::shared_ptr<api::Keychain>(const api::ApiClient&)> open_keychain;
  // The service manager the hosting asks; none: this system's (make_system_service_control).
  std::shared_ptr<host::ServiceControl> service_control;
};

// `emit` broadcasts an event to the page (the re-key notice of the upload worker uses it).
SharedStates setup(rt::Runtime& runtime, const config::AppContext& context,
                   std::function<void(std::string, std::string)> emit);

// The same from what was found; setup() finds the folder and builds the client.
// `updater`: the feed, key and installed copy; its folder and version are the inputs'.
SharedStates setup_from(rt::Runtime& runtime, SetupInputs inputs,
                        std::function<void(std::string, std::string)> emit,
                        updates::UpdaterSettings updater = {});

}  // namespace vantrel::app
