/*
 * Checks how forward_events turns a subscription's events into serialized bodies for a sink, and
 * what makes it stop. The tests send their events before block_on drives the forwarder, so the
 * outcome depends on buffered events and not on timing. The last argument is the sequence number
 * the subscriber already holds, and the sink's return value decides whether forwarding goes on.
 */
#include "host-core/forward.h"

#include <gtest/gtest.h>

#include "host-core/supervisor.h"
#include "vantrel-protocol/json.h"

namespace vantrel::host {
namespace {

HostEvent warning(std::uint64_t seq, std::string epoch = "e") {
  return HostEvent{std::move(epoch), seq, HostEventKind::Warning{"w" + std::to_string(seq)}};
}

struct Sink {
  std::vector<std::string> bodies;
  bool accept = true;
  // The callable keeps a pointer to this Sink, so the Sink must outlive the forwarder. A body is
  // recorded before the answer is given, so a refused one is counted too.
  EventSink fn() {
    return [this](std::string b) {
      bodies.push_back(std::move(b));
      return accept;
    };
  }
};

TEST(Forward, SkipsWhatTheSnapshotHoldsAndEndsSilentlyWhenClosed) {
  rt::Runtime runtime;
  HostEvents events(16);
  auto rx = events.subscribe();
  for (std::uint64_t seq = 1; seq <= 3; ++seq) events.send(warning(seq));
  events.close();
  Sink sink;
  // Events 1 and 2 are not above the snapshot's 2, so only 3 comes out. Closing the channel adds
  // no body.
  runtime.block_on(forward_events("e", std::move(rx), sink.fn(), 2));
  EXPECT_EQ(sink.bodies, std::vector<std::string>{ipc_body(warning(3))});
}

TEST(Forward, FallingBehindTheSupervisorGivesOneResync) {
  rt::Runtime runtime;
  Supervisor sup(runtime, "traffic-engine", SupervisorConfig{}, validate::server_args);
  sup.emit(HostEventKind::Warning{"before"});
  HostSubscription sub = sup.subscribe();
  // One event more than the channel holds overruns the receiver. The Resync carries 1, the number
  // the subscriber last held.
  for (std::size_t i = 0; i < kHostEventCapacity + 1; ++i) sup.emit(HostEventKind::Warning{"x"});
  Sink sink;
  runtime.block_on(
      forward_events(sub.snapshot.epoch, std::move(sub.events), sink.fn(), sub.snapshot.last_seq));
  EXPECT_EQ(sink.bodies, std::vector<std::string>{
                             ipc_body(HostEvent{sub.snapshot.epoch, 1, HostEventKind::Resync{}})});
}

TEST(Forward, UpstreamResyncIsPassedOnAndIsTheLast) {
  rt::Runtime runtime;
  HostEvents events(16);
  auto rx = events.subscribe();
  const HostEvent resync{"other", 7, HostEventKind::Resync{}};
  events.send(warning(1));
  events.send(resync);
  events.send(warning(8));  // the channel stays open: the forwarder must end by itself
  Sink sink;
  runtime.block_on(forward_events("e", std::move(rx), sink.fn(), 0));
  EXPECT_EQ(sink.bodies, (std::vector<std::string>{ipc_body(warning(1)), ipc_body(resync)}));
}

TEST(Forward, RefusedMessageEndsIt) {
  rt::Runtime runtime;
  HostEvents events(16);
  auto rx = events.subscribe();
  events.send(warning(1));
  events.send(warning(2));
  Sink sink;
  sink.accept = false;
  runtime.block_on(forward_events("e", std::move(rx), sink.fn(), 0));
  EXPECT_EQ(sink.bodies.size(), 1u);
}

}  // namespace
}  // namespace vantrel::host
