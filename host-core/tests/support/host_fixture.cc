/*
 * Puts a time bound on every wait for a server, whether for its port or for its next event, so a
 * server that hangs fails the test instead of blocking it.
 */
#include "support/host_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace vantrel::host::testing {

using namespace std::chrono_literals;

constexpr auto kEventBound = 30s;

// Tries up to 1000 times with 10 ms between, so it gives up after about 10 s.
bool wait_listening(std::uint16_t port) {
  // The engine is another process; its bind can only be seen, not awaited.
  for (int i = 0; i < 1000; ++i) {
    if (port_listening(port)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

HostEvent EventTap::next() {
  auto got = runtime_.block_on(rt::with_timeout(sub_.events.recv(), kEventBound));
  if (!got || !std::holds_alternative<HostEvent>(*got)) {
    // Records the failure but still returns an event, so the caller goes on. A Resync is not an
    // Interval, which also lets next_not_interval end.
    ADD_FAILURE() << "no event in time, or the channel closed or lagged";
    return HostEvent{"", 0, HostEventKind::Resync{}};
  }
  return std::get<HostEvent>(std::move(*got));
}

// The bound applies to each event, not to the whole loop.
HostEvent EventTap::next_not_interval() {
  for (;;) {
    HostEvent e = next();
    if (!std::holds_alternative<HostEventKind::Interval>(e.kind.value)) return e;
  }
}

// Takes an event off the channel if one is waiting and then returns false, so read the expected
// events first.
bool EventTap::closed() {
  auto got = runtime_.block_on(rt::with_timeout(sub_.events.recv(), kEventBound));
  return got && std::holds_alternative<rt::Closed>(*got);
}

}  // namespace vantrel::host::testing
