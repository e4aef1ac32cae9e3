#include "app/state.h"

namespace vantrel::app {
namespace {

// The history recorder as the coordinator's sink.
class HistorySink : public engine::RunSink {
 public:
  explicit HistorySink(std::shared_ptr<store::HistoryHandle> h) : h_(std::move(h)) {}
  void run_started(const Run& run) override { h_->run_started(run); }
  void samples(const std::string& id, const std::vector<IntervalSample>& batch) override {
    h_->samples(id, batch);
  }
  void run_finished(const Run& run) override { h_->run_finished(run); }

 private:
  std::shared_ptr<store::HistoryHandle> h_;
};

}  // namespace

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
    state->runs->set_sink(std::make_shared<HistorySink>(state->history));
  }
  DirectorySource source = directory_source::NoService{};
  if (parts.client) source = directory_source::Service{std::move(*parts.client)};
  state->servers = std::make_shared<ServerDirectory>(
      runtime, state->servers_cache, std::move(source), state->store_handle, parts.version);
  state->app_version = std::move(parts.version);
  state->probes = std::make_shared<ProbeCache>();
  state->host = no_hosting();
  state->locate_engine = std::move(parts.locate_engine);
  // Accounts need the store as well as the service client.
  if (state->store_handle) state->accounts_handle = std::move(parts.accounts);
  return state;
}

}  // namespace vantrel::app
