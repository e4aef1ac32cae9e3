// The owner of hosting: the application's one handle on the hosted server. It holds the in-app
// backend and the link to the background service, remembers which of them holds the server
// (the service-owned flag) and decides that afresh when asked, so that the hosting commands, the
// tray and the quit sequence never need to know where the server runs.
//
// Locks: one over the flag and one over the forwarder slot, each held for a single read or
// write, never across an await or a backend call. Calls to ServiceControl run on the runtime's
// blocking pool, and a caller that is cancelled (a bounded reading, the shutdown) stops waiting
// for one at once: the service manager may hang past any bound the caller keeps.
//
// How the commands use it (each failure is a HostError: the command layer maps its kind and
// scrubs display_text()):
//   start_server:  validate::check, locate the engine, in_app().supervisor().set_engine(path),
//                  co_await refresh_owner(), backend()->start(config), then ->status() on the
//                  same backend.
//   stop_server:   co_await refresh_owner(), backend()->stop(), ->status().
//   server_status: backend()->status() without a refresh.
//   subscribe_server: co_await refresh_owner(), backend()->subscribe(); on failure
//                  co_await release_stopped_service() and, when true, subscribe once more through
//                  backend(); on success forward(subscription, sink) and answer the snapshot.
//   host_addresses: list_host_addresses(SystemAddressSource) (addresses.h).
//   preview_server_command: validate::app_command or validate::service_command.
//   always_on_status: co_await refresh_owner(), on_control(availability),
//                  service().service_status() when running, then service_owned().
//   enable_always_on: validate::check_always_on, on_control(availability),
//                  in_app_running() is already_running, when running
//                  service().service_status() for its firewall port, on_control(install(port))
//                  when needed, service().as_backend()->start(config) (stop and start again after
//                  a fresh install that meets already_running), set_service_owned(true), then
//                  backend()->status().
//   tray: current_owner() every 3 s, then service_owned() and in_app_running(); Stop Server:
//                  co_await refresh_owner(), backend()->stop().
//   quit: stops only the app's own server: in_app().stop() when in_app_running().
//
// The runtime given to Host (and to its Supervisor) must outlive it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "app/host/in_process.h"
#include "app/host/service.h"
#include "host-core/backend.h"
#include "host-core/forward.h"
#include "runtime/cancel.h"
#include "runtime/runtime.h"

namespace vantrel::host {

inline constexpr const char* kEngineProgramName = "traffic-engine";

class Host {
 public:
  struct Parts {
    std::shared_ptr<InProcessBackend> in_app;
    std::shared_ptr<ServiceHost> service;
    std::shared_ptr<ServiceControl> control;
  };

  Host(rt::Runtime& runtime, Parts parts);
  // Cancels the current forwarder.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The in-app supervisor over "traffic-engine" (set_engine gives it the located file) with the
  // default durations and validate::server_args; the service parts default to the stand-ins
  // that answer that no background service can be used here. The application passes the real
  // ones: make_pipe_service_host(runtime) (service.h) and make_system_service_control()
  // (system_service.h).
  static std::shared_ptr<Host> create(
      rt::Runtime& runtime, std::shared_ptr<ServiceHost> service = unavailable_service_host(),
      std::shared_ptr<ServiceControl> control = unavailable_service_control());

  // The current owner: the service's control client while the flag is set, else the in-app
  // backend. Keep the one you got for the rest of the operation.
  std::shared_ptr<HostBackend> backend() const;

  bool service_owned() const;
  // Only enable_always_on sets it, with true, after the service accepted a server.
  void set_service_owned(bool owned);

  // Decides who holds the server and updates the flag: none when the app holds it or the
  // service is out of the question (unusable here, not installed); else the service's status,
  // or its error (the flag then keeps its value). The tray loop runs it every 3 s.
  rt::Task<std::optional<HostResult<ServiceStatus>>> current_owner();
  rt::Task<void> refresh_owner();

  // True when the flag was set and the installed service is stopped; the flag is then cleared.
  rt::Task<bool> release_stopped_service();

  // Starts forwarding the subscription's later events to `sink` and makes it the one
  // forwarder, cancelling the one it replaces (whose channel then receives nothing more).
  void forward(HostSubscription subscription, EventSink sink);
  // The slot itself: stores `handle` and cancels the handle it replaces.
  void set_subscriber(rt::CancelSignal handle);

  InProcessBackend& in_app() const { return *in_app_; }
  // Starting, listening or restarting: the app runs a server (the quit sequence stops it).
  bool in_app_running() const;
  ServiceHost& service() const { return *service_; }
  ServiceControl& control() const { return *control_; }
  // Runs a ServiceControl call on the blocking pool (install blocks until the installer ends);
  // a cancelled caller resumes at once with the cancellation while the call runs on.
  template <class F>
  auto on_control(F f) -> rt::Task<std::invoke_result_t<F, ServiceControl&>> {
    auto control = control_;
    auto call = [control, f = std::move(f)]() mutable { return f(*control); };
    return runtime_.run_blocking_abandonable(std::move(call));
  }

 private:
  rt::Runtime& runtime_;
  std::shared_ptr<InProcessBackend> in_app_;
  std::shared_ptr<ServiceHost> service_;
  std::shared_ptr<ServiceControl> control_;

  mutable std::mutex owned_mu_;
  bool service_owned_ = false;
  std::mutex slot_mu_;
  std::optional<rt::CancelSignal> subscriber_;
};

}  // namespace vantrel::host
