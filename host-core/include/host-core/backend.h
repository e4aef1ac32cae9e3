// The interfaces through which the owner of hosting reaches its two backends (the in-app
// supervisor and the background service) and the service's manager, with their small records.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "host-core/error.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "vantrel-protocol/hosting.h"

namespace vantrel::host {

using HostEvents = rt::Broadcast<HostEvent>;

// A snapshot and the receiver of the events numbered after its last_seq, taken together by the
// owner: the snapshot plus the received events give every change exactly once.
struct HostSubscription {
  HostSnapshot snapshot;
  HostEvents::Receiver events;
};

// A server owner. Every operation may fail with a HostError.
class HostBackend {
 public:
  virtual ~HostBackend() = default;
  // Accepted once the server task is started; it does not wait for the engine to listen.
  virtual rt::Task<HostResult<Done>> start(HostConfig config) = 0;
  // Returns once the server has ended and its final event was sent.
  virtual rt::Task<HostResult<Done>> stop() = 0;
  virtual rt::Task<HostResult<HostSnapshot>> status() = 0;
  virtual rt::Task<HostResult<HostSubscription>> subscribe() = 0;
};

// The background service's answer to a status request.
struct ServiceStatus {
  bool desired_running = false;  // the service is to keep its server running
  HostSnapshot snapshot;
  std::optional<std::uint16_t> firewall_port;  // the port its installer let through the firewall
  bool operator==(const ServiceStatus&) const = default;
};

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
  // manager. A manager that cannot be reached makes the service unusable here.
  virtual ServiceAvailability availability() = 0;
  virtual ServiceState query() = 0;
  virtual std::optional<InstallError> install(std::uint16_t port) = 0;
};

// Who must serve the service's socket: an account name, resolved to its user id at every check,
// or a user id given as decimal text; and whether the server must run as a system service,
// outside every login session.
struct ServiceIdentity {
  struct Account {
    std::string name;
    bool operator==(const Account&) const = default;
  };
  struct UserId {
    std::string text;
    bool operator==(const UserId&) const = default;
  };
  std::variant<Account, UserId> who;
  bool system_session_only = false;
  bool operator==(const ServiceIdentity&) const = default;
};

// The settings of one client of the service's socket; never changed once built.
struct PipeClientConfig {
  ServiceIdentity identity;
  std::string pipe_name;  // the socket's path
  // Bounds the attempts to reach a socket that is missing or busy.
  rt::Duration connect_timeout{};
  std::uint32_t protocol_version = 1;
  // Bounds each write of the hello or the request and each read of a reply (not the events
  // of a subscription): a service that accepts and then says nothing is not responding.
  rt::Duration reply_timeout = std::chrono::seconds(10);

  static PipeClientConfig make(std::string pipe_name, rt::Duration connect_timeout,
                               ServiceIdentity identity,
                               rt::Duration reply_timeout = std::chrono::seconds(10)) {
    return {std::move(identity), std::move(pipe_name), connect_timeout, 1, reply_timeout};
  }
  bool operator==(const PipeClientConfig&) const = default;
};

// The service's fixed names on this platform.
inline constexpr const char* kServiceAccount = "orbelen-traffic-host";
inline constexpr const char* kServiceSocket = "/run/orbelen-traffic-host/host.sock";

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

}  // namespace vantrel::host
