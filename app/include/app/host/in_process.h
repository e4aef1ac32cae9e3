// The in-app supervisor as a server owner.
#pragma once

#include <memory>
#include <optional>

#include "host-core/backend.h"
#include "host-core/supervisor.h"

namespace vantrel::host {

class InProcessBackend final : public HostBackend {
 public:
  explicit InProcessBackend(std::shared_ptr<Supervisor> supervisor)
      : supervisor_(std::move(supervisor)) {}

  rt::Task<HostResult<Done>> start(HostConfig config) override;
  rt::Task<HostResult<Done>> stop() override;
  rt::Task<HostResult<HostSnapshot>> status() override;
  rt::Task<HostResult<HostSubscription>> subscribe() override;

  // The in-app server's state; starting, listening and restarting mean the app runs a server.
  HostState state() const { return supervisor_->state(); }
  Supervisor& supervisor() const { return *supervisor_; }

 private:
  std::shared_ptr<Supervisor> supervisor_;
};

}  // namespace vantrel::host
