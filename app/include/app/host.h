#pragma once
// The owner of hosting as the tray, the quit flow and the quit sequence see it: who holds the
// hosted server (the app or the background service), the state of the app's own server, and the
// owner's stop. Hosting itself is not part of this version: `no_hosting()` answers that the app
// holds the server and that it is stopped.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/host_error.h"
#include "runtime/task.h"

namespace vantrel::app {

// The state of the app's own server.
enum class HostServerState { stopped, starting, listening, restarting, failed };

inline bool is_running(HostServerState s) {
  return s == HostServerState::starting || s == HostServerState::listening ||
         s == HostServerState::restarting;
}

// What the background service says of its server.
struct ServiceStatus {
  bool desired_running = false;
  HostServerState state = HostServerState::stopped;
};

// The owner's operations this side uses.
class HostBackend {
 public:
  virtual ~HostBackend() = default;
  virtual rt::Task<std::optional<HostError>> stop() = 0;
};

namespace owner {
struct App {};
struct Service {
  ServiceStatus status;
};
struct Failed {
  HostError error;
};
}  // namespace owner
using Owner = std::variant<owner::App, owner::Service, owner::Failed>;

class Host {
 public:
  virtual ~Host() = default;
  // Refreshes the service-owned flag and answers the owner it found.
  virtual rt::Task<Owner> current_owner() = 0;
  // The service-owned flag, read under the host's lock.
  virtual bool service_owned() const = 0;
  // The app's own server; a state that cannot be read counts as stopped.
  virtual HostServerState app_server_state() const = 0;
  // The owner the flag names now.
  virtual std::shared_ptr<HostBackend> backend() const = 0;

  rt::Task<void> refresh_owner() { (void)co_await current_owner(); }
};

std::shared_ptr<Host> no_hosting();

}  // namespace vantrel::app
