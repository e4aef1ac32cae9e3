// What the supervisor tests share: a runtime, a tap on the supervisor's events, engine clients
// and loopback readiness read from /proc without connecting.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host-core/supervisor.h"
#include "runtime/runtime.h"
#include "test-support/engine_server.h"

namespace vantrel::host::testing {

using test_support::free_port;
using test_support::port_listening;
// Waits (bounded) until the port listens.
bool wait_listening(std::uint16_t port);
using test_support::child_pids;
inline int run_client(std::uint16_t port, std::vector<std::string> extra) {
  return test_support::run_engine_client(port, std::move(extra));
}

// The events of one subscription, taken one at a time with a bound.
class EventTap {
 public:
  EventTap(rt::Runtime& runtime, const Supervisor& supervisor)
      : runtime_(runtime), sub_(supervisor.subscribe()) {}
  // The next event; a failed test (and Resync) when none comes in time or the channel closed.
  HostEvent next();
  // The next event, which must be of kind K.
  template <class K>
  K expect() {
    HostEvent e = next();
    const K* k = std::get_if<K>(&e.kind.value);
    EXPECT_TRUE(k) << "got " << debug_description(e);
    return k ? *k : K{};
  }
  // Skips Interval events up to the next other one.
  HostEvent next_not_interval();
  // True when the channel closed with nothing more in it.
  bool closed();
  const HostSnapshot& snapshot() const { return sub_.snapshot; }

 private:
  rt::Runtime& runtime_;
  HostSubscription sub_;
};

}  // namespace vantrel::host::testing
