/*
 * Chooses between the in-app backend and the background service for hosting calls. The choice
 * rests on a cached flag, service_owned_, which current_owner refreshes by looking at the in-app
 * server, then the service control, then the service itself. Event forwarding is separate: one
 * subscriber at a time sits in a slot with its own mutex, and a new one cancels the old.
 */
#include "app/host/host.h"

#include "host-core/validate.h"

namespace vantrel::host {
namespace {

bool is_active(HostState s) {
  return s == HostState::starting || s == HostState::listening || s == HostState::restarting;
}

// Both parameters are taken by value so that they live in the coroutine frame after the spawning
// call has returned.
rt::Task<void> until_cancelled(rt::CancelSignal stop, rt::Task<void> work) {
  co_await stop.guard(std::move(work));
}

}  // namespace

Host::Host(rt::Runtime& runtime, Parts parts)
    : runtime_(runtime),
      in_app_(std::move(parts.in_app)),
      service_(std::move(parts.service)),
      control_(std::move(parts.control)) {}

Host::~Host() {
  std::lock_guard lock(slot_mu_);
  // The forwarding task runs on the runtime and would not end with this object by itself.
  if (subscriber_) subscriber_->cancel();
}

std::shared_ptr<Host> Host::create(rt::Runtime& runtime, std::shared_ptr<ServiceHost> service,
                                   std::shared_ptr<ServiceControl> control) {
  auto supervisor = std::make_shared<Supervisor>(
      runtime, kEngineProgramName, default_supervisor_config(), validate::server_args);
  return std::make_shared<Host>(
      runtime, Parts{std::make_shared<InProcessBackend>(std::move(supervisor)), std::move(service),
                     std::move(control)});
}

// Uses the cached flag, so the answer is as fresh as the last ownership update.
std::shared_ptr<HostBackend> Host::backend() const {
  if (service_owned()) return service_->as_backend();
  return in_app_;
}

bool Host::service_owned() const {
  std::lock_guard lock(owned_mu_);
  return service_owned_;
}

void Host::set_service_owned(bool owned) {
  std::lock_guard lock(owned_mu_);
  service_owned_ = owned;
}

bool Host::in_app_running() const { return is_active(in_app_->state()); }

// An empty result means the app is the owner; otherwise it holds the service's answer, which may
// be an error. An active in-app server settles the matter before the service is asked.
rt::Task<std::optional<HostResult<ServiceStatus>>> Host::current_owner() {
  if (in_app_running()) {
    set_service_owned(false);
    co_return std::nullopt;
  }
  auto ask = [](ServiceControl& c) { return c.availability(); };
  const ServiceAvailability found = co_await on_control(ask);
  if (found.unavailable || found.state == ServiceState::not_installed) {
    set_service_owned(false);
    co_return std::nullopt;
  }
  // The local copy keeps the service host alive while the call is suspended.
  auto service = service_;
  HostResult<ServiceStatus> status = co_await service->service_status();
  // After a failed query the flag keeps its former value, so one lost answer doesn't switch
  // backends. A service that wants to run counts as owner even while its server is not active.
  if (status) {
    set_service_owned(status.value().desired_running || is_active(status.value().snapshot.state));
  }
  co_return status;
}

rt::Task<void> Host::refresh_owner() { (void)co_await current_owner(); }

rt::Task<bool> Host::release_stopped_service() {
  if (!service_owned()) co_return false;
  auto ask_state = [](ServiceControl& c) { return c.query(); };
  ServiceState state = co_await on_control(ask_state);
  // Only a definite stopped state releases ownership; an unclear one leaves the flag set.
  if (state != ServiceState::stopped) co_return false;
  set_service_owned(false);
  co_return true;
}

// Swaps the handle under the lock but cancels the old one after releasing it, so nothing that
// cancelling triggers runs with slot_mu_ held.
void Host::set_subscriber(rt::CancelSignal handle) {
  std::optional<rt::CancelSignal> old;
  {
    std::lock_guard lock(slot_mu_);
    old = std::exchange(subscriber_, std::move(handle));
  }
  if (old) old->cancel();
}

void Host::forward(HostSubscription subscription, EventSink sink) {
  // The task, the guarded sink and the subscriber slot each hold a copy, which works because
  // cancelling one must be visible through the others.
  rt::CancelSignal handle;
  const std::uint64_t last = subscription.snapshot.last_seq;
  // Once replaced, not one more message reaches the old channel, even one already on its way.
  EventSink guarded = [handle, sink = std::move(sink)](std::string body) {
    return !handle.is_cancelled() && sink(std::move(body));
  };
  runtime_.spawn(until_cancelled(handle, forward_events(subscription.snapshot.epoch,
                                                        std::move(subscription.events),
                                                        std::move(guarded), last)),
                 "forward_events");
  set_subscriber(std::move(handle));
}

}  // namespace vantrel::host
