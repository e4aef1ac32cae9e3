/*
 * Provides two forms of access to the background service behind the same interfaces. One talks to
 * it over a socket through two pipe clients, whose settings come from service_link_settings; the
 * other answers with fixed "unavailable" results, so callers follow the same path when there is no
 * service to reach.
 */
#include <chrono>

#include "app/host/service.h"
#include "app/linux_texts.h"
#include "host-core/pipe_client.h"

namespace vantrel::host {
namespace {

using namespace std::chrono_literals;

// Sets both the unavailable text and not_installed, and either one is enough for
// Host::current_owner to settle on the app without querying the service.
class UnavailableControl final : public ServiceControl {
 public:
  ServiceAvailability availability() override {
    return {app::linux_texts::kServiceUnavailable, ServiceState::not_installed};
  }
  ServiceState query() override { return ServiceState::not_installed; }
  // Ignores the port and reports failed, not declined, since nobody was asked for permission.
  std::optional<InstallError> install(std::uint16_t) override {
    return InstallError{InstallError::Kind::failed, app::linux_texts::kNotInstalledSystemWide};
  }
};

// Every operation, stop included, finishes with the same error and changes nothing.
class UnavailableBackend final : public HostBackend {
 public:
  rt::Task<HostResult<Done>> start(HostConfig) override { co_return error(); }
  rt::Task<HostResult<Done>> stop() override { co_return error(); }
  rt::Task<HostResult<HostSnapshot>> status() override { co_return error(); }
  rt::Task<HostResult<HostSubscription>> subscribe() override { co_return error(); }

 private:
  static HostError error() { return HostError::unavailable(app::linux_texts::kServiceUnavailable); }
};

class UnavailableServiceHost final : public ServiceHost {
 public:
  std::shared_ptr<HostBackend> as_backend() override { return backend_; }
  rt::Task<HostResult<ServiceStatus>> service_status() override {
    co_return HostError::unavailable(app::linux_texts::kServiceUnavailable);
  }

 private:
  std::shared_ptr<HostBackend> backend_ = std::make_shared<UnavailableBackend>();
};

// Status questions have a client of their own, apart from the one that as_backend hands out, so
// each kind of call runs under its own time settings.
class PipeServiceHost final : public ServiceHost {
 public:
  PipeServiceHost(rt::Runtime& runtime, ServiceLinkSettings settings)
      : control_(std::make_shared<PipeClient>(runtime, std::move(settings.control))),
        status_(std::make_shared<PipeClient>(runtime, std::move(settings.status))) {}
  std::shared_ptr<HostBackend> as_backend() override { return control_; }
  rt::Task<HostResult<ServiceStatus>> service_status() override {
    return status_->service_status();
  }

 private:
  std::shared_ptr<PipeClient> control_;
  std::shared_ptr<PipeClient> status_;
};

}  // namespace

// Both configurations share the socket and the expected identity and differ only in their
// durations: 10s and 10s for control, 1500ms and 3s for status. The order matters, as the first
// fills control and the second status.
ServiceLinkSettings service_link_settings() {
  const ServiceIdentity identity{ServiceIdentity::Account{kServiceAccount}, true};
  return {PipeClientConfig::make(kServiceSocket, 10s, identity, 10s),
          PipeClientConfig::make(kServiceSocket, 1500ms, identity, 3s)};
}

std::shared_ptr<ServiceControl> unavailable_service_control() {
  return std::make_shared<UnavailableControl>();
}

std::shared_ptr<ServiceHost> unavailable_service_host() {
  return std::make_shared<UnavailableServiceHost>();
}

std::shared_ptr<ServiceHost> make_pipe_service_host(rt::Runtime& runtime,
                                                    ServiceLinkSettings settings) {
  return std::make_shared<PipeServiceHost>(runtime, std::move(settings));
}

}  // namespace vantrel::host
