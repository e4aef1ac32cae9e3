/*
 * Adapts the supervisor to the backend interface. start and stop hold their own copy of the
 * supervisor pointer, so it stays valid while they are suspended, and stop reports Done whenever
 * the supervisor's stop returns.
 */
#include "app/host/in_process.h"

namespace vantrel::host {

rt::Task<HostResult<Done>> InProcessBackend::start(HostConfig config) {
  auto supervisor = supervisor_;
  HostResult<Done> result = co_await supervisor->start(std::move(config));
  co_return result;
}

rt::Task<HostResult<Done>> InProcessBackend::stop() {
  auto supervisor = supervisor_;
  co_await supervisor->stop();
  co_return Done{};
}

rt::Task<HostResult<HostSnapshot>> InProcessBackend::status() { co_return supervisor_->status(); }

rt::Task<HostResult<HostSubscription>> InProcessBackend::subscribe() {
  co_return supervisor_->subscribe();
}

}  // namespace vantrel::host
