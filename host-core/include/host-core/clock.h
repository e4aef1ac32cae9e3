// The supervisor's clock and timer: the listen grace, the restart delays and the time limit all
// wait through it, so tests move time on by hand instead of waiting for it.
#pragma once

#include <memory>

#include "runtime/channel.h"
#include "runtime/task.h"

namespace vantrel::host {

class SupervisorClock {
 public:
  virtual ~SupervisorClock() = default;
  virtual rt::Clock::time_point now() = 0;
  // Completes once now() has reached `t`; cancellable like any other wait.
  virtual rt::Task<void> sleep_until(rt::Clock::time_point t) = 0;
};

// The steady clock and the runtime's timers.
std::shared_ptr<SupervisorClock> steady_supervisor_clock();

// The fake: time stands still until advance() moves it.
class ManualClock final : public SupervisorClock {
 public:
  rt::Clock::time_point now() override { return now_.get(); }
  rt::Task<void> sleep_until(rt::Clock::time_point t) override {
    auto rx = now_.subscribe();
    auto reached = [t](rt::Clock::time_point n) { return n >= t; };
    co_await rx.wait_for(reached);
  }
  void advance(rt::Duration d) {
    now_.modify([d](rt::Clock::time_point& n) { n += d; });
  }

 private:
  rt::Watch<rt::Clock::time_point> now_{rt::Clock::time_point{}};
};

}  // namespace vantrel::host
