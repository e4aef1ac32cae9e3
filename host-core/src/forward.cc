/*
 * Passes a subscriber's events on to a sink in serialized form, until the channel closes, the sink
 * returns false, or a Resync ends the stream.
 */
#include "host-core/forward.h"

#include "vantrel-protocol/json.h"

namespace vantrel::host {

rt::Task<void> forward_events(std::string epoch, HostEvents::Receiver events, EventSink sink,
                              std::uint64_t last_seq) {
  for (;;) {
    rt::BroadcastResult<HostEvent> got = co_await events.recv();
    if (std::holds_alternative<rt::Lagged>(got)) {
      (void)sink(ipc_body(HostEvent{epoch, last_seq, HostEventKind::Resync{}}));
      co_return;
    }
    if (std::holds_alternative<rt::Closed>(got)) co_return;
    HostEvent& event = std::get<HostEvent>(got);
    if (std::holds_alternative<HostEventKind::Resync>(event.kind.value)) {
      (void)sink(ipc_body(event));
      co_return;
    }
    // Starting from a snapshot at 7, events 6 and 7 are skipped and 8 is sent, which moves
    // last_seq to 8.
    if (event.seq <= last_seq) continue;  // already in the subscriber's snapshot
    last_seq = event.seq;
    if (!sink(ipc_body(event))) co_return;
  }
}

}  // namespace vantrel::host
