#pragma once
// The application state every command receives, and the other shared states the setup step
// registers: Updates, RouteGate, TrayReady, QuitPrompt, QuitGuard.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "app/auth/account_status.h"
#include "app/commands/command_error.h"
#include "app/history/mail.h"
#include "app/host/host.h"
#include "app/lifecycle/quit.h"
#include "app/route/route_gate.h"
#include "app/servers/probes.h"
#include "app/servers/server_directory.h"
#include "app/sync/sync_handle.h"
#include "app/updates/updates.h"
#include "engine/groups.h"
#include "engine/run_manager.h"
#include "runtime/mutex.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "store/recorder.h"
#include "store/store.h"
#include "vantrel-protocol/status.h"

namespace vantrel::app {

namespace sync {
class SyncRunner;
}

// Finds the measurement engine and reports what it found; never raises.
using EngineLocator = std::function<rt::Task<EngineStatus>()>;

// What the run start needs of the accounts state (the sign-in and the sync consent).
class Accounts {
 public:
  virtual ~Accounts() = default;
  virtual AccountState sign_in_state() = 0;
  virtual std::optional<bool> sync_consent() = 0;
  // Nothing on success, else the failure's text.
  virtual rt::Task<std::optional<std::string>> set_sync_consent(bool on) = 0;
  // The account status the page shows; reads the database, so it runs on the blocking pool.
  virtual AccountStatus status() = 0;
  // The accounts state itself, which the account commands change; none in stand-ins of it.
  virtual const auth::AccountsView* view() const { return nullptr; }
};

template <class T>
using Expected = std::variant<T, CommandError>;

struct AppState {
  std::optional<std::filesystem::path> servers_cache;
  std::optional<std::filesystem::path> engine_override;  // nothing sets it
  std::string app_version;
  std::shared_ptr<ServerDirectory> servers;
  std::shared_ptr<ProbeCache> probes;
  // What the probe rounds measure through; none: the system's own network.
  std::shared_ptr<engine::preflight::Network> probe_network;
  std::shared_ptr<engine::RunManager> runs;
  std::shared_ptr<host::Host> host;
  std::shared_ptr<store::Store> store_handle;
  std::shared_ptr<store::HistoryHandle> history;
  EngineLocator locate_engine;
  std::shared_ptr<Accounts> accounts_handle;
  // The upload worker's shared state, present with the accounts.
  std::shared_ptr<sync::SyncHandle> sync_handle;
  // The upload worker's task, which the quit sequence stops.
  std::shared_ptr<sync::SyncRunner> sync_worker;
  // The hand-off of an e-mailed report to the person's mail program.
  std::shared_ptr<mail::Handoff> mail = std::make_shared<mail::DesktopHandoff>();

  Expected<std::shared_ptr<store::Store>> store() const;
  Expected<std::shared_ptr<Accounts>> accounts() const;
};

struct AppStateParts {
  std::optional<std::filesystem::path> folder;
  std::optional<store::Store> store;
  EngineLocator locate_engine;
  engine::RunDriver driver;
  std::shared_ptr<Accounts> accounts;
  std::shared_ptr<store::SyncLink> sync;  // the recorder's side of the upload worker's state
  std::optional<api::ApiClient> client;   // the service client, when it could be built
  std::string version;                    // the application's version as text
  // The background service's link and manager; the stand-ins answer that it cannot be used here.
  std::shared_ptr<host::ServiceHost> service = host::unavailable_service_host();
  std::shared_ptr<host::ServiceControl> service_control = host::unavailable_service_control();
};

std::shared_ptr<AppState> make_app_state(rt::Runtime& runtime, AppStateParts parts);

// The update state lives with the update check.
using updates::check_update_required;
using updates::Updates;

// The shared states in the order they are registered.
struct SharedStates {
  std::shared_ptr<AppState> app;
  std::shared_ptr<Updates> updates = std::make_shared<Updates>();
  std::shared_ptr<RouteGate> route_gate = std::make_shared<RouteGate>();
  std::shared_ptr<std::atomic<bool>> tray_ready = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<QuitPrompt> quit_prompt = std::make_shared<QuitPrompt>();
  std::shared_ptr<std::atomic<bool>> quit_guard = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vantrel::app
