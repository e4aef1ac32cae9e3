// The background service as the owner of hosting reaches it: the link over its socket (the
// service backend, with its control and status clients), the system's service manager, and the
// stand-ins for where no background service can be used.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host-core/backend.h"
#include "runtime/runtime.h"

namespace vantrel::host {

// The link to the background service, over its socket.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // The control client (10 s connect bound) as a backend; no input or output happens here.
  virtual std::shared_ptr<HostBackend> as_backend() = 0;
  // A status request through the status client (1.5 s connect bound).
  virtual rt::Task<HostResult<ServiceStatus>> service_status() = 0;
};

// The service's state as this program sees it; `other` also when it could not be read.
enum class ServiceState { not_installed, stopped, other };

// One answer of the service manager: the service's state, and the sentence that says why it
// cannot be used here, if it cannot.
struct ServiceAvailability {
  std::optional<std::string> unavailable;
  ServiceState state = ServiceState::not_installed;
  bool operator==(const ServiceAvailability&) const = default;
};

struct InstallError {
  enum class Kind { declined, failed };
  Kind kind = Kind::failed;
  std::string text;  // for failed
  bool operator==(const InstallError&) const = default;
};

// The system's service manager. Every call blocks (install until the elevated installer ends):
// run them on the runtime's blocking pool.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Whether the service can be used here, with the state read on the way: one question to the
  // manager. Only a system without the manager makes the service unusable here; a read that
  // fails for a while is state `other`.
  virtual ServiceAvailability availability() = 0;
  virtual ServiceState query() = 0;
  virtual std::optional<InstallError> install(std::uint16_t port) = 0;
};

// The two clients the application builds: control (10 s to connect, 10 s per reply) and status
// (1.5 s to connect, 3 s per reply).
struct ServiceLinkSettings {
  PipeClientConfig control;
  PipeClientConfig status;
};
ServiceLinkSettings service_link_settings();

// Stand-ins while no background service can be reached: the control answers that the service
// cannot be used here (and is not installed), the link fails every request with that sentence.
std::shared_ptr<ServiceControl> unavailable_service_control();
std::shared_ptr<ServiceHost> unavailable_service_host();

// The link the application gives Host::create: the control client (as_backend) and the status
// client (service_status), by default with the service's fixed socket and account.
std::shared_ptr<ServiceHost> make_pipe_service_host(
    rt::Runtime& runtime, ServiceLinkSettings settings = service_link_settings());

}  // namespace vantrel::host
