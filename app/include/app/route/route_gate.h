#pragma once
// The single permit shared by route tracing and run start, served in the order the waits began.

#include <cstdint>
#include <memory>

#include "runtime/task.h"

namespace vantrel::app {

class RouteGate {
 public:
  struct State;  // tickets in arrival order
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { unlock(); }
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class RouteGate;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  RouteGate();
  // Waits behind every earlier waiter; a cancelled wait gives its turn up.
  rt::Task<Guard> lock();
  // The permit when it is free and nobody waits, else an empty guard.
  Guard try_lock();
  // Holders and waiters.
  std::uint64_t queued() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::app
