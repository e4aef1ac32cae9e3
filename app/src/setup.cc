#include "app/setup.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "api-client/client.h"
#include "api-client/keychain.h"
#include "app/auth/auth.h"
#include "app/commands/accounts.h"
#include "app/host/service.h"
#include "app/host/system_service.h"
#include "app/sync/sync_handle.h"
#include "app/sync/sync_worker.h"
#include "engine/driver.h"
#include "engine/executable.h"
#include "engine/metrics.h"

namespace vantrel::app {

std::optional<std::filesystem::path> app_data_folder(std::string_view identifier) {
  std::filesystem::path base;
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') {
    base = d;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / std::string(identifier);
}

namespace {

// The built-in key, and the installed copy when this program is one.
updates::UpdaterSettings updater_settings(const config::AppContext& context) {
  updates::UpdaterSettings s;
  s.public_key = context.config.updater_pubkey;
  s.install_folder = updates::running_install_folder();
  return s;
}

}  // namespace

SharedStates setup(rt::Runtime& runtime, const config::AppContext& context,
                   std::function<void(std::string, std::string)> emit) {
  const std::string version = context.config.version.to_string();
  // The service client logs its own failure.
  return setup_from(runtime,
                    SetupInputs{.folder = app_data_folder(context.config.identifier),
                                .client = api::build_api_client(version),
                                .version = version,
                                .open_keychain = {},
                                .service_control = {}},
                    std::move(emit), updater_settings(context));
}

SharedStates setup_from(rt::Runtime& runtime, SetupInputs inputs,
                        std::function<void(std::string, std::string)> emit,
                        updates::UpdaterSettings updater) {
  AppStateParts parts;
  parts.folder = std::move(inputs.folder);
  // History, only with a folder; open_history logs its own failure.
  if (parts.folder) {
    parts.store =
        store::open_history(parts.folder->string(), [](const std::vector<IntervalSample>& s) {
          return engine::metrics_from_samples(s, std::nullopt);
        });
  }
  const std::string& version = inputs.version;
  // The updater reads the channel from the same folder and compares with the same version.
  updater.data_folder = parts.folder;
  updater.current_version = version;
  std::shared_ptr<sync::SyncHandle> sync_handle;
  std::shared_ptr<sync::SyncRunner> sync_worker;
  auto& client = inputs.client;
  auto signal = std::make_shared<auth::SyncSignal>();
  parts.sync = signal;
  // The saved sign-in only when both the store and the client exist. Its read starts now on a
  // thread of its own, so that the store's bus round trip overlaps the rest of the setup.
  std::shared_ptr<api::Keychain> keychain;
  if (parts.store && client) {
    keychain = api::read_ahead(inputs.open_keychain ? inputs.open_keychain(*client)
                                                    : api::make_secret_service_keychain(
                                                          api::keychain_entry(client->base())));
  }
  parts.driver = engine::make_run_driver(runtime);
  parts.locate_engine = [&runtime]() -> rt::Task<EngineStatus> {
    // engine_override is never set in this version.
    co_return co_await engine::locate_engine_async(runtime, std::nullopt);
  };
  // The background service's link and manager are given to the Host here and nowhere else; the
  // manager says the service cannot be used unless this copy is installed for the whole system.
  parts.service = host::make_pipe_service_host(runtime);
  parts.service_control = inputs.service_control ? std::move(inputs.service_control)
                                                 : host::make_system_service_control();
  if (keychain) {
    auto history = std::make_shared<store::Store>(*parts.store);
    auth::AuthParts auth_parts{.api = *client,
                               .keychain = keychain,
                               .store = history,
                               .sync = signal,
                               .runtime = &runtime};
    auto accounts = runtime.block_on(auth::Auth::restore(std::move(auth_parts)));
    sync_handle = std::make_shared<sync::SyncHandle>(accounts, version);
    parts.accounts = accounts_over(auth::AccountsView{accounts, sync_handle, history});
    sync_handle->attach(sync::announce_rekeys(emit));
    sync::SyncWorkerParts worker_parts;
    worker_parts.handle = sync_handle;
    sync_worker = sync::SyncRunner::start(runtime, std::move(worker_parts));
  }
  parts.client = client;
  parts.version = version;
  SharedStates shared;
  shared.updates = std::make_shared<Updates>(std::move(updater));
  // The application state, then the shared states in their order.
  shared.app = make_app_state(runtime, std::move(parts));
  if (shared.app->accounts_handle) {
    shared.app->sync_handle = sync_handle;
    shared.app->sync_worker = sync_worker;
  }
  return shared;
}

}  // namespace vantrel::app
