/*
 * Backs the supervisor's clock interface with the runtime's clock, so that reading the time and
 * sleeping use the same time points.
 */
#include "host-core/clock.h"

namespace vantrel::host {
namespace {

class SteadyClock final : public SupervisorClock {
 public:
  rt::Clock::time_point now() override { return rt::Clock::now(); }
  rt::Task<void> sleep_until(rt::Clock::time_point t) override { return rt::sleep_until(t); }
};

}  // namespace

std::shared_ptr<SupervisorClock> steady_supervisor_clock() {
  return std::make_shared<SteadyClock>();
}

}  // namespace vantrel::host
