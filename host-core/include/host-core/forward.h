// The task that carries a subscription's later events to the page's channel: each event at most
// once and in order; when it can no longer promise that, one Resync and the end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host-core/backend.h"
#include "runtime/task.h"

namespace vantrel::host {

// Takes one JSON message body; false when the page's channel is gone.
using EventSink = std::function<bool(std::string body)>;

// `epoch` and `last_seq` are those of the snapshot the subscriber received. Ends on a lag
// (after one Resync carrying `epoch` and the last forwarded seq), a closed channel (silently),
// a Resync from upstream (passed on as it is), a refused message, or cancellation.
rt::Task<void> forward_events(std::string epoch, HostEvents::Receiver events, EventSink sink,
                              std::uint64_t last_seq);

}  // namespace vantrel::host
