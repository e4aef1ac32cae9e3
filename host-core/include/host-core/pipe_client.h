// The application's side of the link to the background service: the four HostBackend
// operations over its Unix socket, each on a fresh connection that is checked (the peer must be
// the service's account, outside every login session) before anything is written to it, then
// welcomed with the version hello, then given one request and read for one reply.
//
// Bounds: reaching a missing or busy socket is retried every 50 ms up to the connect time-out;
// each write and each reply then has the reply time-out; a subscription's event stream has none.
// Every failure is HostError::unavailable with one sentence for the person, except an error
// reply of kind "alreadyRunning" (HostError::already_running).
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "host-core/backend.h"
#include "host-core/pipe_messages.h"
#include "runtime/runtime.h"
#include "runtime/unix_socket.h"

namespace vantrel::host {

inline constexpr std::size_t kPipeEventCapacity = 4096;

// Who the server at the other end of a connection is: none when it is the identity's account
// (and, when the identity asks, outside every login session: its /proc/<pid>/loginuid unset),
// else the failure sentence. `proc` is the folder the process table is read from.
std::optional<std::string> verify_server(const ServiceIdentity& identity,
                                         const rt::PeerCredentials& peer,
                                         const std::string& proc = "/proc");

// The error a reply of the wrong kind stands for.
HostError unexpected_reply(const PipeResponse& reply);

class PipeClient final : public HostBackend {
 public:
  // Subscriptions' reader tasks run on `runtime`, which must outlive every subscription.
  PipeClient(rt::Runtime& runtime, PipeClientConfig config)
      : runtime_(runtime), config_(std::move(config)) {}

  rt::Task<HostResult<Done>> start(HostConfig config) override;
  rt::Task<HostResult<Done>> stop() override;
  rt::Task<HostResult<HostSnapshot>> status() override;
  // The snapshot, then the events after its last_seq; when the connection breaks or brings
  // anything but an event, one Resync (the snapshot's epoch, the last seq passed on) and the end.
  rt::Task<HostResult<HostSubscription>> subscribe() override;
  // The whole status reply.
  rt::Task<HostResult<ServiceStatus>> service_status();

  const PipeClientConfig& config() const { return config_; }

 private:
  rt::Task<HostResult<PipeResponse>> exchange(PipeRequest request);
  rt::Task<HostResult<Done>> request_ok(PipeRequest request);

  rt::Runtime& runtime_;
  PipeClientConfig config_;
};

}  // namespace vantrel::host
