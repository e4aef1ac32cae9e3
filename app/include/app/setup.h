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
  std::shared_ptr<api::Keychain> keychain;  // none: the Secret Service's, made here
};

// The saved sign-in's store, its first read already under way (see api::read_ahead).
std::shared_ptr<api::Keychain> read_saved_sign_in_ahead();

// `emit` broadcasts an event to the page (the re-key notice of the upload worker uses it).
SharedStates setup(rt::Runtime& runtime, const config::AppContext& context,
                   std::function<void(std::string, std::string)> emit,
                   std::shared_ptr<api::Keychain> keychain);

// The same from what was found; setup() finds the folder and builds the client.
// `updater`: the feed, key and installed copy; its folder and version are the inputs'.
SharedStates setup_from(rt::Runtime& runtime, SetupInputs inputs,
                        std::function<void(std::string, std::string)> emit,
                        updates::UpdaterSettings updater = {});

}  // namespace vantrel::app
