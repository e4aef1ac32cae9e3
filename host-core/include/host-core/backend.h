// The owner interface that the in-app supervisor and the background service's client both
// present, and the small records they exchange with the service.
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
inline constexpr const char* kServiceUnit = "orbelen-traffic-host.service";

}  // namespace vantrel::host
