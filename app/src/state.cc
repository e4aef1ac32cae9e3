/*
 * Assembles the application's shared state from optional parts, so that a missing part disables
 * only what depends on it. With a store, run history is spawned and hooked to the run manager as
 * its sink; without one, runs have no sink set here and the accessors return an error instead of a
 * null handle.
 */
#include "app/state.h"

#include "history/history_sink.h"

namespace vantrel::app {

Expected<std::shared_ptr<store::Store>> AppState::store() const {
  if (!store_handle) return store_unavailable();
  return store_handle;
}

Expected<std::shared_ptr<Accounts>> AppState::accounts() const {
  if (!accounts_handle) return accounts_unavailable();
  return accounts_handle;
}

std::shared_ptr<AppState> make_app_state(rt::Runtime& runtime, AppStateParts parts) {
  auto state = std::make_shared<AppState>();
  if (parts.folder) state->servers_cache = *parts.folder / "servers.json";
  state->runs = engine::RunManager::create(runtime, std::string(engine::kEngineProgramName),
                                           std::move(parts.driver));
  if (parts.store) {
    state->store_handle = std::make_shared<store::Store>(*parts.store);
    state->history = std::make_shared<store::HistoryHandle>(
        store::HistoryHandle::spawn(*parts.store, parts.sync));
    state->runs->set_sink(history_sink(state->history));
  }
  DirectorySource source = directory_source::NoService{};
  if (parts.client) source = directory_source::Service{std::move(*parts.client)};
  // The directory is given the version before the next statement moves it into the state; swapping
  // the two would hand over a moved-from string.
  state->servers = std::make_shared<ServerDirectory>(
      runtime, state->servers_cache, std::move(source), state->store_handle, parts.version);
  state->app_version = std::move(parts.version);
  state->probes = std::make_shared<ProbeCache>();
  state->host =
      host::Host::create(runtime, std::move(parts.service), std::move(parts.service_control));
  state->locate_engine = std::move(parts.locate_engine);
  // Accounts need the store as well as the service client.
  if (state->store_handle) state->accounts_handle = std::move(parts.accounts);
  return state;
}

}  // namespace vantrel::app
